// How long a retraining holds the analysis-cache lock: the taste training over a
// style's labels for each embedding length in use, and over reference photos with
// their negatives sampled from a large cache.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "taste/train.h"

namespace {

// Scales independent normal draws to length 1, which makes every direction equally likely. The
// second pass must wait for the full sum of squares: (3, 4) gives sq = 25 and becomes (0.6, 0.8).
std::vector<float> random_unit(std::mt19937& rng, size_t dim) {
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> v(dim);
    float sq = 0.0f;
    for (auto& x : v) {
        x = noise(rng);
        sq += x * x;
    }
    for (auto& x : v) x /= std::sqrt(sq);
    return v;
}

// A cache of `photos` embedded photos; the first `labelled` of them carry a label.
void fill(cache::AnalysisCache& cache, prefs::Prefs& prefs, size_t photos, size_t labelled, size_t dim) {
    // The fixed seed gives the same embeddings on each call with the same dim, so repeated runs
    // train on equal data.
    std::mt19937 rng(7);
    for (size_t i = 0; i < photos; ++i) {
        auto e = std::make_shared<cache::Entry>();
        e->photo.path = "/shoot/DSC" + std::to_string(10000 + i) + ".jpg";
        e->emb = random_unit(rng, dim);
        // Every third label is false, starting with the first: 30 labels give 20 true and 10
        // false.
        if (i < labelled) prefs.labels[e->photo.path] = i % 3 != 0;
        // std::move is only a cast here, so the key is still read from the entry before the
        // assignment takes the pointer.
        cache.entries[e->photo.path] = std::move(e);
    }
}

void BM_TrainFromLabels(benchmark::State& state) {
    const auto labels = static_cast<size_t>(state.range(0));
    const auto dim = static_cast<size_t>(state.range(1));
    cache::AnalysisCache cache;
    prefs::Prefs prefs;
    // Passing the label count as the photo count too leaves no unlabelled photo in the cache.
    fill(cache, prefs, labels, labels, dim);
    for (auto _ : state) {
        auto t = prefs::train(prefs, cache, dim);
        benchmark::DoNotOptimize(t.w.data());
    }
    state.counters["examples"] = static_cast<double>(labels);
}
// Runs all nine pairs; the first list is range(0), the labels, and the second range(1), the
// embedding length.
BENCHMARK(BM_TrainFromLabels)
    ->ArgsProduct({{30, 300, 1000}, {512, 768, 1152}})
    ->Unit(benchmark::kMillisecond);

void BM_TrainFromReferences(benchmark::State& state) {
    const auto refs = static_cast<size_t>(state.range(0));
    constexpr size_t kDim = 768;
    cache::AnalysisCache cache;
    prefs::Prefs prefs;
    fill(cache, prefs, 20000, 0, kDim);
    // A seed other than fill's 7 keeps the references from repeating the first cached embeddings.
    std::mt19937 rng(11);
    for (size_t i = 0; i < refs; ++i) prefs.refs.push_back({"ref_" + std::to_string(i), random_unit(rng, kDim)});
    for (auto _ : state) {
        auto t = prefs::train(prefs, cache, kDim);
        benchmark::DoNotOptimize(t.w.data());
    }
}
BENCHMARK(BM_TrainFromReferences)->Arg(6)->Arg(200)->Unit(benchmark::kMillisecond);

// Times the sampling of the cache alone, without training.
void BM_SampleCached(benchmark::State& state) {
    cache::AnalysisCache cache;
    prefs::Prefs prefs;
    fill(cache, prefs, static_cast<size_t>(state.range(0)), 0, 768);
    for (auto _ : state) benchmark::DoNotOptimize(prefs::sample_cached(cache).size());
}
BENCHMARK(BM_SampleCached)->Arg(1500)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
