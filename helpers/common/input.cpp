#include "input.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "json_line.h"

namespace common {

bool Input::fill() {
    if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    std::size_t old = buf_.size();
    buf_.resize(old + chunk_);
    ssize_t got;
    do {
        got = ::read(fd_, buf_.data() + old, chunk_);
    } while (got < 0 && errno == EINTR);
    buf_.resize(old + (got > 0 ? static_cast<std::size_t>(got) : 0));
    return got > 0;
}

std::optional<std::string> Input::next_line() {
    for (;;) {
        std::size_t lf = buf_.find('\n', pos_);
        if (lf != std::string::npos) {
            if (dropping_) {
                dropping_ = false;
                pos_ = lf + 1;
                continue;
            }
            std::string line = sanitize_utf8(std::string_view(buf_).substr(pos_, lf - pos_));
            pos_ = lf + 1;
            return line;
        }
        // The buffer never holds more than one chunk past the longest line we accept.
        if (buf_.size() - pos_ > max_line_) {
            dropping_ = true;
            buf_.clear();
            pos_ = 0;
        }
        if (!fill()) return std::nullopt;
    }
}

std::optional<std::string> Input::read_exact(std::size_t n) {
    const std::size_t take = std::min(buf_.size() - pos_, n);
    std::string out;
    // Sized once and read straight into place: a pipe hands over a payload some tens of KiB at a time, and growing
    // the string read by read would clear its tail again for every one of them.
    out.resize_and_overwrite(n, [&](char* p, std::size_t) {
        std::memcpy(p, buf_.data() + pos_, take);
        std::size_t filled = take;
        while (filled < n) {
            ssize_t got;
            do {
                got = ::read(fd_, p + filled, n - filled);
            } while (got < 0 && errno == EINTR);
            if (got <= 0) break;
            filled += static_cast<std::size_t>(got);
        }
        return filled;
    });
    pos_ += take;
    if (out.size() < n) return std::nullopt;
    return out;
}

}  // namespace common
