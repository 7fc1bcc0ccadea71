#include "shell/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "library/xmp.h"
#include "nas/nas.h"
#include "taste/store.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST(Folders, FollowTheUsersFoldersWithTheTemporaryFolderAsFallback) {
    TempDir dir;
    {
        ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
        ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").string());
        auto f = lib::resolve_folders();
        EXPECT_EQ(f.data, dir / "data" / "com.zephlin.app");
        EXPECT_EQ(f.previews, dir / "cache" / "com.zephlin.app" / "thumbs");
        EXPECT_EQ(f.models, f.data / "models");
        EXPECT_EQ(f.logs, f.data / "logs");
        EXPECT_FALSE(fs::exists(f.data));  // resolving creates nothing
    }
    {
        ScopedEnv data("XDG_DATA_HOME", std::nullopt);
        ScopedEnv cache("XDG_CACHE_HOME", "relative/not/allowed");
        ScopedEnv home("HOME", (dir / "home").string());
        EXPECT_EQ(lib::app_data_dir(), dir / "home" / ".local/share/com.zephlin.app");
        EXPECT_EQ(lib::app_cache_dir(), dir / "home" / ".cache/com.zephlin.app");
    }
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv tmp("TMPDIR", dir.path().string());
    EXPECT_EQ(lib::app_data_dir(), dir / "zephlin");
    EXPECT_EQ(lib::app_cache_dir(), dir / "zephlin-cache");
}

TEST(CommandOutput, AnswersOnlyTheTrimmedOutputOfASuccessfulRun) {
    struct Case {
        std::string script;
        std::optional<std::string> want;
    };
    for (const auto& c : std::vector<Case>{{"printf '  my-box \\n'", "my-box"},
                                           {"printf 'a\\377b'",
                                            "a\xEF\xBF\xBD"
                                            "b"},
                                           {"printf '   \\n\\t'", std::nullopt},
                                           {"printf '' ", std::nullopt},
                                           {"echo name; exit 3", std::nullopt},
                                           {"echo only-errors >&2", std::nullopt}}) {
        EXPECT_EQ(lib::command_output("sh", {"-c", c.script}), c.want) << c.script;
    }
    EXPECT_EQ(lib::command_output("no-such-program-here"), std::nullopt);
}

TEST(Setup, BuildsTheStateFromTheUsersFolders) {
    TempDir dir;
    ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
    ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").string());
    ScopedEnv resources("ZL_RESOURCE_DIR", (dir / "resources").string());  // no helper programs there
    fs::path app = dir / "data" / "com.zephlin.app";
    // A damaged styles file is set aside and the older preferences become the default style.
    fs::create_directories(app);
    testsupport::write_file(app / "styles.json", R"({"list":[],"default_id":""} trailing)");

    std::mutex lock;
    std::vector<std::string> events;  // the start-up connect pass sends from its own thread
    auto state = lib::setup([&](std::string_view name, std::string payload) {
        std::lock_guard hold(lock);
        events.push_back(std::string(name) + " " + payload);
    });
    auto seen = [&] {
        std::lock_guard hold(lock);
        return events;
    };
    ASSERT_TRUE(state) << state.error();
    auto& s = **state;
    ASSERT_TRUE(s.engine);
    EXPECT_EQ(s.engine->data_folder, app);
    EXPECT_EQ(s.engine->previews_folder, dir / "cache" / "com.zephlin.app" / "thumbs");
    EXPECT_EQ(s.engine->models_folder, app / "models");
    EXPECT_EQ(mode_of(dir / "cache" / "com.zephlin.app"), 0700u);
    EXPECT_EQ(mode_of(app / "logs"), 0700u);
    EXPECT_TRUE(fs::is_directory(s.engine->previews_folder));
    EXPECT_EQ(engine::LOG_DIR.get(), app / "logs");
    EXPECT_EQ(engine::CRASH_DIR.get(), app / "logs");

    EXPECT_FALSE(engine::IMAGE_HELPER);    // built-in decoders without the helper program
    EXPECT_TRUE(engine::VISION_LAUNCHER);  // registered whether or not the program is there
    EXPECT_FALSE(engine::device_name(*s.engine).empty());
    EXPECT_FALSE(s.engine->version.empty());

    bool set_aside = false;
    for (const auto& e : fs::directory_iterator(app)) {
        if (e.path().filename().string().starts_with("styles.json.corrupt-")) set_aside = true;
    }
    EXPECT_TRUE(set_aside);
    s.engine->styles.with([](const prefs::Styles& st) {
        ASSERT_EQ(st.list.size(), 1u);
        EXPECT_EQ(st.list[0].id, "default");
        EXPECT_EQ(st.default_id, "default");
    });

    // The connect pass over the (empty) NAS list ends with one "nas-changed"; the sink goes
    // to the host's delivery.
    for (int i = 0; i < 500 && seen().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    s.engine->events("scan-info", json::Value(json::Object()));
    EXPECT_EQ(seen(), (std::vector<std::string>{"nas-changed null", "scan-info {}"}));

    ASSERT_TRUE(s.nas);
    EXPECT_EQ(s.engine->nas_client.get(), s.nas);
    EXPECT_TRUE(engine::TRASH);
}

// A run killed mid-write, or stopped by a full disk, leaves its temporary files: in the
// data folder (an empty "projects.json.tmp", a fresh temporary of a process now gone),
// beside a photo its marks were written into. A fresh run removes them, the data
// folder's at start and a photo folder's at its first write there, and nothing else.
// The run here is a fresh process (started after the files were left) that repeats
// this test up to the statement it runs.
TEST(StaleTemporaries, AFreshRunRemovesWhatAnEarlierOneLeft) {
    const char* given = std::getenv("ZL_STALE_TEST_DIR");
    std::optional<TempDir> made;
    if (!given) made.emplace();
    const fs::path dir = given ? fs::path(given) : made->path();
    const fs::path data = dir / "data", photos = dir / "photos";
    const std::string dead_pid = [&] {
        if (given) return std::string();
        const pid_t child = fork();
        if (child == 0) _exit(0);
        waitpid(child, nullptr, 0);
        return std::to_string(child);
    }();
    const std::vector<std::string> stale_data{"projects.json.tmp", "nas.json.tmp", "analysis-cache.tmp",
                                              ".scene-sentences.json.zltmp-" + dead_pid + "-0123456789abcdef"};
    const std::vector<std::string> kept_data{"projects.json.bak", "notes.tmp", ".x.zltmp-1-short",
                                             ".proxy.txt.zltmp-" + std::to_string(getpid()) + "-0123456789abcdef"};
    const std::vector<std::string> stale_photos{".IMG_1.jpg.zltmp.jpg",
                                                ".IMG_1.jpg.zltmp-" + dead_pid + "-fedcba9876543210"};
    const std::vector<std::string> kept_photos{".IMG_1.jpg.backup", "IMG_1.zltmp.jpg"};
    if (!given) {
        fs::create_directories(data);
        fs::create_directories(photos);
        testsupport::photo(photos / "IMG_1.jpg", {"jpeg", "--size", "48x32"});
        for (const auto& n : stale_data) testsupport::write_file(data / n, "");
        for (const auto& n : kept_data) testsupport::write_file(data / n, "the user's");
        for (const auto& n : stale_photos) testsupport::write_file(photos / n, "partial");
        for (const auto& n : kept_photos) testsupport::write_file(photos / n, "the user's");
        // The fresh run starts in a later second than the files were left in.
        struct stat st {};
        ASSERT_EQ(::stat((data / "projects.json.tmp").c_str(), &st), 0);
        while (::time(nullptr) < st.st_ctim.tv_sec + 2) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::setenv("ZL_STALE_TEST_DIR", dir.c_str(), 1);
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const size_t removed = lib::remove_stale_temporaries(data);
            const bool marked = xmp::write_marks((photos / "IMG_1.jpg").string(), {3, std::nullopt}).has_value();
            std::fprintf(stderr, "removed %zu, marked %d\n", removed, marked ? 1 : 0);
            std::exit(removed == 4 && marked ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "removed 4, marked 1");
    if (given) return;
    ::unsetenv("ZL_STALE_TEST_DIR");
    for (const auto& n : stale_data) EXPECT_FALSE(fs::exists(data / n)) << n;
    for (const auto& n : kept_data) EXPECT_TRUE(fs::exists(data / n)) << n;
    for (const auto& n : stale_photos) EXPECT_FALSE(fs::exists(photos / n)) << n;
    for (const auto& n : kept_photos) EXPECT_TRUE(fs::exists(photos / n)) << n;
}

}  // namespace

namespace {
std::vector<fs::path> crash_reports(const fs::path& logs) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(logs, ec)) {
        if (e.path().filename().string().starts_with("crash-")) out.push_back(e.path());
    }
    return out;
}
}  // namespace

// A start-up that fails is a fatal error with its report, also when it failed before the
// crash folder was named.
TEST(Setup, AFailedSetupLeavesACrashReport) {
    TempDir dir;
    ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
    ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").string());
    const fs::path logs = dir / "data" / "com.zephlin.app" / "logs";
    {
        engine::ScopedFolder none(engine::CRASH_DIR, std::nullopt);
        lib::report_setup_failure("the NAS client cannot start");
        EXPECT_EQ(engine::CRASH_DIR.get(), logs);
    }
    auto reports = crash_reports(logs);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(testsupport::read_file(reports[0]).find("Failed to setup app: the NAS client cannot start"), std::string::npos);
}
