// The model catalogue and the eight model packs.
#pragma once

#include <string_view>

namespace modelpacks {

// The compiled-in text of "models.manifest.json".
std::string_view manifest_text();

}  // namespace modelpacks
