// The scorer's picture preparation (resize with Catmull-Rom, centre crop, CLIP
// normalisation into a planar buffer) on analysis images of the size the per-photo
// analysis hands over, for both exports of the vision model.
//   build/release/bench/scorer_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include "analyze/scorer.h"

namespace {

pixels::Image analysis_image(uint32_t width, uint32_t height) {
    auto img = pixels::make(width, height, 3);
    for (size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
    return img;
}

void BM_clip_pixels(benchmark::State& state) {
    const auto img = analysis_image(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
    const auto exp = state.range(2) == 0 ? scorer::Export::fp16 : scorer::Export::int8;
    for (auto _ : state) {
        auto v = scorer::clip_pixels(img, exp);
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// width, height, export (0 fp16: float resize; 1 int8: 8-bit resize)
BENCHMARK(BM_clip_pixels)
    ->Args({1024, 683, 0})
    ->Args({1024, 683, 1})
    ->Args({683, 1024, 0})
    ->Args({1024, 1024, 0})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
