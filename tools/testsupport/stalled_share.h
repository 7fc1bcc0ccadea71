// A share that has stopped answering, as a real FUSE file system (the program
// zl-stalled-share) mounted on a folder for one test: every name in it is a folder, and
// below that a name with a dot a small photo and any other a folder, but looking a name up
// below the top folder waits until release(), until `hold` has passed (so that code which
// does wait fails its test by taking too long instead of hanging it) or until the object
// dies, which unmounts it; listing a folder answers at once. Names in one folder wait one
// behind the other; names in different folders side by side. The mount never outlives the
// test's process, however that ends.
// When no FUSE file system can be mounted here, ok() is false and why() says why (tests
// then GTEST_SKIP with that text).
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "testsupport.h"

extern char** environ;

namespace testsupport {

class StalledShare {
public:
    explicit StalledShare(std::filesystem::path mount_point, std::chrono::seconds hold = std::chrono::seconds(20))
        : StalledShare(std::move(mount_point), "zl-stalled-share", std::to_string(hold.count())) {}

protected:
    // The FUSE fixture `program` (beside the tests) mounted on the folder, given `argument`.
    StalledShare(std::filesystem::path mount_point, const char* program, std::string argument)
        : path_(std::move(mount_point)) {
        std::filesystem::create_directories(path_);
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            why_ = "no FUSE here: /dev/fuse cannot be opened";
            return;
        }
        int in[2], out[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 ||
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) {
            why_ = "no socket pair";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[1], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::string exe = (bin_dir() / program).string();
        char* argv[] = {exe.data(), const_cast<char*>(path_.c_str()), argument.data(), nullptr};
        int spawned = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[1]);
        close(out[1]);
        control_ = in[0];
        if (spawned != 0) {
            pid_ = -1;
            close(out[0]);
            why_ = "cannot start " + exe;
            return;
        }
        reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return mounted_ || ended_; });
        if (!mounted_) why_ = "cannot mount a FUSE file system here";
    }

public:
    ~StalledShare() {
        // Its input ending releases what it holds, unmounts and ends it.
        if (control_ >= 0) close(control_);
        if (pid_ > 0) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            int status = 0;
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        // Should the program have died before unmounting, nothing stays mounted here.
        umount2(path_.c_str(), MNT_DETACH);
        stop_ = true;
        if (reader_.joinable()) reader_.join();
    }
    StalledShare(const StalledShare&) = delete;
    StalledShare& operator=(const StalledShare&) = delete;

    bool ok() const { return mounted_; }
    const std::string& why() const { return why_; }
    const std::filesystem::path& path() const { return path_; }
    // What each of its photos holds.
    static constexpr std::string_view kPhoto = "\xFF\xD8\xFF\xE0 a photo on a share that stopped answering \xFF\xD9";

    // True once `count` lookups have been held since it was mounted (waits up to `limit`).
    bool held(size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return held_ >= count; });
    }
    // Answers the lookups held and every later one at once.
    void release() {
        if (control_ >= 0) (void)send(control_, "release\n", 8, MSG_NOSIGNAL);
    }

private:
    void read_lines(int fd) {
        std::string line;
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            if (read(fd, &c, 1) != 1) break;
            if (c != '\n') {
                line += c;
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                if (line == "mounted") mounted_ = true;
                if (line.starts_with("held ")) ++held_;
            }
            changed_.notify_all();
            line.clear();
        }
        close(fd);
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    }

    std::filesystem::path path_;
    std::string why_;
    pid_t pid_ = -1;
    int control_ = -1;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool mounted_ = false;
    bool ended_ = false;
    size_t held_ = 0;
};

// A share whose folder answers but cannot be listed, as a real FUSE file system (the program
// zl-failing-share) mounted on a folder for one test: reading the entries of its top folder
// fails with `error` (EIO, ENOTCONN...). ok() and why() as above; it unmounts when it dies.
class FailingShare : public StalledShare {
public:
    FailingShare(std::filesystem::path mount_point, int error)
        : StalledShare(std::move(mount_point), "zl-failing-share", std::to_string(error)) {}
};

}  // namespace testsupport
