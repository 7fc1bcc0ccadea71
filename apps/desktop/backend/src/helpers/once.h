// A helper program run once for one command: its standard output and standard
// error collected together, its exit awaited for a limited time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace lib {

// What a finished one-shot child left.
struct OnceOutput {
    int status = -1;  // the raw wait status
    std::string out;  // every byte of standard output
    std::string err;  // every byte of standard error
    // True when the child exited normally with status 0.
    bool success() const;
};

// Runs `program` with `args` (standard input, environment and working directory
// inherited) and collects both output streams as they come, so that neither can fill
// up and stall the child. Nothing when it cannot be started or has not exited within
// `limit`; the child is then killed and reaped before this returns.
std::optional<OnceOutput> run_helper_once(const std::string& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit);

}  // namespace lib
