// The group pass plus the decisions over a large synthetic shoot, as the live
// decide worker runs them: 20,000 photos with 512-value embeddings, taken in
// bursts of similar frames a second or two apart, bursts minutes apart.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "analyze/decide.h"
#include "analyze/groups.h"

namespace {

// Scales the vector to length 1 by dividing by its Euclidean length: (3, 4) has length 5 and
// becomes (0.6, 0.8). The input must not be all zeros, or 0/0 fills the result with NaN.
std::vector<float> unit(std::vector<float> v) {
    float sq = 0.0f;
    for (float x : v) sq += x * x;
    const float len = std::sqrt(sq);
    for (float& x : v) x /= len;
    return v;
}

// Builds photos from nested random directions: each burst strays from its scene's direction, and
// each frame from its burst's. The fixed seed gives the benchmarks identical photos for the same
// count, but adding or reordering a draw changes everything generated after it.
std::vector<photo::Photo> shoot(size_t count) {
    std::mt19937_64 rng(42);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::uniform_int_distribution<int> burst_len(1, 15);
    std::uniform_int_distribution<int> gap(20, 900);
    std::uniform_real_distribution<float> unit01(0.0f, 1.0f);
    std::vector<photo::Photo> photos;
    photos.reserve(count);
    int64_t t = 63'900'000'000;  // a capture time in 2025, seconds from year 0
    std::vector<float> scene_dir(512);
    uint64_t hash = 0;
    int scene_left = 0;
    while (photos.size() < count) {
        // The test reads the counter before decrementing it, so a value of 2 covers this burst and
        // two more; a scene lasts 3 to 8 bursts.
        if (scene_left-- <= 0) {  // a new subject every few bursts
            for (float& x : scene_dir) x = noise(rng);
            scene_dir = unit(scene_dir);
            scene_left = 2 + static_cast<int>(rng() % 6);
        }
        hash = rng();
        std::vector<float> burst_dir(512);
        // The noise totals about 0.35 * 8 = 2.8 in length against a scene direction of length 1,
        // so bursts of one scene are only loosely alike.
        for (size_t k = 0; k < 512; ++k) burst_dir[k] = scene_dir[k] + 0.35f * noise(rng) / std::sqrt(512.0f) * 8.0f;
        burst_dir = unit(burst_dir);
        const int n = burst_len(rng);
        // The second condition cuts the last burst short, so exactly `count` photos come out.
        for (int i = 0; i < n && photos.size() < count; ++i) {
            photo::Photo p;
            p.path = "/shoot/DSC" + std::to_string(10000 + photos.size()) + ".jpg";
            p.width = 6000;
            p.height = 4000;
            t += 1 + static_cast<int64_t>(rng() % 3);
            p.taken_at = t;
            // Flips two random bits of the burst's hash; if both draws pick the same bit they
            // cancel. Two frames of a burst therefore differ in at most four bits.
            p.hash = hash ^ (uint64_t{1} << (rng() % 64)) ^ (uint64_t{1} << (rng() % 64));
            std::vector<float> e(512);
            // Here the noise is only about 0.15 * 2 = 0.3 long, which keeps frames of one burst
            // close, with a cosine near 0.92.
            for (size_t k = 0; k < 512; ++k) e[k] = burst_dir[k] + 0.15f * noise(rng) / std::sqrt(512.0f) * 2.0f;
            p.emb = unit(std::move(e));
            p.face_count = rng() % 3 == 0 ? 1 : 0;
            if (p.face_count) p.face_min = 0.2f + 0.6f * unit01(rng);
            p.eyes_open = unit01(rng);
            p.ai_score = unit01(rng);
            p.sharp_score = unit01(rng);
            p.expo_score = 0.5f + 0.5f * unit01(rng);
            p.clipped_high = 0.1f * unit01(rng);
            if (unit01(rng) < 0.05f) p.flags.push_back("blur");
            if (unit01(rng) < 0.05f) p.flags.push_back("over");
            photos.push_back(std::move(p));
        }
        t += gap(rng);
    }
    return photos;
}

// Stand-ins for the class text vectors, so that every photo pays for its class.
struct Tables {
    // Each table is one flat array of 14 unit rows, row c starting at c * dim, so the 512-wide one
    // holds 7,168 floats.
    std::vector<float> v512 = make(512);
    std::vector<float> v768 = make(768);
    static std::vector<float> make(size_t dim) {
        std::mt19937_64 rng(7);
        std::normal_distribution<float> noise(0.0f, 1.0f);
        std::vector<float> t;
        for (size_t c = 0; c < 14; ++c) {
            std::vector<float> v(dim);
            for (float& x : v) x = noise(rng);
            v = unit(std::move(v));
            t.insert(t.end(), v.begin(), v.end());
        }
        return t;
    }
};

// The photos and tables are built before the loop and stay out of the timing. Every iteration
// regroups the same photos in place.
void BM_GroupPassAndDecisions(benchmark::State& state) {
    std::vector<photo::Photo> photos = shoot(static_cast<size_t>(state.range(0)));
    const Tables tables;
    const analyze::SceneTables scene{tables.v512, tables.v768};
    prefs::Prefs taste;
    taste.n = 40;
    taste.w.assign(512, 0.01f);
    decide::Settings settings;
    settings.keep_ratio = 0.15f;
    size_t keeps = 0;
    for (auto _ : state) {
        analyze::group_pass(photos, taste, scene);
        const decide::Decisions out = decide::decide(photos, settings);
        // Reset each time round, so the counter reports one pass and not the sum over iterations.
        keeps = 0;
        for (const auto& [path, d] : out) keeps += d.state == decide::State::keep;
        benchmark::DoNotOptimize(keeps);
    }
    uint64_t groups = 0;
    uint64_t scenes = 0;
    for (const auto& p : photos) {
        // Highest id plus one, which is the number of groups as long as ids run from 0 without
        // gaps.
        groups = std::max(groups, p.group + 1);
        scenes = std::max(scenes, p.scene + 1);
    }
    state.counters["groups"] = static_cast<double>(groups);
    state.counters["scenes"] = static_cast<double>(scenes);
    state.counters["keeps"] = static_cast<double>(keeps);
}

void BM_GroupPassOnly(benchmark::State& state) {
    std::vector<photo::Photo> photos = shoot(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        analyze::group_pass(photos, std::nullopt);
        // Nothing in the loop reads the photos back, so this makes the compiler treat the writes
        // to them as observed.
        benchmark::ClobberMemory();
    }
}

void BM_DecisionsOnly(benchmark::State& state) {
    std::vector<photo::Photo> photos = shoot(static_cast<size_t>(state.range(0)));
    // Grouping runs once ahead of the loop, so the decisions see grouped photos without its cost
    // being timed.
    analyze::group_pass(photos, std::nullopt);
    decide::Settings settings;
    settings.keep_ratio = 0.15f;
    for (auto _ : state) benchmark::DoNotOptimize(decide::decide(photos, settings));
}

}  // namespace

BENCHMARK(BM_GroupPassAndDecisions)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupPassOnly)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecisionsOnly)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
