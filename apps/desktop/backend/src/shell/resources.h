// Where the application's own files live beside the program.
#pragma once

#include <filesystem>
#include <optional>

namespace lib {

// The resource folder (holding "bin/zl-image" and "bin/zl-vision"): ZL_RESOURCE_DIR when
// it is set and not empty, else "../lib/zephlin" from the program's own folder; nothing
// when the program's location cannot be read.
std::optional<std::filesystem::path> resource_dir();

}  // namespace lib
