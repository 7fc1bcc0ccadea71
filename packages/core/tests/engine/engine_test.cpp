/*
 * Covers the services around the engine: set-once registrations, the bookkeeping of scans,
 * progress events, proxy and device settings, model slots and the private scratch folder. A scan's
 * handle carries a generation, a number and perhaps a project key, and the engine is asked with
 * these whether the scan may go on. The scratch folder tests steer data_dir through environment
 * variables set by scoped guards. Some of them give folders to another user or run commands as
 * one, which needs root. Proxy and environment belong to the whole process, so they are changed
 * for a limited time.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "fakes.h"
#include "json/value.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

// The folders are mere names here and needn't exist. The sink accepts events and drops them.
std::shared_ptr<engine::Engine> make_engine() {
    return std::make_shared<engine::Engine>(engine::Folders{"/d", "/c/thumbs", "/d/models", "/d/models"}, "1.0",
                                            [](std::string_view, const json::Value&) {});
}

// Counts its living instances in a counter of the test, which shows when a registration destroys
// what it was given. The counter must outlive the object, because the destructor writes to it.
class CountingTrash : public engine::Trash {
public:
    explicit CountingTrash(int* alive) : alive_(alive) { ++*alive_; }
    ~CountingTrash() override { --*alive_; }
    // A recognizable answer, so the test can tell that a call through the cell reached this
    // object.
    Result<std::optional<std::string>> trash(const std::string& path) override { return path + ".trashed"; }
    Result<engine::TrashPlace> trash_at(const std::string&) override { return engine::TrashPlace{}; }
    Result<engine::TrashPlace> trash_in(const fsys::Place&) override { return engine::TrashPlace{}; }

private:
    int* alive_;
};

TEST(Registration, SetOnceAndScopedForTests) {
    engine::Registration<engine::Trash> cell;
    int alive = 0;
    EXPECT_FALSE(cell);
    EXPECT_TRUE(cell.set(std::make_unique<CountingTrash>(&alive)));
    // Kept as an address: later checks must find this very object, not one like it.
    engine::Trash* first = cell.get();
    EXPECT_FALSE(cell.set(std::make_unique<CountingTrash>(&alive)));  // dropped
    // The refused object is destroyed at once, so the first is the one still counted.
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(cell.get(), first);
    {
        // Two scopes are stacked on one cell: the first empties it, the second puts another object
        // in. They end in reverse order, so each gives back what it found and the original comes
        // back last.
        engine::ScopedRegistration<engine::Trash> none(cell, nullptr);
        EXPECT_EQ(cell.get(), nullptr);
        engine::ScopedRegistration<engine::Trash> other(cell, std::make_unique<CountingTrash>(&alive));
        EXPECT_NE(cell.get(), first);
        EXPECT_EQ(cell.get()->trash("/x").value(), "/x.trashed");
    }
    EXPECT_EQ(cell.get(), first);
    // The scope's own object went with it, and the original was set aside without being destroyed.
    EXPECT_EQ(alive, 1);

    // The same rules for a folder, where an empty cell gives std::nullopt instead of a null
    // pointer.
    engine::FolderRegistration crash;
    EXPECT_TRUE(crash.set("/logs"));
    EXPECT_FALSE(crash.set("/other"));
    EXPECT_EQ(crash.get(), fs::path("/logs"));
    {
        engine::ScopedFolder cleared(crash, std::nullopt);
        EXPECT_FALSE(crash.get());
    }
    EXPECT_EQ(crash.get(), fs::path("/logs"));
}

TEST(ScanRegistry, RescanCancelAndGeneration) {
    auto e = make_engine();
    auto first = engine::register_scan(e, "p1");
    auto other = engine::register_scan(e, "p2");
    // One counter serves all projects, so the first scan of p2 already has number 2.
    EXPECT_EQ(first.number, 1u);
    EXPECT_EQ(other.number, 2u);
    EXPECT_TRUE(engine::job_still_current(first));

    // A second scan of one project stops the first; the other project is unaffected.
    auto second = engine::register_scan(e, "p1");
    // p1 now has number 3 on record, so the 1 of the first handle no longer matches although its
    // generation does.
    EXPECT_FALSE(engine::is_current(*e, first.generation, "p1", first.number));
    EXPECT_FALSE(engine::job_still_current(first));
    EXPECT_TRUE(engine::job_still_current(second));
    EXPECT_TRUE(engine::job_still_current(other));
    // A key without a recorded scan counts as stopped, even with a generation and number that are
    // valid elsewhere.
    EXPECT_FALSE(engine::is_current(*e, second.generation, "absent", second.number));

    // Removing a key stops only that project's scan.
    engine::cancel_scan(*e, "p2");
    EXPECT_FALSE(engine::job_still_current(other));
    EXPECT_TRUE(engine::job_still_current(second));

    // A handle without a key is stopped only by the generation.
    auto keyless = engine::register_scan(e, std::nullopt);
    EXPECT_TRUE(engine::job_still_current(keyless));
    // Raising the generation reaches handles with and without a key at once.
    engine::cancel_all_scans(*e);
    EXPECT_FALSE(engine::job_still_current(keyless));
    EXPECT_FALSE(engine::job_still_current(second));
    // Dropping a handle answers whether its scan was still current at the end: false for this
    // stopped one, true for the last one below.
    EXPECT_FALSE(engine::job_guard_drop(std::move(second)));

    // After cancelling all while nothing runs, the next scan records the new generation.
    engine::cancel_all_scans(*e);
    auto next = engine::register_scan(e, "p1");
    // Two calls of cancel_all_scans have raised the generation to 2. A scan that recorded an older
    // one would be stopped from the start.
    EXPECT_EQ(next.generation, 2u);
    EXPECT_TRUE(engine::job_still_current(next));
    EXPECT_TRUE(engine::job_guard_drop(std::move(next)));
    // Five handles were registered, the keyless one included; cancelling gives no number back.
    EXPECT_EQ(e->scan_counter.load(), 5u);
}

TEST(EngineServices, ProgressEventsCarryDoneAndTotal) {
    fakes::EventLog log;
    auto e = std::make_shared<engine::Engine>(engine::Folders{}, "1.0", log.sink());
    engine::emit_progress(*e, "scan-progress", 3, 10);
    // A pair of zeros is sent like any other, so a receiver that works out a share must allow for
    // a total of 0.
    engine::emit_progress(*e, "model-progress", 0, 0);
    // The largest 64-bit value must stay a whole number: passed through a double it would become
    // 18446744073709551616.
    engine::emit_progress(*e, "scan-progress", UINT64_MAX, UINT64_MAX);
    EXPECT_EQ(log.texts("scan-progress"),
              (std::vector<std::string>{R"({"done":3,"total":10})",
                                        R"({"done":18446744073709551615,"total":18446744073709551615})"}));
    EXPECT_EQ(log.texts("model-progress"), (std::vector<std::string>{R"({"done":0,"total":0})"}));
    // An Engine without a sink drops events.
    engine::Engine quiet(engine::Folders{}, "1.0", nullptr);
    engine::emit_progress(quiet, "scan-progress", 1, 2);
}

TEST(EngineServices, ProxyOverride) {
    // Text that is blank after trimming clears the proxy, but other text is stored untrimmed: the
    // third case keeps its spaces. U+3000, the ideographic space, counts as blank too.
    struct Case {
        std::optional<std::string> given;
        std::optional<std::string> stored;
    };
    const Case cases[] = {
        {"http://proxy:3128", "http://proxy:3128"},
        {"   ", std::nullopt},
        {"  http://proxy:3128 ", "  http://proxy:3128 "},
        {"", std::nullopt},
        {"\u3000\t", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case starts from a set value, so a blank one is seen to clear it and not merely to
        // leave nothing.
        engine::set_proxy("previous");
        engine::set_proxy(c.given);
        EXPECT_EQ(engine::proxy(), c.stored) << c.given.value_or("(none)");
    }
    // The proxy isn't held by an engine and would outlast this test.
    engine::set_proxy(std::nullopt);
}

TEST(EngineServices, DeviceNameAndMachine) {
    auto e = make_engine();
    EXPECT_EQ(engine::device_name(*e), "linux");
    // A blank name leaves the default in force. A real one is trimmed before it is stored or
    // shown, unlike the proxy.
    engine::set_device_name(*e, "  ");
    EXPECT_EQ(engine::device_name(*e), "linux");
    engine::set_device_name(*e, " Ann's desk\n");
    EXPECT_EQ(engine::device_name(*e), "Ann's desk");

    struct Case {
        uint64_t bytes;
        uint64_t gb;
    };
    // Rounds to the nearest 2^30 bytes: 16'700'000'000 is about 15.55 and gives 16, one byte below
    // a whole unit gives 1, and 536'870'911, one byte below half, gives 0.
    for (const Case c : {Case{17'179'869'184, 16}, Case{16'700'000'000, 16}, Case{(1ull << 30) - 1, 1}, Case{0, 0},
                         Case{536'870'911, 0}}) {
        EXPECT_EQ(engine::memory_gb_from_bytes(c.bytes), c.gb) << c.bytes;
    }
    auto info = engine::machine_info();
    EXPECT_GE(info.cores, 1u);
    EXPECT_EQ(info.cores, static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)));
    // Less than half a unit would round to 0, so this check needs a machine with more memory than
    // that.
    EXPECT_GT(info.memory_gb, 0u);
    EXPECT_EQ(info.accelerator, "cpu");
}

TEST(EngineServices, DropModelsReleasesEverySlot) {
    auto e = make_engine();
    // Weak pointers watch the owners without keeping them alive.
    std::vector<std::weak_ptr<int>> watched;
    // Generic, because the slots hold pointers to different types; Ptr is what get returns,
    // without reference and const.
    auto load = [&](auto& slot) {
        using Ptr = std::remove_cvref_t<decltype(slot.get())>;
        // The slot's pointer shares ownership of this int but points to nothing, so no model has
        // to be built. The local owner ends with the lambda, which leaves the slot as the one
        // holder; once it lets go, the weak pointer expires.
        auto owner = std::make_shared<int>(1);
        watched.push_back(owner);
        // An owning pointer whose model type is opaque here.
        slot.set(Ptr(owner, static_cast<typename Ptr::element_type*>(nullptr)));
    };
    load(e->text_encoder);
    load(e->eye_models);
    load(e->face_recognizer);
    load(e->florence);
    load(e->opus_mt);
    // Checked before the drop as well, since slots that had kept nothing would pass the last
    // check.
    for (auto& w : watched) EXPECT_FALSE(w.expired());
    engine::drop_models(*e);
    for (auto& w : watched) EXPECT_TRUE(w.expired());
}

using testsupport::ScopedEnv;

// Uses lstat, so a link is judged itself and not by its target. A missing path gives 0, and st is
// read only after lstat has filled it.
mode_t mode_of(const fs::path& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(ScratchFolder, PrivateFolderOfThisUserOnly) {
    testsupport::TempDir runtime, tmp;
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().string());
    // Set beside the runtime folder, so the result shows which of the two goes first.
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());

    auto made = engine::data_dir();
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, runtime / "zephlin");
    EXPECT_EQ(mode_of(*made), 0700u);

    // Opened up by someone: closed again.
    chmod(made->c_str(), 0777);
    // The folder exists by now, so its mode has to be checked on every call and not just at
    // creation.
    ASSERT_TRUE(engine::data_dir());
    EXPECT_EQ(mode_of(*made), 0700u);
}

TEST(ScratchFolder, AnUnusableRuntimeFolderFallsBackToTheCacheFolder) {
    // Whatever stands at $XDG_RUNTIME_DIR/zephlin, or whoever may write in its parent, the
    // program goes on as without XDG_RUNTIME_DIR, and leaves what it found alone.
    struct Case {
        const char* name;
        // Puts the obstacle into the fresh runtime folder before data_dir is called.
        std::function<void(const fs::path& runtime)> spoil;
    };
    const Case cases[] = {
        {"a file in its place", [](const fs::path& r) { testsupport::write_file(r / "zephlin", "stale"); }},
        {"a link in its place",
         [](const fs::path& r) {
             // The target is a proper folder of this user, so it is the link itself that must be
             // refused.
             fs::create_directory(r / "elsewhere");
             fs::create_directory_symlink(r / "elsewhere", r / "zephlin");
         }},
        {"a folder of another user",
         [](const fs::path& r) {
             fs::create_directory(r / "zephlin");
             // Giving a folder away needs root. A failed assertion here leaves the lambda, not the
             // test around it.
             ASSERT_EQ(chown((r / "zephlin").c_str(), 65534, 65534), 0);
         }},
        {"a runtime folder of another user", [](const fs::path& r) { ASSERT_EQ(chown(r.c_str(), 65534, 65534), 0); }},
        {"a runtime folder others can write in", [](const fs::path& r) { fs::permissions(r, fs::perms::all); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir runtime, cache, tmp;
        ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().string());
        ScopedEnv xdg_cache("XDG_CACHE_HOME", cache.path().string());
        ScopedEnv tmpdir("TMPDIR", tmp.path().string());
        c.spoil(runtime.path());
        std::error_code ec;
        // symlink_status doesn't follow links and reports a missing entry as a type of its own, so
        // the comparison also works for the cases that put nothing there.
        const auto before = fs::symlink_status(runtime / "zephlin", ec).type();
        auto made = engine::data_dir();
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ(*made, cache / ".zephlin-scratch");
        EXPECT_EQ(mode_of(*made), 0700u);
        EXPECT_EQ(fs::symlink_status(runtime / "zephlin", ec).type(), before);
    }
}

// Runs a shell command as another account (nobody), as a second user of the machine would.
int as_another_user(const std::string& command) {
    // The command stands between single quotes and so can't contain one itself. The result is a
    // wait status, 0 when the command succeeded; changing the ids needs root.
    return std::system(("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + command + "'").c_str());
}

TEST(ScratchFolder, FallsBackToAFolderNoOtherUserCanHaveMadeFirst) {
    // A shared temporary folder where another account has made the names this user's
    // scratch folder could be expected under, one a folder of its own and one a link.
    testsupport::TempDir tmp, cache, home;
    // Everyone may create entries here, but the sticky bit lets them remove or rename only their
    // own, as in /tmp.
    fs::permissions(tmp.path(), fs::perms::all | fs::perms::sticky_bit);
    // Built from the user id alone, so another account can work the name out beforehand.
    const fs::path predictable = tmp / ("zephlin-" + std::to_string(geteuid()));
    ASSERT_EQ(as_another_user("mkdir -m 0777 " + predictable.string() + " && ln -s " + predictable.string() + " " +
                              (tmp / "zephlin").string()),
              0);
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    // A missing path gives uid_t(-1), which equals neither this user's id nor 65534.
    auto owner_of = [](const fs::path& p) {
        struct stat st;
        return lstat(p.c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
    };

    // In the user's cache folder, made where missing.
    for (std::optional<std::string> xdg : {std::optional<std::string>(), std::optional<std::string>("relative/dir"),
                                           std::optional<std::string>("/no/such/runtime")}) {
        // An unset variable, a relative path and a folder that doesn't exist are treated alike:
        // none is used.
        ScopedEnv runtime("XDG_RUNTIME_DIR", xdg);
        // The first round has to create this folder; the later ones find it and must accept what
        // stands there.
        ScopedEnv xdg_cache("XDG_CACHE_HOME", (cache / "made").string());
        auto made = engine::data_dir();
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ(*made, cache / "made" / ".zephlin-scratch");
        EXPECT_EQ(mode_of(*made), 0700u);
    }
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv no_cache("XDG_CACHE_HOME", std::nullopt);
    {
        // Without XDG_CACHE_HOME the cache folder is .cache in the home folder.
        ScopedEnv in_home("HOME", home.path().string());
        auto made = engine::data_dir();
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ(*made, home / ".cache" / ".zephlin-scratch");
    }

    // No cache folder at all: one made afresh in the shared folder, the same for the whole run.
    ScopedEnv no_home("HOME", std::nullopt);
    auto made = engine::data_dir();
    ASSERT_TRUE(made) << made.error();
    // Just the parent can be checked, since the name of a folder made afresh isn't known in
    // advance.
    EXPECT_EQ(made->parent_path(), tmp.path());
    EXPECT_NE(*made, predictable);
    EXPECT_EQ(owner_of(*made), geteuid());
    EXPECT_EQ(mode_of(*made), 0700u);
    // Later calls must return the same folder, or files put there earlier would be out of reach.
    EXPECT_EQ(engine::data_dir().value_or(fs::path()), *made);
    // Taken from under it (removed, and made again by another account): another one afresh.
    fs::remove(*made);
    ASSERT_EQ(as_another_user("mkdir -m 0777 " + made->string()), 0);
    auto again = engine::data_dir();
    ASSERT_TRUE(again) << again.error();
    // The remembered path exists again but has another owner, so existence alone isn't enough to
    // go on using it.
    EXPECT_NE(*again, *made);
    EXPECT_EQ(owner_of(*again), geteuid());
    EXPECT_EQ(owner_of(predictable), 65534u) << "the other account's folder was touched";
}

TEST(ScratchFolder, ACacheFolderThatOthersCanWriteInIsPassedOver) {
    // Whoever may write in the folder that holds ".zephlin-scratch" can move it aside and
    // put one of their own there; the scratch folder goes elsewhere.
    testsupport::TempDir tmp;
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    struct Case {
        const char* name;
        uid_t owner;
        fs::perms mode;
    };
    // The sticky bit doesn't help in the first case, because the owner of a folder may still
    // rename what lies in it. The third belongs to this user, and there the open mode is the
    // reason.
    for (const Case& c : {Case{"another user's shared folder", 65534, fs::perms::all | fs::perms::sticky_bit},
                          Case{"another user's own folder", 65534, fs::perms::owner_all},
                          Case{"this user's folder open to all", geteuid(), fs::perms::all}}) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir cache;
        ASSERT_EQ(chown(cache.path().c_str(), c.owner, c.owner), 0);
        fs::permissions(cache.path(), c.mode);
        ScopedEnv xdg_cache("XDG_CACHE_HOME", cache.path().string());
        auto made = engine::data_dir();
        ASSERT_TRUE(made) << made.error();
        // The choice falls through to a new folder in the temporary folder, as it does when there
        // is no cache folder at all.
        EXPECT_EQ(made->parent_path(), tmp.path());
        // The check comes before anything is made, so a folder that is passed over stays empty.
        EXPECT_FALSE(fs::exists(cache / ".zephlin-scratch"));
    }
}

}  // namespace
