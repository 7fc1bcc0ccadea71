// Whole scans of generated 24-megapixel JPEGs as the application runs them: the real
// zl-image decodes, the real zl-vision children find faces, and a generated image
// encoder of the size and shape of CLIP ViT-B/32 (with an aesthetic head) sits in the
// models folder under the name the scorer looks for. Cold scans start from an empty
// data folder (no analysis cache, no thumbnails); warm scans find every photo cached,
// first with a new Engine that reads the cache file from disk (a restart), then again
// on that same Engine (the cache already in memory). For each scan it prints photos per
// second, the time from the call of engine::scan to the first "scan-photos" event, the
// events seen, and the peak resident memory of this process and of each helper program.
// Before the scans it times zl-image alone on the same photos (the same client, as many
// threads as the scan has, nothing else to do: the decode-only rate), and for every cold
// scan it splits the processor time by stage: zl-image (decoding), zl-vision (faces, and
// within it the face detector and the landmarks, from the stage lines its children write
// to standard error under ZL_VISION_STAGES=1), ONNX Runtime's threads and the scorer call
// (the encoder), the scan threads' other stages, and the rest of this process.
//
// How to run it (release build; the photos are made once, about 10 MB each, and kept):
//   cmake --preset release && cmake --build --preset release -j6
//   build/release/bin/scan_full_bench
// Environment:
//   ZL_BENCH_PHOTOS  number of photos (default 1000)
//   ZL_BENCH_DIR     folder for photos, models and the data folder (default /var/tmp/zl-bench)
//   ZL_BENCH_COLD    cold scans (default 2)
//   ZL_BENCH_WARM    warm scans, each from disk and then in memory (default 2)
//   ZL_BENCH_DECODE_ONLY  0 skips the decode-only run (default 1)
//   ZL_BIN_DIR       where zl-image and zl-vision are (default: beside this program)
//   ZL_SCAN_THREADS, ZL_VISION_WORKERS, ZL_CLIP_COPIES as for the application
#include <fcntl.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analyze/analyze.h"
#include "analyze/scorer.h"
#include "engine/engine.h"
#include "engine/scan.h"
#include "helpers/image_client.h"
#include "helpers/vision.h"
#include "library/media.h"
#include "scan_bench_run.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kPhotoBytes = 11u << 20;  // a generated 6000 x 4000 JPEG at quality 90, rounded up

size_t env_number(const char* name, size_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return std::strtoull(v, nullptr, 10);
}

fs::path bench_dir() {
    const char* v = std::getenv("ZL_BENCH_DIR");
    return v && *v ? fs::path(v) : fs::path("/var/tmp/zl-bench");
}

fs::path bin_dir() {
    if (std::getenv("ZL_BIN_DIR")) return testsupport::bin_dir();
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

std::string photo_name(size_t i) {
    char name[32];
    std::snprintf(name, sizeof name, "photo-%04zu.jpg", i);
    return name;
}

// The shoot of `count` photos: hard links into the kept folder of generated photos,
// which are made first where missing (in parallel, after a check of the free space).
Result<fs::path> shoot(size_t count) {
    const fs::path made = bench_dir() / "photos";
    const fs::path root = bench_dir() / ("shoot-" + std::to_string(count));
    fs::create_directories(made);
    size_t missing = 0;
    for (size_t i = 0; i < count; ++i) missing += fs::exists(made / photo_name(i)) ? 0 : 1;
    if (missing > 0) {
        struct statvfs vfs {};
        if (statvfs(made.c_str(), &vfs) != 0) return fail(made.string() + ": cannot read the free space");
        const uint64_t free_bytes = uint64_t{vfs.f_bavail} * vfs.f_frsize;
        const uint64_t need = missing * kPhotoBytes + (uint64_t{1} << 30);
        if (free_bytes < need)
            return fail("not enough free space in " + made.string() + ": " + std::to_string(free_bytes >> 20) +
                        " MiB free, " + std::to_string(need >> 20) + " MiB needed");
        std::fprintf(stderr, "generating %zu 6000 x 4000 JPEGs in %s...\n", missing, made.c_str());
        const long cpus = std::max<long>(sysconf(_SC_NPROCESSORS_ONLN), 1);
        auto r =
            testsupport::run({"/usr/bin/python3", (testsupport::source_dir() / "bench/make_bench_photos.py").string(),
                              made.string(), std::to_string(count), std::to_string(cpus)});
        if (r.status != 0) return fail("make_bench_photos.py failed: " + r.out);
    }
    fs::create_directories(root);
    for (size_t i = 0; i < count; ++i) {
        const fs::path p = root / photo_name(i);
        std::error_code ec;
        if (!fs::exists(p)) fs::create_hard_link(made / photo_name(i), p, ec);
        if (ec) return fail(p.string() + ": " + ec.message());
    }
    return root;
}

// A head of 512 small deterministic weights, so every photo gets a score.
std::string head_json() {
    std::string out = "{\"weight\":[";
    uint32_t x = 12345;
    for (int i = 0; i < 512; ++i) {
        x = x * 1103515245u + 12345u;
        char buf[24];
        std::snprintf(buf, sizeof buf, "%s%.5f", i ? "," : "",
                      (static_cast<double>(x >> 16 & 0x7fff) / 32767.0 - 0.5) * 0.2);
        out += buf;
    }
    return out + "],\"bias\":5.0,\"lo\":3.0,\"hi\":7.0}";
}

// The models folder: the generated encoder and its head under the names the scorer picks.
Result<fs::path> models() {
    const fs::path dir = bench_dir() / "models";
    fs::create_directories(dir);
    const fs::path clip = dir / scorer::kB32Fp16;
    if (!fs::exists(clip)) {
        std::fprintf(stderr, "generating the ViT-B/32-sized encoder...\n");
        const fs::path made = testsupport::model(R"({"kind":"vit","seed":3})");
        if (made.empty()) return fail("the encoder could not be generated");
        std::error_code ec;
        fs::copy_file(made, clip, ec);
        if (ec) return fail(clip.string() + ": " + ec.message());
    }
    std::ofstream(dir / scorer::kB32Head) << head_json();
    return dir;
}

void print_scan(const char* kind, int run, const scanbench::ScanFigures& f, const scanbench::EventRecord& events,
                scanbench::ChildPeaks& peaks, bool peaks_reset) {
    char first[32] = "none";
    if (f.first_photos_ms) std::snprintf(first, sizeof first, "%.1f ms", *f.first_photos_ms);
    std::printf("%s scan %d: %s, %zu photos in %.3f s = %.1f photos/s; first \"scan-photos\" %s\n", kind, run,
                f.ok ? "ok" : f.error.c_str(), f.photos, f.seconds, f.photos_per_second(), first);
    std::printf("  events: %s\n", events.summary().c_str());
    if (auto info = events.payload("scan-info"); !info.empty()) std::printf("  scan-info: %s\n", info.c_str());
    if (auto skip = events.payload("scan-skip"); !skip.empty()) std::printf("  first scan-skip: %s\n", skip.c_str());
    std::printf("  peak memory%s: this process %.0f MiB", peaks_reset ? "" : " (since the program started)",
                scanbench::ChildPeaks::self_mib());
    for (const auto& [name, p] : peaks.children_peaks())
        std::printf(", %s %.0f MiB (%zu %s)", name.c_str(), p.mib, p.pids.size(),
                    p.pids.size() == 1 ? "process" : "processes");
    std::printf("\n");
    std::fflush(stdout);
}

double share(double part, double whole) { return whole > 0 ? 100.0 * part / whole : 0; }

// zl-vision's processor time by stage: its children write a stage line and a trace line per
// image to standard error (ZL_VISION_STAGES=1 and ZL_VISION_TRACE=1, under which the client
// lets them inherit it), so this process's standard error runs through a pipe from then on;
// those lines are added up and every other line passes through. Its reader outlives every
// child that may hold the pipe, so the object is never destroyed.
class VisionStages {
public:
    struct Totals {
        double detection_ms = 0;
        double landmarks_ms = 0;
        size_t images = 0;
        size_t faces = 0;
    };
    VisionStages() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        saved_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
        read_end_ = fds[0];
        dup2(fds[1], 2);  // not close-on-exec: the children inherit it
        close(fds[1]);
        setenv("ZL_VISION_TRACE", "1", 1);
        setenv("ZL_VISION_STAGES", "1", 1);
        std::thread([this] { read(); }).detach();
    }
    // The totals since the last call, once the lines written so far have been read.
    Totals take() {
        for (int i = 0; i < 200; ++i) {
            int pending = 0;
            if (read_end_ < 0 || ioctl(read_end_, FIONREAD, &pending) != 0 || pending == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard lock(mutex_);
        return std::exchange(totals_, {});
    }

private:
    void read() {
        std::string buf;
        char chunk[4096];
        for (ssize_t n; (n = ::read(read_end_, chunk, sizeof chunk)) > 0;) {
            std::lock_guard lock(mutex_);
            buf.append(chunk, static_cast<size_t>(n));
            for (size_t end; (end = buf.find('\n')) != std::string::npos; buf.erase(0, end + 1)) {
                const std::string line = buf.substr(0, end);
                double a = 0, b = 0;
                int faces = 0;
                if (std::sscanf(line.c_str(), "zl-vision: detection %lf ms landmarks %lf ms", &a, &b) == 2) {
                    totals_.detection_ms += a;
                    totals_.landmarks_ms += b;
                } else if (std::sscanf(line.c_str(), "zl-vision: %lf ms faces=%d", &a, &faces) == 2) {
                    ++totals_.images;
                    totals_.faces += static_cast<size_t>(faces);
                } else if (saved_ >= 0) {
                    const std::string out = line + "\n";
                    if (::write(saved_, out.data(), out.size()) < 0) break;
                }
            }
        }
    }

    int saved_ = -1;
    int read_end_ = -1;
    std::mutex mutex_;
    Totals totals_;
};

void print_vision_stages(const VisionStages::Totals& t, double vision_seconds, size_t photos) {
    const double per = photos ? 1.0 / static_cast<double>(photos) : 0;
    const double rest = std::max(vision_seconds * 1000 - t.detection_ms - t.landmarks_ms, 0.0);
    std::printf("  zl-vision by stage (%zu images, %zu faces): detection %.1f ms/photo, landmarks %.1f ms/photo, "
                "the rest (requests, pixels, replies) %.1f ms/photo\n",
                t.images, t.faces, t.detection_ms * per, t.landmarks_ms * per, rest * per);
}

// Where one stretch's processor time went: per child program, this process's threads by
// name, and the analysing threads' stages (their thread time, from the scan's own timer).
void print_cpu(scanbench::ChildPeaks& peaks, const std::map<std::string, double>& stages_before, size_t photos,
               VisionStages& vision_stages) {
    const auto children = peaks.children_cpu();
    const auto [threads, self_total] = peaks.self_cpu();
    std::map<std::string, double> stages = analyze::StageTotals::lifetime().cpu_snapshot();
    for (auto& [name, ms] : stages) {
        auto it = stages_before.find(name);
        ms = (ms - (it == stages_before.end() ? 0 : it->second)) / 1000.0;
    }
    auto get = [](const std::map<std::string, double>& m, const std::string& k) {
        auto it = m.find(k);
        return it == m.end() ? 0.0 : it->second;
    };
    // The sampler that takes these figures is this benchmark's cost, not the scan's.
    const double sampler = get(threads, "zl-bench-sample");
    const double self_scan = self_total - sampler;
    double total = self_scan;
    for (const auto& [name, s] : children) total += s;
    const double decode = get(children, "zl-image");
    const double faces = get(children, "zl-vision");
    const double onnx = get(threads, "zl-onnx");
    const double scorer_call = get(stages, "ai");  // the scorer's input and its share of the run, on the calling thread
    const double scan_threads = get(threads, "zl-scan");
    double staged = 0;
    for (const auto& [name, s] : stages) staged += s;
    const double per = photos ? 1000.0 / static_cast<double>(photos) : 0;
    std::printf("  processor time: %.1f s in all = %.1f ms/photo\n", total, total * per);
    for (const auto& [name, s] : children)
        std::printf("    %-28s %6.1f s %5.1f %%  %6.1f ms/photo\n", name.c_str(), s, share(s, total), s * per);
    std::printf("    %-28s %6.1f s %5.1f %%  %6.1f ms/photo (the sampler's own %.1f s left out)\n", "this process",
                self_scan, share(self_scan, total), self_scan * per, sampler);
    std::printf("      %-26s %6.1f s %5.1f %%\n", "zl-onnx threads", onnx, share(onnx, total));
    std::printf("      %-26s %6.1f s %5.1f %%, by stage:", "zl-scan threads", scan_threads, share(scan_threads, total));
    for (const auto& [name, s] : stages) std::printf(" %s %.1f %%", name.c_str(), share(s, total));
    std::printf(", between photos %.1f %%\n", share(std::max(scan_threads - staged, 0.0), total));
    double named = onnx + scan_threads;
    for (const auto& [name, s] : threads) {
        if (name == "zl-onnx" || name == "zl-scan" || name == "zl-bench-sample" || s < 0.05) continue;
        std::printf("      thread %-19s %6.1f s %5.1f %%\n", name.c_str(), s, share(s, total));
        named += s;
    }
    const double gone = std::max(self_scan - named, 0.0);
    std::printf("      %-26s %6.1f s %5.1f %%\n", "threads gone before a sample", gone, share(gone, total));
    const double outside = total - decode - faces - onnx - scorer_call;
    std::printf("  outside decoding (zl-image), the encoder (zl-onnx threads, scorer call) and face detection "
                "(zl-vision): %.1f %%\n",
                share(outside, total));
    print_vision_stages(vision_stages.take(), faces, photos);
}

// zl-image alone on the photos: `threads` threads each asking the client for one decode
// at the analysis size at a time, as the scan's threads do, with nothing else to do.
void decode_only(const std::vector<std::string>& paths, const fs::path& program, unsigned threads,
                 scanbench::ChildPeaks& peaks) {
    lib::ImageHelperClient client(program.string());
    if (!client.decode(paths.front(), media::ANALYSIS_EDGE)) {  // starts the serve child
        std::printf("decode only: the first decode failed\n");
        return;
    }
    malloc_trim(0);
    peaks.restart();
    std::atomic<size_t> next{0}, failed{0};
    const auto start = scanbench::Clock::now();
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < paths.size();)
                if (!client.decode(paths[i], media::ANALYSIS_EDGE)) ++failed;
        });
    for (auto& w : workers) w.join();
    const double seconds = std::chrono::duration<double>(scanbench::Clock::now() - start).count();
    const auto children = peaks.children_cpu();
    const auto [threads_cpu, self_total] = peaks.self_cpu();
    const double helper = children.contains("zl-image") ? children.at("zl-image") : 0;
    const double n = static_cast<double>(paths.size());
    std::printf("decode only (zl-image serve, %u client threads, max %u): %zu photos in %.3f s = %.1f photos/s, "
                "%zu failed; processor ms/photo: zl-image %.1f, this process %.1f\n",
                threads, media::ANALYSIS_EDGE, paths.size(), seconds, n / seconds, failed.load(),
                helper * 1000 / n, self_total * 1000 / n);
    for (const auto& [name, p] : peaks.children_peaks())
        std::printf("  peak memory: %s %.0f MiB\n", name.c_str(), p.mib);
    std::fflush(stdout);
}

// True when the scan analysed nothing; otherwise says so, since its figures are not a warm scan's.
bool all_cached(const scanbench::EventRecord& events) {
    const size_t analysed = events.count("scan-photo") + events.count("scan-skip");
    if (analysed == 0) return true;
    std::printf("  NOT WARM: %zu photos were analysed, not taken from the cache\n", analysed);
    return false;
}

}  // namespace

int main() {
    const size_t count = env_number("ZL_BENCH_PHOTOS", 1000);
    const int cold_runs = static_cast<int>(env_number("ZL_BENCH_COLD", 2));
    const int warm_runs = static_cast<int>(env_number("ZL_BENCH_WARM", 2));
    const fs::path image_program = bin_dir() / "zl-image";
    const fs::path vision_program = bin_dir() / "zl-vision";
    for (const auto& p : {image_program, vision_program}) {
        if (!fs::exists(p)) {
            std::fprintf(stderr, "no %s (build the release preset, or set ZL_BIN_DIR)\n", p.c_str());
            return 1;
        }
    }
    auto root = shoot(count);
    if (!root) {
        std::fprintf(stderr, "%s\n", root.error().c_str());
        return 1;
    }
    auto models_folder = models();
    if (!models_folder) {
        std::fprintf(stderr, "%s\n", models_folder.error().c_str());
        return 1;
    }
    engine::IMAGE_HELPER.set(std::make_unique<lib::ImageHelperClient>(image_program.string()));
    engine::VISION_LAUNCHER.set(std::make_unique<vision::VisionClientLauncher>(vision_program));

    // One data folder per shoot, so a smaller run never leaves a bigger one's warm scans cold.
    const fs::path data = bench_dir() / ("data-" + std::to_string(count));
    const engine::Folders folders{data, data / "thumbs", *models_folder, *models_folder};
    engine::ScanOptions options;
    options.key = "bench";
    options.folders = {root->string()};

    std::printf("%zu photos of 6000 x 4000 in %s; %ld online CPUs; scan threads %u, vision workers %u\n", count,
                root->c_str(), sysconf(_SC_NPROCESSORS_ONLN), engine::scan_threads(), engine::vision_workers());
    scanbench::ChildPeaks peaks;
    scanbench::EventRecord events({"scan-info", "scan-skip"});
    VisionStages& vision_stages = *new VisionStages;
    // Each scan's peaks start from what the previous one left resident, not from its peak.
    auto start_stretch = [&] {
        malloc_trim(0);
        return peaks.restart();
    };
    bool failed = false;
    if (env_number("ZL_BENCH_DECODE_ONLY", 1) != 0) {
        std::vector<std::string> paths;
        for (size_t i = 0; i < count; ++i) paths.push_back((*root / photo_name(i)).string());
        std::printf("load average before: %s\n", load_average().c_str());
        decode_only(paths, image_program, engine::scan_threads(), peaks);
    }
    for (int run = 1; run <= cold_runs; ++run) {
        fs::remove_all(data);
        fs::create_directories(data);
        std::printf("load average before: %s\n", load_average().c_str());
        auto engine = std::make_shared<engine::Engine>(folders, "bench", events.sink());
        const bool reset = start_stretch();
        const auto stages_before = analyze::StageTotals::lifetime().cpu_snapshot();
        vision_stages.take();
        auto f = scanbench::timed_scan(engine, events, options);
        print_scan("cold", run, f, events, peaks, reset);
        print_cpu(peaks, stages_before, f.photos, vision_stages);
        failed = failed || !f.ok || f.photos != count;
    }
    if (cold_runs == 0 && !fs::exists(data)) {
        std::fprintf(stderr, "no cold scan and no data folder at %s: nothing is cached\n", data.c_str());
        return 1;
    }
    for (int run = 1; run <= warm_runs; ++run) {
        std::printf("load average before: %s\n", load_average().c_str());
        auto engine = std::make_shared<engine::Engine>(folders, "bench", events.sink());
        bool reset = start_stretch();
        auto f = scanbench::timed_scan(engine, events, options);
        print_scan("warm (new Engine, cache from disk)", run, f, events, peaks, reset);
        failed = failed || !f.ok || f.photos != count || !all_cached(events);
        reset = start_stretch();
        f = scanbench::timed_scan(engine, events, options);
        print_scan("warm (same Engine, cache in memory)", run, f, events, peaks, reset);
        failed = failed || !f.ok || f.photos != count || !all_cached(events);
    }
    return failed ? 1 : 0;
}
