/*
 * Returns ZL_VERSION, which must be defined when this is compiled.
 */
#include "base/version.h"

namespace version {

std::string_view text() { return ZL_VERSION; }

}  // namespace version
