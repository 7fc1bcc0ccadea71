// The OpenCL CLIP encoder against ONNX Runtime on the CPU, on a ViT-B/32-shaped model with random weights
// (generated once into the test cache, some 350 MB). The encoder runs on any OpenCL device, pocl included.
//   ZL_TEST_CACHE=build/release/test-cache build/release/bin/clip_gpu_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>

#include <thread>

#include "gpu/clip_graph.h"
#include "gpu/clipgpu.h"
#include "models/onnx.h"
#include "testsupport.h"

namespace {

constexpr std::size_t kPicture = 3 * 224 * 224;

const std::filesystem::path& model() {
    static const auto path = testsupport::model(R"({"kind":"vit","seed":3})");
    return path;
}

std::vector<float> picture(unsigned seed) { return testsupport::normal_floats(kPicture, seed); }

engine::GpuEncoder& encoder() {
    static std::unique_ptr<engine::GpuEncoder> enc = [] {
        clipgpu::set_devices(opencl::Devices::any);
        const std::string bytes = testsupport::read_file(model());
        auto built = clipgpu::GpuEncoderBuilder().build(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        if (!built) throw std::runtime_error(built.error());
        return std::move(*built);
    }();
    return *enc;
}

void BM_onnx_runtime(benchmark::State& state) {
    static auto pool = onnx::load_parallel(model(), 1);
    if (!pool) {
        state.SkipWithError(pool.error().c_str());
        return;
    }
    const auto px = picture(1);
    for (auto _ : state) benchmark::DoNotOptimize(onnx::run_vision(*pool, px));
    state.SetItemsProcessed(state.iterations());
}

// One picture per call, from one thread: the batch-of-one program.
void BM_opencl_single(benchmark::State& state) {
    auto& enc = encoder();
    const auto px = picture(1);
    for (auto _ : state) benchmark::DoNotOptimize(enc.embed(px));
    state.SetItemsProcessed(state.iterations());
}

// Four threads at once: their pictures share runs of up to four.
void BM_opencl_four_threads(benchmark::State& state) {
    auto& enc = encoder();
    const auto px = picture(1);
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back([&] { benchmark::DoNotOptimize(enc.embed(px)); });
        for (auto& t : threads) t.join();
    }
    state.SetItemsProcessed(state.iterations() * 4);
}

// The native encoder's batch of four, called directly: its throughput without the gathering.
void BM_opencl_batch_of_four(benchmark::State& state) {
    clipgpu::set_devices(opencl::Devices::any);
    const std::string bytes = testsupport::read_file(model());
    auto prep = clipgpu::prepare(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!prep) {
        state.SkipWithError(prep.error().c_str());
        return;
    }
    void* handle = zl_clip_create(prep->config, prep->blob.data(), prep->sizes.data(),
                                  static_cast<std::int32_t>(prep->sizes.size()));
    if (!handle) {
        state.SkipWithError("the network was not built");
        return;
    }
    std::vector<float> pictures;
    for (unsigned s = 1; s <= 4; ++s) {
        const auto p = picture(s);
        pictures.insert(pictures.end(), p.begin(), p.end());
    }
    std::vector<float> out(4 * static_cast<std::size_t>(prep->config[5]));
    for (auto _ : state) benchmark::DoNotOptimize(zl_clip_embed(handle, pictures.data(), 4, out.data()));
    state.SetItemsProcessed(state.iterations() * 4);
    zl_clip_free(handle);
}

}  // namespace

BENCHMARK(BM_onnx_runtime)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_opencl_single)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_opencl_four_threads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_opencl_batch_of_four)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
