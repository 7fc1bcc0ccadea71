// Whole scans of generated 24-megapixel JPEGs as the application runs them: the real
// zl-image decodes, the real zl-vision children find faces, and a generated image
// encoder of the size and shape of CLIP ViT-B/32 (with an aesthetic head) sits in the
// models folder under the name the scorer looks for, in the form of the file users
// download: half-precision weights, float32 input and output, as this command (one line)
//   python3 -c 'import onnx, sys; from onnxconverter_common import float16; onnx.save(float16.convert_float_to_float16(
//     onnx.load(sys.argv[1]), keep_io_types=True), sys.argv[2])' clip_vit_b32_vision.onnx clip_vit_b32_vision_fp16.onnx
// made it from the float32 export (tools/models/gen_model.py repeats that conversion with
// onnx and numpy alone: "dtype": "float16-converted"; a stand-in of another form left in
// the folder by an older build is replaced). Cold scans start from an empty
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
// (the encoder), the scan threads' other stages, and the rest of this process; and beside
// it the bare cost of each piece on a sample of the photos, alone and one after the other:
// the decode at the analysis size (the decode-only run), the encoder (as the scan runs
// it, batched from the scan's threads, and one picture at a time), the face detector's
// run and the landmarks (zl-vision's own stage times), the quality passes and the
// thumbnail. Around every run it prints the load average and how busy the rest of the
// machine kept its processors, marking a run beside other work as not to be compared,
// and how busy the processors were in the scan's first second.
// ZL_BENCH_RESULTS=prefix writes each scan's results (scores, faces, eyes, groups, and
// the decisions of the default settings) to prefix-<scan>.txt, one line a photo, so
// that two builds' results can be compared with diff.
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
#include <condition_variable>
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
#include "analyze/decide.h"
#include "analyze/scorer.h"
#include "codecs/codecs.h"
#include "library/tempjpeg.h"
#include "engine/engine.h"
#include "engine/scan.h"
#include "helpers/image_client.h"
#include "helpers/vision.h"
#include "library/media.h"
#include "scan_bench_run.h"
#include "listedmodels.h"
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
// A file beside the encoder names the form it was generated in.
Result<fs::path> models() {
    static constexpr const char* kSpec = R"({"kind":"vit","seed":3,"dtype":"float16-converted"})";
    const fs::path dir = bench_dir() / "models";
    fs::create_directories(dir);
    const fs::path clip = dir / scorer::kB32Fp16;
    const fs::path made_as = dir / "encoder-spec.json";
    if (!fs::exists(clip) || testsupport::read_file(made_as) != kSpec) {
        std::fprintf(stderr, "generating the ViT-B/32-sized encoder (half-precision weights)...\n");
        const fs::path made = testsupport::model(kSpec);
        if (made.empty()) return fail("the encoder could not be generated");
        std::error_code ec;
        fs::copy_file(made, clip, fs::copy_options::overwrite_existing, ec);
        if (ec) return fail(clip.string() + ": " + ec.message());
        std::ofstream(made_as) << kSpec;
    }
    std::ofstream(dir / scorer::kB32Head) << head_json();
    testsupport::list_models(dir);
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

// How the scan's encoder runs took its pictures.
void print_batches(engine::Engine& engine) {
    auto cache = scorer::cache_of(engine);
    std::lock_guard lock(cache->mutex);
    for (const auto& [key, entry] : cache->map) {
        auto batcher = entry.first->cpu_batcher();
        if (!batcher) continue;
        const auto [runs, pictures] = (*batcher)->runs_and_pictures();
        std::printf("  encoder runs: %zu of %zu pictures, %.2f a run, at most %zu\n", runs, pictures,
                    runs ? static_cast<double>(pictures) / static_cast<double>(runs) : 0.0, (*batcher)->largest_batch());
    }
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
// Answers the processor milliseconds per photo.
double print_cpu(scanbench::ChildPeaks& peaks, const std::map<std::string, double>& stages_before, size_t photos,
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
    return total * per;
}

// zl-image alone on the photos: `threads` threads each asking the client for one decode
// at the analysis size at a time, as the scan's threads do, with nothing else to do.
struct DecodeOnly {
    double photos_per_second = 0;
    double ms_per_photo = 0;  // processor time, zl-image and this process
};

DecodeOnly decode_only(const std::vector<std::string>& paths, const fs::path& program, unsigned threads,
                       scanbench::ChildPeaks& peaks) {
    lib::ImageHelperClient client(program.string());
    if (!client.decode(paths.front(), media::ANALYSIS_EDGE)) {  // starts the serve child
        std::printf("decode only: the first decode failed\n");
        return {};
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
    return {n / seconds, (helper + self_total) * 1000 / n};
}

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The bare pieces of a photo's analysis, in processor milliseconds per photo.
struct Bare {
    double decode = 0;
    double encoder = 0;          // batched from the scan's threads, as the scan runs it
    double encoder_alone = 0;    // one picture at a time
    double detector = 0;         // zl-vision's detection stage
    double landmarks = 0;
    double quality = 0;
    double thumbnail = 0;
    double sum() const { return decode + encoder + detector + landmarks + quality + thumbnail; }
};

// Runs body(i) for i < n on `threads` threads.
template <typename F>
void on_threads(unsigned threads, size_t n, F&& body) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < std::max(threads, 1u); ++t)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < n;) body(i);
        });
    for (auto& w : workers) w.join();
}

// Each piece alone on decoded sample photos: the quality passes and the thumbnail on one
// thread, the encoder from the scan's threads through the scan's scorer (and then one
// picture at a time), the vision helpers as the scan asks them.
Bare bare_pieces(const std::vector<std::string>& sample, double decode_ms, const engine::Folders& folders,
                 const fs::path& scratch, VisionStages& vision_stages) {
    Bare b;
    b.decode = decode_ms;
    std::vector<pixels::Image> images;
    for (const auto& path : sample) {
        auto d = media::decode_any_fit(path, media::ANALYSIS_EDGE);
        if (d) images.push_back(pixels::to_rgb8(std::move(d->image)));
    }
    if (images.empty()) return b;
    const double n = static_cast<double>(images.size());
    fs::create_directories(scratch);
    double start = thread_cpu_ms();
    uint64_t keep = 0;
    for (const auto& image : images) {
        keep += static_cast<uint64_t>(analyze::measure(image).sharpness) + analyze::difference_hash(image);
    }
    b.quality = (thread_cpu_ms() - start) / n;
    start = thread_cpu_ms();
    for (size_t i = 0; i < images.size(); ++i) {
        const pixels::Image small = pixels::to_rgb8(media::shrink_to_fit(images[i], media::THUMB_EDGE));
        (void)media::write_via_temp((scratch / ("thumb-" + std::to_string(i) + ".jpg")).string(),
                                    [&](int fd) { return codecs::write_jpeg(fd, small, media::THUMB_QUALITY); });
    }
    b.thumbnail = (thread_cpu_ms() - start) / n;

    {
        auto engine = std::make_shared<engine::Engine>(folders, "bench", engine::EventSink{});
        auto loaded = scorer::load_scorer(*engine, scorer::Reach::full, scorer::Tier::normal);
        if (loaded) {
            scorer::Scorer& sc = **loaded;
            std::vector<std::vector<float>> batched(images.size()), alone(images.size());
            (void)scorer::score_image(sc, images.front());  // the first run sets the runtime up
            double cpu = scanbench::self_cpu_seconds();
            on_threads(engine::scan_threads(), images.size(), [&](size_t i) {
                if (auto r = scorer::score_image(sc, images[i])) batched[i] = std::move(r->first);
            });
            b.encoder = (scanbench::self_cpu_seconds() - cpu) * 1000 / n;
            cpu = scanbench::self_cpu_seconds();
            for (size_t i = 0; i < images.size(); ++i)
                if (auto r = scorer::score_image(sc, images[i])) alone[i] = std::move(r->first);
            b.encoder_alone = (scanbench::self_cpu_seconds() - cpu) * 1000 / n;
            auto batcher = sc.cpu_batcher();
            std::printf("  encoder (%s, %zu copies of %d threads): batched as the scan runs it (largest batch %zu) "
                        "%s the embeddings of one picture at a time\n",
                        sc.compute_label.c_str(), sc.copies, sc.threads, batcher ? (*batcher)->largest_batch() : 0,
                        batched == alone ? "gives exactly" : "DIFFERS FROM");
        } else {
            std::printf("  encoder: %s\n", loaded.error().c_str());
        }
    }

    if (auto* launcher = engine::VISION_LAUNCHER.get()) {
        auto pool = launcher->start(folders.models, engine::vision_workers(), engine::Compute::any);
        if (pool) {
            (void)tempjpeg::with_readable_file(*pool, images.front(), sample.front(), scratch);
            vision_stages.take();
            on_threads(engine::vision_workers(), images.size(), [&](size_t i) {
                (void)tempjpeg::with_readable_file(*pool, images[i], sample[i], scratch);
            });
            const auto t = vision_stages.take();
            b.detector = t.detection_ms / n;
            b.landmarks = t.landmarks_ms / n;
        }
    }
    if (keep == 42) std::printf(" ");  // keeps the quality passes from being optimised away
    std::printf("bare pieces on %zu photos, processor ms/photo: decode %.1f, encoder %.1f (one picture at a time "
                "%.1f), face detector %.1f, landmarks %.1f, quality passes %.1f, thumbnail %.1f; sum %.1f\n",
                images.size(), b.decode, b.encoder, b.encoder_alone, b.detector, b.landmarks, b.quality,
                b.thumbnail, b.sum());
    std::fflush(stdout);
    return b;
}

// What else ran on the machine during a run, and how busy the processors were in its
// first second; the load averages are printed before and after.
class RunWatch {
public:
    RunWatch() {
        std::printf("load average before: %s\n", load_average().c_str());
        machine_ = scanbench::machine_cpu();
        family_ = scanbench::family_cpu_seconds();
        start_ = scanbench::Clock::now();
        first_second_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            if (wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) return;
            const double ours = scanbench::family_cpu_seconds() - family_;
            const auto m = scanbench::machine_cpu();
            const double wall = std::chrono::duration<double>(scanbench::Clock::now() - start_).count();
            first_ours_ = ours / (cpus() * wall);
            first_machine_ = (m.busy - machine_.busy) / (m.all - machine_.all);
        });
    }
    ~RunWatch() { stop(); }
    // Prints what the run shared the machine with; true when it was quiet enough to compare.
    bool report() {
        stop();
        const double wall = std::chrono::duration<double>(scanbench::Clock::now() - start_).count();
        const auto m = scanbench::machine_cpu();
        const double ours = scanbench::family_cpu_seconds() - family_;
        const double all_busy = (m.busy - machine_.busy) / (m.all - machine_.all) * cpus() * wall;
        const double others = std::max(all_busy - ours, 0.0) / wall;
        std::printf("  load average after: %s; this program and its helpers kept %.1f processors busy, the rest "
                    "of the machine %.1f\n",
                    load_average().c_str(), ours / wall, others);
        if (first_ours_ >= 0)
            std::printf("  processors busy in the first second: %.0f %% by this program and its helpers (%.0f %% in "
                        "all)\n",
                        100 * first_ours_, 100 * first_machine_);
        const bool quiet = others <= kOthersLimit;
        if (!quiet)
            std::printf("  NOT TO BE COMPARED: other work kept %.1f processors busy (more than %.1f)\n", others,
                        kOthersLimit);
        std::fflush(stdout);
        return quiet;
    }

private:
    static constexpr double kOthersLimit = 0.5;
    static double cpus() { return static_cast<double>(std::max<long>(sysconf(_SC_NPROCESSORS_ONLN), 1)); }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (first_second_.joinable()) first_second_.join();
    }
    scanbench::MachineCpu machine_;
    double family_ = 0;
    scanbench::Clock::time_point start_;
    double first_ours_ = -1, first_machine_ = -1;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread first_second_;
};

// One line a photo of what the scan found, in path order, with the decisions of the
// default settings; written to `file`, and answered as a short digest.
uint64_t write_results(const std::vector<photo::Photo>& photos, const fs::path& file) {
    const auto decisions = decide::decide(photos, decide::Settings{});
    auto opt = [](const std::optional<float>& v) {
        char b[32];
        if (!v) return std::string("-");
        std::snprintf(b, sizeof b, "%.6g", *v);
        return std::string(b);
    };
    std::string out;
    for (const auto& p : photos) {
        char line[512];
        std::snprintf(line, sizeof line, "%s clip=%s sys=%s ai=%s score=%.6g tech=%.6g faces=%u face_min=%s eyes=%s(%s) "
                                         "flags=%zu group=%llu scene=%llu best=%d people=%zu hash=%016llx",
                      p.name.c_str(), opt(p.clip_score).c_str(), opt(p.sys_score).c_str(), opt(p.ai_score).c_str(),
                      p.score, p.tech_score, p.face_count, opt(p.face_min).c_str(), opt(p.eyes_open).c_str(),
                      p.eye_method.value_or("-").c_str(), p.flags.size(), static_cast<unsigned long long>(p.group),
                      static_cast<unsigned long long>(p.scene), p.group_best ? 1 : 0, p.people.size(),
                      static_cast<unsigned long long>(p.hash));
        out += line;
        for (const auto& f : p.flags) out += " " + f;
        auto d = decisions.find(p.path);
        out += " decision=";
        out += d == decisions.end() ? "-" : std::string(decide::state_text(d->second.state));
        out += "\n";
    }
    if (!file.empty()) std::ofstream(file) << out;
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : out) h = (h ^ c) * 1099511628211ull;
    return h;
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
    const char* results = std::getenv("ZL_BENCH_RESULTS");
    auto results_of = [&](const std::string& scan, const scanbench::ScanFigures& f) {
        const fs::path file = results && *results ? fs::path(std::string(results) + "-" + scan + ".txt") : fs::path();
        std::printf("  results digest %016llx%s%s\n", static_cast<unsigned long long>(write_results(f.result, file)),
                    file.empty() ? "" : " in ", file.c_str());
    };
    DecodeOnly decoding;
    if (env_number("ZL_BENCH_DECODE_ONLY", 1) != 0) {
        std::vector<std::string> paths;
        for (size_t i = 0; i < count; ++i) paths.push_back((*root / photo_name(i)).string());
        {
            RunWatch watch;
            decoding = decode_only(paths, image_program, engine::scan_threads(), peaks);
            watch.report();
        }
    }
    std::vector<std::pair<double, double>> cold;  // (photos per second, processor ms per photo) of each cold scan
    for (int run = 1; run <= cold_runs; ++run) {
        fs::remove_all(data);
        fs::create_directories(data);
        RunWatch watch;
        auto engine = std::make_shared<engine::Engine>(folders, "bench", events.sink());
        const bool reset = start_stretch();
        const auto stages_before = analyze::StageTotals::lifetime().cpu_snapshot();
        vision_stages.take();
        auto f = scanbench::timed_scan(engine, events, options);
        print_scan("cold", run, f, events, peaks, reset);
        print_batches(*engine);
        const double per_photo = print_cpu(peaks, stages_before, f.photos, vision_stages);
        if (decoding.photos_per_second > 0)
            std::printf("  cold rate / decode-only rate: %.2f\n", f.photos_per_second() / decoding.photos_per_second);
        cold.emplace_back(f.photos_per_second(), per_photo);
        results_of("cold" + std::to_string(run), f);
        watch.report();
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
        results_of("warm" + std::to_string(run), f);
        failed = failed || !f.ok || f.photos != count || !all_cached(events);
        reset = start_stretch();
        f = scanbench::timed_scan(engine, events, options);
        print_scan("warm (same Engine, cache in memory)", run, f, events, peaks, reset);
        failed = failed || !f.ok || f.photos != count || !all_cached(events);
    }
    // The bare pieces last, so that nothing they leave resident counts in a scan's peak.
    if (decoding.photos_per_second > 0 && env_number("ZL_BENCH_BARE", 1) != 0) {
        std::vector<std::string> sample;
        for (size_t i = 0; i < std::min<size_t>(count, 48); ++i) sample.push_back((*root / photo_name(i)).string());
        RunWatch watch;
        const Bare bare = bare_pieces(sample, decoding.ms_per_photo, folders, bench_dir() / "bare", vision_stages);
        watch.report();
        fs::remove_all(bench_dir() / "bare");
        for (size_t k = 0; k < cold.size() && bare.sum() > 0; ++k)
            std::printf("cold scan %zu: rate / decode-only rate %.2f; processor time per photo / the bare pieces' sum: "
                        "%.1f / %.1f ms = %.3f\n",
                        k + 1, cold[k].first / decoding.photos_per_second, cold[k].second, bare.sum(),
                        cold[k].second / bare.sum());
    }
    return failed ? 1 : 0;
}
