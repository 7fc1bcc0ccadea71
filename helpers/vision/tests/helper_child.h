// A running zl-vision for the tests: its standard input and output are real pipes, its standard error a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport.h"

namespace vision_test {

using namespace std::chrono_literals;

class HelperChild {
public:
    // Starts the built zl-vision with `args`; `trace` sets ZL_VISION_TRACE=1.
    explicit HelperChild(const std::vector<std::string>& args, bool trace = false);
    ~HelperChild();
    HelperChild(const HelperChild&) = delete;
    HelperChild& operator=(const HelperChild&) = delete;

    // Writes all of `data`, waiting at most `limit`; false when the child has not taken it all by then
    // (the rest is kept and written first by the next call). The default limits are reached only by a
    // child that hangs: the sanitizer build on a loaded machine may take long over a first request.
    bool write(std::string_view data, std::chrono::milliseconds limit = 120s);
    // Closes the child's standard input.
    void close_input();
    // The next line of standard output without its line feed; nothing when none arrives within `limit`
    // or the output ends.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = 120s);
    // Waits for the child to end (at most `limit`) and answers its exit status, -1 when it did not end.
    int wait(std::chrono::milliseconds limit = 120s);
    // What the child wrote to standard error so far.
    std::string error_text() const;
    // The child's process id.
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
    std::string out_buf_;
    testsupport::TempDir dir_;
    int status_ = -1;
};

}  // namespace vision_test
