#include "base/applog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/seams.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

// Collects what is written to standard error while it lives.
class StderrCapture {
public:
    StderrCapture() {
        file_ = fs::temp_directory_path() / ("zl-stderr-" + std::to_string(getpid()) + ".txt");
        int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    std::string text() {
        restore();
        std::string s = testsupport::read_file(file_);
        fs::remove(file_);
        return s;
    }

private:
    void restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }
    fs::path file_;
    int saved_ = -1;
};

std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(AppLog, TimestampsInBothForms) {
    struct Case {
        uint64_t seconds;
        const char* text;
        const char* compact;
    };
    const Case cases[] = {
        {0, "1970-01-01 00:00:00", "19700101-000000"},
        {951'782'400, "2000-02-29 00:00:00", "20000229-000000"},
        {1'709'967'901, "2024-03-09 07:05:01", "20240309-070501"},
        {946'684'799, "1999-12-31 23:59:59", "19991231-235959"},
        {4'107'542'400, "2100-03-01 00:00:00", "21000301-000000"},
        {253'402'300'799, "9999-12-31 23:59:59", "99991231-235959"},
    };
    for (const auto& c : cases) {
        auto t = applog::timestamps(c.seconds);
        EXPECT_EQ(t.text, c.text) << c.seconds;
        EXPECT_EQ(t.compact, c.compact) << c.seconds;
    }
}

TEST(AppLog, BeforeTheFolderIsSetOnlyStandardErrorGetsTheMessage) {
    testsupport::TempDir dir;
    applog::ScopedLogDir none(std::nullopt);
    StderrCapture err;
    applog::write("early message");
    EXPECT_EQ(err.text(), "early message\n");
    EXPECT_FALSE(fs::exists(dir / "app.log"));
}

TEST(AppLog, LineHasTimeAndEchoHasNone) {
    testsupport::TempDir dir;
    applog::ScopedLogDir logs(dir.path());
    seams::ScopedClock clock(951'782'400);
    StderrCapture err;
    applog::write("first");
    applog::write("二 line\nspans");
    EXPECT_EQ(err.text(), "first\n二 line\nspans\n");
    EXPECT_EQ(testsupport::read_file(dir / "app.log"),
              "2000-02-29 00:00:00 first\n2000-02-29 00:00:00 二 line\nspans\n");
    EXPECT_EQ(fs::status(dir / "app.log").permissions() & fs::perms::owner_write, fs::perms::owner_write);
}

TEST(AppLog, ClockBefore1970LogsTheEpoch) {
    testsupport::TempDir dir;
    applog::ScopedLogDir logs(dir.path());
    seams::ScopedClock clock(-86'400 * 400);
    StderrCapture err;
    applog::write("old clock");
    err.text();
    EXPECT_EQ(testsupport::read_file(dir / "app.log"), "1970-01-01 00:00:00 old clock\n");
}

TEST(AppLog, RotatesAtExactlyTwoMebibytes) {
    struct Case {
        uint64_t size;
        bool rotates;
    };
    for (const Case c : {Case{2'097'151, false}, Case{2'097'152, true}, Case{3'000'000, true}, Case{0, false}}) {
        testsupport::TempDir dir;
        applog::ScopedLogDir logs(dir.path());
        seams::ScopedClock clock(0);
        const std::string old(c.size, 'o');
        testsupport::write_file(dir / "app.log", old);
        testsupport::write_file(dir / "app.log.1", "older generation\n");
        StderrCapture err;
        applog::write("next");
        err.text();
        const std::string line = "1970-01-01 00:00:00 next\n";
        if (c.rotates) {
            EXPECT_EQ(testsupport::read_file(dir / "app.log"), line) << c.size;
            EXPECT_EQ(fs::file_size(dir / "app.log.1"), c.size);
        } else {
            EXPECT_EQ(fs::file_size(dir / "app.log"), c.size + line.size()) << c.size;
            EXPECT_EQ(testsupport::read_file(dir / "app.log.1"), "older generation\n");
        }
    }
}

TEST(AppLog, ConcurrentWritersRotateOnceAndNeverInterleave) {
    testsupport::TempDir dir;
    applog::ScopedLogDir logs(dir.path());
    // Just below the limit, so that rotation happens while the threads write.
    testsupport::write_file(dir / "app.log", std::string(applog::kRotateBytes - 1000, 'o') + "\n");
    constexpr int kThreads = 8, kLines = 150;
    const std::string payload(300, 'p');
    {
        StderrCapture err;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i)
                    applog::write("w" + std::to_string(t) + "-" + std::to_string(i) + " " + payload);
            });
        }
        for (auto& th : threads) th.join();
        auto echoed = lines_of(err.text());
        EXPECT_EQ(echoed.size(), static_cast<size_t>(kThreads * kLines));
    }
    const std::string rotated = testsupport::read_file(dir / "app.log.1");
    const std::string current = testsupport::read_file(dir / "app.log");
    // Rotation happened once, just after the file reached the limit.
    ASSERT_GE(rotated.size(), applog::kRotateBytes);
    EXPECT_LT(rotated.size(), applog::kRotateBytes + 400);
    EXPECT_LT(current.size(), applog::kRotateBytes);

    // Every line is whole: "YYYY-MM-DD HH:MM:SS w<thread>-<n> " and the full payload.
    std::set<std::string> seen;
    auto lines = lines_of(rotated.substr(rotated.find('\n') + 1) + current);
    for (const auto& l : lines) {
        ASSERT_GT(l.size(), 21u + payload.size());
        ASSERT_EQ(l.substr(4, 1) + l.substr(7, 1) + l.substr(10, 1) + l.substr(13, 1) + l.substr(16, 1), "-- ::") << l;
        ASSERT_EQ(l.substr(19, 2), " w") << l.substr(0, 40);
        const std::string id = l.substr(21, l.size() - 21 - payload.size() - 1);
        ASSERT_EQ(l.substr(l.size() - payload.size() - 1), " " + payload) << l.substr(0, 40);
        EXPECT_TRUE(seen.insert(id).second) << id;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(AppLog, WritersInSeveralProcessesKeepEveryLine) {
    testsupport::TempDir dir;
    applog::ScopedLogDir logs(dir.path());
    constexpr int kProcesses = 4, kLines = 200;
    const std::string payload(500, 'q');
    StderrCapture err;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0; i < kLines; ++i)
                applog::write("p" + std::to_string(p) + "-" + std::to_string(i) + " " + payload);
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_EQ(status, 0);
    }
    err.text();
    auto lines = lines_of(testsupport::read_file(dir / "app.log"));
    EXPECT_EQ(lines.size(), static_cast<size_t>(kProcesses * kLines));
    std::set<std::string> seen;
    for (const auto& l : lines) {
        ASSERT_EQ(l.size(), 20 + l.substr(20).find(' ') + 1 + payload.size()) << l.substr(0, 40);
        ASSERT_TRUE(l.ends_with(" " + payload)) << l.substr(0, 40);
        seen.insert(l.substr(20, l.size() - 21 - payload.size()));
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kProcesses * kLines));
}

TEST(AppLog, MissingFolderStillEchoes) {
    testsupport::TempDir dir;
    applog::ScopedLogDir logs(dir / "gone");
    StderrCapture err;
    applog::write("lost from the file");
    EXPECT_EQ(err.text(), "lost from the file\n");
    EXPECT_FALSE(fs::exists(dir / "gone"));
}

}  // namespace
