// What a writer says of a full disk, and the room a file takes there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/fsys.h"

namespace errors {

// A failed write of `needed` bytes as the file `file`: a full volume is space_in's text for the
// file's folder, any other failure io_text's for the file.
std::string written_text(const IoError& error, std::string_view file, uint64_t needed);

// The room `bytes` of one file take on the volume holding `folder` (or its nearest existing
// ancestor): whole allocation blocks, so that freeing that much is enough to write it. Without
// a volume to ask, the bytes themselves.
uint64_t room_for(std::string_view folder, uint64_t bytes);

}  // namespace errors

namespace fsys {

// As on_path for a write of `needed` bytes as the file `path`: a full volume names the file's
// folder (errors::written_text).
inline Result<void> on_file(IoResult<void> r, std::string_view path, uint64_t needed) {
    if (r) return {};
    return fail(errors::written_text(r.error(), path, needed));
}

}  // namespace fsys
