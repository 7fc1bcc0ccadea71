// A stream of a byte range of an open file, read with pread as it is asked for, so that a
// file cut short while it is served ends the stream early instead of the program (a mapped
// file would fault). Not pollable: GIO runs its asynchronous reads on worker threads.
#pragma once

#include <cstdint>

#include "base/fsys.h"

typedef struct _GInputStream GInputStream;

namespace host {

// The bytes [first, first + length) of the file; the stream owns the descriptor.
GInputStream* file_range_stream(fsys::Fd fd, uint64_t first, uint64_t length);

}  // namespace host
