// The real program with its window on a private Xvfb display: the quit handshake when
// the window is closed, a second launch, and the window's remembered place.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "json/json.h"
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

    pid_t start() {
        pid_t pid = fork();
        if (pid == 0) {
            setenv("HOME", dir.path().c_str(), 1);
            setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
            setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
            setenv("XDG_RUNTIME_DIR", (dir.path() / "runtime").c_str(), 1);
            setenv("ZL_RESOURCE_DIR", (dir.path() / "resources").c_str(), 1);
            std::string exe = (testsupport::bin_dir() / "zephlin").string();
            execl(exe.c_str(), exe.c_str(), nullptr);
            _exit(127);
        }
        pids.push_back(pid);
        return pid;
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
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                std::erase(pids, pid);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    // The page's script needs a moment after the window shows to listen to events.
    void let_page_start() { std::this_thread::sleep_for(4s); }

    static inline xvfb::Display display;
    testsupport::TempDir dir;
    std::vector<pid_t> pids;
};

TEST_F(WindowProgram, ClosingTheWindowEndsAfterThePageAnswers) {
    pid_t pid = start();
    unsigned long id = window_id();
    ASSERT_NE(id, 0u);
    let_page_start();
    auto closed = Clock::now();
    close_window(id);
    close_window(id);  // a second close while the first is under way changes nothing
    EXPECT_EQ(wait_exit(pid, 10s), 0);
    // The page's quit_ready ended it, not the 2-second fallback.
    EXPECT_LT(Clock::now() - closed, 1800ms);
    auto state = json::parse(testsupport::read_file(data() / ".window-state.json"));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->find("main")->find("width")->get_i64(), 1440);
}

TEST_F(WindowProgram, APageThatNeverAnswersStillEndsTwoSecondsLater) {
    pid_t pid = start();
    unsigned long id = window_id();
    ASSERT_NE(id, 0u);
    let_page_start();
    // The page's process stops: it can neither flush nor answer.
    std::string web = output_of("pgrep -P " + std::to_string(pid) + " -f WebKitWebProcess");
    ASSERT_FALSE(web.empty());
    pid_t web_pid = std::stoi(web);
    kill(web_pid, SIGSTOP);
    auto closed = Clock::now();
    close_window(id);
    EXPECT_EQ(wait_exit(pid, 10s), 0);
    auto took = Clock::now() - closed;
    kill(web_pid, SIGKILL);
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 4s);
}

TEST_F(WindowProgram, ASecondLaunchBringsTheFirstWindowBackAndEnds) {
    pid_t first = start();
    unsigned long id = window_id();
    ASSERT_NE(id, 0u);
    output_of("xdotool windowunmap " + std::to_string(id));
    ASSERT_TRUE(output_of("xdotool search --onlyvisible --name '^Zephlin$'").empty());
    pid_t second = start();
    EXPECT_EQ(wait_exit(second, 20s), 0);
    EXPECT_EQ(window_id(), id);
    EXPECT_EQ(kill(first, 0), 0);  // the first copy goes on
    kill(first, SIGTERM);
    EXPECT_EQ(wait_exit(first, 10s), 0);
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
    output_of("xdotool windowsize " + std::to_string(id) + " 1300 820");
    output_of("xdotool windowmove " + std::to_string(id) + " 70 20");
    std::this_thread::sleep_for(500ms);
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid, 10s), 0);
    auto state = json::parse(testsupport::read_file(data() / ".window-state.json"));
    ASSERT_TRUE(state);
    const json::Value* main = state->find("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->find("width")->get_i64(), 1300);
    EXPECT_EQ(main->find("height")->get_i64(), 820);
    EXPECT_EQ(main->find("x")->get_i64(), 70);
    EXPECT_EQ(main->find("y")->get_i64(), 20);
}

}  // namespace
