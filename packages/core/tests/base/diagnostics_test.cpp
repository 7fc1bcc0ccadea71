#include "base/diagnostics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "base/version.h"
#include "engine/engine.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

struct Child {
    int status = 0;
    std::string err;  // what the child wrote to standard error
};

// Runs `body` in a forked child with its standard error in a file; the child exits 0
// when the body returns.
Child run_child(const fs::path& scratch, const std::function<void()>& body) {
    fs::path err = scratch / "stderr.txt";
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        body();
        _exit(0);
    }
    Child child;
    waitpid(pid, &child.status, 0);
    child.err = read_file(err);
    return child;
}

std::vector<fs::path> reports_in(const fs::path& folder) {
    std::vector<fs::path> out;
    if (!fs::exists(folder)) return out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

void panic_caught(std::optional<std::string> message) {
    try {
        diagnostics::panic(std::move(message));
    } catch (const diagnostics::Panic&) {
    }
}

TEST(CrashReport, TextFollowsTheTemplate) {
    diagnostics::PanicInfo info{"index out of range\nat row 3", "src/engine.cpp", 42, 7};
    EXPECT_EQ(diagnostics::report_text(info, 1741011901, "nas", "  0: a\n  1: b\n"),
              "Zephlin " + std::string(version::text()) +
                  " 崩溃（panic）\n时间：2025-03-03 14:25:01 UTC\n线程：nas\n"
                  "panicked at src/engine.cpp:42:7:\nindex out of range\nat row 3\n\n调用栈：\n  0: a\n  1: b\n\n");
    info.message.reset();
    EXPECT_EQ(diagnostics::failure_text(info), "panicked at src/engine.cpp:42:7");
}

TEST(CrashReport, TakenNamesGetANumberAndTheClockIsReadEachTry) {
    TempDir dir;
    uint64_t now = 1741011901;
    auto fixed = [&] { return now; };
    EXPECT_EQ(diagnostics::choose_report_path(dir.path(), fixed), (dir / "crash-20250303-142501.txt").string());
    write_file(dir / "crash-20250303-142501.txt", "");
    EXPECT_EQ(diagnostics::choose_report_path(dir.path(), fixed), (dir / "crash-20250303-142501-2.txt").string());
    write_file(dir / "crash-20250303-142501-2.txt", "");
    EXPECT_EQ(diagnostics::choose_report_path(dir.path(), fixed), (dir / "crash-20250303-142501-3.txt").string());
    int reads = 0;
    auto ticking = [&] { return now + reads++; };
    EXPECT_EQ(diagnostics::choose_report_path(dir.path(), ticking), (dir / "crash-20250303-142502-2.txt").string());
}

TEST(CrashReport, RetentionKeepsTheFiveNewestAndIgnoresOtherNames) {
    TempDir dir;
    // Seven reports; two share the oldest time, so the path decides between them.
    std::vector<std::pair<std::string, time_t>> files = {
        {"crash-b.txt", 1000}, {"crash-a.txt", 1000}, {"crash-c.txt", 3000}, {"crash-d.txt", 2000},
        {"crash-e.txt", 5000}, {"crash-f.txt", 6000}, {"crash-g.txt", 7000}, {"crash-kotlin-1.txt", 1},
        {"app.log", 1},        {"exit-1.txt", 1}};
    for (const auto& [name, time] : files) {
        write_file(dir / name, name);
        timespec times[2] = {{time, 0}, {time, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
    }
    auto listed = diagnostics::list_crash_files(dir.path());
    diagnostics::sort_crash_files(listed);
    ASSERT_EQ(listed.size(), 7u);
    EXPECT_EQ(listed[0].second, dir / "crash-a.txt");
    EXPECT_EQ(listed[1].second, dir / "crash-b.txt");
    EXPECT_EQ(listed[2].second, dir / "crash-d.txt");

    diagnostics::prune_crash_files(dir.path());
    std::vector<fs::path> left = reports_in(dir.path());
    std::vector<fs::path> expected;
    for (std::string name : {"app.log", "crash-c.txt", "crash-d.txt", "crash-e.txt", "crash-f.txt", "crash-g.txt",
                             "crash-kotlin-1.txt", "exit-1.txt"}) {
        expected.push_back(dir / name);
    }
    EXPECT_EQ(left, expected);
}

TEST(CrashReport, EachFailingThreadWritesAReportAndThePreviousHandlerStillRuns) {
    TempDir dir;
    fs::path logs = dir / "data" / "logs";  // created by the hook
    Child child = run_child(dir.path(), [&] {
        engine::CRASH_DIR.set(logs);
        diagnostics::install_panic_hook();
        panic_caught("main thread broke");
        std::thread([] { panic_caught(std::nullopt); }).join();
        std::thread([] {
            pthread_setname_np(pthread_self(), "nas");
            panic_caught("share vanished");
        }).join();
    });
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.err;
    // The handler that was there before the hook prints each failure.
    EXPECT_NE(child.err.find("thread 'main' panicked at "), std::string::npos) << child.err;
    EXPECT_NE(child.err.find("thread 'nas' panicked at "), std::string::npos) << child.err;

    std::vector<fs::path> reports = reports_in(logs);
    ASSERT_EQ(reports.size(), 3u);
    std::vector<std::string> threads;
    for (const fs::path& report : reports) {
        EXPECT_TRUE(report.filename().string().starts_with("crash-")) << report;
        std::string text = read_file(report);
        size_t at = text.find("线程：");
        ASSERT_NE(at, std::string::npos) << text;
        std::string thread = text.substr(at + std::string("线程：").size());
        thread = thread.substr(0, thread.find('\n'));
        threads.push_back(thread);
        std::string failure = text.substr(text.find('\n', at) + 1);
        if (thread == "main") {
            EXPECT_NE(failure.find(":\nmain thread broke\n\n调用栈：\n"), std::string::npos) << failure;
        }
        if (thread == "nas") {
            EXPECT_NE(failure.find(":\nshare vanished\n\n调用栈：\n"), std::string::npos) << failure;
        }
        if (thread == "unnamed") {
            // Without a message only the lead-in with the location.
            EXPECT_TRUE(failure.starts_with("panicked at ")) << failure;
            EXPECT_NE(failure.find("diagnostics_test.cpp:"), std::string::npos);
            EXPECT_TRUE(failure.find("\n\n调用栈：\n") == failure.find('\n')) << failure;
        }
        // The call stack names the function that failed.
        EXPECT_NE(text.find("diagnostics::panic"), std::string::npos) << text;
        EXPECT_TRUE(text.ends_with("\n\n"));
    }
    std::sort(threads.begin(), threads.end());
    EXPECT_EQ(threads, (std::vector<std::string>{"main", "nas", "unnamed"}));
}

TEST(CrashReport, AnUncaughtExceptionIsReportedOnceBeforeTheProcessAborts) {
    TempDir dir;
    Child child = run_child(dir.path(), [&] {
        engine::CRASH_DIR.set(dir / "logs");
        diagnostics::install_panic_hook();
        std::thread([] {
            pthread_setname_np(pthread_self(), "scan");
            throw std::runtime_error("disk gone");
        }).join();
    });
    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.err;
    EXPECT_EQ(WTERMSIG(child.status), SIGABRT);
    std::vector<fs::path> reports = reports_in(dir / "logs");
    ASSERT_EQ(reports.size(), 1u);
    std::string text = read_file(reports[0]);
    EXPECT_NE(text.find("线程：scan\n"), std::string::npos) << text;
    EXPECT_NE(text.find(":\nuncaught exception of type std::runtime_error: disk gone\n"), std::string::npos) << text;

    // A failed check that is never caught is reported by the check, not a second time.
    TempDir other;
    Child unwound = run_child(other.path(), [&] {
        engine::CRASH_DIR.set(other / "logs");
        diagnostics::install_panic_hook();
        std::thread([] { diagnostics::panic("invariant broken"); }).join();
    });
    ASSERT_TRUE(WIFSIGNALED(unwound.status)) << unwound.err;
    ASSERT_EQ(reports_in(other / "logs").size(), 1u);
    EXPECT_NE(read_file(reports_in(other / "logs")[0]).find("invariant broken"), std::string::npos);
}

TEST(CrashReport, WithoutACrashFolderNothingIsWrittenButThePreviousHandlerRuns) {
    TempDir dir;
    Child child = run_child(dir.path(), [&] {
        ::chdir(dir.path().c_str());
        diagnostics::install_panic_hook();
        panic_caught("too early");
    });
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.err;
    EXPECT_NE(child.err.find("thread 'main' panicked at "), std::string::npos);
    EXPECT_NE(child.err.find(":\ntoo early\n"), std::string::npos);
    EXPECT_EQ(reports_in(dir.path()), std::vector<fs::path>{dir / "stderr.txt"});
}

TEST(CrashReport, AFolderThatCannotBeMadeSkipsTheReportOnly) {
    TempDir dir;
    write_file(dir / "logs", "a file in the way");
    Child child = run_child(dir.path(), [&] {
        engine::CRASH_DIR.set(dir / "logs" / "inner");
        diagnostics::install_panic_hook();
        panic_caught("no room");
    });
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.err;
    EXPECT_NE(child.err.find(":\nno room\n"), std::string::npos);
}

}  // namespace
