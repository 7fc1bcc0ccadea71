// Framing of the helpers' standard output: one message line, then its raw pixel payload, as one unit.
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <string_view>

namespace common {

class Output {
public:
    explicit Output(int fd = 1) : fd_(fd) {}

    // Writes `line`, a line feed and then `payload` contiguously under the output lock;
    // false when the reader has gone (the rest of that reply is dropped).
    bool write_reply(std::string_view line, std::span<const unsigned char> payload = {});

private:
    bool write_all(const void* data, std::size_t n);
    int fd_;
    std::mutex lock_;
};

// Writes a whole buffer to a file descriptor, retrying short writes and EINTR.
bool write_fd(int fd, const void* data, std::size_t n);

}  // namespace common
