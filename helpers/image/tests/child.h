// Runs the built zl-image over real pipes: a serve child fed line by line, or a one-shot run.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json_line.h"

namespace zltest {

std::string zl_image_path();

struct Reply {
    common::Json head;
    std::string line;
    std::string payload;  // w × h × 3 bytes for a decoded reply
};

// A serve child with pipes on its standard input, output and error.
class ServeChild {
public:
    // `program`: another program of the build's bin folder in place of zl-image.
    explicit ServeChild(std::vector<std::string> args = {"serve"}, std::vector<std::string> env = {},
                        const std::string& program = "zl-image");
    ~ServeChild();
    void send(const std::string& text);  // raw bytes, the caller adds line feeds
    void close_input();
    void close_output();  // the reader goes away
    // The next reply; nothing when the output ends or no reply comes within `timeout_ms` (by
    // default two minutes: a limit only a child that hangs reaches, since the sanitizer build
    // on a loaded machine may take long over a decode).
    std::optional<Reply> next(int timeout_ms = 120'000);
    // Waits for the exit status (128 + signal when killed).
    int wait();
    std::string stderr_text();
    pid_t pid() const { return pid_; }

private:
    bool read_more(int timeout_ms);
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string buf_;
    int status_ = -1;
};

struct OneShot {
    int status = -1;
    std::string out, err;
};

// Runs zl-image with `args`, standard output and error apart.
OneShot run_zl_image(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                     const std::string& program = "zl-image");

// Runs any program (no shell); fails the test when it does not exit 0.
void run_tool(const std::vector<std::string>& argv);

}  // namespace zltest
