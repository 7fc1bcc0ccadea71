// The program's version text.
#pragma once

#include <string_view>

namespace version {

// The version of this build, as "major.minor.patch".
std::string_view text();

}  // namespace version
