// scan_project as the page calls it: through the command table and the dispatcher, with
// the event sink that keeps the rows of visible scans, so the figures include building
// and writing the reply.
//
// 1. Warm: a project of ZL_BENCH_WARM_PHOTOS (default 1000) generated photos, analysed
//    once, then scanned again visibly five times: the time from the call to its answer,
//    the size of the answer's JSON text and of the events' JSON. Goal: under 1 s.
// 2. Cold: ZL_BENCH_COLD_PHOTOS (default 200) generated 6000 x 4000 JPEGs, from an empty
//    data folder, with an image encoder of the size and shape of CLIP ViT-B/32 as the
//    scorer's model: the wall time of the call, and the model's own time for as many
//    pictures at the scan's parallelism (the scorer run over one decoded photo on as many
//    threads as the scan uses). The share outside the model is 1 - model / wall. Goal:
//    under 15 %. With ZL_BENCH_HELPERS=1 (default) the real zl-image and zl-vision serve
//    the scan, as in the application; 0 leaves both out.
//
// How to run it (release build):
//   cmake --preset release && cmake --build build/release -j6 --target workspace_bench zl-image zl-vision
//   build/release/bin/workspace_bench
// ZL_BENCH_DIR (default /var/tmp/zl-bench) keeps the photos and models between runs.
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "analyze/scorer.h"
#include "bench_env.h"
#include "commands/workspace.h"
#include "engine/engine.h"
#include "engine/scan.h"
#include "helpers/image_client.h"
#include "helpers/vision.h"
#include "json/json.h"
#include "library/media.h"
#include "shell/app_state.h"
#include "shell/dispatch.h"
#include "shell/scan_rows.h"
#include "listedmodels.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

size_t env_number(const char* name, size_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

using benchenv::bench_dir;
using benchenv::load_average;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The program's state as start-up builds it, over a data folder and a models folder.
struct App {
    std::atomic<uint64_t> event_bytes{0};
    lib::AppState state;
    lib::Commands commands;
    lib::TaskPool pool;

    App(const fs::path& data, const fs::path& models) {
        state.emit = [this](std::string_view, std::string payload) { event_bytes += payload.size(); };
        state.engine = std::make_shared<engine::Engine>(engine::Folders{data, data / "thumbs", models, models},
                                                        "bench", lib::make_event_sink(state.emit));
        lib::add_workspace_commands(commands);
    }
    Result<json::Value> call(const std::string& name, json::Value args) {
        auto promise = std::make_shared<std::promise<Result<json::Value>>>();
        auto future = promise->get_future();
        lib::invoke_handler(commands, state, pool,
                            lib::Call{name, std::move(args), lib::Resolver([promise](Result<json::Value> r) {
                                          promise->set_value(std::move(r));
                                      })});
        return future.get();
    }
};

json::Value scan_args(const fs::path& folder) {
    return json::Value(json::Object({{"key", "bench"},
                                     {"dirs", json::Value(json::Array{json::Value(folder.string())})},
                                     {"learn", false},
                                     {"quiet", false},
                                     {"live", json::Value(json::Object({{"keep_ratio", 0.3}}))}}));
}

// `count` photos in `folder`: copies of a few generated ones.
void small_shoot(const fs::path& folder, size_t count) {
    fs::create_directories(folder);
    std::vector<fs::path> samples;
    for (int s = 0; s < 8; ++s) {
        fs::path p = bench_dir() / ("sample-" + std::to_string(s) + ".jpg");
        if (!fs::exists(p))
            testsupport::photo(p, {"jpeg", "--size", "800x600", "--pattern", "noise", "--seed", std::to_string(s + 1)});
        samples.push_back(p);
    }
    for (size_t i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%05zu.jpg", i);
        if (!fs::exists(folder / name)) fs::copy_file(samples[i % samples.size()], folder / name);
    }
}

// `count` 6000 x 4000 JPEGs, made once by the scan benchmark's generator.
Result<fs::path> large_shoot(size_t count) {
    const fs::path made = bench_dir() / "photos";
    fs::create_directories(made);
    auto r = testsupport::run({"/usr/bin/python3", (testsupport::source_dir() / "bench/make_bench_photos.py").string(),
                               made.string(), std::to_string(count), std::to_string(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)))});
    if (r.status != 0) return fail("make_bench_photos.py failed: " + r.out);
    const fs::path root = bench_dir() / ("workspace-shoot-" + std::to_string(count));
    fs::create_directories(root);
    for (size_t i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "photo-%04zu.jpg", i);
        std::error_code ec;
        if (!fs::exists(root / name)) fs::create_hard_link(made / name, root / name, ec);
        if (ec) return fail((root / name).string() + ": " + ec.message());
    }
    return root;
}

std::string head_json() {
    std::string out = "{\"weight\":[";
    for (int i = 0; i < 512; ++i) out += (i ? "," : "") + std::to_string(((i * 37) % 101 - 50) / 500.0);
    return out + "],\"bias\":5.0}";
}

// A models folder holding `model` as the ViT-B/32 encoder, with its head.
fs::path models_with(const std::string& name, const std::string& spec) {
    const fs::path dir = bench_dir() / name;
    fs::create_directories(dir);
    if (!fs::exists(dir / scorer::kB32Fp16)) fs::copy_file(testsupport::model(spec), dir / scorer::kB32Fp16);
    std::ofstream(dir / scorer::kB32Head) << head_json();
    testsupport::list_models(dir);
    return dir;
}

int warm(size_t count) {
    const fs::path shoot = bench_dir() / ("warm-shoot-" + std::to_string(count));
    small_shoot(shoot, count);
    const fs::path models = models_with(
        "models-take", R"({"kind":"take","inputs":[{"name":"pixel_values","shape":["N",3,224,224]}],)"
                       R"("outputs":[{"name":"image_embeds","shape":["N",512]}]})");
    const fs::path data = bench_dir() / ("warm-data-" + std::to_string(count));
    App app(data, models);
    auto first = app.call("scan_project", scan_args(shoot));
    if (!first) {
        std::fprintf(stderr, "first scan: %s\n", first.error().c_str());
        return 1;
    }
    std::printf("warm scan_project of %zu photos (load average %s):\n", count, load_average().c_str());
    std::vector<double> times;
    for (int run = 0; run < 5; ++run) {
        app.event_bytes = 0;
        auto t = Clock::now();
        auto r = app.call("scan_project", scan_args(shoot));
        const double s = seconds_since(t);
        if (!r) {
            std::fprintf(stderr, "warm scan: %s\n", r.error().c_str());
            return 1;
        }
        times.push_back(s);
        std::printf("  run %d: %.3f s, answer %zu bytes for %zu photos, events %llu bytes\n", run + 1, s,
                    json::to_string(*r).size(), r->get_array()->size(),
                    static_cast<unsigned long long>(app.event_bytes.load()));
    }
    std::sort(times.begin(), times.end());
    std::printf("  best %.3f s, median %.3f s (goal: under 1 s)\n", times.front(), times[times.size() / 2]);
    return times[times.size() / 2] < 1.0 ? 0 : 1;
}

int cold(size_t count, bool helpers) {
    auto shoot = large_shoot(count);
    if (!shoot) {
        std::fprintf(stderr, "%s\n", shoot.error().c_str());
        return 1;
    }
    const fs::path models = models_with("models-vit", R"({"kind":"vit","seed":3})");
    if (helpers) {
        std::error_code ec;
        const fs::path bin =
            std::getenv("ZL_BIN_DIR") ? testsupport::bin_dir() : fs::read_symlink("/proc/self/exe", ec).parent_path();
        if (fs::exists(bin / "zl-image")) engine::IMAGE_HELPER.set(std::make_unique<lib::ImageHelperClient>((bin / "zl-image").string()));
        if (fs::exists(bin / "zl-vision")) engine::VISION_LAUNCHER.set(std::make_unique<vision::VisionClientLauncher>(bin / "zl-vision"));
    }
    const fs::path data = bench_dir() / ("cold-data-" + std::to_string(count));
    fs::remove_all(data);
    fs::create_directories(data);
    App app(data, models);
    std::printf("cold scan_project of %zu 6000 x 4000 JPEGs, helpers %s, scan threads %u (load average %s):\n", count,
                helpers ? (engine::IMAGE_HELPER ? "zl-image and zl-vision" : "missing") : "none",
                engine::scan_threads(), load_average().c_str());
    auto t = Clock::now();
    auto r = app.call("scan_project", scan_args(*shoot));
    const double wall = seconds_since(t);
    if (!r) {
        std::fprintf(stderr, "cold scan: %s\n", r.error().c_str());
        return 1;
    }
    std::printf("  %zu photos in %.2f s (%.1f photos/s)\n", r->get_array()->size(), wall,
                static_cast<double>(count) / wall);

    // The model alone: as many pictures, through the same scorer, on as many threads.
    auto scorer = scorer::load_scorer(*app.state.engine, scorer::Reach::full, scorer::Tier::normal);
    auto picture = media::decode_any_fit((*shoot / "photo-0000.jpg").string(), media::ANALYSIS_EDGE);
    if (!scorer || !picture) {
        std::fprintf(stderr, "the model alone cannot run\n");
        return 1;
    }
    tbb::task_arena arena(static_cast<int>(engine::scan_threads()));
    auto m = Clock::now();
    arena.execute([&] {
        tbb::parallel_for(size_t{0}, count, [&](size_t) { (void)scorer::score_image(**scorer, picture->image); });
    });
    const double model = seconds_since(m);
    const double outside = 1.0 - model / wall;
    std::printf("  the model alone: %.2f s; share of the scan outside the model: %.1f %% (goal: under 15 %%)\n", model,
                outside * 100.0);
    std::printf("  load average after: %s\n", load_average().c_str());
    return outside < 0.15 ? 0 : 1;
}

}  // namespace

int main() {
    int failed = 0;
    if (env_number("ZL_BENCH_WARM_PHOTOS", 1000) > 0) failed |= warm(env_number("ZL_BENCH_WARM_PHOTOS", 1000));
    if (env_number("ZL_BENCH_COLD_PHOTOS", 200) > 0) {
        failed |= cold(env_number("ZL_BENCH_COLD_PHOTOS", 200), env_number("ZL_BENCH_HELPERS", 1) != 0);
    }
    std::fflush(stdout);
    return failed;
}
