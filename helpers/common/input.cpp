#include "input.h"

#include <unistd.h>

#include <cerrno>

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
    std::string out;
    std::size_t have = buf_.size() - pos_;
    std::size_t take = have < n ? have : n;
    out.assign(buf_, pos_, take);
    pos_ += take;
    while (out.size() < n) {
        std::size_t want = n - out.size();
        std::size_t old = out.size();
        out.resize(n);
        ssize_t got;
        do {
            got = ::read(fd_, out.data() + old, want);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) return std::nullopt;
        out.resize(old + static_cast<std::size_t>(got));
    }
    return out;
}

}  // namespace common
