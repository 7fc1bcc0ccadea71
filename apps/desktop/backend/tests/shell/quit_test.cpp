#include "shell/quit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testsupport.h"

namespace {

using Clock = std::chrono::steady_clock;

// A host whose event loop lets an exit through the way the real ones do: the request
// passes lib::on_exit_requested first. It reports on standard error, where the death
// test reads it, since the flags under test live once per process. Whether an exit came
// before the fallback could end the quit is told by its own clock, which starts before
// any quit begins: an exit sooner than kQuitFallbackDelay after that was not the fallback's,
// and the fallback's comes no sooner, however loaded the machine.
class FakeHost : public lib::Host {
public:
    bool emit_ok = true;
    bool loop_reachable = true;
    Clock::time_point start = Clock::now();

    bool emit(std::string_view name, std::string payload) override {
        std::fprintf(stderr, "emit %.*s %s\n", static_cast<int>(name.size()), name.data(), payload.c_str());
        return emit_ok;
    }
    bool request_exit(int code) override {
        if (!loop_reachable) return false;
        if (lib::on_exit_requested(*this, code)) {
            std::fprintf(stderr, "exit %d prevented\n", code);
            return true;
        }
        const bool sooner = Clock::now() - start < lib::kQuitFallbackDelay;
        std::fprintf(stderr, "exit %d %s the fallback\n", code, sooner ? "before" : "after");
        _exit(code);
    }
    void cleanup() override { std::fputs("cleanup\n", stderr); }
    Result<void> set_menu(std::string_view) override { return {}; }
};

// What the fallback says when it ends a quit the page never answered.
const std::string kNoAnswer = "zephlin: the page did not answer within 2s that its work was saved; ending without it\n";

class QuitHandshake : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(QuitHandshake, AClosedWindowWithoutAnAnswerEndsTwoSecondsLater) {
    EXPECT_EXIT(
        {
            FakeHost host;
            bool first = lib::on_window_close_requested(host);
            bool second = lib::on_window_close_requested(host);  // prevented and ignored
            bool quit = lib::on_exit_requested(host, std::nullopt);
            std::fprintf(stderr, "prevented %d %d %d\n", first, second, quit);
            std::this_thread::sleep_for(std::chrono::seconds(60));  // a last resort: the quit ends it
            _exit(7);
        },
        ::testing::ExitedWithCode(0), "^emit flush-before-quit null\nprevented 1 1 1\n" + kNoAnswer + "exit 0 after the fallback\n$");
}

TEST_F(QuitHandshake, QuitReadyEndsAtOnceAndTheFallbackDoesNothing) {
    EXPECT_EXIT(
        {
            FakeHost host;
            host.request_exit(5);  // an ordinary exit request is held back
            lib::quit_ready(host);
            _exit(7);
        },
        ::testing::ExitedWithCode(0), "^emit flush-before-quit null\nexit 5 prevented\nexit 0 before the fallback\n$");
}

TEST_F(QuitHandshake, QuitReadyWithoutAQuitRequestEndsAtOnce) {
    EXPECT_EXIT(
        {
            FakeHost host;
            lib::quit_ready(host);
            _exit(7);
        },
        ::testing::ExitedWithCode(0), "^exit 0 before the fallback\n$");
}

TEST_F(QuitHandshake, OnceTheExitBeganEveryCloseAndExitGoesThrough) {
    EXPECT_EXIT(
        {
            FakeHost host;
            host.loop_reachable = false;
            lib::EXIT_STARTED = true;
            std::fprintf(stderr, "%d %d\n", lib::on_window_close_requested(host),
                         lib::on_exit_requested(host, std::nullopt));
            lib::quit_ready(host);  // a second quit_ready does nothing
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "^0 0\n$");
}

TEST_F(QuitHandshake, ARestartGoesAheadButThePageIsToldOnce) {
    EXPECT_EXIT(
        {
            FakeHost host;
            bool prevented = lib::on_exit_requested(host, lib::kRestartExitCode);
            bool again = lib::on_exit_requested(host, lib::kRestartExitCode);
            std::fprintf(stderr, "prevented %d %d\n", prevented, again);
            _exit(3);
        },
        ::testing::ExitedWithCode(3), "^emit flush-before-quit null\nprevented 0 0\n$");
}

TEST_F(QuitHandshake, AFailedEmitExitsAtOnceAndAnUnreachableLoopEndsTheProcess) {
    EXPECT_EXIT(
        {
            FakeHost host;
            host.emit_ok = false;
            host.loop_reachable = false;
            lib::on_window_close_requested(host);
            _exit(7);
        },
        ::testing::ExitedWithCode(0), "^emit flush-before-quit null\ncleanup\n$");
    EXPECT_EXIT(
        {
            FakeHost host;
            host.emit_ok = false;
            lib::on_window_close_requested(host);
            _exit(7);
        },
        ::testing::ExitedWithCode(0), "^emit flush-before-quit null\nexit 0 before the fallback\n$");
}

// The back end's own saving before a quit (the labels' relearning) can take seconds: it
// runs beside the page's flush, not on the thread that closed the window, and the exit
// waits for it whichever way the exit comes.
TEST_F(QuitHandshake, TheSavingBeforeAQuitLeavesTheClosingThreadFreeAndTheExitWaitsForIt) {
    EXPECT_EXIT(
        {
            FakeHost host;
            std::atomic<bool> answered{false};
            lib::set_before_quit([&] {
                auto deadline = Clock::now() + std::chrono::seconds(60);
                while (!answered && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                std::fprintf(stderr, "saved after the answer: %d\n", answered.load());
            });
            bool prevented = lib::on_window_close_requested(host);
            lib::quit_ready(host);  // the page answers at once
            std::fprintf(stderr, "answered, prevented %d\n", prevented);
            answered = true;
            std::this_thread::sleep_for(std::chrono::seconds(60));  // a last resort: the quit ends it
            _exit(7);
        },
        ::testing::ExitedWithCode(0),
        "^emit flush-before-quit null\nanswered, prevented 1\nsaved after the answer: 1\nexit 0 before the fallback\n$");
}

TEST_F(QuitHandshake, WithoutAnAnswerTheQuitWaitsForTheLongerOfTheSavingAndTheFallback) {
    EXPECT_EXIT(
        {
            FakeHost host;
            lib::set_before_quit([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(2700));
                std::fputs("saved\n", stderr);
            });
            lib::on_window_close_requested(host);
            std::fputs("closed\n", stderr);
            std::this_thread::sleep_for(std::chrono::seconds(60));  // a last resort: the quit ends it
            _exit(7);
        },
        // The saving's end and the fallback's word come in either order.
        ::testing::ExitedWithCode(0),
        "^emit flush-before-quit null\nclosed\n(saved\n" + kNoAnswer + "|" + kNoAnswer + "saved\n)exit 0 after the fallback\n$");
    EXPECT_EXIT(
        {
            FakeHost host;
            host.emit_ok = false;
            lib::set_before_quit([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                std::fputs("saved\n", stderr);
            });
            lib::on_window_close_requested(host);
            std::fputs("closed\n", stderr);
            std::this_thread::sleep_for(std::chrono::seconds(60));  // a last resort: the quit ends it
            _exit(7);
        },
        ::testing::ExitedWithCode(0), "^emit flush-before-quit null\nclosed\nsaved\nexit 0 before the fallback\n$");
}

// A save of the page's that still runs when the event loop has ended is let finish before the
// process ends, and the wait ends at its limit when the save does not.
TEST(PageSaves, TheEndWaitsForASaveStillRunningAndAtMostItsLimit) {
    EXPECT_TRUE(lib::await_page_saves(std::chrono::milliseconds(0)));
    std::promise<void> held;
    std::atomic<bool> release{false};
    std::atomic<bool> written{false};
    std::thread save([&] {
        lib::PageSave running;
        held.set_value();
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        written = true;
    });
    held.get_future().wait();
    EXPECT_FALSE(lib::await_page_saves(std::chrono::milliseconds(20)));
    release = true;
    EXPECT_TRUE(lib::await_page_saves(std::chrono::minutes(1)));
    EXPECT_TRUE(written);
    save.join();
}

// Many saves at once, begun and ended on many threads while the end waits on them.
TEST(PageSaves, ManySavesOnManyThreadsAllEnd) {
    std::vector<std::thread> threads;
    std::atomic<int> rounds{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                lib::PageSave running;
                ++rounds;
            }
        });
    }
    while (rounds < 8 * 500) (void)lib::await_page_saves(std::chrono::milliseconds(1));
    for (auto& t : threads) t.join();
    EXPECT_TRUE(lib::await_page_saves(std::chrono::milliseconds(0)));
}

// The copy that a restart starts: this same test program, asked to run only this test.
TEST(RestartedCopy, LeavesItsMark) {
    if (const char* mark = std::getenv("ZL_TEST_RESTART_MARK")) std::ofstream(mark) << "started";
}

void restart_this_program() {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=RestartedCopy.*";
    char* argv[] = {self.data(), filter.data(), nullptr};
    lib::remember_arguments(2, argv);
    FakeHost host;
    host.loop_reachable = false;
    lib::restart(host);  // without a loop to end, the restart happens at once
    _exit(7);
}

TEST_F(QuitHandshake, ARestartReleasesWhatTheHostKeepsThenStartsANewCopy) {
    // The death test's child runs this test afresh: it takes the mark's place from the
    // environment that the parent set.
    testsupport::TempDir dir;
    const char* given = std::getenv("ZL_TEST_RESTART_MARK");
    std::string mark = given ? given : (dir / "mark").string();
    testsupport::ScopedEnv env("ZL_TEST_RESTART_MARK", mark);
    EXPECT_EXIT(restart_this_program(), ::testing::ExitedWithCode(0), "^cleanup\n$");
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (testsupport::read_file(mark).empty() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(testsupport::read_file(mark), "started");
}

}  // namespace
