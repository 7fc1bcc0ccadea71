// Times analyze_photo over generated 24-megapixel JPEGs decoded by the real zl-image,
// many photos at once as a scan runs them, with a generated image encoder of the
// size and shape of a ViT-B/32 vision model standing in for the scorer. Prints photos
// per second, the time of each stage summed over the photos, and the peak memory of
// this process.
//   ZL_BENCH_PHOTOS   number of photos (default 40)
//   ZL_BENCH_THREADS  analysis threads (default: online processors)
//   ZL_BENCH_VIT      "0" runs without the encoder
//   ZL_BENCH_HELPER   "0" decodes with the built-in decoders instead of zl-image
#include <sys/resource.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "analyze.h"
#include "engine.h"
#include "image_client.h"
#include "onnx.h"
#include "pixels.h"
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

}  // namespace

int main() {
    const size_t photos = env_number("ZL_BENCH_PHOTOS", 40);
    const size_t threads = env_number("ZL_BENCH_THREADS", std::max<long>(sysconf(_SC_NPROCESSORS_ONLN), 1));
    const bool with_vit = std::getenv("ZL_BENCH_VIT") == nullptr || std::string(std::getenv("ZL_BENCH_VIT")) != "0";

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
    std::atomic<size_t> failures{0};
    const auto start = std::chrono::steady_clock::now();
    tbb::task_arena arena(static_cast<int>(threads));
    arena.execute([&] {
        tbb::parallel_for(size_t{0}, paths.size(), [&](size_t i) {
            analyze::StageTimer timer(&totals);
            analyze::StageContext ctx{&timer, true, nullptr, paths[i]};
            analyze::Inputs in;
            in.scorer = with_vit ? &scorer : nullptr;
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
    std::printf("photos %zu, threads %zu, encoder %s, decoder %s, failures %zu\n", paths.size(), threads,
                with_vit ? "yes" : "no", engine::IMAGE_HELPER ? "zl-image" : "built-in", failures.load());
    std::printf("wall %.2f s, %.2f photos per second\n", secs, double(paths.size()) / secs);
    std::printf("stage totals over all photos (thread-milliseconds, per photo):\n");
    for (const auto& [stage, tc] : totals.snapshot()) {
        std::printf("  %-8s %10.1f ms  %8.1f ms/photo\n", stage.c_str(), tc.first, tc.first / double(tc.second));
    }
    std::printf("peak memory of this process %.1f MiB (the zl-image serve child not included)\n",
                double(ru.ru_maxrss) / 1024.0);
    return failures ? 1 : 0;
}
