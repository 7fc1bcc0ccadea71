// A FIFO where a file is expected, for tests of code that must never wait on one. After a
// while it is opened for both ends and closed again, which releases an open that waits for
// a writer or for a reader: code that does wait fails its test by taking too long instead
// of hanging it (a released writer then meets a closed pipe: EPIPE, or SIGPIPE where not ignored).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace testsupport {

class Fifo {
public:
    explicit Fifo(std::filesystem::path path, std::chrono::milliseconds after = std::chrono::seconds(8))
        : path_(std::move(path)) {
        made = mkfifo(path_.c_str(), 0600) == 0;
        writer_ = std::thread([this, after] {
            auto release = std::chrono::steady_clock::now() + after;
            while (!stop_) {
                if (std::chrono::steady_clock::now() >= release) {
                    // Never blocks, and counts as the other end of whoever waits.
                    int fd = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                    if (fd >= 0) close(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    ~Fifo() {
        stop_ = true;
        writer_.join();
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;

    const std::filesystem::path& path() const { return path_; }
    bool made = false;

private:
    std::filesystem::path path_;
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

}  // namespace testsupport
