/*
 * Checks how a style's model is trained from labelled photos, imported examples and references,
 * and how the engine stores the result. Synthetic vectors lie close to one axis: keeps and
 * references along axis 0, the photos that should score low mostly along axis 1, so the right
 * direction is known beforehand. The first tests call train directly on a Prefs and a cache. The
 * later ones use a Bench with a real Engine, where retrain picks a style, trains it and saves the
 * list, and taste_stamp decides whether a new vector length calls for that.
 */
#include "taste/train.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/applog.h"
#include "cache/cache.h"
#include "engine/engine.h"
#include "taste/store.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

// A unit vector along `axis` with a little deterministic noise on every other axis.
std::vector<float> along(size_t axis, size_t dim, unsigned seed) {
    // A fixed seed gives the same vector on every call, which the tests of equal results rely on.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-0.08f, 0.08f);
    std::vector<float> v(dim);
    for (auto& x : v) x = noise(rng);
    // Set after the noise, so this axis dominates. With 16 axes the squared length is at most 1 +
    // 15 * 0.0064 = 1.096, so the axis keeps at least about 0.95 after scaling.
    v[axis] = 1.0f;
    float norm = 0.0f;
    for (float x : v) norm += x * x;
    for (auto& x : v) x /= std::sqrt(norm);
    return v;
}

// Applies the model as a logistic function. Inputs are scaled by 16, so this factor must agree
// with the one the weights were trained for. With b = 0 and w * x adding up to 0.25, the sum is 4
// and the result about 0.98. The vector must not be longer than t.w.
float probability(const prefs::Training& t, const std::vector<float>& x) {
    float sum = 0.0f;
    for (size_t i = 0; i < x.size(); ++i) sum += 16.0f * (t.w[i] * x[i]);
    return 1.0f / (1.0f + std::exp(-(t.b + sum)));
}

struct Cache {
    cache::AnalysisCache c;
    void put(const std::string& path, std::vector<float> emb) {
        auto e = std::make_shared<cache::Entry>();
        // Key and photo.path must agree, as code that walks the entries may take the path from
        // either.
        e->photo.path = path;
        e->emb = std::move(emb);
        c.entries[path] = e;
    }
};

// Keeps along axis 0 and rejects along axis 1, each labelled and cached.
void labelled(Cache& cache, prefs::Prefs& p, size_t keeps, size_t rejects, size_t dim, unsigned seed = 1) {
    for (size_t i = 0; i < keeps; ++i) {
        // The length is part of the name, so one test can call this for 512 and 768 without the
        // second call replacing entries of the first.
        std::string path = "/shoot/keep_" + std::to_string(dim) + "_" + std::to_string(i) + ".jpg";
        cache.put(path, along(0, dim, seed + i));
        p.labels[path] = true;
    }
    for (size_t i = 0; i < rejects; ++i) {
        std::string path = "/shoot/reject_" + std::to_string(dim) + "_" + std::to_string(i) + ".jpg";
        // Seeds start 100 further on, so rejects don't reuse the noise of the keeps as long as
        // there are at most 100 keeps.
        cache.put(path, along(1, dim, seed + 100 + i));
        p.labels[path] = false;
    }
}

}  // namespace

TEST(TasteTraining, LearnsTheDirectionOfTheKeeps) {
    Cache cache;
    prefs::Prefs p;
    labelled(cache, p, 4, 5, 16);
    p.labels["/shoot/never_analysed.jpg"] = true;  // no embedding: skipped
    // An active length of 0 leaves the choice of length to the examples. The label without an
    // embedding is counted neither in n (4 + 5 = 9) nor in other_dim.
    const prefs::Training t = prefs::train(p, cache.c, 0);
    ASSERT_TRUE(t.trained);
    EXPECT_EQ(t.n, 9u);
    EXPECT_EQ(t.dim, 16u);
    EXPECT_EQ(t.other_dim, 0u);
    ASSERT_EQ(t.w.size(), 16u);
    EXPECT_GT(t.w[0], 0.0f);
    EXPECT_LT(t.w[1], 0.0f);
    // Photos never seen in training are scored apart along the learned direction.
    for (unsigned seed = 500; seed < 505; ++seed) {
        // Seeds from 500 on lie outside those used for training, 1 to 4 and 101 to 105.
        EXPECT_GT(probability(t, along(0, 16, seed)), 0.9f) << seed;
        EXPECT_LT(probability(t, along(1, 16, seed)), 0.1f) << seed;
    }
    // The same inputs give the same model.
    const prefs::Training again = prefs::train(p, cache.c, 0);
    EXPECT_EQ(again.w, t.w);
    EXPECT_EQ(again.b, t.b);
}

TEST(TasteTraining, ExamplesOfOneLengthAndEnoughOfEachClass) {
    struct Case {
        const char* name;
        size_t keeps512, rejects512, keeps768, rejects768;
        uint64_t active;
        bool trained;
        uint64_t n, dim, other_dim;
    };
    // Training needs three examples of each class in the chosen length. With no active length the
    // commonest one is chosen, and the larger on a tie; an active length overrides both, even if
    // no example has it. So four and four of 512 with 768 active give dim 768, no model and all 8
    // in other_dim. The count n is 0 when nothing was trained, while dim and other_dim are still
    // reported.
    const Case cases[] = {
        {"two keeps, ten rejects", 2, 10, 0, 0, 0, false, 0, 512, 0},
        {"three and three", 3, 3, 0, 0, 0, true, 6, 512, 0},
        {"the larger length wins a tie", 1, 1, 1, 1, 0, false, 0, 768, 2},
        {"the more common length wins", 3, 3, 1, 1, 0, true, 6, 512, 2},
        {"the active size decides", 3, 3, 3, 3, 768, true, 6, 768, 6},
        {"nothing of the active size", 4, 4, 0, 0, 768, false, 0, 768, 8},
        {"nothing at all", 0, 0, 0, 0, 0, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        Cache cache;
        prefs::Prefs p;
        labelled(cache, p, c.keeps512, c.rejects512, 512);
        labelled(cache, p, c.keeps768, c.rejects768, 768);
        const prefs::Training t = prefs::train(p, cache.c, c.active);
        EXPECT_EQ(t.trained, c.trained) << c.name;
        EXPECT_EQ(t.n, c.n) << c.name;
        EXPECT_EQ(t.dim, c.dim) << c.name;
        EXPECT_EQ(t.other_dim, c.other_dim) << c.name;
        EXPECT_EQ(t.w.size(), c.trained ? c.dim : 0u) << c.name;

        // What the style keeps of it: an untrained result empties the model but keeps b.
        p.w = {9.0f};
        p.b = 0.75f;
        p.n = 40;
        prefs::apply(p, t);
        EXPECT_EQ(p.w, t.w) << c.name;
        EXPECT_EQ(p.n, c.n) << c.name;
        EXPECT_EQ(p.b, c.trained ? t.b : 0.75f) << c.name;
        EXPECT_EQ(p.dim, c.dim) << c.name;
        EXPECT_EQ(p.other_dim, c.other_dim) << c.name;
    }
}

TEST(TasteTraining, ReferencesAreBalancedByNegativesFromTheCache) {
    constexpr size_t kDim = 8;
    struct Case {
        const char* name;
        size_t refs;
        size_t others;           // cached photos with other stems
        size_t imported_negatives;
        bool others_share_stems;  // every cached photo is named like a reference
        bool trained;
        uint64_t n;
    };
    // The number of negatives aimed at is the number of references but at least six: ten
    // references take ten (n = 20), three take six (n = 9). With four candidates all four are
    // taken (n = 10). Three imported negatives are added to the sampled ones: 6 + 6 + 3 = 15. If
    // every photo of the right length is named like a reference there are no negatives, so nothing
    // is trained.
    const Case cases[] = {
        {"six references", 6, 10, 0, false, true, 12},
        {"ten references aim at ten", 10, 30, 0, false, true, 20},
        {"three references aim at six", 3, 10, 0, false, true, 9},
        {"fewer candidates than wanted", 6, 4, 0, false, true, 10},
        {"imported negatives come on top", 6, 10, 3, false, true, 15},
        {"no candidate apart from the references", 6, 10, 0, true, false, 0},
    };
    for (const auto& c : cases) {
        Cache cache;
        prefs::Prefs p;
        for (size_t i = 0; i < c.refs; ++i) {
            // The reference is called ref_0 and its cached photo REF_0.JPG, so the two must be
            // matched by stem without regard to case or folder. Otherwise the reference photos
            // would be drawn as negatives against themselves.
            p.refs.push_back({"ref_" + std::to_string(i), along(0, kDim, 10 + i)});
            // The reference photos themselves are in the cache too, under another folder.
            cache.put("/refs/REF_" + std::to_string(i) + ".JPG", along(0, kDim, 10 + i));
        }
        for (size_t i = 0; i < c.others; ++i) {
            std::string stem = c.others_share_stems ? "ref_" + std::to_string(i % c.refs) : "img_" + std::to_string(i);
            cache.put("/shoot/" + std::to_string(i) + "/" + stem + ".jpg", along(1, kDim, 200 + i));
        }
        cache.put("/shoot/short.jpg", along(1, kDim - 1, 7));  // another length: never a candidate
        for (size_t i = 0; i < c.imported_negatives; ++i) p.imported.push_back({along(2, kDim, 300 + i), false});
        p.imported.push_back({along(2, 3, 1), true});  // another length: left out

        const prefs::Training t = prefs::train(p, cache.c, 0);
        EXPECT_EQ(t.trained, c.trained) << c.name;
        EXPECT_EQ(t.n, c.n) << c.name;
        EXPECT_EQ(t.dim, kDim) << c.name;
        // The one left out is the imported example of length 3. The short cached photo is a mere
        // candidate for a negative and isn't counted.
        EXPECT_EQ(t.other_dim, 1u) << c.name;
        if (t.trained) {
            EXPECT_GT(probability(t, along(0, kDim, 999)), 0.5f) << c.name;
        }
    }
}

TEST(TasteTraining, NonFiniteValuesNeverReachTheModel) {
    const float nan = std::nanf("");
    const float inf = INFINITY;
    Cache cache;
    prefs::Prefs p;
    labelled(cache, p, 3, 3, 4);
    // The bad reference and the bad imported example have the right length, so they are dropped
    // for their values: n stays 6 and other_dim stays 0.
    p.refs.push_back({"bad", {nan, 0.0f, 0.0f, 0.0f}});
    p.imported.push_back({{inf, 0.0f, 0.0f, 0.0f}, false});
    prefs::Training t = prefs::train(p, cache.c, 0);
    ASSERT_TRUE(t.trained);
    EXPECT_EQ(t.n, 6u);
    EXPECT_EQ(t.other_dim, 0u);
    for (float w : t.w) EXPECT_TRUE(std::isfinite(w));
    EXPECT_TRUE(std::isfinite(t.b));

    // Examples so large that the weights overflow leave the style untrained, not NaN.
    for (int i = 0; i < 3; ++i) {
        // These values are finite, so they pass a check of the inputs, but float ends near 3.4e38
        // and scaling or adding them overflows. The result has to be checked as well as the
        // examples.
        p.imported.push_back({{3e38f, 3e38f, 3e38f, 3e38f}, true});
        p.imported.push_back({{-3e38f, 3e38f, -3e38f, 3e38f}, false});
    }
    t = prefs::train(p, cache.c, 0);
    EXPECT_FALSE(t.trained);
    EXPECT_TRUE(t.w.empty());
    EXPECT_EQ(t.n, 0u);
}

TEST(TasteTraining, SampleIsEvenlySpacedOverTheCache) {
    struct Case {
        size_t embedded;
        size_t want;
        size_t stride;
    };
    // The sample holds at most 2000 photos: 10000 give a step of 5, while 1500 are all taken.
    const Case cases[] = {{10000, 2000, 5}, {1500, 1500, 1}, {0, 0, 1}};
    for (const auto& c : cases) {
        Cache cache;
        // The vector holds the photo's own number, so a sampled item tells which photo it came
        // from.
        for (size_t i = 0; i < c.embedded; ++i) cache.put("/s/IMG_" + std::to_string(i) + ".JPG", {float(i)});
        for (size_t i = 0; i < 50; ++i) cache.put("/s/none_" + std::to_string(i) + ".jpg", {});
        std::vector<const cache::Entry*> order;
        // Walks the entries in the container's own order, the order the sample is expected to
        // follow. Photos without an embedding are left out first, so they don't shift the steps.
        for (const auto& [path, e] : cache.c.entries)
            if (!e->emb.empty()) order.push_back(e.get());
        const auto sample = prefs::sample_cached(cache.c);
        ASSERT_EQ(sample.size(), c.want) << c.embedded;
        for (size_t k = 0; k < sample.size(); ++k) {
            // With a step of 5, item 3 of the sample must be photo 15 of this order.
            const cache::Entry& e = *order[k * c.stride];
            ASSERT_EQ(sample[k].emb, e.emb) << c.embedded << " #" << k;
            // The stem is in lower case and without its extension: IMG_15.JPG gives img_15.
            ASSERT_EQ(sample[k].stem, "img_" + std::to_string(static_cast<size_t>(e.emb[0]))) << k;
        }
    }
}

namespace {

// An Engine on a temporary data folder. Tests fill cache first and then call install, or skip
// install to leave the engine's slot empty.
struct Bench {
    testsupport::TempDir dir;
    applog::ScopedLogDir logs{dir.path()};
    std::shared_ptr<engine::Engine> engine;
    Cache cache;

    explicit Bench(prefs::Styles styles) {
        engine::Folders f{dir / "data", dir / "data" / "thumbs", dir / "data" / "models", dir / "data" / "models"};
        fs::create_directories(f.data);
        // The path must be set before the styles are moved into the Engine, as saving goes to the
        // path the list carries.
        styles.path = (f.data / "styles.json").string();
        engine = std::make_shared<engine::Engine>(f, "test", nullptr, std::move(styles));
    }
    // Puts the test's cache into the Engine's slot.
    void install() { engine->cache.set(std::make_shared<cache::AnalysisCache>(std::move(cache.c))); }
    // Returns a copy, which a later retraining can't change. An id that no style has gives empty
    // prefs, just like a style with nothing in it.
    prefs::Prefs prefs_of(const std::string& id) {
        return engine->styles.with([&](const prefs::Styles& s) {
            for (const auto& style : s.list)
                if (style.id == id) return style.prefs;
            return prefs::Prefs{};
        });
    }
    // Reads the file from disk, so it shows what was saved and not what the engine holds in
    // memory.
    std::optional<prefs::Styles> saved() {
        auto r = prefs::parse_styles(testsupport::read_file(engine->data_folder / "styles.json"));
        if (!r) return std::nullopt;
        return std::move(*r);
    }
};

prefs::Styles two_styles() {
    prefs::Styles s;
    s.list = {{"default", "", {}}, {"s1", "Street", {}}};
    s.default_id = "default";
    return s;
}

}  // namespace

TEST(TasteTraining, RetrainStoresThePickedStylesModelAndSavesIt) {
    prefs::Styles styles = two_styles();
    Bench b(styles);
    prefs::Prefs labels;
    labelled(b.cache, labels, 3, 4, 8);
    // The labels were collected in a separate Prefs because labelled fills cache and labels
    // together; here they go to style s1 alone.
    b.engine->styles.with([&](prefs::Styles& s) { s.list[1].prefs.labels = labels.labels; });
    b.install();
    b.engine->active_dim = 8;

    prefs::retrain(*b.engine, "s1");
    const prefs::Prefs p = b.prefs_of("s1");
    EXPECT_TRUE(p.trained());
    EXPECT_EQ(p.n, 7u);
    EXPECT_EQ(p.dim, 8u);
    EXPECT_EQ(p.labels, labels.labels);
    EXPECT_EQ(b.prefs_of("default"), prefs::Prefs{});
    auto saved = b.saved();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->list[1].prefs, p);

    // An id no style has means the default style, which has nothing to learn from.
    prefs::retrain(*b.engine, "gone");
    // The default style has no examples, so its dim of 8 comes from active_dim. It differs from
    // empty prefs now, though no model was trained.
    EXPECT_EQ(b.prefs_of("default").dim, 8u);
    EXPECT_FALSE(b.prefs_of("default").trained());
    EXPECT_EQ(b.prefs_of("s1"), p);
}

TEST(TasteTraining, RetrainLoadsTheCacheWhenTheEngineHasNone) {
    Bench b(two_styles());
    // A cache on disk, as an earlier run left it.
    {
        auto snapshot = b.engine->data_folder / cache::kSnapshotName;
        prefs::Prefs labels;
        labelled(b.cache, labels, 3, 3, 4);
        // Written from the test's own cache, which isn't installed, so the disk is the one place
        // where retrain can find these vectors.
        ASSERT_TRUE(cache::write_snapshot(snapshot, b.cache.c.entries, 1));
        b.engine->styles.with([&](prefs::Styles& s) { s.list[0].prefs.labels = labels.labels; });
    }
    // No id means the default style, which is list[0] here.
    prefs::retrain(*b.engine, std::nullopt);
    EXPECT_TRUE(b.prefs_of("default").trained());
    EXPECT_EQ(b.prefs_of("default").dim, 4u);
    // The cache that was loaded stays in the engine's slot for later use.
    EXPECT_TRUE(b.engine->cache.get());
}

TEST(TasteStamp, RetrainsOnlyAStyleMadeForAnotherLengthThatHasExamples) {
    struct Case {
        const char* name;
        uint64_t style_dim;
        bool has_labels;
        size_t length;
        bool retrained;
    };
    // A style made for length 8 is left alone at length 8 even with labels. One made for 4 is
    // retrained at 8 if it has labels; without them it keeps its dim of 4.
    const Case cases[] = {
        {"same length", 8, true, 8, false},
        {"another length", 4, true, 8, true},
        {"nothing to learn from", 4, false, 8, false},
    };
    for (const auto& c : cases) {
        Bench b(two_styles());
        prefs::Prefs labels;
        labelled(b.cache, labels, 3, 3, 8);
        b.engine->styles.with([&](prefs::Styles& s) {
            auto& p = s.list[1].prefs;
            p.dim = c.style_dim;
            if (c.has_labels) p.labels = labels.labels;
        });
        b.install();
        engine::taste_stamp(*b.engine, c.length, "s1");
        // The active length is updated in all three cases, whether or not the style is retrained.
        EXPECT_EQ(b.engine->active_dim.load(), c.length) << c.name;
        EXPECT_EQ(b.prefs_of("s1").trained(), c.retrained) << c.name;
        EXPECT_EQ(b.prefs_of("s1").dim, c.retrained ? c.length : c.style_dim) << c.name;
        // Only a retraining saves.
        EXPECT_EQ(fs::exists(b.engine->data_folder / "styles.json"), c.retrained) << c.name;
    }
}
