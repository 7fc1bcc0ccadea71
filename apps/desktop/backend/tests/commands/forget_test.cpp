/*
 * Checks that `forget_folders` removes mirrored photo copies together with their cached results
 * and previews, while folders named in `keep` and whatever lies outside the NAS mirror stay. The
 * photos are generated inside the mirror and scanned as real projects, so cache entries and stored
 * lists exist before a test forgets anything. The command answers with the number of photos
 * forgotten, which the tests hold against the files on disk, the engine's cache and later
 * `decide_photos` calls.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "cache/cache.h"
#include "fixture.h"
#include "library/media.h"

namespace {

using cmdtest::object;
using cmdtest::strings;
namespace fs = std::filesystem;

// `best` lies inside `shoot`, so the remaining project's folder is part of the deleted one's.
// Three photos directly in `shoot` and two in `best` make five cache entries.
class ForgetFolders : public cmdtest::Workspace {
protected:
    void SetUp() override {
        Workspace::SetUp();
        testsupport::write_file(data / "nas.json", R"({"list":[{"id":"n1","name":"NAS","host":"nas.local"}]})");
        share = data / "nas" / "n1" / "photos";
        gone = photos(share / "shoot", 3);
        kept = photos(share / "shoot" / "best", 2);
        ASSERT_TRUE(call("scan_project", scan_args("deleted", {(share / "shoot").string()}, true)));
        ASSERT_TRUE(call("scan_project", scan_args("remaining", {(share / "shoot" / "best").string()}, true)));
    }
    Result<json::Value> forget(const std::vector<std::string>& dirs, const std::vector<std::string>& keep) {
        return call("forget_folders", object({{"dirs", strings(dirs)}, {"keep", strings(keep)}}));
    }
    // Counts what the engine's own cache holds; the files on disk are read separately with
    // `cache::load`.
    size_t entries() {
        return state.engine->cache.with([&](std::shared_ptr<cache::AnalysisCache>& slot) {
            return cache::ensure_loaded(slot, data).entries.size();
        });
    }
    // Every preview file a photo can have: thumbnails (upright and turned), large, detail.
    std::vector<fs::path> previews_of(const std::string& photo) {
        const fs::path thumbs = data / "thumbs";
        fs::create_directories(thumbs / "large");
        fs::create_directories(thumbs / "detail");
        std::vector<fs::path> out = {media::hashed_path(thumbs, photo, ".jpg"),
                                     media::hashed_path(thumbs, photo, ".r90.jpg"),
                                     media::hashed_path(thumbs / "large", photo, ".jpg"),
                                     media::hashed_path(thumbs / "detail", photo, "-0.5-0.5-0.1-0.1-800.jpg")};
        // Previews that already exist are left as they are and only missing ones get a dummy, so
        // all four files are there before the removal.
        for (const auto& p : out)
            if (!fs::exists(p)) testsupport::write_file(p, "preview");
        return out;
    }
    fs::path share;
    std::vector<std::string> gone, kept;
};

TEST_F(ForgetFolders, FreesTheDeletedProjectsCopiesResultsAndPreviewsAroundAKeptSubFolder) {
    auto gone_previews = previews_of(gone[0]);
    auto kept_previews = previews_of(kept[0]);
    ASSERT_EQ(entries(), 5u);
    // The trailing slash must make no difference. Of 5 entries the 2 under `best` stay, so 3 are
    // forgotten, and the same folder without the slash finds 0 afterwards.
    auto r = forget({(share / "shoot").string() + "/"}, {(share / "shoot" / "best").string()});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::to_string(*r), "3");
    EXPECT_EQ(entries(), 2u);
    for (const auto& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    for (const auto& p : gone_previews) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept_previews) EXPECT_TRUE(fs::exists(p)) << p;
    // The deleted project's list held a forgotten photo; the remaining one's did not.
    auto stale = call("decide_photos", object({{"key", "deleted"}, {"keepRatio", 0.5}, {"overrides", object({})}}));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "stale");
    EXPECT_TRUE(call("decide_photos", object({{"key", "remaining"}, {"keepRatio", 0.5}, {"overrides", object({})}})));
    // The removals reached the cache files: a restart finds only the kept photos.
    EXPECT_EQ(cache::load(data / cache::kSnapshotName).entries.size(), 2u);
    // Nothing is left to forget the second time.
    EXPECT_EQ(json::to_string(*forget({(share / "shoot").string()}, {(share / "shoot" / "best").string()})), "0");
}

TEST_F(ForgetFolders, ASharedFolderStaysAndNothingIsForgotten) {
    // With the same folder in both lists, `keep` wins. Empty lists are accepted too and forget
    // nothing.
    auto r = forget({(share / "shoot").string()}, {(share / "shoot").string()});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::to_string(*r), "0");
    for (const auto& p : gone) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_EQ(json::to_string(*forget({}, {})), "0");
    EXPECT_EQ(entries(), 5u);
}

// Only what lies inside the mirror folder, found from the canonical path, is deleted.
TEST_F(ForgetFolders, NothingOutsideTheMirrorIsEverDeleted) {
    auto outside = photos(dir / "outside" / "sub", 1);
    fs::create_directory_symlink(dir / "outside", share / "link");
    // `share` is data/nas/n1/photos under `dir`, so four ".." steps lead back to `dir` itself,
    // where `outside` lies.
    const std::vector<std::string> tries = {
        (share / ".." / ".." / ".." / ".." / "outside").string(),  // walks out by ".."
        (share / "." / "shoot" / "best").string(),                  // a "." component
        (share / "link" / "sub").string(),                          // through a link to the outside
        (dir / "outside").string(),                                 // outside altogether
        "relative/photos",
    };
    // `keep` is empty, so it protects none of these folders. Such a path is no error: the call
    // succeeds and the files stay, even for the "." form, which names a folder inside the mirror.
    for (const auto& t : tries) {
        ASSERT_TRUE(forget({t}, {})) << t;
        EXPECT_TRUE(fs::exists(outside[0])) << t;
    }
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p));
    // The link itself lies in the mirror: it goes, what it points at stays.
    ASSERT_TRUE(forget({(share / "link").string()}, {}));
    // `symlink_status` looks at the link itself. A plain `exists` on the path would follow it and
    // report false for a dangling link as well.
    EXPECT_FALSE(fs::exists(fs::symlink_status(share / "link")));
    EXPECT_TRUE(fs::exists(outside[0]));
}

// "shoot2" begins with the text "shoot", so a bare prefix comparison would take it too. With
// nothing kept, 3 + 2 photos go, and of 6 entries only the twin's remains.
TEST_F(ForgetFolders, ByTextAFolderDoesNotContainItsNamesakeWithASuffix) {
    auto twin = photos(share / "shoot2", 1);
    ASSERT_TRUE(call("scan_project", scan_args("twin", {(share / "shoot2").string()}, true)));
    auto r = forget({(share / "shoot").string()}, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(json::to_string(*r), "5");
    EXPECT_TRUE(fs::exists(twin[0]));
    EXPECT_EQ(entries(), 1u);
    // An absent `keep` is refused rather than read as an empty list, which would protect nothing.
    auto bad = call("forget_folders", object({{"dirs", strings({})}}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              "invalid args `keep` for command `forget_folders`: command forget_folders missing required key keep");
}

}  // namespace
