// The image encoder's processor time per picture by how it is run: `callers` threads
// running batches of `batch` pictures at once on one shared session whose intra-op pool
// has callers x (threads - 1) + 1 threads, as the scorer loads it. Runs on the full scan
// bench's encoder stand-in (run scan_full_bench once first to make it), widened as the
// scorer widens it.
//   build/release/bin/encoder_batch_bench [callers:threads:batch ...]
// Prints the peak and resident memory after each load, and per configuration the
// processor ms per picture (the whole process), pictures per second and the load average.
// Default configurations: the scan's arrangement on 8 processors (3 copies of 2 threads)
// with runs of one picture and of four, and fewer callers with more threads.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_env.h"
#include "models/onnx.h"

namespace {

struct Config {
    int callers = 1;
    int threads = 2;
    int batch = 1;
};

}  // namespace

int main(int argc, char** argv) {
    const char* dir = std::getenv("ZL_BENCH_DIR");
    const std::filesystem::path model =
        std::filesystem::path(dir && *dir ? dir : "/var/tmp/zl-bench") / "models" / "clip_vit_b32_vision_fp16.onnx";
    std::vector<Config> configs;
    for (int i = 1; i < argc; ++i) {
        Config c;
        if (std::sscanf(argv[i], "%d:%d:%d", &c.callers, &c.threads, &c.batch) == 3) configs.push_back(c);
    }
    if (configs.empty())
        configs = {{3, 2, 1}, {3, 2, 4}, {1, 2, 4}, {1, 4, 4}, {1, 8, 4}, {2, 4, 4}, {1, 4, 8}, {1, 8, 8}};
    const int pictures = std::getenv("ZL_BENCH_PICTURES") ? std::atoi(std::getenv("ZL_BENCH_PICTURES")) : 96;
    for (const auto& c : configs) {
        const int pool_threads = c.threads > 1 ? c.callers * (c.threads - 1) + 1 : c.threads;
        std::ofstream("/proc/self/clear_refs") << "5";  // each load's peak from what is resident now
        auto session = onnx::open_session_widened(model, pool_threads);
        if (!session) {
            std::fprintf(stderr, "%s\n", session.error().c_str());
            return 1;
        }
        std::printf("loaded: peak %.0f MiB, resident %.0f MiB\n", benchenv::status_mib("VmHWM"),
                    benchenv::status_mib("VmRSS"));
        onnx::SessionPool pool(std::move(*session), static_cast<size_t>(c.callers));
        std::vector<std::vector<float>> batch(static_cast<size_t>(c.batch), std::vector<float>(onnx::kVisionPixels));
        for (size_t b = 0; b < batch.size(); ++b)
            for (size_t i = 0; i < batch[b].size(); ++i)
                batch[b][i] = static_cast<float>((i * 2654435761u + b * 97) % 255) / 127.0f - 1.0f;
        std::vector<const std::vector<float>*> ptrs;
        for (const auto& p : batch) ptrs.push_back(&p);
        (void)onnx::run_vision_batch(pool, ptrs);  // warm-up
        std::atomic<int> next{0}, runs{0};
        const double cpu0 = benchenv::cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> workers;
        for (int k = 0; k < c.callers; ++k)
            workers.emplace_back([&] {
                while (next.fetch_add(c.batch) < pictures) {
                    (void)onnx::run_vision_batch(pool, ptrs);
                    ++runs;
                }
            });
        for (auto& w : workers) w.join();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = benchenv::cpu_seconds() - cpu0;
        const int done = runs.load() * c.batch;
        std::ifstream loadavg("/proc/loadavg");
        std::string l1, l5, l15;
        loadavg >> l1 >> l5 >> l15;
        std::printf("callers %d, threads %d (pool %d), batch %d: %.1f processor ms/picture, %.1f pictures/s (load %s %s %s)\n",
                    c.callers, c.threads, pool_threads, c.batch, cpu * 1000 / done, done / wall, l1.c_str(), l5.c_str(),
                    l15.c_str());
        std::fflush(stdout);
    }
    return 0;
}
