// The request loop: reads request lines and pixel payloads from standard input, analyses the images of many
// requests at once and answers each request with one reply line on standard output, in completion order.
#pragma once

#include <cstdint>

namespace vision {

struct ServeOptions {
    std::int64_t par = 1;  // pipeline depth: par + 2 requests may be outstanding
    bool cpu_only = false;
    bool trace = false;
    bool stages = false;  // a line of each image's stage times on standard error
};

// Serves until the end of standard input and answers every request read; returns the exit status
// (0). Malformed input writes its message to standard error and ends the process with status 1.
int serve(const ServeOptions& options);

}  // namespace vision
