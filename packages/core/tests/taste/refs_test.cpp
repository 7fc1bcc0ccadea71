/*
 * Runs learning from a folder of reference photos from the walk to the saved file, using a tiny
 * test model. `learn_from_folder` first makes sure that there are photos and a model, reports
 * progress while it reads, then replaces the references of one style, trains it and saves.
 * `Folder` prepares what that needs: a temporary tree, model files, an engine whose progress
 * events are recorded, and cached photos to train against. The tests compare the answer, the
 * events and the stored styles. The last one only checks how choice strings become scorer options.
 */
#include "taste/refs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/applog.h"
#include "cache/cache.h"
#include "engine/engine.h"
#include "json/value.h"
#include "taste/store.h"
#include "listedmodels.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

// Embedding width shared by the model's output shape, the head's weights and the cached
// embeddings. They have to agree, so change it here and not in one of those places.
constexpr int kDim = 16;

// A CLIP-shaped model whose embedding is the first values of its picture, and its head.
void put_model(const fs::path& models) {
    fs::create_directories(models);
    fs::copy_file(testsupport::model(R"({"kind":"take","inputs":[{"name":"pixel_values","shape":["N",3,224,224]}],)"
                                     R"("outputs":[{"name":"image_embeds","shape":["N",)" +
                                     std::to_string(kDim) + "]}]}"),
                  models / scorer::kB32Fp16);
    std::string w;
    for (int i = 0; i < kDim; ++i) w += (i ? ",0.01" : "0.01");
    testsupport::write_file(models / scorer::kB32Head, R"({"weight":[)" + w + R"(],"bias":5.0})");
    testsupport::list_models(models);
}

// Member order matters. `dir` comes first because the log folder and `data` are built from it.
// `engine` comes last and is therefore destroyed first, while the lock and the list that its
// callback writes to still exist.
struct Folder {
    testsupport::TempDir dir;
    applog::ScopedLogDir logs{dir.path()};
    fs::path data = dir / "data";
    fs::path sample;
    std::mutex events_lock;
    std::vector<std::pair<uint64_t, uint64_t>> events;  // reference-progress {done, total}
    std::unique_ptr<engine::Engine> engine;

    // Passing false writes no model files, which is how a test gets the "not downloaded" failure.
    // The files are put in place before the engine is made.
    explicit Folder(bool with_model = true) {
        fs::create_directories(data);
        if (with_model) put_model(data / "models");
        sample = testsupport::photo(dir / "sample.jpg",
                                    {"jpeg", "--size", "160x120", "--pattern", "noise", "--quality", "95"});
        engine::Folders f{data, data / "thumbs", data / "models", data / "models"};
        engine = std::make_unique<engine::Engine>(
            f, "test",
            [this](std::string_view name, const json::Value& payload) {
                // The engine sends its other events through this callback too; their payloads need
                // not have `done` and `total`, so they are dropped before these are read.
                if (name != prefs::kReferenceProgress) return;
                std::lock_guard lock(events_lock);
                events.emplace_back(*testsupport::member(payload, "done").get_u64(), *testsupport::member(payload, "total").get_u64());
            },
            prefs::load_styles(data));
        // Cached photos of another kind, for the training's negatives.
        engine->cache.with([](std::shared_ptr<cache::AnalysisCache>& slot) {
            slot = std::make_shared<cache::AnalysisCache>();
            // Thirty entries spread over 16 axes: the first 14 axes are used twice and the last
            // two once. A single -1 makes each embedding unit length, like the learned references.
            for (int i = 0; i < 30; ++i) {
                auto e = std::make_shared<cache::Entry>();
                e->photo.path = "/shoot/other_" + std::to_string(i) + ".jpg";
                e->emb.assign(kDim, 0.0f);
                e->emb[static_cast<size_t>(i % kDim)] = -1.0f;
                slot->entries[e->photo.path] = e;
            }
        });
    }

    // A folder of `good` readable photos and `bad` files that only look like photos.
    fs::path shoot(const std::string& name, int good, int bad = 0) {
        const fs::path root = dir / name;
        fs::create_directories(root / "sub");
        for (int i = 0; i < good; ++i) {
            char file[32];
            // Two digits keep name order equal to number order up to P99. The upper-case extension
            // shows that photos are recognised whatever its case.
            std::snprintf(file, sizeof file, "P%02d.JPG", i);
            // Every third photo goes into `sub`, so the walk has to enter subfolders to find them.
            // `copy_file` throws when the target exists, so use a fresh folder name for each call.
            fs::copy_file(sample, (i % 3 == 0 ? root / "sub" : root) / file);
        }
        for (int i = 0; i < bad; ++i)
            testsupport::write_file(root / ("broken_" + std::to_string(i) + ".jpg"), std::string(9000, 'x'));
        // Not a photo by its extension, so it must not show up in the totals: ten good photos
        // still report a total of 10.
        testsupport::write_file(root / "notes.txt", std::string(9000, 'n'));
        return root;
    }

    std::vector<std::pair<uint64_t, uint64_t>> sorted_events() {
        std::lock_guard lock(events_lock);
        // Works on a copy, so the recorded order stays untouched and the lock is held only
        // briefly. Sorting lets tests compare events without relying on the order in which they
        // arrived.
        auto out = events;
        std::sort(out.begin(), out.end());
        return out;
    }
    // The parse result is dereferenced unchecked, so call this only after something has saved a
    // valid styles.json.
    prefs::Styles on_disk() { return *prefs::parse_styles(testsupport::read_file(data / "styles.json")); }
};

}  // namespace

TEST(ReferenceFolder, TeachesTheDefaultStyleAndTrainsIt) {
    Folder f;
    const fs::path root = f.shoot("refs", 10);
    auto answer = prefs::learn_from_folder(*f.engine, root.string(), std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->refs, 10u);
    EXPECT_EQ(answer->refs_from, root.string());
    EXPECT_TRUE(answer->active);
    // The style has no labels and ten references alone fall short of 20, so the cached photos have
    // to count as examples too.
    EXPECT_GE(answer->trained, 20u);
    // Progress moves in steps of four with a shorter last one: 0, 4, 8, then 10 of 10.
    EXPECT_EQ(f.sorted_events(), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 10}, {4, 10}, {8, 10}, {10, 10}}));
    EXPECT_EQ(f.engine->active_dim.load(), static_cast<size_t>(kDim));

    const prefs::Styles disk = f.on_disk();
    const prefs::Prefs& p = disk.list[0].prefs;
    ASSERT_EQ(p.refs.size(), 10u);
    // Walk order (sorted paths), lower-cased stems, unit-length embeddings.
    EXPECT_EQ(p.refs[0].stem, "p01");
    // P00, P03, P06 and P09 lie in `sub`, and "P" sorts before "s". The walk therefore starts with
    // P01 in the root and ends with P09 in `sub`.
    EXPECT_EQ(p.refs[9].stem, "p09");
    float norm = 0.0f;
    for (float x : p.refs[0].emb) norm += x * x;
    EXPECT_NEAR(norm, 1.0f, 1e-4f);
    EXPECT_EQ(p.dim, static_cast<uint64_t>(kDim));
    EXPECT_TRUE(p.trained());
}

TEST(ReferenceFolder, TooFewReadablePhotosChangeNothing) {
    Folder f;
    f.engine->styles.with([](prefs::Styles& s) {
        s.list[0].prefs.refs = {{"old", {1.0f}}};
        s.list[0].prefs.refs_from = "/old";
    });
    const fs::path root = f.shoot("mixed", 5, 20);
    auto answer = prefs::learn_from_folder(*f.engine, root.string(), std::nullopt, "cpu", "fast");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "at least 6 readable photos are needed to learn from a folder");
    const auto events = f.sorted_events();
    ASSERT_FALSE(events.empty());
    // Five good and twenty broken files make 25. Broken ones count as done, so progress runs to
    // the end before the call fails with only five readable photos.
    EXPECT_EQ(events.front(), (std::pair<uint64_t, uint64_t>{0, 25}));
    EXPECT_EQ(events.back(), (std::pair<uint64_t, uint64_t>{25, 25}));
    const prefs::Styles now = f.engine->styles.get();
    // The earlier reference and its folder are still there: the style is replaced only once enough
    // photos have been read.
    EXPECT_EQ(now.list[0].prefs.refs_from, "/old");
    EXPECT_EQ(now.list[0].prefs.refs.size(), 1u);
}

TEST(ReferenceFolder, NoPhotosOrNoModelFailBeforeAnyProgress) {
    Folder f;
    // Holds only notes.txt and an empty `sub`, so the folder exists but has nothing to learn from.
    // A missing folder gives the same message below.
    const fs::path empty = f.shoot("empty", 0);
    auto r = prefs::learn_from_folder(*f.engine, empty.string(), std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "no photos in that folder");
    r = prefs::learn_from_folder(*f.engine, (f.dir / "missing").string(), std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "no photos in that folder");

    // Eight photos would be enough to learn from, so the missing model is what fails here.
    Folder bare(false);
    r = prefs::learn_from_folder(*bare.engine, bare.shoot("refs", 8).string(), std::nullopt, std::nullopt,
                                 std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().ends_with(": not downloaded")) << r.error();
    EXPECT_TRUE(f.sorted_events().empty());
    EXPECT_TRUE(bare.sorted_events().empty());
}

TEST(ReferenceFolder, ASecondFolderReplacesTheFirstInTheNamedStyleOnly) {
    Folder f;
    const std::string id = f.engine->styles.with([](prefs::Styles& s) {
        // Gives the default style something to lose, to show below that learning into the named
        // style leaves it alone.
        s.list[0].prefs.labels["/x.jpg"] = true;
        return s.create("Mine");
    });
    const fs::path first = f.shoot("first", 7);
    const fs::path second = f.shoot("second", 6);
    ASSERT_TRUE(prefs::learn_from_folder(*f.engine, first.string(), id, std::nullopt, std::nullopt));
    auto answer = prefs::learn_from_folder(*f.engine, second.string(), id, std::nullopt, "ultra");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // The folders share stems, P00 to P06 against P00 to P05. Appending would give 13 references
    // and merging by stem 7, so 6 means that the first set was replaced. Six is also the smallest
    // number accepted.
    EXPECT_EQ(answer->refs, 6u);
    EXPECT_EQ(answer->refs_from, second.string());
    const prefs::Styles disk = f.on_disk();
    ASSERT_EQ(disk.list.size(), 2u);
    EXPECT_TRUE(disk.list[0].prefs.refs.empty());
    EXPECT_EQ(disk.list[0].prefs.labels.size(), 1u);
    EXPECT_EQ(disk.list[1].prefs.refs.size(), 6u);
    EXPECT_EQ(disk.list[1].prefs.refs_from, second.string());
}

TEST(ReferenceFolder, ScorerOptionsOfTheChoices) {
    using scorer::Reach;
    using scorer::Tier;
    struct Case {
        std::optional<std::string_view> compute, quality;
        Reach reach;
        Tier tier;
    };
    // Choices match exactly: "CPU" and "cpu " with a trailing space do not limit the reach. An
    // unknown or empty choice falls back to full reach or the normal tier instead of failing.
    const Case cases[] = {
        {std::nullopt, std::nullopt, Reach::full, Tier::normal},
        {"cpu", "fast", Reach::cpu_only, Tier::fast},
        {"CPU", "ultra", Reach::full, Tier::ultra},
        {"gpu", "high", Reach::full, Tier::normal},
        {"cpu ", "", Reach::full, Tier::normal},
    };
    for (const auto& c : cases) {
        const auto [reach, tier] = scorer::options_of(c.compute, c.quality);
        EXPECT_EQ(reach, c.reach);
        EXPECT_EQ(tier, c.tier);
    }
}
