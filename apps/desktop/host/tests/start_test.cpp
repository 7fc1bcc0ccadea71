// The real program's start and end as a user meets them: a start while the first copy
// ends, what stands in the place of its socket or its scratch folder, and a damaged record
// of the loopback host. Each run has folders of its own and a stand-in "xdg-open".
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "loopback_keep.h"
#include "child_exit.h"
#include "ending.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class Starts : public ::testing::Test {
protected:
    struct Run {
        pid_t pid = -1;
        fs::path info;    // --loopback-info
        fs::path errors;  // its standard error
        fs::path out;     // its standard output
        uint16_t port = 0;
        std::string open_file;
    };

    void SetUp() override {
        fs::create_directories(runtime());
        fs::permissions(runtime(), fs::perms::owner_all);
        fs::create_directories(dir / "bin");
        testsupport::write_file(dir / "bin" / "xdg-open",
                                "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + (dir / "opened").string() + "\n");
        fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
    }
    void TearDown() override {
        for (pid_t p : pids) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    }

    fs::path data() const { return dir / "data" / "com.zephlin.app"; }
    fs::path runtime() const { return dir / "runtime"; }
    std::string opened() const { return testsupport::read_file(dir / "opened"); }

    // Starts `zephlin --loopback`; a variable set to nothing is unset. Without `info` no
    // --loopback-info is given, so the program prints the address too.
    Run start(std::vector<std::pair<std::string, std::optional<std::string>>> env = {}, bool info = true) {
        Run run;
        const int n = ++runs;
        run.info = dir / ("info-" + std::to_string(n) + ".json");
        run.errors = dir / ("errors-" + std::to_string(n));
        run.out = dir / ("out-" + std::to_string(n));
        run.pid = fork();
        if (run.pid == 0) {
            setenv("HOME", dir.path().c_str(), 1);
            setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
            setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
            setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
            setenv("ZL_RESOURCE_DIR", (dir / "resources").c_str(), 1);
            setenv("PATH", ((dir / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
            for (auto& [name, value] : env) {
                if (value) {
                    setenv(name.c_str(), value->c_str(), 1);
                } else {
                    unsetenv(name.c_str());
                }
            }
            int fd = open(run.errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, STDERR_FILENO);
            int out = open(run.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, STDOUT_FILENO);
            std::string exe = (testsupport::bin_dir() / "zephlin").string();
            std::string info_arg = "--loopback-info=" + run.info.string();
            execl(exe.c_str(), exe.c_str(), "--loopback", info ? info_arg.c_str() : nullptr, nullptr);
            _exit(127);
        }
        pids.push_back(run.pid);
        return run;
    }

    // Waits until the run has said where it is (true), or has ended or taken a minute (false,
    // a limit only a start that hangs reaches).
    bool ready(Run& run) {
        auto deadline = Clock::now() + 60s;
        while (Clock::now() < deadline) {
            auto text = testsupport::read_file(run.info);
            if (!text.empty() && text.back() == '\n') {
                auto v = json::parse(text);
                if (!v) return false;
                run.port = static_cast<uint16_t>(testsupport::member(*v, "port").get_u64().value_or(0));
                if (const json::Value* file = v->find("open_file")) run.open_file = *file->get_string();
                return true;
            }
            if (waitpid(run.pid, nullptr, WNOHANG) == run.pid) {
                std::erase(pids, run.pid);
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Waits until the run's standard error holds `text` (true), or it has ended or a minute has
    // gone by (false).
    bool says(Run& run, const std::string& text) {
        for (auto deadline = Clock::now() + 60s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
            if (testsupport::read_file(run.errors).find(text) != std::string::npos) return true;
            int status = 0;
            if (waitpid(run.pid, &status, WNOHANG) == run.pid) {
                std::erase(pids, run.pid);
                return testsupport::read_file(run.errors).find(text) != std::string::npos;
            }
        }
        return false;
    }

    // Its exit status, or -1 after `limit`.
    int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
        auto status = testsupport::wait_exit(pid, limit);
        if (!status) return -1;
        std::erase(pids, pid);
        return *status;
    }

    testsupport::TempDir dir;
    std::vector<pid_t> pids;
    int runs = 0;
};

TEST_F(Starts, AStartWhileTheFirstCopyEndsRunsOnceItHasEnded) {
    // With no page open the first copy takes the whole 2 s of the quit handshake; a start
    // in that time is not handed its page, which is about to go, but waits and runs. The copy
    // is held where it is in its end (as soon as it says that it is ending, and later in the
    // 2 s) until the start has got to the lock, however long the start takes to get there.
    const std::string waits = "is ending; this copy starts once it has ended";
    Run first = start();
    ASSERT_TRUE(ready(first)) << testsupport::read_file(first.errors);
    for (auto after : {0ms, 750ms, 1500ms}) {
        SCOPED_TRACE(std::to_string(after.count()) + " ms after it says it is ending");
        kill(first.pid, SIGTERM);
        // The signal is handled on the copy's main loop a moment after it is sent; a start
        // before that is rightly handed over to a copy that still runs, so the times count from
        // the moment the copy says it is ending.
        bool caught = false;
        if (after == 0ms) {
            caught = ending::stop_ending(data(), first.pid);
            ASSERT_TRUE(caught) << testsupport::read_file(first.errors);
        } else {
            ASSERT_TRUE(ending::says_ending(data(), first.pid)) << testsupport::read_file(first.errors);
            std::this_thread::sleep_for(after);
            // Later in the 2 s it may have let go of the data folder already, and then a start
            // has nothing to wait for and says nothing.
            caught = testsupport::stop(first.pid) && ending::held(data());
        }
        Run next = start();
        if (caught) {
            EXPECT_TRUE(says(next, waits)) << testsupport::read_file(next.errors);
        }
        kill(first.pid, SIGCONT);
        ASSERT_TRUE(ready(next)) << testsupport::read_file(next.errors);
        EXPECT_EQ(wait_exit(first.pid, 60s), 0);
        EXPECT_EQ(opened(), "");
        if (!caught) {
            EXPECT_EQ(testsupport::read_file(next.errors).find(waits), std::string::npos);
        }
        EXPECT_EQ(next.port, first.port) << "the page's address changed";
        EXPECT_TRUE(fs::exists(next.open_file));
        first = next;
    }
}

// Starts that wait together on one copy's end, whether it quits (SIGTERM, with the 2 s of its
// quit handshake, in which it is held until every start waits on it) or is killed (SIGKILL,
// when the kernel tears its threads down while the starts look): exactly one of them runs and
// the others are handed to it, round after round, and none says that a share holds the copy,
// since none does.
TEST_F(Starts, OfTheStartsWaitingOnOneEndingCopyExactlyOneRuns) {
    Run first = start();
    ASSERT_TRUE(ready(first)) << testsupport::read_file(first.errors);
    for (int round = 0; round < 16; ++round) {
        const bool killed = round % 2 == 1;
        const int count = 2 + round / 2 % 2;
        SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(count) + " starts after " +
                     (killed ? "SIGKILL" : "SIGTERM"));
        std::vector<Run> next;
        if (killed) {
            kill(first.pid, SIGKILL);
            for (int i = 0; i < count; ++i) {
                next.push_back(start());
                std::this_thread::sleep_for(std::chrono::milliseconds(15 * i));
            }
        } else {
            kill(first.pid, SIGTERM);
            ASSERT_TRUE(ending::stop_ending(data(), first.pid)) << testsupport::read_file(first.errors);
            for (int i = 0; i < count; ++i) next.push_back(start());
            for (Run& run : next) {
                EXPECT_TRUE(says(run, "is ending; this copy starts once it has ended"))
                    << testsupport::read_file(run.errors);
            }
            kill(first.pid, SIGCONT);
        }
        EXPECT_EQ(wait_exit(first.pid, 60s), killed ? 128 + SIGKILL : 0);
        // Each one runs (it has said where) or has ended, handed over.
        std::vector<Run*> running;
        for (Run& run : next) {
            const auto deadline = Clock::now() + 60s;
            std::optional<int> status;
            while (!status && Clock::now() < deadline) {
                const std::string text = testsupport::read_file(run.info);
                if (!text.empty() && text.back() == '\n') break;
                status = testsupport::wait_exit(run.pid, 20ms);
            }
            if (status) {
                std::erase(pids, run.pid);
                EXPECT_EQ(*status, 0) << testsupport::read_file(run.errors);
            } else {
                ASSERT_TRUE(ready(run)) << testsupport::read_file(run.errors);
                running.push_back(&run);
            }
            EXPECT_EQ(testsupport::read_file(run.errors).find("held by a share"), std::string::npos)
                << testsupport::read_file(run.errors);
        }
        ASSERT_EQ(running.size(), 1u) << "copies running on one data folder";
        first = *running.front();
    }
}

// A copy was killed and a start has just taken the lock after it, and not yet written its own
// word over the killed copy's "answers", whose socket nothing answers: another start meanwhile
// looks again, rather than saying that the killed copy cannot be reached, and runs once the
// lock is let go. Here the test holds the lock, under the word of a process of which only its
// exit status is left, and counts the start's reads of the lock file.
TEST_F(Starts, AStartThatMeetsTheLockJustTakenAfterAKilledCopyLooksAgain) {
    const pid_t killed = fork();
    if (killed == 0) _exit(0);
    ASSERT_GT(killed, 0);
    pids.push_back(killed);  // left unreaped until the test ends, so that its number stays its own
    fs::create_directories(data());
    const fs::path lock = data() / ".instance.lock";
    testsupport::write_file(lock, "answers " + std::to_string(killed) + "\n\n");
    const int held = open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(inotify_add_watch(watch, lock.c_str(), IN_ACCESS), 0);

    Run run = start();
    // Each look reads the lock file twice: a start that reads it a third time has looked again.
    int reads = 0;
    bool ended = false;
    for (auto deadline = Clock::now() + 60s; reads < 4 && !ended && Clock::now() < deadline;) {
        pollfd ready_to_read{watch, POLLIN, 0};
        if (poll(&ready_to_read, 1, 20) == 1) {
            alignas(inotify_event) char events[4096];
            for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
                for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(sizeof(inotify_event)) +
                                                   reinterpret_cast<inotify_event*>(events + at)->len) {
                    ++reads;
                }
            }
        }
        ended = testsupport::wait_exit(run.pid, 0ms).has_value();
    }
    close(watch);
    ASSERT_FALSE(ended) << testsupport::read_file(run.errors);
    ASSERT_GE(reads, 4) << testsupport::read_file(run.errors);
    close(held);
    ASSERT_TRUE(ready(run)) << testsupport::read_file(run.errors);
    EXPECT_EQ(testsupport::read_file(run.errors).find("cannot be reached"), std::string::npos)
        << testsupport::read_file(run.errors);
    EXPECT_EQ(opened(), "");
}

TEST_F(Starts, WhatStandsInThePlaceOfTheSocketIsSetAsideAndLaterStartsReachTheCopy) {
    fs::create_directories(data() / ".instance.sock");
    testsupport::write_file(data() / ".instance.sock" / "kept", "mine");
    Run first = start();
    ASSERT_TRUE(ready(first)) << testsupport::read_file(first.errors);
    const std::string said = testsupport::read_file(first.errors);
    EXPECT_NE(said.find(".instance.sock: not a socket"), std::string::npos) << said;
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(data())) {
        if (entry.path().filename().string().starts_with(".instance.sock.corrupt-")) {
            kept = testsupport::read_file(entry.path() / "kept") == "mine";
        }
    }
    EXPECT_TRUE(kept) << "the folder was not set aside whole";

    Run second = start();
    EXPECT_EQ(wait_exit(second.pid, 60s), 0) << testsupport::read_file(second.errors);
    EXPECT_EQ(opened(), first.open_file + "\n");
}

TEST_F(Starts, ACopyThatCannotListenSaysSoAndALaterStartSaysAtOnceThatItCannotBeReached) {
    // A folder in the socket's place that cannot be set aside either: every name it would
    // be set aside under in the next minute is taken by a file.
    fs::create_directories(data() / ".instance.sock");
    const auto now = std::time(nullptr);
    for (auto t = now; t <= now + 60; ++t) {
        testsupport::write_file(data() / (".instance.sock.corrupt-" + std::to_string(t)), "taken");
    }
    Run first = start();
    ASSERT_TRUE(ready(first)) << testsupport::read_file(first.errors);
    const std::string said = testsupport::read_file(first.errors);
    EXPECT_NE(said.find("zephlin: cannot listen at " + (data() / ".instance.sock").string() + " ("), std::string::npos)
        << said;
    EXPECT_NE(said.find("a later start of Zephlin on this data folder cannot reach this copy"), std::string::npos)
        << said;

    // At once: before the 30 s a later start waits for the running copy's answer, by a clock
    // that starts before it does.
    auto began = Clock::now();
    Run second = start();
    EXPECT_EQ(wait_exit(second.pid, 60s), 1);
    EXPECT_LT(Clock::now() - began, 30s);
    const std::string told = testsupport::read_file(second.errors);
    EXPECT_NE(told.find("zephlin: another copy of Zephlin (process " + std::to_string(first.pid) +
                        ") holds this data folder (" + data().string() + ") but cannot be reached"),
              std::string::npos)
        << told;
    EXPECT_EQ(opened(), "");
}

TEST_F(Starts, ALaterStartSaysAtOnceWhenTheRunningCopysSocketIsGone) {
    Run first = start();
    ASSERT_TRUE(ready(first)) << testsupport::read_file(first.errors);
    fs::remove(data() / ".instance.sock");
    // At once: before the 30 s a later start waits for the running copy's answer, by a clock
    // that starts before it does.
    auto began = Clock::now();
    Run second = start();
    EXPECT_EQ(wait_exit(second.pid, 60s), 1);
    EXPECT_LT(Clock::now() - began, 30s);
    EXPECT_NE(testsupport::read_file(second.errors).find("but cannot be reached: nothing listens at"),
              std::string::npos)
        << testsupport::read_file(second.errors);
    EXPECT_EQ(kill(first.pid, 0), 0);
}

TEST_F(Starts, AStaleFileInTheRuntimeFolderLeavesTheOpeningFileInTheCacheFolder) {
    testsupport::write_file(runtime() / "zephlin", "stale");
    Run run = start();
    ASSERT_TRUE(ready(run)) << testsupport::read_file(run.errors);
    const fs::path scratch = dir / "cache" / ".zephlin-scratch";
    EXPECT_EQ(fs::path(run.open_file).parent_path(), scratch);
    EXPECT_TRUE(fs::exists(run.open_file));
    const std::string said = testsupport::read_file(run.errors);
    EXPECT_NE(said.find("scratch folder: " + (runtime() / "zephlin").string() +
                        ": the scratch folder is not a folder; using " + scratch.string() + " instead"),
              std::string::npos)
        << said;
    EXPECT_EQ(testsupport::read_file(runtime() / "zephlin"), "stale");
}

TEST_F(Starts, TheOpeningFileIsCheckedAgainBeforeALaterStartHandsItToTheBrowser) {
    Run first = start();
    ASSERT_TRUE(ready(first)) << testsupport::read_file(first.errors);
    ASSERT_EQ(fs::path(first.open_file).parent_path(), runtime() / "zephlin");
    // Another account moves the scratch folder aside and puts one of its own in its place,
    // with a page of its choice under the same name.
    fs::rename(runtime() / "zephlin", runtime() / "moved");
    fs::create_directory(runtime() / "zephlin");
    testsupport::write_file(first.open_file, "<meta http-equiv=refresh content='0;url=http://127.0.0.1:1/'>");
    ASSERT_EQ(chown((runtime() / "zephlin").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(first.open_file.c_str(), 65534, 65534), 0);

    Run second = start();
    EXPECT_EQ(wait_exit(second.pid, 60s), 0) << testsupport::read_file(second.errors);
    const fs::path handed = dir / "cache" / ".zephlin-scratch" / fs::path(first.open_file).filename();
    EXPECT_EQ(opened(), handed.string() + "\n");
    const std::string text = testsupport::read_file(handed);
    const std::string at = ".localhost:" + std::to_string(first.port) + "/?open=";
    EXPECT_NE(text.find(at), std::string::npos) << text;
    EXPECT_NE(text.find("url=http://zephlin-"), std::string::npos) << text;
}

TEST_F(Starts, ADamagedRecordOfTheLoopbackHostIsSetAsideAndSaidAndItsPortKeptWhenItReads) {
    const uint16_t port = host::lasting_port();
    ASSERT_NE(port, 0);
    const std::string whole = R"({"port":)" + std::to_string(port) +
                              R"(,"sessions":[{"cookie_sha256":"aa","key_sha256":"bb","asset_sha256":"cc",)"
                              R"("idle_since":null,"current":true}],"ended":[]})";
    std::string huge = R"({"port":)" + std::to_string(port) + R"(,"sessions":[)";
    while (huge.size() <= (1u << 20)) {
        huge += R"({"cookie_sha256":"aa","key_sha256":"bb","asset_sha256":"cc","idle_since":null,"current":false},)";
    }
    huge.back() = ']';
    huge += R"(,"ended":[]})";
    struct Case {
        const char* name;
        std::string text;
        bool port_kept;
    };
    const Case cases[] = {
        {"cut", whole.substr(0, whole.size() / 2), true},
        {"garbage", std::string("\x01\xfe garbage {", 12), false},
        {"empty", "", false},
        {"not an object", "[1,2,3]", false},
        {"over 1 MiB", huge, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data());
        fs::create_directories(data());
        const fs::path record = data() / "loopback-host.json";
        testsupport::write_file(record, c.text);
        Run run = start();
        ASSERT_TRUE(ready(run)) << testsupport::read_file(run.errors);
        std::optional<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(data())) {
            if (entry.path().filename().string().starts_with("loopback-host.json.corrupt-")) aside = entry.path();
        }
        ASSERT_TRUE(aside) << "not set aside: " << testsupport::read_file(run.errors);
        EXPECT_EQ(testsupport::read_file(*aside), c.text);
        const std::string said = testsupport::read_file(run.errors);
        EXPECT_NE(said.find(record.string() + ": "), std::string::npos) << said;
        EXPECT_NE(said.find("the page's sessions were not kept"), std::string::npos) << said;
        EXPECT_NE(testsupport::read_file(data() / "logs" / "app.log").find("the page's sessions were not kept"),
                  std::string::npos);
        if (c.port_kept) {
            EXPECT_EQ(run.port, port) << said;
        }
        // Written anew, whole.
        auto again = json::parse(testsupport::read_file(record));
        ASSERT_TRUE(again);
        EXPECT_EQ(testsupport::member(*again, "port").get_u64(), run.port);
        kill(run.pid, SIGKILL);
        wait_exit(run.pid, 60s);
    }
}

// The status line and body of a GET of the address (http://<name>:<port>/...), sent to
// 127.0.0.1 with the name as Host, as a browser does.
std::pair<int, std::string> get(const std::string& address) {
    const std::string rest = address.substr(address.find("://") + 3);
    const std::string authority = rest.substr(0, rest.find('/'));
    const uint16_t port = static_cast<uint16_t>(std::stoi(authority.substr(authority.find(':') + 1)));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = testsupport::loopback_at(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return {0, "cannot connect"};
    }
    const std::string request =
        "GET " + rest.substr(rest.find('/')) + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
    (void)!write(fd, request.data(), request.size());
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
    close(fd);
    if (!answer.starts_with("HTTP/1.1 ")) return {0, answer};
    return {std::stoi(answer.substr(9, 3)), answer.substr(answer.find("\r\n\r\n") + 4)};
}

// The opening address the file holds now.
std::string address_in(const std::string& file) {
    const std::string text = testsupport::read_file(file);
    const size_t at = text.find("url=");
    return at == std::string::npos ? std::string() : text.substr(at + 4, text.find('"', at) - at - 4);
}

// What the terminal says of the opening file and of the address it prints is what they do:
// every opening of the file opens the page while Zephlin runs, since each gets a new address
// into the file; the address printed opens it once, and not after the file has been opened,
// which holds that same address.
TEST_F(Starts, TheTerminalSaysWhatTheOpeningFileAndThePrintedAddressDo) {
    Run run = start({}, false);
    const std::string file_line = "zephlin: to open the page, open this file in a browser while Zephlin runs; each "
                                  "opening uses up the address it holds, and Zephlin writes a new one into it at once "
                                  "(and says here when it cannot): xdg-open ";
    const std::string address_line = "; it opens the page once, while Zephlin runs, and not after the file has been "
                                     "opened, which uses it up too: ";
    // The lines said so far, of each kind: the file's and the addresses printed.
    auto said = [&](std::vector<std::string>& files, std::vector<std::string>& addresses) {
        files.clear();
        addresses.clear();
        std::istringstream out(testsupport::read_file(run.out));
        for (std::string line; std::getline(out, line);) {
            if (line.starts_with(file_line)) files.push_back(line.substr(file_line.size()));
            if (size_t at = line.find(address_line); at != std::string::npos) {
                addresses.push_back(line.substr(at + address_line.size()));
            }
        }
    };
    std::vector<std::string> files, addresses;
    auto deadline = Clock::now() + 60s;
    while ((said(files, addresses), addresses.empty()) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(files.size(), 1u) << testsupport::read_file(run.out);
    ASSERT_EQ(addresses.size(), 1u) << testsupport::read_file(run.out);
    const std::string file = files[0];
    const std::string printed = addresses[0];
    EXPECT_EQ(address_in(file), printed) << "the file holds the address printed";

    // The file, opened three times, opens the page each time.
    for (int opening = 1; opening <= 3; ++opening) {
        SCOPED_TRACE("opening " + std::to_string(opening));
        const std::string now = address_in(file);
        auto [status, body] = get(now);
        EXPECT_EQ(status, 200) << body;
        EXPECT_NE(body.find("#code="), std::string::npos) << body;
        deadline = Clock::now() + 60s;
        while (address_in(file) == now && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
        EXPECT_NE(address_in(file), now) << "a new address in the file";
    }
    // The address printed first was used up by the file's first opening; the latest one printed
    // is the file's.
    auto [status, body] = get(printed);
    EXPECT_EQ(status, 401);
    EXPECT_NE(body.find("This address has already been used"), std::string::npos) << body;
    deadline = Clock::now() + 60s;
    while ((said(files, addresses), addresses.size() < 4) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(addresses.size(), 4u) << testsupport::read_file(run.out);
    EXPECT_EQ(addresses.back(), address_in(file));
}

}  // namespace
