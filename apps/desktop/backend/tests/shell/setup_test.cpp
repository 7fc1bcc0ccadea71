/*
 * Checks the start-up: where the folders lie, how the output of a helper command is read, what
 * state setup builds and what a failed start leaves behind. The environment variables steer all
 * folder choices, so the tests point them at a temporary folder before calling anything. Setup
 * also fills process-wide values of the engine, among them the log and crash folders, and these
 * outlast the test that caused them. Its events arrive from a second thread as well, so they are
 * collected under a lock.
 */
#include "shell/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "engine/engine.h"
#include "nas/nas.h"
#include "taste/store.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// A path that cannot be examined gives 0, which fails the comparison with 0700 without an
// exception. The mask drops the file type and keeps the permission, set-id and sticky bits.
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
        // A relative path in this variable is ignored as if it were unset, so the cache folder
        // falls back to the one under HOME.
        ScopedEnv cache("XDG_CACHE_HOME", "relative/not/allowed");
        ScopedEnv home("HOME", (dir / "home").string());
        EXPECT_EQ(lib::app_data_dir(), dir / "home" / ".local/share/com.zephlin.app");
        EXPECT_EQ(lib::app_cache_dir(), dir / "home" / ".cache/com.zephlin.app");
    }
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv tmp("TMPDIR", dir.path().string());
    // Both folders now share one parent, so they carry different names to keep data and cache
    // apart.
    EXPECT_EQ(lib::app_data_dir(), dir / "zephlin");
    EXPECT_EQ(lib::app_cache_dir(), dir / "zephlin-cache");
}

TEST(CommandOutput, AnswersOnlyTheTrimmedOutputOfASuccessfulRun) {
    struct Case {
        std::string script;
        std::optional<std::string> want;
    };
    // Byte 0xFF is not valid UTF-8 and comes back as U+FFFD, the three bytes EF BF BD. The
    // expected text is split in two because a "b" right after the last escape would be read as
    // another hex digit. Output counts only with exit status 0, so "name" is dropped after exit 3,
    // and error output is not collected.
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
    // The object itself would parse; the word after it is what makes the file damaged.
    testsupport::write_file(app / "styles.json", R"({"list":[],"default_id":""} trailing)");

    std::mutex lock;
    std::vector<std::string> events;  // the start-up connect pass sends from its own thread
    // The callback refers to the lock and the list, so both are declared before the state and
    // outlive it.
    auto state = lib::setup([&](std::string_view name, std::string payload) {
        std::lock_guard hold(lock);
        events.push_back(std::string(name) + " " + payload);
    });
    // Hands out a copy, so that the checks can compare it while the other thread may still add
    // events.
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

    // The name goes on after the last hyphen with a part not known here, so only its beginning is
    // compared.
    bool set_aside = false;
    for (const auto& e : fs::directory_iterator(app)) {
        if (e.path().filename().string().starts_with("styles.json.corrupt-")) set_aside = true;
    }
    EXPECT_TRUE(set_aside);
    // A failed ASSERT leaves just this lambda, not the test, but that is enough to keep list[0]
    // from being read on an empty list.
    s.engine->styles.with([](const prefs::Styles& st) {
        ASSERT_EQ(st.list.size(), 1u);
        EXPECT_EQ(st.list[0].id, "default");
        EXPECT_EQ(st.default_id, "default");
    });

    // The connect pass over the (empty) NAS list ends with one "nas-changed"; the sink goes
    // to the host's delivery.
    for (int i = 0; i < 500 && seen().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Sent only after the wait above, so the order of the two events is fixed and the whole list
    // can be compared.
    s.engine->events("scan-info", json::Value(json::Object()));
    EXPECT_EQ(seen(), (std::vector<std::string>{"nas-changed null", "scan-info {}"}));

    ASSERT_TRUE(s.nas);
    // State and engine must point to the same client object, not to two of them.
    EXPECT_EQ(s.engine->nas_client.get(), s.nas);
    EXPECT_TRUE(engine::TRASH);
}

}  // namespace

namespace {
// With the error code, a folder that cannot be opened gives an empty list, so the caller's count
// fails with a clear message instead of an exception.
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
        // An earlier setup in this process may have named the crash folder already. Clearing it
        // recreates a failure that comes before that step.
        engine::ScopedFolder none(engine::CRASH_DIR, std::nullopt);
        lib::report_setup_failure("the NAS client cannot start");
        // The failure report named the folder itself, working it out from the environment.
        EXPECT_EQ(engine::CRASH_DIR.get(), logs);
    }
    auto reports = crash_reports(logs);
    // The temporary folder is new, so every report in it comes from this one call.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(testsupport::read_file(reports[0]).find("Failed to setup app: the NAS client cannot start"), std::string::npos);
}
