#include <gtest/gtest.h>

#include <filesystem>

#include "base/seams.h"
#include "cache/cache.h"
#include "commands/files.h"
#include "fixture.h"
#include "shell/trash.h"
#include "stalled_share.h"

namespace {

using cmdtest::object;
using cmdtest::strings;
namespace fs = std::filesystem;

class ProbeFolder : public cmdtest::Workspace {
protected:
    Result<json::Value> probe(const std::vector<std::string>& dirs, std::initializer_list<json::Member> extra = {}) {
        json::Object o({{"dirs", strings(dirs)}});
        for (const auto& m : extra) o.set(m.key, m.value);
        return call("probe_folder", json::Value(std::move(o)));
    }
    std::vector<std::pair<uint64_t, uint64_t>> progress() {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        for (const auto& e : events.named("probe-progress"))
            out.emplace_back(*testsupport::member(e.payload, "done").get_u64(), *testsupport::member(e.payload, "total").get_u64());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(ProbeFolder, ListsSizesAndCountsWhatIsLeftToAnalyseWithProgressSteps) {
    auto paths = photos(dir / "shoot", 25);
    testsupport::write_file(dir / "shoot" / "zz-unreadable.jpg", std::string(9000, 'x'));
    auto r = probe({(dir / "shoot").string()});
    ASSERT_TRUE(r) << r.error();
    const json::Array& files = *testsupport::member(*r, "files").get_array();
    ASSERT_EQ(files.size(), 25u) << "the file without a readable size is left out";
    EXPECT_EQ(json::to_string(files[0]), "{\"path\":" + json::to_string(json::Value(paths[0])) +
                                             ",\"width\":160,\"height\":120,\"cached\":false}");
    uint64_t bytes = 0;
    for (const auto& p : paths) bytes += fs::file_size(p);
    EXPECT_EQ(*testsupport::member(*r, "bytes").get_u64(), bytes);
    EXPECT_EQ(*testsupport::member(*r, "uncached").get_u64(), 25u);
    EXPECT_EQ(*testsupport::member(*r, "offline").get_bool(), false);
    using P = std::pair<uint64_t, uint64_t>;
    EXPECT_EQ(progress(), (std::vector<P>{{0, 26}, {20, 26}, {26, 26}}));
}

TEST_F(ProbeFolder, APhotoIsCachedOnlyForTheScorerTheScanWouldUseAndAnUnchangedFile) {
    auto paths = photos(dir / "shoot", 3);
    ASSERT_TRUE(call("scan_project", scan_args("p", {(dir / "shoot").string()}, true, {{"quality", "fast"}})));
    auto same = probe({(dir / "shoot").string()}, {{"quality", "fast"}});
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(*testsupport::member(*same, "uncached").get_u64(), 0u);
    EXPECT_EQ(*testsupport::member(*same, "bytes").get_u64(), 0u);
    // Every tier picks the one ViT-B/32 model present, so "ultra" shares the results.
    auto ultra = probe({(dir / "shoot").string()}, {{"quality", "ultra"}, {"compute", "cpu"}});
    ASSERT_TRUE(ultra);
    EXPECT_EQ(*testsupport::member(*ultra, "uncached").get_u64(), 0u);
    // A changed file is not cached any more.
    fs::last_write_time(paths[1], fs::last_write_time(paths[1]) + std::chrono::hours(1));
    auto changed = probe({(dir / "shoot").string()});
    ASSERT_TRUE(changed);
    EXPECT_EQ(*testsupport::member(*changed, "uncached").get_u64(), 1u);
    EXPECT_EQ(*(*testsupport::member(*changed, "files").get_array())[1].find("cached"), json::Value(false));
}

TEST_F(ProbeFolder, AfterARestartTheCacheIsReadFromItsFilesBeforeTheProbeAnswers) {
    photos(dir / "shoot", 3);
    ASSERT_TRUE(call("scan_project", scan_args("p", {(dir / "shoot").string()}, true, {{"quality", "fast"}})));
    // The next run of the program starts without the cache in memory (and this run's hold
    // of the cache files ends with it).
    state.engine->cache.with([](std::shared_ptr<cache::AnalysisCache>& slot) { slot.reset(); });
    auto r = probe({(dir / "shoot").string()}, {{"quality", "fast"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*testsupport::member(*r, "uncached").get_u64(), 0u);
    for (const json::Value& f : *testsupport::member(*r, "files").get_array()) EXPECT_EQ(*f.find("cached"), json::Value(true));
    state.engine->cache.with([](std::shared_ptr<cache::AnalysisCache>& slot) {
        ASSERT_TRUE(slot);
        EXPECT_EQ(slot->entries.size(), 3u);
    });
}

TEST_F(ProbeFolder, NoFoldersOrMissingOnesGiveAnEmptyProbe) {
    for (auto dirs : {std::vector<std::string>{}, std::vector<std::string>{(dir / "missing").string()}}) {
        events.clear();
        auto r = probe(dirs);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(json::to_string(*r), R"({"files":[],"bytes":0,"uncached":0,"offline":false})");
        using P = std::pair<uint64_t, uint64_t>;
        EXPECT_EQ(progress(), (std::vector<P>{{0, 0}}));
    }
    auto bad = call("probe_folder", object({{"dirs", strings({})}, {"quality", 3}}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid args `quality` for command `probe_folder`: invalid type: integer `3`, expected a string");
}

// A folder whose entries cannot be read is told with why, not taken for an empty one, and
// the other folders are probed as ever.
TEST_F(ProbeFolder, AFolderThatCannotBeReadIsToldWithWhyBesideTheOthers) {
    photos(dir / "here", 2);
    photos(dir / "closed", 5);
    const std::string closed = (dir / "closed").string();
    const std::string told_closed = json::to_string(json::Value(closed));
    for (auto [code, reason] : {std::pair{EACCES, "denied"}, {EIO, "io"}, {ENOTCONN, "not_connected"}}) {
        seams::ScopedFault fault(seams::FsOp::list, code, closed);
        auto both = probe({closed, (dir / "here").string()});
        ASSERT_TRUE(both) << both.error();
        EXPECT_EQ(testsupport::member(*both, "files").get_array()->size(), 2u) << reason;
        EXPECT_EQ(*testsupport::member(*both, "uncached").get_u64(), 2u) << reason;
        EXPECT_EQ(json::to_string(*both->find("unlisted")),
                  "[{\"path\":" + told_closed + ",\"reason\":\"" + reason + "\"}]");
        auto alone = probe({closed});
        ASSERT_TRUE(alone) << alone.error();
        EXPECT_EQ(json::to_string(*alone), R"({"files":[],"bytes":0,"uncached":0,"offline":false,"unlisted":[{"path":)" +
                                               told_closed + R"(,"reason":")" + reason + "\"}]}");
    }
}

// A share whose folder answers but cannot be listed: its connection gone, a failing disk, a
// file system that has no listing.
TEST_F(ProbeFolder, AShareFolderThatCannotBeListedIsToldWithWhy) {
    for (auto [code, reason] : {std::pair{ENOTCONN, "not_connected"}, {EIO, "io"}, {ENOSYS, "unsupported"}}) {
        testsupport::FailingShare share(dir / ("share-" + std::to_string(code)), code);
        if (!share.ok()) GTEST_SKIP() << share.why();
        auto r = probe({share.path().string()});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(json::to_string(*r), R"({"files":[],"bytes":0,"uncached":0,"offline":false,"unlisted":[{"path":)" +
                                           json::to_string(json::Value(share.path().string())) + R"(,"reason":")" +
                                           reason + "\"}]}");
    }
}

// What a probe lets the page move is what it listed, once it has listed it: not a photo
// that lies in the probed folder but that the listing passed over or that came after.
TEST_F(ProbeFolder, ThePageMovesOnlyWhatTheProbeListed) {
    lib::add_file_commands(commands);
    testsupport::ScopedEnv data_home("XDG_DATA_HOME", (dir / "home-data").string());
    engine::ScopedRegistration<engine::Trash> trash(engine::TRASH, std::make_unique<trash::AppTrash>());
    const fs::path shoot = dir / "shoot";
    auto paths = photos(shoot, 1);
    testsupport::write_file(shoot / "small.jpg", "below the size of a photo");
    ASSERT_TRUE(probe({shoot.string()}));
    testsupport::write_file(shoot / "later.jpg", std::string(9000, 'x'));
    const std::vector<std::string> asked{(shoot / "small.jpg").string(), (shoot / "later.jpg").string(), paths[0]};
    auto r = call("trash_photos", object({{"paths", strings(asked)}}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r->find("moved"), json::Value(1));
    EXPECT_EQ(*r->find("failed"), strings({asked[0], asked[1]}));
    EXPECT_TRUE(fs::exists(shoot / "small.jpg"));
    EXPECT_TRUE(fs::exists(shoot / "later.jpg"));
    EXPECT_FALSE(fs::exists(paths[0]));
}

}  // namespace
