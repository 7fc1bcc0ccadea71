// Times analyze_photo over generated 24-megapixel JPEGs decoded by the real zl-image,
// many photos at once as a scan runs them, with a generated image encoder of the
// size and shape of a ViT-B/32 vision model standing in for the scorer, and the real
// zl-vision children finding faces and eyes. Prints photos per second, the time of
// each stage summed over the photos (with the scorer's and the vision helper's own
// calls apart, since the two run side by side), and the peak memory of this process
// and of the largest zl-vision child.
//   ZL_BENCH_PHOTOS   number of photos (default 40)
//   ZL_BENCH_THREADS  analysis threads (default: online processors)
//   ZL_BENCH_VIT      "0" runs without the encoder
//   ZL_BENCH_HELPER   "0" decodes with the built-in decoders instead of zl-image
//   ZL_BENCH_VISION   "0" runs without zl-vision (default: on when the program is built)
//   ZL_VISION_PROCS   zl-vision children sharing the threads (default 1)
//   ZL_BIN_DIR        where zl-image and zl-vision are (default: the debug build's bin)
#include <sys/resource.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "analyze/analyze.h"
#include "engine/engine.h"
#include "helpers/image_client.h"
#include "helpers/vision.h"
#include "library/pixels.h"
#include "models/onnx.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

size_t env_number(const char* name, size_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return std::strtoull(v, nullptr, 10);
}

// The encoder's input: 224 x 224, CLIP's channel means and deviations, channel-major.
std::vector<float> clip_pixels(const pixels::Image& image) {
    static constexpr float kMean[] = {0.48145466f, 0.4578275f, 0.40821073f};
    static constexpr float kStd[] = {0.26862954f, 0.26130258f, 0.27577711f};
    auto small = pixels::resize(pixels::to_rgb8(image), 224, 224, pixels::Filter::CATMULL_ROM);
    std::vector<float> out(onnx::kVisionPixels);
    if (!small) return out;
    const size_t plane = 224 * 224;
    for (size_t i = 0; i < plane; ++i) {
        for (size_t c = 0; c < 3; ++c) out[c * plane + i] = (small->data[i * 3 + c] / 255.0f - kMean[c]) / kStd[c];
    }
    return out;
}

bool env_off(const char* name) {
    const char* v = std::getenv(name);
    return v && std::string(v) == "0";
}

// Times every call of a vision pool into the stage totals as "vision".
class TimedVision final : public engine::VisionPool {
public:
    TimedVision(engine::VisionPool& inner, analyze::StageTotals& totals) : inner_(inner), totals_(totals) {}
    std::optional<engine::VisionResult> analyze_path(const std::string& path) override {
        return timed([&] { return inner_.analyze_path(path); });
    }
    bool ready() override { return inner_.ready(); }
    std::optional<engine::VisionResult> analyze_image(const engine::RgbImage& image) override {
        return timed([&] { return inner_.analyze_image(image); });
    }
    bool skips_eye_models() override { return inner_.skips_eye_models(); }
    size_t faces() const { return faces_.load(); }
    size_t answers() const { return answers_.load(); }

private:
    template <typename F>
    std::optional<engine::VisionResult> timed(F&& call) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = call();
        totals_.add("vision", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (r) {
            ++answers_;
            faces_ += r->faces.size();
        }
        return r;
    }
    engine::VisionPool& inner_;
    analyze::StageTotals& totals_;
    std::atomic<size_t> faces_{0}, answers_{0};
};

}  // namespace

int main() {
    const size_t photos = env_number("ZL_BENCH_PHOTOS", 40);
    const size_t threads = env_number("ZL_BENCH_THREADS", std::max<long>(sysconf(_SC_NPROCESSORS_ONLN), 1));
    const bool with_vit = !env_off("ZL_BENCH_VIT");
    const fs::path vision_program = testsupport::bin_dir() / "zl-vision";
    const bool with_vision = !env_off("ZL_BENCH_VISION") && fs::exists(vision_program);

    testsupport::TempDir dir;
    std::fprintf(stderr, "generating a 6000 x 4000 JPEG...\n");
    const fs::path first = testsupport::photo(dir / "p0.jpg", {"jpeg", "--pattern", "noise", "--size", "6000x4000",
                                                               "--quality", "90", "--date", "2024:05:01 10:00:00"});
    std::vector<std::string> paths{first.string()};
    for (size_t i = 1; i < photos; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "p%zu.jpg", i);
        const fs::path p = dir / name;
        fs::copy_file(first, p);
        paths.push_back(p.string());
    }

    const fs::path helper = testsupport::bin_dir() / "zl-image";
    if (!fs::exists(helper)) {
        std::fprintf(stderr, "no zl-image at %s\n", helper.c_str());
        return 1;
    }
    const char* use_helper = std::getenv("ZL_BENCH_HELPER");
    if (!use_helper || std::string(use_helper) != "0") {
        engine::IMAGE_HELPER.set(std::make_unique<lib::ImageHelperClient>(helper.string()));
    }

    std::optional<onnx::SessionPool> encoder;
    analyze::ImageScorer scorer;
    if (with_vit) {
        std::fprintf(stderr, "loading the generated ViT-B/32-sized encoder...\n");
        auto pool = onnx::load_parallel(testsupport::model(R"({"kind":"vit","seed":3})"), 2);
        if (!pool) {
            std::fprintf(stderr, "encoder: %s\n", pool.error().c_str());
            return 1;
        }
        encoder.emplace(std::move(*pool));
        scorer = [&](const pixels::Image& img) -> Result<analyze::Scored> {
            auto emb = onnx::run_vision(*encoder, clip_pixels(img));
            if (!emb) return fail(emb.error());
            return analyze::Scored{std::move(*emb), 0.5f};
        };
    }

    analyze::StageTotals totals;
    std::unique_ptr<vision::VisionClientPool> vision_pool;
    std::optional<TimedVision> timed_vision;
    if (with_vision) {
        std::fprintf(stderr, "starting zl-vision...\n");
        vision::VisionClientLauncher launcher(vision_program);
        vision_pool = launcher.start_pool(static_cast<unsigned>(threads), engine::Compute::any);
        if (!vision_pool) {
            std::fprintf(stderr, "zl-vision did not start\n");
            return 1;
        }
        timed_vision.emplace(*vision_pool, totals);
    }
    analyze::ImageScorer timed_scorer = [&](const pixels::Image& img) -> Result<analyze::Scored> {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = scorer(img);
        totals.add("scorer", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        return r;
    };
    std::atomic<size_t> failures{0};
    const auto start = std::chrono::steady_clock::now();
    tbb::task_arena arena(static_cast<int>(threads));
    arena.execute([&] {
        tbb::parallel_for(size_t{0}, paths.size(), [&](size_t i) {
            analyze::StageTimer timer(&totals);
            analyze::StageContext ctx{&timer, true, nullptr, paths[i]};
            analyze::Inputs in;
            in.scorer = with_vit ? &timed_scorer : nullptr;
            in.vision = timed_vision ? &*timed_vision : nullptr;
            auto r = analyze::analyze_photo(paths[i], dir / "thumbs", in, ctx);
            analyze::emit_stage(ctx, "done");
            if (!r) {
                ++failures;
                std::fprintf(stderr, "%s\n", r.error().c_str());
            }
        });
    });
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const size_t answers = timed_vision ? timed_vision->answers() : 0;
    const size_t faces = timed_vision ? timed_vision->faces() : 0;
    double vision_peak_mib = 0;  // the largest zl-vision child's peak resident size
    if (vision_pool) {
        for (pid_t pid : vision_pool->slot_pids()) {
            std::ifstream status("/proc/" + std::to_string(pid) + "/status");
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("VmHWM:", 0) == 0)
                    vision_peak_mib = std::max(vision_peak_mib, std::stod(line.substr(6)) / 1024.0);
            }
        }
    }
    std::printf("photos %zu, threads %zu, encoder %s, decoder %s, vision %s, failures %zu\n", paths.size(), threads,
                with_vit ? "yes" : "no", engine::IMAGE_HELPER ? "zl-image" : "built-in",
                with_vision ? "zl-vision" : "none", failures.load());
    if (with_vision) std::printf("vision answers %zu, faces found %zu\n", answers, faces);
    std::printf("wall %.2f s, %.2f photos per second\n", secs, double(paths.size()) / secs);
    std::printf("stage totals over all photos (thread-milliseconds, per photo):\n");
    for (const auto& [stage, tc] : totals.snapshot()) {
        std::printf("  %-8s %10.1f ms  %8.1f ms/photo\n", stage.c_str(), tc.first, tc.first / double(tc.second));
    }
    std::printf("peak memory of this process %.1f MiB\n", double(ru.ru_maxrss) / 1024.0);
    if (with_vision) std::printf("peak memory of the largest zl-vision child %.1f MiB\n", vision_peak_mib);
    return failures ? 1 : 0;
}
