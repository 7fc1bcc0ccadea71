/*
 * Fills a caller's buffer with system random bytes, looping over getrandom until nothing is left.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

#include "base/errors.h"

namespace sysrandom {

// A failure may leave the buffer partly filled; n of 0 succeeds without a call.
Result<void> fill(void* out, size_t n) {
    auto* bytes = static_cast<unsigned char*>(out);
    size_t done = 0;
    while (done < n) {
        ssize_t got = ::getrandom(bytes + done, n - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(errors::IoError::os(errno).text());
        }
        done += static_cast<size_t>(got);
    }
    return {};
}

}  // namespace sysrandom
