// Waiting for a child process the test started, with a bound, and holding it where it is.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <thread>

namespace testsupport {

// Waits for the child `pid` to end: its exit status (128 + the signal for a killed one), or
// nothing after `limit`, when it still runs.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Stops the child `pid` where it is (SIGSTOP) and waits until every thread of it has stopped:
// true; false when it ended first (its exit status is left for wait_exit) or has not stopped
// after `limit`. A child held so acts on none of its timers until SIGCONT, which lets it go on.
inline bool stop(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (kill(pid, SIGSTOP) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT | WNOHANG) != 0) return false;
        if (info.si_pid == pid) return info.si_code == CLD_STOPPED;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace testsupport
