// Faces of 200 generated 1024 x 1024 pictures through the vision client's pool at the
// default worker count (one per online processor), sent as pixels from as many
// threads. Reports pictures per second and the peak resident memory of each helper.
// The helper is the zl-vision beside this program, or ZL_VISION_BIN.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "helpers/vision.h"
#include "library/media.h"

namespace {

constexpr int kPictures = 200;

std::filesystem::path helper_program() {
    if (const char* p = std::getenv("ZL_VISION_BIN"); p && *p) return p;
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zl-vision";
}

// The astronaut (one frontal face) enlarged to 1024 x 1024, each copy shifted in tone
// so that no two pictures are the same.
std::vector<engine::RgbImage> pictures() {
    auto src = media::decode_native("/usr/lib/python3/dist-packages/skimage/data/astronaut.png");
    std::vector<engine::RgbImage> out;
    if (!src || src->channels < 3) return out;
    for (int k = 0; k < kPictures; ++k) {
        engine::RgbImage img{1024, 1024, std::vector<uint8_t>(1024 * 1024 * 3)};
        for (uint32_t y = 0; y < 1024; ++y)
            for (uint32_t x = 0; x < 1024; ++x)
                for (int c = 0; c < 3; ++c) {
                    const uint8_t v = src->data[(size_t{y / 2} * src->width + x / 2) * src->channels + c];
                    img.pixels[(size_t{y} * 1024 + x) * 3 + c] = static_cast<uint8_t>(std::min(255, v + k % 16));
                }
        out.push_back(std::move(img));
    }
    return out;
}

// VmHWM of a process in MiB, 0 when it cannot be read.
double peak_mib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

void BM_FacesThroughThePool(benchmark::State& state) {
    static const std::vector<engine::RgbImage> imgs = pictures();
    if (imgs.empty()) {
        state.SkipWithError("astronaut.png not readable");
        return;
    }
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    double peak = 0, faces = 0;
    size_t helpers = 0;
    for (auto _ : state) {
        vision::VisionClientLauncher launcher(helper_program());
        auto pool = launcher.start_pool(workers, engine::Compute::any);
        if (!pool) {
            state.SkipWithError("zl-vision did not start");
            return;
        }
        std::atomic<int> next{0}, found{0};
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < workers; ++t)
            threads.emplace_back([&] {
                for (int i; (i = next.fetch_add(1)) < kPictures;)
                    if (auto r = pool->analyze_image(imgs[i]); r && !r->faces.empty()) found.fetch_add(1);
            });
        for (auto& t : threads) t.join();
        faces = found.load();
        const auto pids = pool->slot_pids();
        helpers = pids.size();
        for (pid_t p : pids) peak = std::max(peak, peak_mib(p));
    }
    state.counters["pictures_per_s"] =
        benchmark::Counter(double(kPictures) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["peak_MiB_per_helper"] = peak;
    state.counters["helpers"] = double(helpers);
    state.counters["with_face"] = faces;
}
BENCHMARK(BM_FacesThroughThePool)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
