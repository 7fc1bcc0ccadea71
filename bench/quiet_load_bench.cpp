// The quiet load of a project whose every photo is in the analysis cache, as the workspace
// asks for it when it opens an analysed project: the shoot of the workspace benchmark
// (ZL_BENCH_PHOTOS, default 5000, photos in bursts made by tools/fixtures/gen_bursts.py),
// with the page benchmark's generated models, analysed once through scan_project; then
//   BM_QuietScan     engine::scan alone (cache reads, listing, passes, grouping);
//   BM_QuietAnswer   the answer's JSON text from the scanned photos, as the hosts send it
//                    (BM_QuietAnswerTree: through a tree of values, the visible scan's way);
//   BM_QuietLoad     scan_project through the command table and the dispatcher, up to the
//                    text the host sends.
// The label carries the load average at the start of each benchmark.
//
//   cmake --preset release && cmake --build build/release -j4 --target quiet_load_bench zl-image zl-vision
//   build/release/bin/quiet_load_bench
// ZL_BENCH_DIR (default /var/tmp/zl-bench) keeps the photos, models and cache between runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "bench_env.h"
#include "commands/workspace.h"
#include "engine/engine.h"
#include "engine/scan.h"
#include "helpers/image_client.h"
#include "helpers/vision.h"
#include "json/json.h"
#include "shell/answer.h"
#include "shell/app_state.h"
#include "shell/dispatch.h"
#include "shell/scan_rows.h"
#include "listedmodels.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

size_t photo_count() {
    const char* v = std::getenv("ZL_BENCH_PHOTOS");
    return v && std::atoi(v) > 0 ? static_cast<size_t>(std::atoi(v)) : 5000;
}

using benchenv::bench_dir;

std::string load_average() {
    return "load " + benchenv::load_average();
}

// The page benchmark's models: an image encoder of CLIP's shape with its head, and the
// eye and face models, so that the cached photos carry what they carry there.
fs::path models() {
    const fs::path dir = bench_dir() / "quiet-models";
    fs::create_directories(dir);
    const std::pair<const char*, const char*> specs[] = {
        {"clip_vit_b32_vision_fp16.onnx",
         R"({"kind":"take","inputs":[{"name":"pixel_values","shape":["N",3,224,224]}],"outputs":[{"name":"image_embeds","shape":["N",512]}]})"},
        {"face_landmarks.onnx",
         R"({"kind":"linear","inputs":[{"name":"input","shape":[1,3,4,4]}],"outputs":[{"name":"landmarks","shape":[1,4]}]})"},
        {"face_blendshapes.onnx",
         R"({"kind":"linear","inputs":[{"name":"input","shape":[1,4,2]}],"outputs":[{"name":"scores","shape":[1,4]}]})"},
        {"face_recognition_sface_2021dec.onnx",
         R"({"kind":"linear","inputs":[{"name":"data","shape":[1,3,4,4]}],"outputs":[{"name":"fc1","shape":[1,4]}]})"},
    };
    for (auto [name, spec] : specs)
        if (!fs::exists(dir / name)) fs::copy_file(testsupport::model(spec), dir / name);
    std::string head = "{\"weight\":[";
    for (int i = 0; i < 512; ++i) head += (i ? "," : "") + std::to_string(((i * 37) % 101 - 50) / 500.0);
    std::ofstream(dir / "aesthetic_head_vit_b_32.json") << head << "],\"bias\":5.0,\"lo\":3.0,\"hi\":7.0}";
    testsupport::list_models(dir);
    return dir;
}

fs::path shoot() {
    const fs::path dir = bench_dir() / ("quiet-shoot-" + std::to_string(photo_count()));
    if (fs::exists(dir / "done")) return dir;
    auto r = testsupport::run({"/usr/bin/python3", (testsupport::source_dir() / "tools/fixtures/gen_bursts.py").string(),
                               "--out", dir.string(), "--count", std::to_string(photo_count())});
    if (r.status != 0) {
        std::fprintf(stderr, "gen_bursts.py: %s\n", r.out.c_str());
        return {};
    }
    std::ofstream(dir / "done") << "";
    return dir;
}

// The program's state as start-up builds it, with the helpers when they are built.
struct App {
    lib::AppState state;
    lib::Commands commands;
    lib::TaskPool pool;
    fs::path folder;

    App(const fs::path& data, const fs::path& models, fs::path shoot) : folder(std::move(shoot)) {
        state.emit = [](std::string_view, std::string) {};
        state.engine = std::make_shared<engine::Engine>(engine::Folders{data, data / "thumbs", models, models},
                                                        "bench", lib::make_event_sink(state.emit));
        lib::add_workspace_commands(commands);
    }
    // The host's answer text of one call.
    std::string call(const std::string& name, json::Value args) {
        auto promise = std::make_shared<std::promise<std::string>>();
        auto future = promise->get_future();
        lib::invoke_handler(commands, state, pool,
                            lib::Call{name, std::move(args), lib::Resolver([promise](Result<json::Value> r) {
                                          promise->set_value(lib::answer_text(json::Value(1), r));
                                      })});
        return future.get();
    }
    json::Value scan_args(bool quiet) const {
        json::Object o({{"key", "shoot"},
                        {"dirs", json::Value(json::Array{json::Value(folder.string())})},
                        {"compute", "auto"},
                        {"quality", "fast"},
                        {"learn", false},
                        {"quiet", quiet},
                        {"force", false},
                        {"eyeMethod", "mediapipe"}});
        if (!quiet) o.set("live", json::Value(json::Object({{"keep_ratio", 1.0}})));
        return json::Value(std::move(o));
    }
    engine::ScanOptions quiet_options() const {
        engine::ScanOptions o;
        o.key = "shoot";
        o.folders = {folder.string()};
        o.compute = "auto";
        o.quality = "fast";
        o.quiet = true;
        o.eye_method = "mediapipe";
        return o;
    }
};

App* app() {
    static App* made = [] () -> App* {
        fs::path photos = shoot();
        if (photos.empty()) return nullptr;
        std::error_code ec;
        const fs::path bin = fs::read_symlink("/proc/self/exe", ec).parent_path();
        if (fs::exists(bin / "zl-image"))
            engine::IMAGE_HELPER.set(std::make_unique<lib::ImageHelperClient>((bin / "zl-image").string()));
        if (fs::exists(bin / "zl-vision"))
            engine::VISION_LAUNCHER.set(std::make_unique<vision::VisionClientLauncher>(bin / "zl-vision"));
        const fs::path data = bench_dir() / ("quiet-data-" + std::to_string(photo_count()));
        auto* a = new App(data, models(), photos);
        // Analyses what the cache lacks (everything, the first time), then loads once more
        // so that the loads measured find nothing to bring up to date.
        std::string full = a->call("scan_project", a->scan_args(false));
        if (full.starts_with("{\"id\":1,\"error\"")) {
            std::fprintf(stderr, "analysis: %s\n", full.c_str());
            return nullptr;
        }
        (void)a->call("scan_project", a->scan_args(true));
        return a;
    }();
    return made;
}

void BM_QuietScan(benchmark::State& state) {
    App* a = app();
    if (!a) return state.SkipWithError("no analysed project");
    state.SetLabel(load_average());
    size_t photos = 0;
    for (auto _ : state) {
        auto r = engine::scan(a->state.engine, a->quiet_options(), {});
        if (!r) return state.SkipWithError(r.error().c_str());
        photos = r->size();
    }
    state.counters["photos"] = static_cast<double>(photos);
}

// The answer's text from the scanned photos: `tree` builds the value form of each photo and
// writes the tree (as a visible scan's answer still is), else the list is written straight.
void quiet_answer(benchmark::State& state, bool tree) {
    App* a = app();
    if (!a) return state.SkipWithError("no analysed project");
    auto photos = engine::scan(a->state.engine, a->quiet_options(), {});
    if (!photos) return state.SkipWithError(photos.error().c_str());
    state.SetLabel(load_average());
    size_t bytes = 0;
    for (auto _ : state) {
        json::Value answer;
        if (tree) {
            json::Array list;
            list.reserve(photos->size());
            for (const photo::Photo& p : *photos) list.push_back(engine::serialize_photo(p));
            answer = json::Value(std::move(list));
        } else {
            answer = json::Value::encoded(engine::photo_list_text(*photos));
        }
        std::string text = lib::answer_text(json::Value(1), answer);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_QuietAnswer(benchmark::State& state) {
    quiet_answer(state, false);
}
void BM_QuietAnswerTree(benchmark::State& state) {
    quiet_answer(state, true);
}

void BM_QuietLoad(benchmark::State& state) {
    App* a = app();
    if (!a) return state.SkipWithError("no analysed project");
    state.SetLabel(load_average());
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = a->call("scan_project", a->scan_args(true));
        bytes = text.size();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_QuietScan)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_QuietAnswer)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_QuietAnswerTree)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_QuietLoad)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
