// Whole scans of a folder of generated JPEGs through the core's own analysis (no
// model files, no helpers): the cold scan analyses every photo, the warm scan takes
// every photo from the analysis cache. Reports photos per second, the time to the
// first "scan-photos" event and the peak memory of the process.
//
//   scan_bench [--benchmark_...]    environment: ZL_BENCH_PHOTOS (default 1000),
//   ZL_BENCH_SIZE (default 640x480), ZL_BENCH_DIR (default /tmp/zl-scan-bench)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/scan.h"
#include "scan_bench_run.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

size_t photo_count() {
    const char* v = std::getenv("ZL_BENCH_PHOTOS");
    return v && std::atoi(v) > 0 ? static_cast<size_t>(std::atoi(v)) : 1000;
}

fs::path bench_dir() {
    const char* v = std::getenv("ZL_BENCH_DIR");
    return v ? fs::path(v) : fs::path("/tmp/zl-scan-bench");
}

// The shoot: one generated JPEG copied into nested folders.
fs::path shoot() {
    fs::path root = bench_dir() / "shoot";
    fs::path sample = bench_dir() / "sample.jpg";
    if (!fs::exists(sample)) {
        fs::create_directories(bench_dir());
        const char* size = std::getenv("ZL_BENCH_SIZE");
        testsupport::photo(sample, {"jpeg", "--pattern", "noise", "--size", size ? size : "640x480"});
        if (!fs::exists(sample)) return {};
    }
    for (size_t i = 0; i < photo_count(); ++i) {
        // Appending to a named string, since g++ 12 warns falsely on a literal + temporary here.
        std::string folder = "d", name = "IMG_";
        fs::path p = root / folder.append(std::to_string(i % 10)) / name.append(std::to_string(i)).append(".jpg");
        if (fs::exists(p)) continue;
        fs::create_directories(p.parent_path());
        fs::copy_file(sample, p);
    }
    return root;
}

void run_scan(benchmark::State& state, bool warm) {
    fs::path root = shoot();
    if (root.empty()) {
        state.SkipWithError("cannot generate the photos");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        fs::path data = bench_dir() / "data";
        fs::remove_all(data);
        fs::create_directories(data);
        engine::Folders f{data, data / "thumbs", data / "models", data / "models"};
        engine::ScanOptions o;
        o.key = "bench";
        o.folders = {root.string()};
        if (warm) {
            auto e = std::make_shared<engine::Engine>(f, "bench", engine::EventSink{});
            if (!engine::scan(e, o, {})) state.SkipWithError("the cold scan failed");
        }
        scanbench::EventRecord events;
        auto e = std::make_shared<engine::Engine>(f, "bench", events.sink());
        state.ResumeTiming();
        auto r = scanbench::timed_scan(e, events, o);
        if (!r.ok || r.photos != photo_count()) state.SkipWithError("the scan failed");
        state.counters["photos_per_s"] = r.photos_per_second();
        state.counters["first_photos_ms"] = r.first_photos_ms.value_or(-1);
    }
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    state.counters["peak_rss_mb"] = static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_ColdScan(benchmark::State& state) {
    run_scan(state, false);
}
void BM_WarmScan(benchmark::State& state) {
    run_scan(state, true);
}

BENCHMARK(BM_WarmScan)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ColdScan)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
