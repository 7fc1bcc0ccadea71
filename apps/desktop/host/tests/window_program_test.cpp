// The real program with its window on a private Xvfb display: the quit handshake when
// the window is closed, a second launch, and the window's remembered place.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "child_exit.h"
#include "ending.h"
#include "json/json.h"
#include "page_server.h"
#include "shell/quit.h"
#include "testsupport.h"
#include "xvfb.h"

// Last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string output_of(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
}

// Asks the window to close as a window manager would (WM_DELETE_WINDOW).
void close_window(unsigned long id) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = id;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, id, False, NoEventMask, &e);
    XFlush(d);
    XCloseDisplay(d);
}

class WindowProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
        fs::create_directories(dir.path() / "runtime");
        fs::permissions(dir.path() / "runtime", fs::perms::owner_all);
    }
    void TearDown() override {
        for (pid_t p : pids) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    }
    fs::path data() const { return dir.path() / "data" / "com.zephlin.app"; }

    // The program with its window, or with the option given; its standard error goes to
    // `errors` when one is named (with every call the page makes traced there), and a
    // stand-in "xdg-open" that writes down its arguments into opened() is found first on
    // its PATH.
    pid_t start(std::vector<std::string> options = {}, const fs::path& errors = {}) {
        fs::create_directories(dir.path() / "bin");
        testsupport::write_file(dir.path() / "bin" / "xdg-open",
                                "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + (dir.path() / "opened").string() + "\n");
        fs::permissions(dir.path() / "bin" / "xdg-open", fs::perms::owner_all);
        pid_t pid = fork();
        if (pid == 0) {
            setenv("HOME", dir.path().c_str(), 1);
            setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
            setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
            setenv("XDG_RUNTIME_DIR", (dir.path() / "runtime").c_str(), 1);
            setenv("ZL_RESOURCE_DIR", (dir.path() / "resources").c_str(), 1);
            setenv("PATH", ((dir.path() / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
            if (!errors.empty()) {
                setenv("ZL_INVOKE_TRACE", "1", 1);
                int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                dup2(fd, STDERR_FILENO);
            }
            std::string exe = (testsupport::bin_dir() / "zephlin").string();
            std::vector<char*> argv{exe.data()};
            for (auto& o : options) argv.push_back(o.data());
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        pids.push_back(pid);
        return pid;
    }
    std::string opened() const { return testsupport::read_file(dir.path() / "opened"); }
    // Starts a loopback host and waits for the file that opens its page; empty after 30 s without.
    std::string start_loopback(pid_t& pid) {
        const fs::path info = dir.path() / "info.json";
        pid = start({"--loopback", "--loopback-info=" + info.string()});
        auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline) {
            if (auto parsed = json::parse(testsupport::read_file(info))) {
                if (const json::Value* file = parsed->find("open_file"); file && file->get_string()) return *file->get_string();
            }
            std::this_thread::sleep_for(50ms);
        }
        return {};
    }
    // The id of the program's visible window; 0 after 30 s without one.
    unsigned long window_id() {
        auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline) {
            std::string ids = output_of("xdotool search --onlyvisible --name '^Zephlin$' 2>/dev/null");
            if (!ids.empty()) return std::stoul(ids);
            std::this_thread::sleep_for(100ms);
        }
        return 0;
    }
    // Waits for the process; its exit status, or -1 after `limit`.
    int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
        auto status = testsupport::wait_exit(pid, limit);
        if (!status) return -1;
        std::erase(pids, pid);
        return *status;
    }
    // Waits until the page's script listens to events: it does before its first call, which
    // the program started with `errors` traces there (true; false after a minute without).
    bool page_listens(const fs::path& errors) {
        for (auto deadline = Clock::now() + 60s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
            if (testsupport::read_file(errors).find("zephlin: invoke set_locale ") != std::string::npos) return true;
        }
        return false;
    }

    static inline xvfb::Display display;
    testsupport::TempDir dir;
    std::vector<pid_t> pids;
};

TEST_F(WindowProgram, ClosingTheWindowEndsAfterThePageAnswers) {
    const fs::path errors = dir.path() / "first.err";
    pid_t pid = start({}, errors);
    unsigned long id = window_id();
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(page_listens(errors)) << testsupport::read_file(errors);
    close_window(id);
    close_window(id);  // a second close while the first is under way changes nothing
    EXPECT_EQ(wait_exit(pid, 60s), 0);
    // The page's quit_ready ended it, not the 2-second fallback, which says so when it does.
    EXPECT_NE(testsupport::read_file(errors).find("zephlin: invoke quit_ready"), std::string::npos);
    EXPECT_EQ(testsupport::read_file(errors).find("did not answer"), std::string::npos) << testsupport::read_file(errors);
    auto state = json::parse(testsupport::read_file(data() / ".window-state.json"));
    ASSERT_TRUE(state);
    EXPECT_EQ(testsupport::member(testsupport::member(*state, "main"), "width").get_i64(), 1440);
}

// The page could not save its project list (here a folder in the place of the save's
// temporary file, as a full disk refuses it); the room is made and the window closed at once:
// the page, asked before the program ends, saves it again, and it is kept.
TEST_F(WindowProgram, ClosingTheWindowSavesTheProjectListThePageCouldNotSaveBefore) {
    fs::create_directories(data());
    // A project in the bin for longer than its days: the page drops it and saves as it loads.
    testsupport::write_file(data() / "projects.json",
                            R"({"projects":[{"id":"old","name":"Old","folders":["/photos/old"],"overrides":{},)"
                            R"("keepRatio":0.3,"count":0,"updated":1,"trashed":1},{"id":"live","name":"Live",)"
                            R"("folders":["/photos/live"],"overrides":{"/photos/live/IMG_1.jpg":"review"},)"
                            R"("keepRatio":0.3,"count":0,"updated":1}],"activeId":null})");
    fs::create_directories(data() / "projects.json.tmp");
    const fs::path errors = dir.path() / "window.err";
    setenv("ZL_INVOKE_TRACE", "1", 1);
    pid_t pid = start({}, errors);
    unsetenv("ZL_INVOKE_TRACE");
    unsigned long id = window_id();
    ASSERT_NE(id, 0u);
    // The load's save and the page's next try: the first was refused.
    auto saves = [&] {
        const std::string said = testsupport::read_file(errors);
        size_t n = 0;
        for (size_t at = said.find("zephlin: invoke projects_save "); at != std::string::npos;
             at = said.find("zephlin: invoke projects_save ", at + 1))
            ++n;
        return n;
    };
    for (auto deadline = Clock::now() + 60s; saves() < 2 && Clock::now() < deadline;) std::this_thread::sleep_for(50ms);
    ASSERT_GE(saves(), 2u) << testsupport::read_file(errors);
    fs::remove(data() / "projects.json.tmp");
    close_window(id);
    EXPECT_EQ(wait_exit(pid, 60s), 0);
    auto kept = json::parse(testsupport::read_file(data() / "projects.json"));
    ASSERT_TRUE(kept) << testsupport::read_file(data() / "projects.json");
    const json::Array* projects = testsupport::member(*kept, "projects").get_array();
    ASSERT_NE(projects, nullptr);
    ASSERT_EQ(projects->size(), 1u) << testsupport::read_file(data() / "projects.json");
    EXPECT_EQ(*testsupport::member((*projects)[0], "id").get_string(), "live");
    EXPECT_EQ(*testsupport::member((*projects)[0], "overrides").find("/photos/live/IMG_1.jpg")->get_string(), "review");
}

TEST_F(WindowProgram, APageThatNeverAnswersStillEndsTwoSecondsLater) {
    const fs::path errors = dir.path() / "first.err";
    pid_t pid = start({}, errors);
    unsigned long id = window_id();
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(page_listens(errors)) << testsupport::read_file(errors);
    // The page's process stops: it can neither flush nor answer.
    std::string web = output_of("pgrep -P " + std::to_string(pid) + " -f WebKitWebProcess");
    ASSERT_FALSE(web.empty());
    pid_t web_pid = std::stoi(web);
    kill(web_pid, SIGSTOP);
    // The fallback's clock starts once the close is handled, after this one: it ends the
    // program no sooner than its delay after it (and ends it: the wait's limit is a last resort).
    auto closed = Clock::now();
    close_window(id);
    EXPECT_EQ(wait_exit(pid, 60s), 0);
    auto took = Clock::now() - closed;
    kill(web_pid, SIGKILL);
    EXPECT_GE(took, lib::kQuitFallbackDelay);
    EXPECT_NE(testsupport::read_file(errors).find("zephlin: the page did not answer within 2s that its work was saved"),
              std::string::npos)
        << testsupport::read_file(errors);
}

TEST_F(WindowProgram, ALaunchWhileTheWindowEndsOpensAWindowOnceTheFirstCopyHasEnded) {
    pid_t first = start();
    unsigned long id = window_id();
    ASSERT_NE(id, 0u);
    // A page that does not answer keeps the first copy ending for the whole 2 s.
    std::string web;
    for (auto deadline = Clock::now() + 20s; web.empty() && Clock::now() < deadline;) {
        web = output_of("pgrep -P " + std::to_string(first) + " -f WebKitWebProcess");
        if (web.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(web.empty());
    pid_t web_pid = std::stoi(web);
    kill(web_pid, SIGSTOP);
    close_window(id);
    // The first copy is held where it is once it says it is ending, until the launch waits on
    // it, however long the launch takes to get to the data folder's lock.
    ASSERT_TRUE(ending::stop_ending(data(), first));
    const fs::path errors = dir.path() / "second.err";
    pid_t second = start({}, errors);
    bool waits = false;
    for (auto deadline = Clock::now() + 60s; !waits && Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
        waits = testsupport::read_file(errors).find("is ending; this copy starts once it has ended") != std::string::npos;
    }
    EXPECT_TRUE(waits) << testsupport::read_file(errors);
    kill(first, SIGCONT);
    EXPECT_EQ(wait_exit(first, 60s), 0);
    kill(web_pid, SIGKILL);
    EXPECT_NE(window_id(), 0u) << testsupport::read_file(errors);
    EXPECT_EQ(kill(second, 0), 0) << testsupport::read_file(errors);
    kill(second, SIGTERM);
    EXPECT_EQ(wait_exit(second, 60s), 0);
}

TEST_F(WindowProgram, ASecondLaunchBringsTheFirstWindowBackAndEnds) {
    pid_t first = start();
    unsigned long id = window_id();
    ASSERT_NE(id, 0u);
    output_of("xdotool windowunmap " + std::to_string(id));
    ASSERT_TRUE(output_of("xdotool search --onlyvisible --name '^Zephlin$'").empty());
    pid_t second = start();
    EXPECT_EQ(wait_exit(second, 60s), 0);
    EXPECT_EQ(window_id(), id);
    EXPECT_EQ(kill(first, 0), 0);  // the first copy goes on
    kill(first, SIGTERM);
    EXPECT_EQ(wait_exit(first, 60s), 0);
}

TEST_F(WindowProgram, ALoopbackHostOnTheSameDataFolderBringsTheWindowBackAndEnds) {
    pid_t first = start();
    unsigned long id = window_id();
    ASSERT_NE(id, 0u);
    output_of("xdotool windowunmap " + std::to_string(id));
    const fs::path errors = dir.path() / "second.err";
    pid_t second = start({"--loopback"}, errors);
    EXPECT_EQ(wait_exit(second, 60s), 0);
    EXPECT_NE(testsupport::read_file(errors).find("zephlin: Zephlin already runs on this data folder (" +
                                                  data().string() + "): its window has been brought to the front"),
              std::string::npos)
        << testsupport::read_file(errors);
    EXPECT_EQ(window_id(), id);
    EXPECT_TRUE(opened().empty());
    EXPECT_EQ(kill(first, 0), 0);
}

TEST_F(WindowProgram, AWindowOrALoopbackHostBesideALoopbackHostOpensItsPageAndEnds) {
    pid_t first = 0;
    const std::string open_file = start_loopback(first);
    ASSERT_FALSE(open_file.empty());
    for (const std::vector<std::string>& options : {std::vector<std::string>{}, std::vector<std::string>{"--loopback"}}) {
        SCOPED_TRACE(options.empty() ? "window" : "loopback");
        fs::remove(dir.path() / "opened");
        const fs::path errors = dir.path() / "second.err";
        pid_t second = start(options, errors);
        EXPECT_EQ(wait_exit(second, 60s), 0);
        EXPECT_EQ(opened(), open_file + "\n");
        EXPECT_NE(testsupport::read_file(errors).find(
                      "zephlin: Zephlin already runs on this data folder (" + data().string() +
                      ") as a loopback host: its page has been opened in the browser (" + open_file + ")"),
                  std::string::npos)
            << testsupport::read_file(errors);
    }
    EXPECT_TRUE(output_of("xdotool search --name '^Zephlin$'").empty()) << "a window was made";
    kill(first, SIGTERM);
    EXPECT_EQ(wait_exit(first, 60s), 0);
}

// A tab of the browser road that waits at the port its loopback host kept hears that the window
// holds the data folder from the moment it does: the port is taken before the lock file says the
// folder is held, so a knock meanwhile never finds nothing there (and says Zephlin is not running),
// and it is answered once the window's loop runs.
TEST_F(WindowProgram, AWaitingTabIsAnsweredFromTheMomentTheWindowHoldsTheDataFolder) {
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&at), &size), 0);
    close(probe);
    const uint16_t port = ntohs(at.sin_port);
    const std::string name = "zephlin-" + std::string(32, 'c') + ".localhost";
    const std::string key(32, 'k');
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    fs::create_directories(data());
    testsupport::write_file(data() / "loopback-host.json",
                            R"({"port":)" + std::to_string(port) + R"(,"sessions":[{"cookie_sha256":")" +
                                host::session_mark("cookie") + R"(","key_sha256":")" + host::session_mark(key) +
                                R"(","asset_sha256":")" + host::session_mark("asset") + R"(","idle_since":)" +
                                std::to_string(now.count()) + R"(,"current":true}],"ended":[],"names":[")" + name +
                                R"("]})");
    pid_t pid = start();
    const std::string held = "answers " + std::to_string(pid);
    auto deadline = Clock::now() + 60s;
    while (!testsupport::read_file(data() / ".instance.lock").starts_with(held) && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(testsupport::read_file(data() / ".instance.lock").starts_with(held));
    int knock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    at.sin_port = htons(port);
    ASSERT_EQ(connect(knock, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << "nothing listens: " << std::strerror(errno);
    const std::string nonce(32, '7');
    const std::string ask = "GET /hello?nonce=" + nonce + " HTTP/1.1\r\nHost: " + name + ":" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(send(knock, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    timeval wait{60, 0};
    setsockopt(knock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = recv(knock, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
    close(knock);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find(host::proof_mac(host::session_mark(key), host::proof_text(nonce, "window"))), std::string::npos)
        << answer;
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid, 60s), 0);
}

TEST_F(WindowProgram, TheWindowComesBackWhereItWasLeft) {
    fs::create_directories(data());
    testsupport::write_file(data() / ".window-state.json",
                            R"({"main":{"width":1200,"height":760,"x":33,"y":44,"prev_x":33,"prev_y":44,)"
                            R"("maximized":false,"visible":false,"decorated":false,"fullscreen":false}})");
    pid_t pid = start();
    unsigned long id = window_id();
    ASSERT_NE(id, 0u);
    std::string info = output_of("xwininfo -id " + std::to_string(id));
    EXPECT_NE(info.find("Width: 1200"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 760"), std::string::npos) << info;
    EXPECT_NE(info.find("Absolute upper-left X:  33"), std::string::npos) << info;
    EXPECT_NE(info.find("Absolute upper-left Y:  44"), std::string::npos) << info;
    // Visibility and decorations are not restored.
    EXPECT_NE(info.find("IsViewable"), std::string::npos) << info;
    // Each returns once the X server has moved the window, so that the program has been told
    // before the signal, and takes it in on its loop before the quit handshake there ends.
    output_of("xdotool windowsize --sync " + std::to_string(id) + " 1300 820");
    output_of("xdotool windowmove --sync " + std::to_string(id) + " 70 20");
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid, 60s), 0);
    auto state = json::parse(testsupport::read_file(data() / ".window-state.json"));
    ASSERT_TRUE(state);
    const json::Value* main = state->find("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(testsupport::member(*main, "width").get_i64(), 1300);
    EXPECT_EQ(testsupport::member(*main, "height").get_i64(), 820);
    EXPECT_EQ(testsupport::member(*main, "x").get_i64(), 70);
    EXPECT_EQ(testsupport::member(*main, "y").get_i64(), 20);
}

}  // namespace
