// `Input`: the helper programs' reader of standard input, by lines and by exact-length payloads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace common {

class Input {
public:
    // Reads from file descriptor `fd`, up to `chunk` bytes a read;
    // a line longer than `max_line` bytes is dropped whole.
    explicit Input(int fd = 0, std::size_t max_line = kDefaultMaxLine, std::size_t chunk = kChunk)
        : fd_(fd), max_line_(max_line), chunk_(chunk) {}

    // The next line without its line feed (a carriage return stays), invalid UTF-8 replaced by U+FFFD;
    // nothing at end of input or on a read error (an unterminated tail is discarded).
    std::optional<std::string> next_line();

    // Exactly `n` raw bytes following the last line; nothing when the input ends first.
    std::optional<std::string> read_exact(std::size_t n);

    static constexpr std::size_t kDefaultMaxLine = 1 << 20;
    static constexpr std::size_t kChunk = 65536;

private:
    bool fill();

    int fd_;
    std::size_t max_line_;
    std::size_t chunk_;
    std::string buf_;
    std::size_t pos_ = 0;
    bool dropping_ = false;  // inside an overlong line, skipping to its line feed
};

}  // namespace common
