// Choosing, loading and keeping scorers: the model choice, the load with its optional
// GPU encoder and marker files, and the keep-idle thread.
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "analyze/scorer.h"
#include "base/applog.h"
#include "models/modelfiles.h"

namespace scorer {

namespace {

// The returned view points at the environment's own text, not a copy. A variable set to empty text
// still counts as present, so ZL_NO_GPU turns the GPU off whatever its value.
std::optional<std::string_view> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string_view(v);
}

// sysconf returns -1 when it fails; that becomes 0, which clip_copies takes as an unknown count.
long online_cpus() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? n : 0;
}

void write_marker(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Builds the GPU encoder for the model file when the markers and the check allow it.
std::unique_ptr<engine::GpuEncoder> try_gpu(engine::GpuEncoderBuilder& builder, const std::filesystem::path& folder,
                                            std::string_view model_file, int threads) {
    auto bytes = modelfiles::read_bytes(folder, model_file);
    if (!bytes) return nullptr;
    // Both paths stay empty without a data folder; the probe then runs at each load and its
    // verdict is not kept.
    std::optional<std::filesystem::path> ok_marker, bad_marker;
    if (auto dir = engine::data_dir()) {
        ok_marker = *dir / marker_name(model_file, bytes->size(), "ok");
        bad_marker = *dir / marker_name(model_file, bytes->size(), "bad");
    }
    std::error_code ec;
    // Tested before the build, so a model file already found to disagree costs no encoder build.
    if (bad_marker && std::filesystem::exists(*bad_marker, ec)) return nullptr;
    auto built = builder.build(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
    if (!built) {
        applog::write("GPU encoder not used: " + built.error());
        return nullptr;
    }
    std::unique_ptr<engine::GpuEncoder> gpu = std::move(*built);
    // An earlier agreement skips only the probe; the encoder itself is built for each load.
    if (ok_marker && std::filesystem::exists(*ok_marker, ec)) return gpu;
    // A check that fails to run leaves no marker, so a later load probes again. Only a real
    // disagreement writes "bad".
    auto agree = check_gpu(*gpu, folder, model_file, threads);
    if (!agree) {
        applog::write("GPU encoder not used: " + agree.error());
        return nullptr;
    }
    if (!*agree) {
        applog::write("GPU encoder disagrees with ONNX Runtime: not used");
        if (bad_marker) write_marker(*bad_marker, "bad");
        return nullptr;
    }
    if (ok_marker) write_marker(*ok_marker, "ok");
    return gpu;
}

Result<Head> load_head(const std::filesystem::path& folder, std::string_view file) {
    auto bytes = modelfiles::read_bytes(folder, file);
    if (!bytes) return fail("read aesthetic head: " + bytes.error());
    return read_head(*bytes);
}

Result<Siglip> load_siglip(const std::filesystem::path& folder) {
    const auto [copies, threads] =
        siglip_copies(env("ZL_SIGLIP_COPIES"), online_cpus(), memory_bytes(), std::thread::hardware_concurrency());
    const auto path = folder / kSiglip;
    // The lambda may hold path by reference because open_parallel joins its threads before it
    // returns.
    auto pool = TRY(open_parallel(copies, [&path, threads] { return onnx::open_session_coreml(path, threads); }));
    auto head = TRY(load_head(folder, kSiglipHead));
    return Siglip{std::move(pool), std::move(head)};
}

// Choice 2 goes through the ViT-B/32 branch too: an ultra scorer is a complete CLIP scorer with
// the SigLIP part added at the end. Any failing step drops the half-built scorer.
Result<std::shared_ptr<Scorer>> load_new(const std::filesystem::path& folder, Choice choice, Reach reach) {
    auto s = std::make_shared<Scorer>();
    s->models_folder = folder;
    std::string_view head_file;
    if (choice == 1) {
        s->model_file = kL14Fp16;
        s->compute_label = "cpu-fp16";
        s->model_label = "ViT-L/14";
        head_file = kL14Head;
    } else {
        // Full reach takes fp16 whenever it is there; CPU-only reach prefers int8 and takes fp16
        // only when int8 is absent. With neither file the name falls to int8, and the availability
        // test below reports it.
        const bool fp16 = modelfiles::available(folder, kB32Fp16) &&
                          (reach == Reach::full || !modelfiles::available(folder, kB32Int8));
        s->model_file = fp16 ? kB32Fp16 : kB32Int8;
        s->compute_label = fp16 ? "cpu-fp16" : "cpu-int8";
        s->model_label = "ViT-B/32";
        head_file = kB32Head;
    }
    if (!modelfiles::available(folder, s->model_file)) return fail(s->model_file + ": not downloaded");

    const auto [copies, threads] =
        clip_copies(env("ZL_CLIP_COPIES"), choice == 1, s->compute_label == "cpu-int8" ? Export::int8 : Export::fp16,
                    online_cpus(), memory_bytes());
    s->copies = copies;
    s->threads = threads;

    auto* builder = engine::GPU_ENCODER.get();
    // Only an fp16 export may go to the GPU, so this test must read compute_label before it is
    // changed to "gpu-fp16".
    if (reach == Reach::full && s->compute_label == "cpu-fp16" && builder && !env("ZL_NO_GPU")) {
        s->gpu = try_gpu(*builder, folder, s->model_file, threads);
    }
    if (s->gpu) {
        s->compute_label = "gpu-fp16";
        s->gpu_usable.store(true);
    } else {
        // The CPU pool is opened now only without a GPU encoder; otherwise its creation is left to
        // cpu_pool().
        auto pool = load_copies(folder, s->model_file, copies, threads);
        if (!pool) return fail("load CLIP model: " + pool.error());
        s->set_cpu_pool(std::move(*pool));
    }
    s->head = TRY(load_head(folder, head_file));
    if (choice == 2) {
        s->siglip.emplace(TRY(load_siglip(folder)));
        s->model_label = "SigLIP so400m";
    }
    return s;
}

// The caller has already set keep_idle_running. The thread gets only a weak pointer, so it cannot
// keep the cache alive by itself.
void start_keep_idle(const std::shared_ptr<ScorerCache>& cache) {
    try {
        std::thread t([weak = std::weak_ptr<ScorerCache>(cache)] {
            ::pthread_setname_np(::pthread_self(), "zl-keep-idle");
            try {
                keep_idle(weak);
            } catch (...) {
                if (auto c = weak.lock()) c->keep_idle_running.store(false);
            }
        });
        t.detach();
    } catch (...) {
        // No thread now: the next insertion tries again rather than never sweeping.
        cache->keep_idle_running.store(false);
    }
}

}  // namespace

std::shared_ptr<ScorerCache> cache_of(engine::Engine& engine) {
    return engine.scorers.with([](std::shared_ptr<ScorerCache>& slot) {
        if (!slot) slot = std::make_shared<ScorerCache>();
        return slot;
    });
}

// Each tier falls back to the next: ultra without its files becomes ViT-L/14, and that without its
// files becomes 0. Choice 0 is returned without looking for its files; load_new reports them
// missing.
Choice pick_model(const std::filesystem::path& models_folder, Reach reach, Tier tier) {
    auto present = [&](std::string_view f) { return modelfiles::available(models_folder, f); };
    const bool full = reach == Reach::full;
    if (tier == Tier::ultra && full && (present(kB32Fp16) || present(kB32Int8)) && present(kSiglip) &&
        present(kSiglipHead)) {
        return 2;
    }
    if (tier != Tier::fast && full && present(kL14Fp16) && present(kL14Head)) return 1;
    return 0;
}

Result<std::shared_ptr<Scorer>> load_scorer(engine::Engine& engine, Reach reach, Tier tier) {
    const Choice choice = pick_model(engine.models_folder, reach, tier);
    auto cache = cache_of(engine);
    // Held through the load, so two callers wanting the same scorer cause one load and the second
    // finds it in the map.
    std::lock_guard lock(cache->mutex);
    const auto key = std::pair{choice, reach};
    if (auto it = cache->map.find(key); it != cache->map.end()) {
        it->second.second = cache->now();
        return it->second.first;
    }
    // A failed load returns here with nothing inserted, so the next call tries again.
    auto scorer = TRY(load_new(engine.models_folder, choice, reach));
    cache->map.emplace(key, std::pair{scorer, cache->now()});
    // exchange lets a single caller start the thread while one is already running.
    if (!cache->keep_idle_running.exchange(true)) start_keep_idle(cache);
    return scorer;
}

void keep_idle(std::weak_ptr<ScorerCache> weak) {
    std::chrono::milliseconds period{0};
    if (auto c = weak.lock()) period = c->period;
    for (;;) {
        std::this_thread::sleep_for(period);
        // The strong pointer lives for one sweep, not for the sleep. Being declared before the
        // lock, it is released after the mutex is unlocked.
        auto cache = weak.lock();
        if (!cache) return;
        std::lock_guard lock(cache->mutex);
        const Instant now = cache->now();
        for (auto it = cache->map.begin(); it != cache->map.end();) {
            auto& [scorer, last_use] = it->second;
            // A count of 2 or more means someone besides the map holds the scorer, so its idle
            // time restarts. With a 60 s period and a 600 s limit, it goes at the tenth sweep
            // after the last one that saw it in use.
            if (scorer.use_count() >= 2) {
                last_use = now;
            } else if (now - last_use >= cache->idle_limit) {
                it = cache->map.erase(it);
                continue;
            }
            ++it;
        }
        cache->sweeps.fetch_add(1);
        // The flag is cleared under the mutex load_scorer inserts under, so an insertion either is
        // seen here or finds the flag false and starts a new thread.
        if (cache->map.empty()) {
            cache->keep_idle_running.store(false);
            return;
        }
        period = cache->period;
    }
}

}  // namespace scorer
