// Small helpers shared by the helper-client tests.
#pragma once

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport.h"

namespace helpertest {

// The scriptable fake helper program built beside the tests.
inline std::string fake_program() {
    return (testsupport::bin_dir() / "zl-fake-helper").string();
}

// The lines of a log file the fake helper wrote.
inline std::vector<std::string> log_lines(const std::filesystem::path& p) {
    std::vector<std::string> lines;
    std::istringstream in(testsupport::read_file(p));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// The number of descriptors this process has open.
inline size_t open_fds() {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// Every open descriptor with its target, for failure messages.
inline std::string describe_fds() {
    std::string out;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        out += e.path().filename().string() + "->" + std::filesystem::read_symlink(e.path(), ec).string() + " ";
    }
    return out;
}

// Waits until the reply readers of released children have closed their pipes and the count
// is back to `before` (up to a minute, a limit only a leak reaches).
inline bool fds_settle_to(size_t before) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (open_fds() > before) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The descriptor count once the readers of children released by earlier tests are gone
// (unchanged for 100 ms, at most 2 s of waiting).
inline size_t baseline_fds() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    size_t n = open_fds();
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const size_t m = open_fds();
        if (m == n) break;
        n = m;
    }
    return n;
}

// Waits until no process, not even a zombie, has the pid (up to a minute, a limit only a
// child left unreaped reaches).
inline bool reaped_soon(pid_t pid) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::kill(pid, 0) == 0 || errno != ESRCH) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Rounds of a stress loop: the default, or ZL_STRESS_ROUNDS when run by hand.
inline int iterations(int ci_default) {
    if (const char* v = std::getenv("ZL_STRESS_ROUNDS"); v && std::atoi(v) > 0) return std::atoi(v);
    return ci_default;
}

}  // namespace helpertest
