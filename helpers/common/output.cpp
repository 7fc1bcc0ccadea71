/*
 * Sends a reply line and its pixel payload under one lock, so that threads sharing an Output
 * cannot mix their frames.
 */
#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace common {

bool write_fd(int fd, const void* data, std::size_t n) {
    auto* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        // A return of zero counts as failure too, or the loop could spin without progress.
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool Output::write_all(const void* data, std::size_t n) { return write_fd(fd_, data, n); }

bool Output::write_reply(std::string_view line, std::span<const unsigned char> payload) {
    // Joined before locking, so that copying the line does not hold up other writers.
    std::string head(line);
    head += '\n';
    std::lock_guard guard(lock_);
    if (!write_all(head.data(), head.size())) return false;
    return payload.empty() || write_all(payload.data(), payload.size());
}

}  // namespace common
