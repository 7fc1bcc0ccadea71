// Thumbnails of 24-megapixel JPEGs: the built-in path (media::make_thumb) against
// `vipsthumbnail -s 640` on the same files with the same parallelism (P workers,
// each one file at a time; vips runs P processes with VIPS_CONCURRENCY=1, each over
// its share of the files).
//
//   thumbnail_bench [--benchmark_...]    environment: ZL_BENCH_PHOTOS (default 100),
//   ZL_BENCH_PAR (default: online CPUs), ZL_BENCH_DIR (where the generated photos
//   are kept between runs; default /tmp/zl-thumbnail-bench)
// Each reports photos per second of wall time and processor milliseconds per photo (of
// this process for the built-in path, of the vips processes for vips): on a machine
// that others share, the processor time is what compares.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "codecs/codecs.h"
#include "library/media.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

size_t env_count(const char* name, size_t fallback) {
    const char* v = std::getenv(name);
    return v && std::atoi(v) > 0 ? static_cast<size_t>(std::atoi(v)) : fallback;
}

size_t photo_count() {
    return env_count("ZL_BENCH_PHOTOS", 100);
}
size_t parallelism() {
    return env_count("ZL_BENCH_PAR", std::max(1u, std::thread::hardware_concurrency()));
}

// User and system time so far of this process (RUSAGE_SELF) or of its waited-for children.
double processor_seconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

void count_processor(benchmark::State& state, double seconds, size_t photos) {
    state.counters["cpu_ms_per_photo"] = seconds * 1000 / static_cast<double>(photos * state.iterations());
}

fs::path bench_dir() {
    const char* d = std::getenv("ZL_BENCH_DIR");
    return d ? fs::path(d) : fs::path("/tmp/zl-thumbnail-bench");
}

// A 6000 x 4000 picture with smooth gradients and fine detail, different per seed.
pixels::Image scene(uint32_t seed) {
    const uint32_t w = 6000, h = 4000;
    pixels::Image img = pixels::make(w, h, 3);
    uint32_t state = seed * 2654435761u + 1;
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* row = img.data.data() + size_t{y} * w * 3;
        for (uint32_t x = 0; x < w; ++x) {
            state = state * 1664525u + 1013904223u;
            const int grain = static_cast<int>(state >> 28) - 8;
            row[x * 3 + 0] = static_cast<uint8_t>(std::clamp(int(x * 255 / w) + grain, 0, 255));
            row[x * 3 + 1] = static_cast<uint8_t>(std::clamp(int(y * 255 / h) + grain, 0, 255));
            row[x * 3 + 2] =
                static_cast<uint8_t>(std::clamp(int(((x / 40 + y / 40 + seed) % 2) * 120 + 60) + grain, 0, 255));
        }
    }
    return img;
}

// The generated photos, made once and kept for later runs.
const std::vector<std::string>& photos() {
    static std::vector<std::string> list = [] {
        std::vector<std::string> out;
        fs::path dir = bench_dir() / "photos";
        fs::create_directories(dir);
        const size_t n = photo_count();
        for (size_t i = 0; i < n; ++i) out.push_back((dir / ("P" + std::to_string(1000 + i) + ".jpg")).string());
        std::atomic<size_t> next{0};
        std::vector<std::thread> workers;
        for (size_t t = 0; t < parallelism(); ++t)
            workers.emplace_back([&] {
                for (size_t i; (i = next++) < n;) {
                    if (fs::exists(out[i])) continue;
                    auto jpg = codecs::encode_jpeg(scene(static_cast<uint32_t>(i)), 90);
                    std::string tmp = out[i] + ".tmp";
                    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                    if (fd < 0 || !jpg || ::write(fd, jpg->data(), jpg->size()) != ssize_t(jpg->size())) std::abort();
                    ::close(fd);
                    fs::rename(tmp, out[i]);
                }
            });
        for (auto& w : workers) w.join();
        return out;
    }();
    return list;
}

// Runs `work(i)` for every photo index on P threads, one photo at a time each.
template <typename Work>
void run_parallel(size_t n, Work work) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (size_t t = 0; t < parallelism(); ++t)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < n;) work(i);
        });
    for (auto& w : workers) w.join();
}

void BM_BuiltInThumbnails(benchmark::State& state) {
    const auto& files = photos();
    const fs::path out = bench_dir() / "builtin";
    fs::create_directories(out);
    std::atomic<int> failures{0};
    const double cpu0 = processor_seconds(RUSAGE_SELF);
    for (auto _ : state) {
        run_parallel(files.size(), [&](size_t i) {
            if (!media::make_thumb(files[i], (out / (std::to_string(i) + ".jpg")).string())) ++failures;
        });
    }
    count_processor(state, processor_seconds(RUSAGE_SELF) - cpu0, files.size());
    if (failures) state.SkipWithError("a thumbnail failed");
    state.counters["photos_per_second"] =
        benchmark::Counter(static_cast<double>(files.size()), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["parallelism"] = static_cast<double>(parallelism());
}

int run_program(const std::vector<std::string>& argv, char** env) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), env) != 0) return -1;
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void BM_VipsThumbnails(benchmark::State& state) {
    const auto& files = photos();
    const fs::path out = bench_dir() / "vips";
    fs::create_directories(out);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("VIPS_CONCURRENCY=")) env_text.emplace_back(*e);
    env_text.emplace_back("VIPS_CONCURRENCY=1");
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::atomic<int> failures{0};
    // One process per worker over its share of the files, so that start-up is paid once.
    const size_t par = std::min(parallelism(), files.size());
    const double cpu0 = processor_seconds(RUSAGE_CHILDREN);
    for (auto _ : state) {
        std::vector<std::thread> workers;
        for (size_t t = 0; t < par; ++t)
            workers.emplace_back([&, t] {
                std::vector<std::string> argv = {"vipsthumbnail", "-s", "640", "-o", (out / "%s.jpg[Q=75]").string()};
                for (size_t i = t; i < files.size(); i += par) argv.push_back(files[i]);
                if (run_program(argv, env.data()) != 0) ++failures;
            });
        for (auto& w : workers) w.join();
    }
    count_processor(state, processor_seconds(RUSAGE_CHILDREN) - cpu0, files.size());
    if (failures) state.SkipWithError("vipsthumbnail failed");
    state.counters["photos_per_second"] =
        benchmark::Counter(static_cast<double>(files.size()), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["parallelism"] = static_cast<double>(parallelism());
}

BENCHMARK(BM_BuiltInThumbnails)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_VipsThumbnails)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
