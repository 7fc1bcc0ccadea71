// A copy of the program caught in its end, for the tests of a start meanwhile: what the copy
// writes into its data folder's lock file as it begins to end, and the copy held there.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "child_exit.h"
#include "testsupport.h"

namespace ending {

// Whether the copy `pid` has written into the lock file of the data folder that it is ending,
// within a minute (a limit only a copy that never handles its quit reaches).
inline bool says_ending(const std::filesystem::path& data_folder, pid_t pid) {
    const std::string word = "ending " + std::to_string(pid) + "\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (testsupport::read_file(data_folder / ".instance.lock").starts_with(word)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Whether a copy holds the data folder's lock: the test's own try to take it fails (a try that
// succeeds lets go again at once).
inline bool held(const std::filesystem::path& data_folder) {
    const int fd = open((data_folder / ".instance.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool taken = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return taken;
}

// Holds the copy `pid` the moment it says that it is ending: true once it is stopped with the
// data folder still its own, which it keeps for the 2 s of its quit handshake after saying so,
// and then for as long as it is held (SIGCONT lets it go on).
inline bool stop_ending(const std::filesystem::path& data_folder, pid_t pid) {
    return says_ending(data_folder, pid) && testsupport::stop(pid) && held(data_folder);
}

}  // namespace ending
