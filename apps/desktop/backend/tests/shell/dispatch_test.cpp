#include "shell/dispatch.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/diagnostics.h"
#include "base/seams.h"
#include "library/files.h"
#include "engine/engine.h"
#include "shell/app_state.h"
#include "stalled_share.h"
#include "taste/ops.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// What the page received for one call.
struct Answer {
    std::promise<Result<json::Value>> promise;
    std::future<Result<json::Value>> future = promise.get_future();
    int count = 0;
};

lib::Call make_call(std::string name, json::Value args, std::shared_ptr<Answer> answer) {
    return lib::Call{std::move(name), std::move(args), lib::Resolver([answer](Result<json::Value> r) {
                         ++answer->count;
                         answer->promise.set_value(std::move(r));
                     })};
}

Result<json::Value> wait(const std::shared_ptr<Answer>& a) {
    EXPECT_EQ(a->future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return a->future.get();
}

json::Value object(std::initializer_list<json::Member> members) {
    return json::Value(json::Object(members));
}

class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override {
        state.engine = std::make_shared<engine::Engine>(
            engine::Folders{dir.path(), dir / "thumbs", dir / "models", dir / "models"}, "0.1.0",
            [](std::string_view, const json::Value&) {});
        lib::add_shell_commands(commands);
    }
    // Invokes and answers whether the call was handled.
    bool invoke(std::string name, json::Value args, std::shared_ptr<Answer> answer) {
        return lib::invoke_handler(commands, state, pool, make_call(std::move(name), std::move(args), answer));
    }
    Result<json::Value> call(std::string name, json::Value args = json::Value(json::Object())) {
        auto answer = std::make_shared<Answer>();
        EXPECT_TRUE(invoke(name, std::move(args), answer)) << name;
        return wait(answer);
    }

    TempDir dir;
    lib::AppState state;
    lib::Commands commands;
    lib::TaskPool pool{4};
};

TEST_F(Dispatcher, OnlyExactNamesAreHandled) {
    commands.add("twenty_three_bytes_name", lib::Kind::sync, [](auto&, auto&) { return json::Value(1); });
    EXPECT_FALSE(commands.add("twenty_four_bytes_name__", lib::Kind::sync, nullptr));
    EXPECT_FALSE(commands.add("short", lib::Kind::sync, nullptr));
    for (const char* name : {"Reveal", "reveal ", " reveal", "revealx", "revea", "scan_Cancel", "",
                             "twenty_three_bytes_nam", "twenty_three_bytes_name_", "no_such_command"}) {
        auto answer = std::make_shared<Answer>();
        EXPECT_FALSE(invoke(name, object({}), answer)) << name;
        EXPECT_EQ(answer->count, 0) << name;
    }
    EXPECT_EQ(lib::not_found_text("revealx"), "Command revealx not found");
    EXPECT_EQ(*call("twenty_three_bytes_name"), json::Value(1));
}

TEST_F(Dispatcher, ArgumentErrorsNameKeyCommandAndReasonAndTheBodyNeverRuns) {
    bool ran = false;
    commands.add("scan_project", lib::Kind::async, [&](const lib::Call& c, lib::AppState&) -> Result<json::Value> {
        auto key = TRY(lib::arg<std::string>(c, "key"));
        auto quiet = TRY(lib::opt_arg<bool>(c, "quiet"));
        auto n = TRY(lib::opt_arg<uint32_t>(c, "n"));
        ran = true;
        return object({{"key", key},
                       {"quiet", quiet ? json::Value(*quiet) : json::Value()},
                       {"n", n ? json::Value(*n) : json::Value()}});
    });
    auto missing = call("scan_project", object({{"dirs", json::Array{}}}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "invalid args `key` for command `scan_project`: command scan_project missing required key key");
    auto wrong = call("scan_project", object({{"key", 5}}));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(),
              "invalid args `key` for command `scan_project`: invalid type: integer `5`, expected a string");
    auto negative = call("scan_project", object({{"key", "p"}, {"n", -1}}));
    ASSERT_FALSE(negative);
    EXPECT_TRUE(negative.error().starts_with("invalid args `n` for command `scan_project`: invalid value"))
        << negative.error();
    EXPECT_FALSE(ran);
    // Optional keys: absent and null give nothing; keys nobody reads are ignored.
    auto ok = call("scan_project", object({{"key", "p"}, {"quiet", nullptr}, {"extra", "x"}}));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(json::to_string(*ok), R"({"key":"p","n":null,"quiet":null})");
}

TEST_F(Dispatcher, AsyncBodiesRunOffTheMainThreadAndErrorsReachThePageUnchanged) {
    auto main_id = std::this_thread::get_id();
    commands.add("where_am_i", lib::Kind::async, [&](auto&, auto&) -> Result<json::Value> {
        return json::Value(std::this_thread::get_id() != main_id);
    });
    commands.add("net_failure", lib::Kind::async,
                 [](auto&, auto&) -> Result<json::Value> { return fail("net:the server did not answer"); });
    commands.add("nothing_back", lib::Kind::async, [](auto&, auto&) -> Result<json::Value> { return json::Value(); });
    EXPECT_EQ(*call("where_am_i"), json::Value(true));
    EXPECT_EQ(call("net_failure").error(), "net:the server did not answer");
    EXPECT_TRUE(call("nothing_back")->is_null());
}

TEST_F(Dispatcher, FailingBodyAnswersTheTaskFailureTextReportsItAndServingGoesOn) {
    std::vector<std::string> reported;
    std::mutex m;
    lib::set_body_failure_hook([&](std::string_view message) {
        std::lock_guard lock(m);
        reported.emplace_back(message);
    });
    commands.add("broken_body", lib::Kind::async,
                 [](auto&, auto&) -> Result<json::Value> { throw std::logic_error("index \"7\" out of range"); });
    commands.add("fine_body", lib::Kind::async, [](auto&, auto&) -> Result<json::Value> { return json::Value(2); });
    auto broken = call("broken_body");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("task ")) << broken.error();
    EXPECT_TRUE(broken.error().ends_with(R"( panicked with message "index \"7\" out of range")")) << broken.error();
    EXPECT_EQ(*call("fine_body"), json::Value(2));
    lib::set_body_failure_hook(nullptr);
    std::lock_guard lock(m);
    EXPECT_EQ(reported, std::vector<std::string>{"index \"7\" out of range"});
    EXPECT_EQ(lib::task_failure_text(3, std::nullopt), "task 3 panicked");
}

TEST_F(Dispatcher, AFailedCheckInABodyLeavesOneCrashReport) {
    TempDir crashes;
    engine::ScopedFolder folder(engine::CRASH_DIR, crashes.path());
    diagnostics::install_panic_hook();
    int hook_calls = 0;
    lib::set_body_failure_hook([&](std::string_view) { ++hook_calls; });
    commands.add("failed_check", lib::Kind::async,
                 [](auto&, auto&) -> Result<json::Value> { diagnostics::panic("the list is empty"); });
    auto r = call("failed_check");
    lib::set_body_failure_hook(nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().ends_with(R"( panicked with message "the list is empty")")) << r.error();
    EXPECT_EQ(hook_calls, 0);  // the crash hook reported it on the way
    EXPECT_EQ(diagnostics::list_crash_files(crashes.path()).size(), 1u);
    EXPECT_EQ(*call("diagnostics_dir"), json::Value((dir / "logs").string()));
}

TEST_F(Dispatcher, SyncCommandsAreAnsweredWhileEveryPoolThreadIsBusy) {
    std::latch release(1);
    std::atomic<int> started{0};
    commands.add("busy_body", lib::Kind::async, [&](auto&, auto&) -> Result<json::Value> {
        ++started;
        release.wait();
        return json::Value(true);
    });
    std::vector<std::shared_ptr<Answer>> busy;
    for (int i = 0; i < 6; ++i) {  // more than the pool's four threads
        busy.push_back(std::make_shared<Answer>());
        ASSERT_TRUE(invoke("busy_body", object({}), busy.back()));
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (started < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(started, 4);
    auto answer = std::make_shared<Answer>();
    ASSERT_TRUE(invoke("scan_cancel", object({}), answer));
    EXPECT_EQ(answer->count, 1);  // answered before the dispatcher returned
    release.count_down();
    for (auto& a : busy) EXPECT_EQ(*wait(a), json::Value(true));
    EXPECT_EQ(started, 6);
}

// Waits until `cond` holds, for at most a minute.
template <typename F>
bool eventually(F cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Counts a latch down once, at the latest when it goes: tasks held on the latch are let go
// before their pool ends, however the test ends, or the pool would wait for them for ever.
struct Releaser {
    std::latch& latch;
    bool done = false;
    void now() {
        if (!std::exchange(done, true)) latch.count_down();
    }
    ~Releaser() { now(); }
};

TEST_F(Dispatcher, AVolumeThatStopsAnsweringHoldsOnlyItsShareOfThePool) {
    // A real share that stops answering; the calls wait on a latch of their own instead of
    // on it, so that the test says when each is let go.
    testsupport::StalledShare share(dir / "share");
    if (!share.ok()) GTEST_SKIP() << share.why();
    const std::string on_share = share.path().string();
    std::latch stalled(1);
    std::atomic<int> stuck{0};
    lib::TaskPool small{8, {.per_volume = 2, .waiting_per_volume = 3}};
    Releaser releaser{stalled};  // before the pool ends, which waits for its tasks
    commands.add("stat_path", lib::Kind::async, [&](const lib::Call& c, auto&) -> Result<json::Value> {
        auto path = TRY(lib::path_arg(c, "path"));
        if (path.starts_with(on_share + "/") || c.args.find("to")) {
            ++stuck;
            stalled.wait();
        }
        return json::Value(path);
    });
    auto invoke_with = [&](json::Value args) {
        auto answer = std::make_shared<Answer>();
        EXPECT_TRUE(lib::invoke_handler(commands, state, small, make_call("stat_path", std::move(args), answer)));
        return answer;
    };
    auto invoke_on = [&](const std::string& path) { return invoke_with(object({{"path", path}})); };
    // Each call names a path of this machine too. Past the two running and the three
    // waiting, the last to come to the share is refused.
    std::vector<std::shared_ptr<Answer>> calls;
    for (int i = 0; i < 6; ++i) {
        calls.push_back(invoke_with(object({{"path", dir.path().string() + "/here.jpg"},
                                            {"to", on_share + "/photo" + std::to_string(i) + ".jpg"}})));
    }
    auto answered = [](const std::shared_ptr<Answer>& a) {
        return a->future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    ASSERT_TRUE(eventually([&] { return stuck == 2 && std::ranges::count_if(calls, answered) == 1; }));
    std::vector<std::shared_ptr<Answer>> held;
    for (auto& a : calls) {
        if (!answered(a)) {
            held.push_back(a);
            continue;
        }
        EXPECT_EQ(a->future.get().error(), on_share + ": too many calls are waiting on this volume; try again once it answers");
    }
    // Calls on this machine's disk are served meanwhile, many of them.
    for (int i = 0; i < 20; ++i) {
        auto local = invoke_on(dir.path().string() + "/photo.jpg");
        ASSERT_EQ(local->future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << i;
        EXPECT_TRUE(local->future.get().has_value());
    }
    EXPECT_EQ(stuck, 2);
    EXPECT_LE(small.threads(), 8u);
    releaser.now();
    for (auto& a : held) EXPECT_TRUE(wait(a).has_value());
    EXPECT_EQ(stuck, 5);
}

TEST(TaskPool, ATaskOfSeveralVolumesWaitsForAPlaceInEachAndHoldsNoneMeanwhile) {
    std::latch release_a(1), release_b(1);
    Releaser a{release_a}, b{release_b};
    lib::TaskPool pool{8, {.per_volume = 1, .waiting_per_volume = 4}};
    std::atomic<int> ran_b{0}, ran_c{0};
    ASSERT_FALSE(pool.spawn([&](uint64_t) { release_a.wait(); }, std::vector<std::string>{"x"}));
    ASSERT_FALSE(pool.spawn(
        [&](uint64_t) {
            ++ran_b;
            release_b.wait();
        },
        std::vector<std::string>{"y", "x"}));
    // While it waits for "x", its place in "y" is free for others.
    ASSERT_FALSE(pool.spawn([&](uint64_t) { ++ran_c; }, std::vector<std::string>{"y"}));
    ASSERT_TRUE(eventually([&] { return ran_c == 1; }));
    EXPECT_EQ(ran_b, 0);
    a.now();
    ASSERT_TRUE(eventually([&] { return ran_b == 1; }));
    // Running, it holds both.
    ASSERT_FALSE(pool.spawn([&](uint64_t) { ++ran_c; }, std::vector<std::string>{"y"}));
    EXPECT_EQ(ran_c, 1);
    b.now();
    ASSERT_TRUE(eventually([&] { return ran_c == 2; }));
}

TEST(TaskPool, WithEveryThreadHeldOnlyAFewTasksWaitForOne) {
    std::latch release(1);
    Releaser releaser{release};
    lib::TaskPool pool{2, {.per_volume = 16, .waiting_per_volume = 2}};
    std::atomic<int> ran{0};
    auto held = [&](uint64_t) {
        release.wait();
        ++ran;
    };
    // Each on a volume of its own, as calls on many shares that stopped answering are.
    for (const char* v : {"a", "b", "c", "d"}) ASSERT_FALSE(pool.spawn(held, std::string(v))) << v;
    ASSERT_TRUE(eventually([&] { return pool.threads() == 2; }));
    auto refused = pool.spawn(held, std::string("e"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, "too many calls are waiting; try again once the volumes they wait on answer");
    releaser.now();
    ASSERT_TRUE(eventually([&] { return ran == 4; }));
    EXPECT_FALSE(pool.spawn([&](uint64_t) { ++ran; }, std::string("e")));
    ASSERT_TRUE(eventually([&] { return ran == 5; }));
}

TEST_F(Dispatcher, WithoutAThreadACallIsAnsweredOrWaitsNeverEndsTheProgram) {
    std::atomic<int> started{0};
    std::atomic<bool> refuse{true};
    lib::TaskPool pool_{4, {}, [&](std::function<void()> body) {
                            if (refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                            ++started;
                            std::thread(std::move(body)).detach();
                        }};
    commands.add("quick_body", lib::Kind::async, [](auto&, auto&) -> Result<json::Value> { return json::Value(1); });
    auto answer = std::make_shared<Answer>();
    ASSERT_TRUE(lib::invoke_handler(commands, state, pool_, make_call("quick_body", object({}), answer)));
    ASSERT_EQ(answer->count, 1);
    auto none = answer->future.get();
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().starts_with("cannot start a background task: ")) << none.error();

    // With one thread there, a call that cannot have its own waits for it.
    refuse = false;
    std::latch release(1);
    commands.add("held_body", lib::Kind::async, [&](auto&, auto&) -> Result<json::Value> {
        release.wait();
        return json::Value(2);
    });
    auto first = std::make_shared<Answer>();
    ASSERT_TRUE(lib::invoke_handler(commands, state, pool_, make_call("held_body", object({}), first)));
    ASSERT_TRUE(eventually([&] { return started == 1; }));
    refuse = true;
    auto second = std::make_shared<Answer>();
    ASSERT_TRUE(lib::invoke_handler(commands, state, pool_, make_call("quick_body", object({}), second)));
    EXPECT_EQ(second->count, 0);
    release.count_down();
    EXPECT_EQ(*wait(first), json::Value(2));
    EXPECT_EQ(*wait(second), json::Value(1));
}

// Makes the folder the process's working folder while it lives.
class InFolder {
public:
    explicit InFolder(const fs::path& folder) : saved_(fs::current_path()) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(saved_); }
    InFolder(const InFolder&) = delete;

private:
    fs::path saved_;
};

TEST(CallVolume, IsEveryVolumeThatMayStopAnsweringThatTheCallsPathsLeadTo) {
    // The home holds links to a share and to the card; the share is never looked into, so
    // the mount table may name one that is not there. The working folder holds a link to
    // the share under a name the home does not have.
    testsupport::TempDir home, working;
    fs::create_directory_symlink("/mnt/nas", home / "NAS");
    fs::create_directory_symlink("/media/u/SD CARD/DCIM", home / "Card");
    fs::create_directory_symlink("NAS/shoot", home / "Shoot");
    fs::create_directory_symlink("Loop", home / "Loop");
    fs::create_directory_symlink("/mnt/nas", working / "Far");
    testsupport::ScopedEnv in_home("HOME", home.path().string());
    InFolder in_working(working.path());
    const std::string h = home.path().string();
    const std::string mountinfo =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 0:35 / /mnt/nas rw,relatime shared:9 - cifs //server/photos rw\n"
        "41 22 0:36 / /media/u/SD\\040CARD rw - vfat /dev/sdb1 rw\n"
        "42 22 0:37 / /mnt/ssh rw - fuse.sshfs u@host: rw\n";
    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        json::Value args;
        V volumes;
    } cases[] = {
        {"large_preview", object({{"path", "/mnt/nas/shoot/a.jpg"}}), {"/mnt/nas"}},
        {"large_preview", object({{"path", "/mnt/ssh/a.jpg"}}), {"/mnt/ssh"}},
        // Every share a call names counts, and no disk of this machine does.
        {"export_photos", object({{"paths", json::Array{"/home/u/a.jpg"}}, {"dest", "/mnt/nas/out"}}), {"/mnt/nas"}},
        {"export_photos", object({{"paths", json::Array{"/mnt/ssh/a.jpg"}}, {"dest", "/mnt/nas/out"}}),
         {"/mnt/nas", "/mnt/ssh"}},
        {"write_marks", object({{"paths", json::Array{"/home/u/a.jpg", "/home/u/b.jpg", "/home/u/c.jpg", "/home/u/d.jpg",
                                                      "/mnt/nas/e.jpg"}}}),
         {"/mnt/nas"}},
        {"scan_project", object({{"dirs", json::Array{"/media/u/SD CARD/DCIM"}}, {"key", "p"}}), {}},
        {"undo_marks", object({{"records", json::Array{object({{"path", "/mnt/nas/x.jpg"}})}}}), {"/mnt/nas"}},
        {"photo_info", object({{"path", "/mnt/nas/../home/u/a.jpg"}}), {}},
        {"photo_info", object({{"path", "/mnt/nasty/a.jpg"}}), {}},
        // Through links in the home, by the text typed or the path itself.
        {"photo_info", object({{"path", h + "/NAS/shoot/a.jpg"}}), {"/mnt/nas"}},
        {"photo_info", object({{"path", h + "/Shoot/a.jpg"}}), {"/mnt/nas"}},
        {"photo_info", object({{"path", h + "/NAS/../a.jpg"}}), {}},
        {"typed_path", object({{"path", "~/NAS/shoot/a.jpg"}, {"kind", "file"}}), {"/mnt/nas"}},
        {"typed_path", object({{"path", " Shoot/a.jpg\n"}, {"kind", "file"}}), {"/mnt/nas"}},
        {"typed_path", object({{"path", "Far/a.jpg"}, {"kind", "file"}}), {}},
        {"typed_path", object({{"path", "~"}, {"kind", "folder"}}), {}},
        {"dropped_folders", object({{"paths", json::Array{h + "/NAS", h + "/Card/x"}}}), {"/mnt/nas"}},
        {"photo_info", object({{"path", h + "/Loop/a.jpg"}}), {lib::kUnresolved}},
        // Any other command opens a relative path (a leading "~" too) from the working folder.
        {"photo_info", object({{"path", "Far/x.jpg"}}), {"/mnt/nas"}},
        {"photo_info", object({{"path", "NAS/shoot/a.jpg"}}), {}},
        {"dropped_folders", object({{"paths", json::Array{"Far/d", "elsewhere"}}}), {"/mnt/nas"}},
        {"undo_marks", object({{"records", json::Array{object({{"path", "Far/x.jpg"}})}}}), {"/mnt/nas"}},
        {"preview_thumbs", object({{"paths", json::Array{"~/NAS/x.jpg"}}}), {}},
        // A relative text under a key that names no path is no path.
        {"decide_photos", object({{"key", "Far/x"}, {"style", "Far"}}), {}},
        {"nas_browse", object({{"id", "n1"}, {"path", "photos"}}), {"nas:n1"}},
        {"nas_probe", object({{"host", "nas.local"}, {"user", "u"}}), {"nas:nas.local"}},
        {"packs_status", object({}), {}},
        {"typed_path", object({{"text", "relative/name"}}), {}},
    };
    for (const auto& c : cases) {
        auto volumes = lib::call_volumes(c.name, c.args, mountinfo);
        ASSERT_TRUE(volumes) << volumes.error();
        EXPECT_EQ(*volumes, c.volumes) << c.name << " " << json::to_string(c.args);
    }
}

// Links that lead round end the walk of a path as the system's own would (within a hundred
// lookups a path, as the system gives up after 40 links); a call whose paths need more
// lookups than its bound to follow is refused instead of told.
TEST(CallVolume, ACallOfPathsTooCostlyToFollowIsRefused) {
    testsupport::TempDir home;
    fs::create_directory_symlink("loop", home / "loop");
    const std::string mountinfo = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
    json::Array paths;
    for (int i = 0; i < 1000; ++i) paths.push_back(json::Value((home / "loop" / std::to_string(i) / "x.jpg").string()));
    const json::Value args = object({{"paths", json::Value(std::move(paths))}});
    auto told = lib::call_volumes("dropped_folders", args, mountinfo, {.steps = 100'000, .time = std::chrono::minutes(10)});
    ASSERT_TRUE(told) << told.error();
    EXPECT_EQ(*told, std::vector<std::string>{lib::kUnresolved});
    for (lib::TellingBound bound : {lib::TellingBound{.steps = 5'000}, lib::TellingBound{.time = std::chrono::milliseconds(0)}}) {
        auto refused = lib::call_volumes("dropped_folders", args, mountinfo, bound);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(),
                  "the paths of this call go through too many folders or links to follow; send fewer at once");
    }
}

TEST_F(Dispatcher, ScanCancelStopsOneProjectOrEveryScan) {
    auto a = engine::register_scan(state.engine, "a");
    auto b = engine::register_scan(state.engine, "b");
    ASSERT_TRUE(call("scan_cancel", object({{"key", "a"}})));
    EXPECT_FALSE(engine::job_still_current(a));
    EXPECT_TRUE(engine::job_still_current(b));
    ASSERT_TRUE(call("scan_cancel", object({{"key", "nobody"}})));
    EXPECT_TRUE(engine::job_still_current(b));
    for (json::Value args : {object({}), object({{"key", nullptr}})}) {
        auto c = engine::register_scan(state.engine, "c");
        uint64_t before = state.engine->cancel_generation.load();
        auto r = call("scan_cancel", args);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->is_null());
        EXPECT_EQ(state.engine->cancel_generation.load(), before + 1);
        EXPECT_FALSE(engine::job_still_current(c));
    }
    EXPECT_FALSE(call("scan_cancel", object({{"key", 3}})));
}

TEST_F(Dispatcher, DiagnosticsDirMakesTheLogsFolder) {
    auto r = call("diagnostics_dir");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, json::Value((dir / "logs").string()));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "logs"));
}

TEST_F(Dispatcher, StyleSetDefaultAnswersTheListAndAlwaysSaves) {
    auto listed = prefs::style_create(*state.engine, "Portraits").value();
    ASSERT_EQ(listed.size(), 2u);
    std::string portraits = listed[1].id;
    fs::remove(dir / "styles.json");
    auto unknown = call("style_set_default", object({{"id", "no-such-style"}}));
    ASSERT_TRUE(unknown) << unknown.error();
    EXPECT_EQ(*unknown, json::to_value(listed));
    EXPECT_TRUE(fs::exists(dir / "styles.json"));  // written again all the same
    auto made = call("style_set_default", object({{"id", portraits}}));
    ASSERT_TRUE(made) << made.error();
    const auto& list = *made->get_array();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(testsupport::member(list[1], "is_default").get_bool(), true);
    EXPECT_EQ(testsupport::member(list[0], "is_default").get_bool(), false);
    EXPECT_TRUE(json::to_string(list[0]).starts_with(R"({"id":"default","name":"","is_default":false,"info":{)"))
        << json::to_string(list[0]);
    EXPECT_NE(testsupport::read_file(dir / "styles.json").find("\"default_id\":\"" + portraits + "\""),
              std::string::npos);
    EXPECT_FALSE(call("style_set_default", object({})));
}

TEST(CallTrace, NeverShowsTheArgumentsOfCommandsThatCarrySecrets) {
    json::Value args = object({{"host", "nas.local"}, {"password", "hunter2"}, {"secret", "s3cr3t"}});
    for (const char* name : {"nas_add", "nas_update", "nas_probe", "nas_connect", "backup_save_target"}) {
        std::string line = lib::call_trace_line(name, args);
        EXPECT_EQ(line, std::string("invoke ") + name + " (arguments hidden)");
    }
    EXPECT_EQ(lib::call_trace_line("nas_list", object({{"x", 1}})), R"(invoke nas_list {"x":1})");
}

TEST_F(Dispatcher, RevealOpensTheItemsFolderWithoutAShellWhenNoFileManagerAnswers) {
    TempDir bin;
    auto record = bin / "args";
    testsupport::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + record.string() + "\n");
    chmod((bin / "xdg-open").c_str(), 0755);
    testsupport::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    testsupport::ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
    {
        testsupport::ScopedEnv path("PATH", bin.path().string());
        fs::path odd = dir / "no such; $(touch x)/photo 1.jpg";
        fs::create_directories(odd.parent_path());
        testsupport::write_file(odd, "jpeg");
        auto r = call("reveal", object({{"path", odd.string()}}));
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->is_null());
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (testsupport::read_file(record).empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(testsupport::read_file(record), odd.parent_path().string() + "\n");
    }
    // Only an existing absolute local path travels to another program.
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {"/tmp/zl-no-such-item.jpg", "/tmp/zl-no-such-item.jpg: No such file or directory (os error 2)"},
        {"photo.jpg", "photo.jpg: not an absolute path"},
        {"", ": not an absolute path"},
        {"file:///etc/passwd", "file:///etc/passwd: not an absolute path"},
        {std::string("/etc/passwd\0.jpg", 16), std::string("/etc/passwd\0.jpg", 16) + ": not an absolute path"},
    };
    for (auto& c : cases) {
        auto r = call("reveal", object({{"path", c.path}}));
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), c.error);
    }
}

// A session bus of the test's own with a file manager that records what it was asked to show.
TEST_F(Dispatcher, RevealAsksTheFileManagerToShowTheItemSelected) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t daemon = fork();
    if (daemon == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string address;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') address += c;
    ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
    testsupport::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address);

    GError* error = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(conn, nullptr) << error->message;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
        "</method></interface></node>",
        nullptr);
    static std::vector<std::string> shown;
    GDBusInterfaceVTable vtable{};
    vtable.method_call = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
        GVariantIter* iter = nullptr;
        const gchar* startup = nullptr;
        g_variant_get(params, "(as&s)", &iter, &startup);
        const gchar* uri = nullptr;
        while (g_variant_iter_next(iter, "&s", &uri)) shown.push_back(uri);
        g_variant_iter_free(iter);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    };
    g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, nullptr,
                                      nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(owned, nullptr);
    g_variant_unref(owned);

    fs::path photo = dir / "Shoot 1/IMG_0001 #2.jpg";
    fs::create_directories(photo.parent_path());
    testsupport::write_file(photo, "jpeg");
    auto r = call("reveal", object({{"path", photo.string()}}));
    ASSERT_TRUE(r) << r.error();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (shown.empty() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
    gchar* uri = g_filename_to_uri(photo.c_str(), nullptr, nullptr);
    EXPECT_EQ(shown, std::vector<std::string>{uri});
    g_free(uri);
    g_dbus_node_info_unref(node);
    g_object_unref(conn);
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
    close(out[0]);
}

}  // namespace

// A typed folder to open that is there but cannot be read is refused with why, as is one
// whose way there the user may not pass; one that can be read is taken.
TEST_F(Dispatcher, ATypedFolderThatCannotBeReadIsRefusedWithWhy) {
    const fs::path home = dir / "home";
    fs::create_directories(home / "shoot");
    testsupport::ScopedEnv h("HOME", home.string());
    const std::string shoot = (home / "shoot").string();
    auto typed = [&] { return call("typed_path", object({{"path", "~/shoot"}, {"kind", "folder"}})); };
    for (auto [code, reason] : {std::pair{EACCES, "denied"}, {EIO, "io"}, {ENOTCONN, "not_connected"}}) {
        seams::ScopedFault fault(seams::FsOp::list, code, shoot);
        auto r = typed();
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(json::to_string(*r), R"({"path":)" + json::to_string(json::Value(shoot)) +
                                           R"(,"problem":"unlisted","reason":")" + reason + "\"}");
    }
    auto fine = typed();
    ASSERT_TRUE(fine);
    EXPECT_TRUE(testsupport::member(*fine, "problem").is_null());
    // Seen by another user, a folder only root may read.
    if (geteuid() != 0) return;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(home, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(home / "shoot", fs::perms::owner_all);
    fs::create_directories(home / "shoot" / "inner");
    auto r = testsupport::run_as_nobody([&] {
        return std::to_string(files::unlistable(shoot).value_or(0)) + " " +
               std::to_string(files::unlistable(shoot + "/inner").value_or(0));
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::to_string(EACCES) + " " + std::to_string(EACCES));
}

// In a browser a path is typed: "~" and names without a folder are placed for the user, and
// what cannot be used is said before anything is opened or written.
TEST_F(Dispatcher, TypedPathsAreCompletedAndChecked) {
    const fs::path home = dir / "home";
    fs::create_directories(home / "Pictures" / "shoot");
    testsupport::write_file(home / "Pictures" / "a.json", "{}");
    testsupport::ScopedEnv h("HOME", home.string());
    testsupport::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    struct Case {
        const char* path;
        const char* kind;
        std::string full;
        const char* problem;  // "" for none
        std::string folder = {};  // the folder to be made, for "create"
    } cases[] = {
        {"~/Pictures/shoot/", "folder", (home / "Pictures/shoot").string(), ""},
        {"  ~  ", "folder", home.string(), ""},
        {"Pictures/shoot", "folder", (home / "Pictures/shoot").string(), ""},
        {"~/Pictures/shot", "folder", (home / "Pictures/shot").string(), "missing"},
        {"~/Pictures/a.json", "folder", (home / "Pictures/a.json").string(), "not_folder"},
        {"~/Pictures/a.json", "file", (home / "Pictures/a.json").string(), ""},
        {"/nowhere/a.json", "file", "/nowhere/a.json", "missing"},
        {"~/Pictures", "file", (home / "Pictures").string(), "not_file"},
        {"report.txt", "save", (home / "Downloads/report.txt").string(), ""},
        {"~/Pictures/b.json", "save", (home / "Pictures/b.json").string(), ""},
        {"~/Pictures/shoot", "save", (home / "Pictures/shoot").string(), "not_file"},
        // Saving over a file is the user's to agree to; a folder to save into that is not
        // there yet is made once they agree, unless a file stands in its way.
        {"~/Pictures/a.json", "save", (home / "Pictures/a.json").string(), "exists"},
        {"~/Pictures/new/deeper/b.json", "save", (home / "Pictures/new/deeper/b.json").string(), "create",
         (home / "Pictures/new/deeper").string()},
        {"~/Pictures/a.json/x/b.json", "save", (home / "Pictures/a.json/x/b.json").string(), "no_parent"},
        {"~/Pictures/a.json/b.json", "save", (home / "Pictures/a.json/b.json").string(), "no_parent"},
        {"~/Pictures/shoot", "target", (home / "Pictures/shoot").string(), ""},
        {"~/Pictures/export-en1", "target", (home / "Pictures/export-en1").string(), "create",
         (home / "Pictures/export-en1").string()},
        {"~/Pictures/a.json", "target", (home / "Pictures/a.json").string(), "not_folder"},
        {"~/Pictures/a.json/sub", "target", (home / "Pictures/a.json/sub").string(), "missing"},
    };
    for (const Case& c : cases) {
        auto r = call("typed_path", object({{"path", c.path}, {"kind", c.kind}}));
        ASSERT_TRUE(r) << c.path << ": " << r.error();
        std::string want = json::to_string(object({{"path", c.full}, {"problem", *c.problem ? json::Value(c.problem) : json::Value()}}));
        if (!c.folder.empty()) want.insert(want.size() - 1, ",\"folder\":" + json::to_string(json::Value(c.folder)));
        EXPECT_EQ(json::to_string(*r), want) << c.path << " " << c.kind;
    }
    EXPECT_FALSE(fs::exists(home / "Pictures/new"));
    EXPECT_FALSE(fs::exists(home / "Pictures/export-en1"));
    // Agreed to, the folders are made and the paths can be used.
    for (auto [path, kind] : {std::pair{"~/Pictures/new/deeper/b.json", "save"}, {"~/Pictures/export-en1", "target"},
                              {"~/Pictures/a.json/sub", "target"}}) {
        auto r = call("typed_path", object({{"path", path}, {"kind", kind}, {"create", true}}));
        ASSERT_TRUE(r) << path << ": " << r.error();
        EXPECT_EQ(testsupport::member(*r, "problem").is_null(), std::string_view(path) != "~/Pictures/a.json/sub") << path;
    }
    EXPECT_TRUE(fs::is_directory(home / "Pictures/new/deeper"));
    EXPECT_TRUE(fs::is_directory(home / "Pictures/export-en1"));
    // The saved name's folder was made; the desktop's own download folder wins when it names one.
    EXPECT_TRUE(fs::is_directory(home / "Downloads"));
    fs::create_directories(home / ".config");
    testsupport::write_file(home / ".config" / "user-dirs.dirs", "# made by xdg-user-dirs\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
    auto fetched = call("typed_path", object({{"path", "x.txt"}, {"kind", "save"}}));
    ASSERT_TRUE(fetched);
    EXPECT_EQ(*fetched->find("path"), json::Value((home / "Fetched" / "x.txt").string()));
    EXPECT_FALSE(call("typed_path", object({{"path", "  "}, {"kind", "save"}})));
    EXPECT_FALSE(call("typed_path", object({{"path", "a"}, {"kind", "dir"}})));
}
