/*
 * Checks what the engine's cache keeps of a photo while its file is unchanged, judged by size and
 * modification time. The helper builds an older record whose tag, vectors and rotation can be told
 * from fresh ones; put_entry merges a new photo into it, while cached_dims and cached_entry read
 * from it. The photo's path is the key of the map. The last test starts from a snapshot on disk
 * and lets the first look-up load it.
 */
#include "engine/cache.h"

#include <gtest/gtest.h>

#include "library/media.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

// A record as an earlier analysis would have left it. The tag "old" must be gone after a put,
// while sem and color tell by being empty or not whether they were carried over, as the fresh
// photo brings neither.
cache::SharedEntry entry(uint64_t size, int64_t mtime, uint32_t w, uint32_t h, uint16_t rotation,
                         const std::string& path) {
    auto e = std::make_shared<cache::Entry>();
    e->tag = "old";
    e->size = size;
    e->mtime = mtime;
    e->photo.path = path;
    e->photo.width = w;
    e->photo.height = h;
    e->photo.rotation = rotation;
    e->sem = {0.5f, 0.25f};
    e->color = {1, 2, 3};
    return e;
}

TEST(EngineCache, CachedDimsNeedAnUnchangedFileAndBothSides) {
    cache::AnalysisCache c;
    c.entries["/p/a.jpg"] = entry(100, 7, 4000, 3000, 0, "/p/a.jpg");
    // One side of 0 makes the whole pair unusable, though the other side is known.
    c.entries["/p/z.jpg"] = entry(100, 7, 0, 3000, 0, "/p/z.jpg");
    using Dims = std::optional<std::pair<uint32_t, uint32_t>>;
    // The later cases each depart from the first in one respect: size, time, a zero side or an
    // unknown path.
    struct Case {
        const char* path;
        uint64_t size;
        int64_t mtime;
        Dims want;
    } cases[] = {
        {"/p/a.jpg", 100, 7, std::pair<uint32_t, uint32_t>{4000, 3000}},
        {"/p/a.jpg", 101, 7, std::nullopt},
        {"/p/a.jpg", 100, 8, std::nullopt},
        {"/p/z.jpg", 100, 7, std::nullopt},
        {"/p/none.jpg", 100, 7, std::nullopt},
    };
    for (const Case& k : cases) EXPECT_EQ(engine::cached_dims(c, k.path, k.size, k.mtime), k.want) << k.path;
}

TEST(EngineCache, PutEntryKeepsWhatSurvivesAnUnchangedFile) {
    testsupport::TempDir dir;
    const fs::path thumbs = dir / "thumbs";
    const std::string src = testsupport::photo(dir / "a.jpg", {"jpeg", "--size", "800x600"}).string();
    const std::string thumb = media::hashed_path(thumbs, src, ".jpg").string();
    // A real thumbnail is needed, because the first case turns it into a second file.
    ASSERT_TRUE(media::make_thumb(src, thumb));

    // The photo as a new analysis hands it over: unturned sides, and hash, emb and fe filled so
    // that their move into the entry can be seen.
    auto fresh = [&] {
        photo::Photo p;
        p.path = src;
        p.thumb = thumb;
        p.width = 4000;
        p.height = 3000;
        p.hash = 42;
        p.emb = {1, 2};
        p.fe = {{3}};
        return p;
    };
    // size is compared with the 100 of the stored entry, while the time is 7 throughout. thumb and
    // rotation go into the fresh photo; the want fields describe the entry afterwards.
    struct Case {
        const char* name;
        uint64_t size;
        std::string thumb;
        uint16_t rotation, want_rotation;
        uint32_t want_w, want_h;
        std::string want_thumb;
        // Whether the old sem and color remain. That hangs on the file being unchanged and not on
        // the rotation, as the last case shows.
        bool keeps_vectors;
    } cases[] = {
        {"unchanged: the user's rotation is carried over", 100, thumb, 0, 90, 3000, 4000,
         media::hashed_path(thumbs, src, ".r90.jpg").string(), true},
        {"changed size: nothing survives", 101, thumb, 0, 0, 4000, 3000, thumb, false},
        {"unchanged but no thumbnail folder: stored unrotated", 100, "", 0, 0, 4000, 3000, "", true},
        {"a new rotation wins", 100, thumb, 180, 180, 4000, 3000, thumb, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cache::AnalysisCache ac;
        // Stored sides are those after the rotation, hence 3000 x 4000 with 90. When the first
        // case carries the 90 over, the fresh 4000 x 3000 is swapped in the same way.
        ac.entries[src] = entry(100, 7, 3000, 4000, 90, src);
        photo::Photo p = fresh();
        // With no thumbnail to turn, the old rotation is not taken over, so rotation, sides and
        // thumbnail still agree.
        p.thumb = c.thumb;
        // A rotation that comes with the photo counts as applied already: 180 is stored with sides
        // and thumbnail as they came.
        p.rotation = c.rotation;
        engine::put_entry(ac, c.size, 7, "tag1", p);
        const cache::Entry& e = *ac.entries.at(src);
        EXPECT_EQ(e.tag, "tag1");
        EXPECT_EQ(e.size, c.size);
        EXPECT_EQ(e.photo.rotation, c.want_rotation);
        EXPECT_EQ(e.photo.width, c.want_w);
        EXPECT_EQ(e.photo.height, c.want_h);
        EXPECT_EQ(e.photo.thumb, c.want_thumb);
        EXPECT_EQ(e.sem.empty(), !c.keeps_vectors);
        EXPECT_EQ(e.color.empty(), !c.keeps_vectors);
        EXPECT_EQ(e.hash, 42u);
        EXPECT_EQ(e.emb, (std::vector<float>{1, 2}));
        EXPECT_EQ(e.fe, (std::vector<std::vector<float>>{{3}}));
        // These fields are held once, in the entry; the photo inside it has them cleared.
        EXPECT_TRUE(e.photo.emb.empty() && e.photo.fe.empty() && e.photo.hash == 0);
        // The mark comes from put_entry, as the direct write to entries above sets none.
        EXPECT_EQ(ac.dirty, std::set<std::string>{src});
    }
    // Made by the first case; the others keep the thumbnail they were given.
    EXPECT_TRUE(fs::exists(media::hashed_path(thumbs, src, ".r90.jpg")));
}

TEST(EngineCache, CachedEntryLoadsTheCacheOnFirstUse) {
    testsupport::TempDir dir;
    cache::EntryMap entries;
    entries["/p/a.jpg"] = entry(100, 7, 3000, 4000, 90, "/p/a.jpg");
    // Written into the folder that the engine gets as its first one, before the engine is made.
    ASSERT_TRUE(cache::write_snapshot(dir / cache::kSnapshotName, entries, 1));
    engine::Engine eng(engine::Folders{dir.path(), dir / "thumbs", dir / "models", dir / "models"}, "1", nullptr);
    // Nothing has loaded the cache yet: this look-up does it, and the last check finds the cache
    // in place.
    EXPECT_EQ(engine::cached_entry(eng, "/p/a.jpg"), (engine::CachedLook{3000, 4000, 90}));
    // An unknown path gives a default look and not an error.
    EXPECT_EQ(engine::cached_entry(eng, "/p/other.jpg"), engine::CachedLook{});
    EXPECT_TRUE(eng.cache.get());
}

}  // namespace
