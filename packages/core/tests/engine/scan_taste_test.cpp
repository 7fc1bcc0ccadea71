// The learned taste in a scan: the style is (re)trained for the scan's embedding length
// and its model moves the scores only when the scan learns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "analyze/groups.h"
#include "base/applog.h"
#include "engine/scan.h"
#include "fakes.h"
#include "library/media.h"
#include "taste/store.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

// The embedding length of these tests. It equals the number of photos in a shoot, but `dim` and
// `n` are separate values that both happen to be 8.
constexpr size_t kDim = 8;

// A unit vector mostly along `axis`, slightly different for every seed.
std::vector<float> along(size_t axis, unsigned seed) {
    std::vector<float> v(kDim, 0.0f);
    v[axis] = 1.0f;
    // The offset is 2 to 6, so the small part never lands on `axis` itself, and for axes 0 and 1
    // it stays off both. With axis 0 and seed 7 the index is 2 + 2 = 4 and the value 0.05 x 2 =
    // 0.10. Keeps and rejects therefore stay clearly apart.
    v[(axis + 2 + seed % 5) % kDim] = 0.05f * static_cast<float>(seed % 3 + 1);
    float norm = 0.0f;
    for (float x : v) norm += x * x;
    for (auto& x : v) x /= std::sqrt(norm);
    return v;
}

// The file name is the single source of truth here: the labels, the embeddings and the checks of
// the scores all ask this function.
bool is_keep(const std::string& path) { return fs::path(path).filename().string().starts_with("keep"); }

// A folder of eight photos with an engine to scan it. Members are destroyed in reverse order, so
// `dir` has to come first: the logs, the photos and the engine's data live below it and must be
// let go before the folder is removed.
struct Shoot {
    testsupport::TempDir dir;
    applog::ScopedLogDir logs{dir.path()};
    engine::ScopedRegistration<engine::ImageHelper> helper{engine::IMAGE_HELPER,
                                                           std::make_unique<fakes::ImageHelper>()};
    fs::path root = dir / "shoot";
    std::vector<std::string> photos;
    std::shared_ptr<engine::Engine> engine;

    Shoot() {
        fs::create_directories(root);
        fs::path sample = testsupport::photo(dir / "sample.jpg",
                                             {"jpeg", "--size", "128x96", "--pattern", "noise", "--quality", "95"});
        for (const char* kind : {"keep", "reject"}) {
            for (int i = 0; i < 4; ++i) {
                fs::path p = root / (std::string(kind) + "_" + std::to_string(i) + ".jpg");
                // All eight files have the same bytes, so the pixels can't tell a keep from a
                // reject.
                fs::copy_file(sample, p);
                photos.push_back(p.string());
            }
        }
        engine::Folders f{dir / "data", dir / "data" / "thumbs", dir / "data" / "models", dir / "data" / "models"};
        fs::create_directories(f.data);
        engine = std::make_shared<engine::Engine>(f, "test", nullptr);
    }

    // Each photo's embedding tells a keep (axis 0) from a reject (axis 1).
    engine::ScanServices services() {
        // Replaces the real analysis, so the scan needs no models and the embeddings are known
        // beforehand.
        engine::ScanServices s;
        s.model_key = "none";
        s.analyze = [](const std::string& path, const engine::PhotoContext& ctx) -> Result<photo::Photo> {
            photo::Photo p;
            p.path = path;
            p.width = 128;
            p.height = 96;
            TRY(media::ensure_thumb(p, 0, ctx.previews_folder));
            // The seed is the length of the path. keep_0 to keep_3 have equally long paths, so the
            // keeps share one vector, and the rejects share another.
            p.emb = along(is_keep(path) ? 0 : 1, static_cast<unsigned>(path.size()));
            // Sharpness and exposure are the same for each photo, which leaves the embedding as
            // the only thing the taste can learn from.
            p.sharp_score = 0.6f;
            p.expo_score = 0.7f;
            p.media_done = true;
            p.faces_done = true;
            return p;
        };
        return s;
    }

    // The key and the folder are the same in each call, so a later scan finds what an earlier one
    // cached; only `learn` varies.
    Result<std::vector<photo::Photo>> scan(bool learn) {
        engine::ScanOptions o;
        o.key = "p";
        o.folders = {root.string()};
        o.learn = learn;
        o.quiet = true;
        return engine::scan(engine, o, services());
    }

    // Returns a copy taken inside `with`, so a style read before a scan can be compared with the
    // one after it.
    prefs::Prefs style() {
        return engine->styles.with([](const prefs::Styles& s) { return s.pick(std::nullopt).prefs; });
    }
};

// One style "default" whose labels mark every keep_ photo kept and every reject_ photo rejected.
void label_all(Shoot& shoot) {
    shoot.engine->styles.with([&](prefs::Styles& s) {
        auto& labels = s.pick_mut(std::nullopt).prefs.labels;
        for (const auto& path : shoot.photos) labels[path] = is_keep(path);
    });
}

// The scores the group pass gives without any taste.
std::vector<float> base_scores(std::vector<photo::Photo> photos) {
    // Works on its own copy, because the group pass writes the scores into the photos it is given.
    // Callers compare by index, so the order has to stay the same.
    analyze::group_pass(photos, std::nullopt);
    std::vector<float> out;
    for (const auto& p : photos) out.push_back(p.score);
    return out;
}

// Every photo's score is its base blended with the taste by the style's strength.
void expect_blended(const std::vector<photo::Photo>& photos, uint64_t n) {
    const auto base = base_scores(photos);
    // The strength follows from the number of training examples, so the expected scores need the
    // `n` the style was trained with.
    const float strength = analyze::taste_strength(n);
    for (size_t i = 0; i < photos.size(); ++i) {
        const auto& p = photos[i];
        ASSERT_TRUE(p.pref_score) << p.path;
        if (is_keep(p.path)) {
            EXPECT_GT(*p.pref_score, 0.8f) << p.path;
        } else {
            EXPECT_LT(*p.pref_score, 0.2f) << p.path;
        }
        // For example, a base of 0.6, a taste of 0.9 and a strength of 0.25 give 0.45 + 0.225 =
        // 0.675, a delta of 0.075.
        const float want = std::clamp(base[i] * (1.0f - strength) + *p.pref_score * strength, 0.0f, 1.0f);
        EXPECT_FLOAT_EQ(p.score, want) << p.path;
        EXPECT_FLOAT_EQ(p.pref_delta, want - base[i]) << p.path;
        // With a strength of 0 the wanted score would equal the base, and the two checks above
        // would pass without any taste at work.
        EXPECT_NE(p.pref_delta, 0.0f) << p.path;
    }
}

void expect_untouched(const std::vector<photo::Photo>& photos) {
    const auto base = base_scores(photos);
    for (size_t i = 0; i < photos.size(); ++i) {
        EXPECT_FALSE(photos[i].pref_score) << photos[i].path;
        EXPECT_EQ(photos[i].pref_delta, 0.0f) << photos[i].path;
        // Compared exactly, not approximately: without a taste no blending may touch the score,
        // not even by a rounding step.
        EXPECT_EQ(photos[i].score, base[i]) << photos[i].path;
    }
}

}  // namespace

TEST(ScanTaste, ALearningScanTrainsTheStyleAndBlendsItsTaste) {
    Shoot shoot;
    label_all(shoot);

    // First scan: nothing cached yet; the photos analysed now give the length to train for.
    auto first = shoot.scan(true);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->size(), 8u);
    const prefs::Prefs trained = shoot.style();
    EXPECT_TRUE(trained.trained());
    // Four keeps and four rejects: each label had an embedding from this scan and counted as an
    // example.
    EXPECT_EQ(trained.n, 8u);
    EXPECT_EQ(trained.dim, kDim);
    EXPECT_EQ(shoot.engine->active_dim.load(), kDim);
    // Reads the styles file back from disk, to show that the training was saved and not only kept
    // in memory.
    auto saved = prefs::parse_styles(testsupport::read_file(shoot.engine->data_folder / prefs::kStylesName));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->list.at(0).prefs, trained);
    expect_blended(*first, trained.n);

    // Second scan: every photo comes from the cache, and the trained style is used as it is.
    auto second = shoot.scan(true);
    ASSERT_TRUE(second) << second.error();
    expect_blended(*second, trained.n);
    // Equal in every compared field, so the second scan did not train again or alter the style.
    EXPECT_EQ(shoot.style(), trained);

    // Without learning the scores stay what the photos themselves give.
    auto plain = shoot.scan(false);
    ASSERT_TRUE(plain) << plain.error();
    expect_untouched(*plain);
}

TEST(ScanTaste, AStyleTrainedForAnotherLengthIsRetrainedByTheScan) {
    Shoot shoot;
    label_all(shoot);
    // Gives the style the form of a trained one for length 4: four weights, a matching `dim` and
    // an example count. Its labels stay, so there is something to train from again.
    shoot.engine->styles.with([&](prefs::Styles& s) {
        auto& p = s.list[0].prefs;
        p.w = {0.5f, 0.5f, 0.5f, 0.5f};
        p.n = 6;
        p.dim = 4;
    });
    // Another style's scan already set the active size to this scan's length.
    shoot.engine->active_dim = kDim;

    // As the active size already equals the scan's length, it doesn't change here. The retraining
    // has to come from comparing the style's own `dim`, 4, with 8.
    auto r = shoot.scan(true);
    ASSERT_TRUE(r) << r.error();
    const prefs::Prefs p = shoot.style();
    EXPECT_EQ(p.dim, kDim);
    EXPECT_EQ(p.w.size(), kDim);
    EXPECT_EQ(p.n, 8u);
    expect_blended(*r, p.n);
}

TEST(ScanTaste, AStyleWithTooFewExamplesLeavesTheScoresAlone) {
    Shoot shoot;
    label_all(shoot);
    // Only labels are removed; the folder still holds eight photos, and all of them are scanned
    // and checked below.
    shoot.engine->styles.with([&](prefs::Styles& s) {
        // Four keeps and two rejects: no training.
        std::erase_if(s.list[0].prefs.labels, [](const auto& l) { return l.first.ends_with("reject_3.jpg") ||
                                                                         l.first.ends_with("reject_2.jpg"); });
    });
    auto r = shoot.scan(true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(shoot.style().trained());
    // The length is noted even though no training took place, so `dim` alone doesn't tell whether
    // a style is trained.
    EXPECT_EQ(shoot.style().dim, kDim);
    expect_untouched(*r);
}

TEST(ScanTaste, TheLiveWorkerDecidesWithTheScansTaste) {
    Shoot shoot;
    label_all(shoot);
    // This scan trains the style; the loop below then looks at what later scans hand to their live
    // worker.
    ASSERT_TRUE(shoot.scan(true));
    const prefs::Prefs trained = shoot.style();
    ASSERT_TRUE(trained.trained());

    // Does nothing with the photos, since the test only looks at the settings given when the
    // worker is started.
    struct Worker : engine::LiveWorker {
        void add(const photo::Photo&) override {}
        void finish() override {}
        void abandon() override {}
    };
    for (bool learn : {true, false}) {
        // The outer optional tells whether the worker was started, the inner one whether it got a
        // taste. With a single optional, a scan without learning would look like one that never
        // started a worker.
        std::optional<std::optional<prefs::Prefs>> handed;
        auto services = shoot.services();
        services.start_live = [&](const std::vector<photo::Photo>&, const engine::DecideSettings& settings) {
            // Copied, because the settings are only passed by reference for this call and are
            // checked after the scan has returned.
            handed = settings.prefs;
            return std::make_unique<Worker>();
        };
        engine::ScanOptions o;
        o.key = "p";
        o.folders = {shoot.root.string()};
        o.learn = learn;
        o.force = true;
        // Plain default settings: the taste seen in `start_live` is put in by the scan, not by the
        // caller.
        o.live = engine::DecideSettings{};
        ASSERT_TRUE(engine::scan(shoot.engine, o, services));
        ASSERT_TRUE(handed) << learn;
        // Has to stop the test on a mismatch, since the checks below read through the inner
        // optional.
        ASSERT_EQ(handed->has_value(), learn);
        if (learn) {
            EXPECT_EQ((*handed)->w, trained.w);
            EXPECT_EQ((*handed)->b, trained.b);
            EXPECT_EQ((*handed)->n, trained.n);
        }
    }
}
