// A FIFO where a file is expected, for tests of code that must never wait on one. Nothing
// opens its other end while it lives, so code that opens it and waits for a writer or a
// reader waits until the test gives up on it (an answer that never comes, which the test's
// last-resort limit reports); an answer that does come was given without waiting on it.
// When the object dies it is opened for both ends and closed again, which releases such a
// wait so that nothing is left hanging (a released writer then meets a closed pipe: EPIPE,
// or SIGPIPE where not ignored).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace testsupport {

class Fifo {
public:
    explicit Fifo(std::filesystem::path path) : path_(std::move(path)) { made = mkfifo(path_.c_str(), 0600) == 0; }
    ~Fifo() {
        // Never blocks, and counts as the other end of whoever waits.
        int fd = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) close(fd);
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;

    const std::filesystem::path& path() const { return path_; }
    bool made = false;

private:
    std::filesystem::path path_;
};

}  // namespace testsupport
