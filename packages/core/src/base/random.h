// Bytes from the system random source, for keys, nonces and tokens.
#pragma once

#include <cstddef>

#include "base/result.h"

namespace sysrandom {

// Fills the buffer from getrandom(2), retrying interrupted and short reads;
// the system text of the failure otherwise.
Result<void> fill(void* out, size_t n);

}  // namespace sysrandom
