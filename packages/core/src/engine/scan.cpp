#include "engine/scan.h"
#include "engine/scope.h"

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <pthread.h>
#include <sys/stat.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "analyze/analyze.h"
#include "analyze/faces.h"
#include "analyze/groups.h"
#include "analyze/mediapipe.h"
#include "analyze/scorer.h"
#include "base/applog.h"
#include "base/room.h"
#include "base/text.h"
#include "cache/journal.h"
#include "engine/cache.h"
#include "engine/passes.h"
#include "engine/scene_vectors.h"
#include "json/value.h"
#include "library/files.h"
#include "library/media.h"
#include "library/media_facts.h"
#include "models/modelfiles.h"
#include "models/onnx.h"
#include "nas/nas.h"

namespace engine {

namespace {

constexpr size_t kPhotosChunk = 250;
constexpr size_t kBatchLimit = 24;  // a flush happens once the buffer holds more
constexpr auto kBatchAge = std::chrono::seconds(10);
constexpr uint64_t kProgressGapMs = 100;
constexpr size_t kDecideLists = 4;
constexpr unsigned kFacePoolThreads = 2;
constexpr unsigned kMediaPoolThreads = 4;

std::optional<unsigned> online_cpus() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n <= 0) return std::nullopt;
    return static_cast<unsigned>(n);
}

std::optional<unsigned> env_count(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return parse_count(v);
}

// Threads are named "zl-scan" while they work on a scan's photo (their own name comes
// back after), so that profiles and `top -H` show the scan's share. An observer of the
// scan's arena would rename them less often, but the thread library leaks an observer's
// record that one of its threads still holds when the observer goes.
class ScanThreadName {
public:
    ScanThreadName() {
        pthread_getname_np(pthread_self(), previous_, sizeof previous_);
        named_ = std::string_view(previous_) != "zl-scan";
        if (named_) pthread_setname_np(pthread_self(), "zl-scan");
    }
    ~ScanThreadName() {
        if (named_) pthread_setname_np(pthread_self(), previous_);
    }
    ScanThreadName(const ScanThreadName&) = delete;
    ScanThreadName& operator=(const ScanThreadName&) = delete;

private:
    char previous_[16] = "";
    bool named_ = false;  // false inside a photo of the scan that this thread already works on
};

// Runs body(i) for i in [0, n) on an arena of `threads` threads (0: the library's own
// size); when the arena cannot be built the default arena runs it.
template <typename F>
void run_on_pool(unsigned threads, size_t n, F&& body) {
    auto loop = [&] {
        tbb::parallel_for(size_t{0}, n, [&](size_t i) {
            ScanThreadName named;
            body(i);
        });
    };
    try {
        // The library caps every arena at the processor count; a pool asked to be larger
        // (its threads spend much of their time waiting on the helpers) lifts the cap
        // while it runs.
        std::optional<tbb::global_control> wider;
        if (threads > 0 && static_cast<int>(threads) > tbb::info::default_concurrency())
            wider.emplace(tbb::global_control::max_allowed_parallelism, threads);
        tbb::task_arena arena(threads == 0 ? tbb::task_arena::automatic : static_cast<int>(threads));
        arena.execute(loop);
    } catch (const std::bad_alloc&) {
        loop();
    }
}

// The results that are there, in order.
template <typename T>
std::vector<T> present(std::vector<std::optional<T>> results) {
    std::vector<T> out;
    for (auto& r : results)
        if (r) out.push_back(std::move(*r));
    return out;
}

// The indices of the photos that need a pass.
template <typename Pred>
std::vector<size_t> indices_where(const std::vector<photo::Photo>& photos, Pred need) {
    std::vector<size_t> out;
    for (size_t i = 0; i < photos.size(); ++i)
        if (need(photos[i])) out.push_back(i);
    return out;
}

struct Handle {
    std::string key;
    uint64_t number = 0;
    uint64_t generation = 0;
};

bool current(const Engine& engine, const Handle& h) {
    return is_current(engine, h.generation, h.key, h.number);
}

void send_photos(const Engine& engine, const std::vector<photo::Photo>& photos) {
    for (size_t start = 0; start < photos.size(); start += kPhotosChunk) {
        json::Array chunk;
        size_t end = std::min(photos.size(), start + kPhotosChunk);
        chunk.reserve(end - start);
        for (size_t i = start; i < end; ++i) chunk.push_back(serialize_photo(photos[i]));
        if (engine.events) engine.events("scan-photos", json::Value(std::move(chunk)));
    }
}

void send(const Engine& engine, std::string_view name, const json::Value& payload) {
    if (engine.events) engine.events(name, payload);
}

struct ToAnalyse {
    std::string path;
    uint64_t size = 0;
    int64_t mtime = 0;
};

// The loading of the scorer, the vision helpers and the face recogniser, which runs while
// the scan's threads decode the first photos; what needs them waits for it.
class ModelGate {
public:
    bool is_open() const { return open_.load(std::memory_order_acquire); }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_.store(true, std::memory_order_release);
        }
        opened_.notify_all();
    }
    void wait() {
        if (is_open()) return;
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return is_open(); });
    }

private:
    std::atomic<bool> open_{false};
    std::mutex mutex_;
    std::condition_variable opened_;
};

// Photos decoded and measured before the models were ready, waiting for their second half.
class Parked {
public:
    // Keeps the photo unless `limit` are waiting already.
    bool park(size_t index, analyze::Prepared&& photo, size_t limit) {
        std::lock_guard lock(mutex_);
        if (waiting_.size() >= limit) return false;
        waiting_.emplace_back(index, std::move(photo));
        return true;
    }
    std::optional<std::pair<size_t, analyze::Prepared>> take() {
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) return std::nullopt;
        auto out = std::move(waiting_.front());
        waiting_.pop_front();
        return out;
    }

private:
    std::mutex mutex_;
    std::deque<std::pair<size_t, analyze::Prepared>> waiting_;
};

struct PassContext {
    PassContext(Engine& e, const Handle& h, const ScanOptions& o, const ScanServices& s, const std::string& t)
        : engine(e), handle(h), options(o), services(s), tag(t) {}
    Engine& engine;
    const Handle& handle;
    const ScanOptions& options;
    const ScanServices& services;
    const std::string& tag;
    LiveWorker* live = nullptr;
    ModelGate* models = nullptr;  // opens once the scorer and the vision helpers are ready
    VisionPool* vision = nullptr;
    const analyze::ImageScorer* scorer = nullptr;
    std::shared_ptr<FaceRecognizer> recognizer;
    std::shared_ptr<EyeModels> eye_models;
    analyze::StageTotals stages;
    std::atomic<uint64_t> done{0};
    uint64_t total = 0;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    ProgressThrottle throttle;
    std::mutex progress_lock;  // one progress event at a time, so their counts only rise
    BatchBuffer batch;
    bool cache_beside_thumbs = false;  // the analysis cache's folder is on the thumbnails' volume
    std::atomic<bool> compaction_told{false};
};

// The room a photo skipped for want of room for its thumbnail takes besides it on that volume,
// when the analysis cache lives there too: its journal line, and with the first skip the block
// the journal may start and the snapshot that the next save writes when it must compact.
uint64_t record_room(PassContext& ctx, const std::string& path) {
    if (!ctx.cache_beside_thumbs) return 0;
    const bool first = !ctx.compaction_told.exchange(true);
    const std::string folder = ctx.engine.data_folder.string();
    return ctx.engine.cache.with([&](std::shared_ptr<cache::AnalysisCache>& slot) {
        const cache::AnalysisCache& c = cache::ensure_loaded(slot, ctx.engine.data_folder);
        const uint64_t line = cache::line_room(c, path);
        if (!first) return line;
        return line + errors::room_for(folder, 1) + errors::room_for(folder, cache::compaction_room(c));
    });
}

// Whether the two folders (or their nearest existing ancestors) are on one volume.
bool same_volume(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto device = [](std::filesystem::path p) -> std::optional<dev_t> {
        struct stat st {};
        while (::stat(p.c_str(), &st) != 0) {
            if (!p.has_relative_path()) return std::nullopt;
            p = p.parent_path();
        }
        return st.st_dev;
    };
    const auto da = device(a);
    return da && da == device(b);
}

std::vector<photo::Photo> scan_photo_pass(const std::vector<ToAnalyse>& items, PassContext& ctx) {
    std::vector<std::optional<photo::Photo>> results(items.size());
    // Read once the models are ready.
    auto inputs = [&] {
        analyze::Inputs in;
        in.scorer = ctx.scorer;
        in.vision = ctx.vision;
        in.recognizer = ctx.recognizer ? &ctx.recognizer->pool : nullptr;
        in.eye_models = ctx.eye_models.get();
        in.eye_method =
            ctx.options.eye_method == "mediapipe" ? analyze::EyeMethod::MEDIAPIPE : analyze::EyeMethod::VISION;
        return in;
    };
    const unsigned threads = scan_threads();
    // While the models load, a few photos per thread are decoded ahead (an analysis image
    // is about 2 MB), so the processors are busy from the start.
    const size_t park_limit = size_t{4} * std::max(threads, 1u);
    Parked parked;
    // One photo must never take the whole pass down: its failure is a skip.
    auto complete = [&](size_t i, Result<photo::Photo> r) {
        const auto& item = items[i];
        ++ctx.done;
        if (!ctx.options.quiet) {
            if (r) {
                send(ctx.engine, "scan-photo", serialize_photo(*r));
                if (ctx.live) ctx.live->add(*r);
            }
            auto elapsed = std::chrono::steady_clock::now() - ctx.started;
            auto ms = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
            if (ctx.throttle.due(static_cast<uint64_t>(ms))) {
                // The count as it is now, not the one this photo got: a thread held up since
                // (a busy machine, a slow event) would report a number the page has long
                // passed, and its banner would step back behind the photos it shows.
                std::lock_guard lock(ctx.progress_lock);
                emit_progress(ctx.engine, "scan-progress", ctx.done.load(), ctx.total);
            }
        }
        if (!r) {
            applog::write("分析失败，跳过：" + item.path + "：" + r.error());
            json::Object o;
            o.set("error", r.error());
            o.set("path", item.path);
            send(ctx.engine, "scan-skip", json::Value(std::move(o)));
            return;
        }
        auto flush = ctx.batch.add(*r);
        if (!flush.empty()) store_results(ctx.engine, ctx.tag, flush);
        results[i] = std::move(*r);
    };
    auto guarded = [](auto&& step) -> decltype(step()) {
        try {
            return step();
        } catch (const std::exception& e) {
            return fail(e.what());
        } catch (...) {
            return fail("analysis failed");
        }
    };
    auto finish = [&](size_t i, analyze::Prepared prepared) {
        if (!current(ctx.engine, ctx.handle)) return;
        analyze::StageTimer timer(&ctx.stages);
        analyze::StageContext stage{&timer, ctx.options.quiet, ctx.engine.events, items[i].path};
        const analyze::Inputs in = inputs();
        Result<photo::Photo> r = guarded([&]() -> Result<photo::Photo> {
            return analyze::finish_photo(std::move(prepared), items[i].path, ctx.engine.previews_folder, in, stage);
        });
        timer.switch_to("start");
        complete(i, std::move(r));
    };
    auto drain = [&] {
        while (auto next = parked.take()) finish(next->first, std::move(next->second));
    };
    run_on_pool(threads, items.size(), [&](size_t i) {
        const auto& item = items[i];
        if (!current(ctx.engine, ctx.handle)) return;
        if (ctx.services.analyze) {
            ctx.models->wait();
            const PhotoContext photo_ctx{ctx.engine, ctx.engine.previews_folder.string(), ctx.options.quiet,
                                         ctx.vision};
            Result<photo::Photo> r =
                guarded([&]() -> Result<photo::Photo> { return ctx.services.analyze(item.path, photo_ctx); });
            complete(i, std::move(r));
            return;
        }
        const bool early = !ctx.models->is_open();
        analyze::StageTimer timer(&ctx.stages);
        analyze::StageContext stage{&timer, ctx.options.quiet, ctx.engine.events, item.path,
                                    [&ctx, &item] { return record_room(ctx, item.path); }};
        Result<analyze::Prepared> prepared = guarded([&]() -> Result<analyze::Prepared> {
            return analyze::prepare_photo(item.path, ctx.engine.previews_folder, stage, early);
        });
        timer.switch_to("start");
        if (!prepared) {
            // Its skip goes out after "scan-info", as every photo's event does.
            ctx.models->wait();
            complete(i, fail(prepared.error()));
        } else if (!early || ctx.models->is_open() || !parked.park(i, std::move(*prepared), park_limit)) {
            ctx.models->wait();
            finish(i, std::move(*prepared));
        }
        if (ctx.models->is_open()) drain();
    });
    // Photos still parked when the last photo was decoded.
    ctx.models->wait();
    std::vector<std::pair<size_t, analyze::Prepared>> left;
    while (auto next = parked.take()) left.push_back(std::move(*next));
    run_on_pool(threads, left.size(), [&](size_t k) { finish(left[k].first, std::move(left[k].second)); });
    return present(std::move(results));
}

// (index, hdr, motion) of each cached photo the media pass handled.
struct MediaResult {
    size_t index = 0;
    bool hdr = false;
    bool motion = false;
};

std::vector<MediaResult> media_pass(const std::vector<photo::Photo>& cached, PassContext& ctx) {
    const auto todo = indices_where(cached, [&](const photo::Photo& p) { return !p.media_done; });
    std::vector<std::optional<MediaResult>> results(todo.size());
    std::atomic<uint64_t> done{0};
    std::mutex progress;
    auto probe = ctx.services.probe_media;
    run_on_pool(kMediaPoolThreads, todo.size(), [&](size_t k) {
        if (!current(ctx.engine, ctx.handle)) return;
        const auto& p = cached[todo[k]];
        std::pair<bool, bool> facts;
        try {
            if (probe) {
                facts = probe(p);
            } else {
                auto f = media::probe_media(p.path);
                facts = {f.hdr, f.motion};
            }
        } catch (...) {
            return;  // left for the next scan
        }
        results[k] = MediaResult{todo[k], facts.first, facts.second};
        {
            std::lock_guard lock(progress);  // counts reach the page in order
            emit_progress(ctx.engine, "media-progress", ++done, todo.size());
        }
    });
    return present(std::move(results));
}

std::string whole_ms(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
}

// The per-pass timing line: wall time per photo, then the mean time of each stage.
std::string timing_line(size_t analysed, double wall_ms_per_photo, std::string_view clip,
                        const analyze::StageTotals& stages) {
    auto totals = stages.snapshot();
    auto mean = [&](const char* stage) {
        auto it = totals.find(stage);
        if (it == totals.end() || it->second.second == 0) return whole_ms(0);
        return whole_ms(it->second.first / static_cast<double>(it->second.second));
    };
    return "分析 " + std::to_string(analysed) + " 张：每张 " + whole_ms(wall_ms_per_photo) + " ms（墙钟）；" +
           std::to_string(scan_threads()) + " 条线程，CLIP " + std::string(clip) + "；每条线程上 解码 " +
           mean("decode") + " · 质量 " + mean("quality") + " · CLIP " + mean("ai") + " · 人脸 " + mean("faces") +
           " · 收尾 " + mean("tail") + " ms";
}

// (index, eyes_open, eye_method) of each cached photo the eye pass measured.
struct EyeResult {
    size_t index = 0;
    float eyes_open = 1.0f;
    std::string method;
};

bool eyes_done(const photo::Photo& p, bool use_mediapipe) {
    if (!use_mediapipe) return p.eye_method == "vision";
    return p.eye_method == "mediapipe" || p.eye_method == "mediapipe-fallback";
}

// The eye pass on the shared pool. With MediaPipe selected the core's eye models measure
// the eye boxes; the vision value is the fallback.
std::vector<EyeResult> people_pass(const std::vector<photo::Photo>& cached, PassContext& ctx, bool use_mediapipe) {
    const auto todo =
        indices_where(cached, [&](const photo::Photo& p) { return p.face_count > 0 && !eyes_done(p, use_mediapipe); });
    std::vector<std::optional<EyeResult>> results(todo.size());
    tbb::parallel_for(size_t{0}, todo.size(), [&](size_t k) {
        if (!current(ctx.engine, ctx.handle)) return;
        std::optional<std::pair<VisionResult, pixels::Image>> v;
        try {
            v = faces::vision_analyze(cached[todo[k]].path, ctx.engine.previews_folder, *ctx.vision);
        } catch (...) {
            return;
        }
        if (!v) return;
        const auto& eyes = v->first.eyes;
        float value = eyes.empty() ? 1.0f : *std::min_element(eyes.begin(), eyes.end());
        std::string method = "vision";
        if (use_mediapipe) {
            std::optional<float> measured;
            if (!v->first.utility && ctx.eye_models)
                measured = mediapipe::eyes_open(*ctx.eye_models, v->second, v->first.eye_boxes);
            method = v->first.utility || measured ? "mediapipe" : "mediapipe-fallback";
            if (measured) value = *measured;
        }
        results[k] = EyeResult{todo[k], value, std::move(method)};
    });
    return present(std::move(results));
}

struct FaceResults {
    size_t index = 0;
    std::vector<faces::FaceResult> faces;
};

// The face pass on its own pool of two threads.
std::vector<FaceResults> faces_pass(const std::vector<photo::Photo>& cached, PassContext& ctx) {
    const auto todo = indices_where(cached, [&](const photo::Photo& p) { return !p.faces_done; });
    std::vector<std::optional<FaceResults>> results(todo.size());
    std::atomic<uint64_t> done{0};
    std::mutex progress;
    run_on_pool(kFacePoolThreads, todo.size(), [&](size_t k) {
        if (!current(ctx.engine, ctx.handle)) return;
        try {
            auto v = faces::vision_analyze(cached[todo[k]].path, ctx.engine.previews_folder, *ctx.vision);
            if (v)
                results[k] =
                    FaceResults{todo[k], faces::embed_faces(ctx.recognizer->pool, v->second, v->first.face_marks)};
        } catch (...) {
            // left for the next scan
        }
        {
            std::lock_guard lock(progress);  // counts reach the page in order
            emit_progress(ctx.engine, "people-progress", ++done, todo.size());
        }
    });
    return present(std::move(results));
}

std::optional<std::string_view> style_of(const ScanOptions& options) {
    if (!options.style) return std::nullopt;
    return std::string_view(*options.style);
}

// What the group pass blends in: the style's model, only when the scan learns and the
// style is trained. Taken after every taste_stamp, so after any retraining it caused.
std::optional<prefs::Prefs> taste_of(Engine& engine, const ScanOptions& options) {
    if (!options.learn) return std::nullopt;
    return engine.styles.with([&](const prefs::Styles& styles) -> std::optional<prefs::Prefs> {
        const prefs::Prefs& p = styles.pick(style_of(options)).prefs;
        if (!p.trained()) return std::nullopt;
        prefs::Prefs model;
        model.w = p.w;
        model.b = p.b;
        model.n = p.n;
        model.dim = p.dim;
        return model;
    });
}

// The embedding length of the first photo that has an embedding.
std::optional<size_t> first_embedding_length(const std::vector<photo::Photo>& photos) {
    for (const auto& p : photos)
        if (!p.emb.empty()) return p.emb.size();
    return std::nullopt;
}

// The Engine's eye models when MediaPipe eyes are asked for and the vision helpers do not
// make them unneeded; loaded once, by the first scan that finds both files.
std::shared_ptr<EyeModels> load_eye_models(Engine& engine, bool use_mediapipe, VisionPool* pool) {
    static constexpr const char* kLandmarks = "face_landmarks.onnx";
    static constexpr const char* kBlendshapes = "face_blendshapes.onnx";
    if (!use_mediapipe || !pool || pool->skips_eye_models()) return nullptr;
    return engine.eye_models.with([&](std::shared_ptr<EyeModels>& slot) {
        if (!slot && modelfiles::available(engine.models_folder, kLandmarks) &&
            modelfiles::available(engine.models_folder, kBlendshapes)) {
            auto landmarks = onnx::load_parallel(engine.models_folder / kLandmarks, onnx::small_copies());
            auto blend = landmarks ? onnx::load_parallel(engine.models_folder / kBlendshapes, onnx::small_copies())
                                   : Result<onnx::SessionPool>(fail(landmarks.error()));
            if (blend) {
                slot = std::make_shared<EyeModels>(EyeModels{std::move(*landmarks), std::move(*blend)});
            } else {
                applog::write("MediaPipe eyes disabled: " + blend.error());
            }
        }
        return slot;
    });
}

// The Engine's face recogniser, loaded by the first scan that finds its model.
std::shared_ptr<FaceRecognizer> load_recognizer(Engine& engine) {
    static constexpr const char* kModel = "face_recognition_sface_2021dec.onnx";
    return engine.face_recognizer.with([&](std::shared_ptr<FaceRecognizer>& slot) {
        if (!slot && modelfiles::available(engine.models_folder, kModel)) {
            auto pool = onnx::load_parallel(engine.models_folder / kModel, onnx::small_copies());
            if (pool) {
                slot = std::make_shared<FaceRecognizer>(FaceRecognizer{std::move(*pool)});
            } else {
                applog::write("face recognition disabled: " + pool.error());
            }
        }
        return slot;
    });
}

}  // namespace

std::string analysis_tag(std::string_view model_key) {
    return "v3|" + std::string(model_key) + "|thumb640";
}

std::optional<unsigned> parse_count(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

unsigned scan_threads() {
    if (auto v = env_count("ZL_SCAN_THREADS")) return *v;
    auto cpus = online_cpus();
    return cpus ? std::max(2u, *cpus) : 4u;
}

unsigned vision_workers() {
    if (auto v = env_count("ZL_VISION_WORKERS")) return *v;
    auto cpus = online_cpus();
    if (!cpus) return 2;
    if (*cpus < 4) return 2;
    return std::min(*cpus / 2, 4u);
}

void sort_photos(std::vector<photo::Photo>& photos) {
    auto less = [](const photo::Photo& a, const photo::Photo& b) { return a.path < b.path; };
    // A load that took every photo from the cache has them in the listing's order already.
    if (std::is_sorted(photos.begin(), photos.end(), less)) return;
    if (photos.size() < 21) {
        for (size_t i = 1; i < photos.size(); ++i)
            for (size_t j = i; j > 0 && less(photos[j], photos[j - 1]); --j) std::swap(photos[j], photos[j - 1]);
        return;
    }
    std::stable_sort(photos.begin(), photos.end(), less);
}

void store_results(Engine& engine, const std::string& tag, const std::vector<photo::Photo>& photos) {
    if (photos.empty()) return;
    // Stat the files before taking the lock: the lock guards memory, not disk waits.
    std::vector<std::optional<files::FileStat>> stats;
    stats.reserve(photos.size());
    for (const auto& p : photos) stats.push_back(files::size_and_mtime(p.path));
    auto job = engine.cache.with([&](std::shared_ptr<cache::AnalysisCache>& slot) {
        auto& c = cache::ensure_loaded(slot, engine.data_folder);
        for (size_t i = 0; i < photos.size(); ++i)
            if (stats[i]) put_entry(c, stats[i]->size, stats[i]->mtime, tag, photos[i]);
        return cache::prepare_save(c);
    });
    cache::run_save(std::move(job));
}

std::vector<photo::Photo> BatchBuffer::add(const photo::Photo& photo, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    photos_.push_back(photo);
    if (photos_.size() > kBatchLimit || now - last_flush_ >= kBatchAge) {
        last_flush_ = now;
        return std::exchange(photos_, {});
    }
    return {};
}

std::vector<photo::Photo> BatchBuffer::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(photos_, {});
}

bool ProgressThrottle::due(uint64_t ms) {
    uint64_t last = last_.load();
    if (ms < last + kProgressGapMs) return false;
    return last_.compare_exchange_strong(last, ms);
}

// The live decide thread behind the scan's seam.
class LiveDecideWorker final : public LiveWorker {
public:
    LiveDecideWorker(DecideSettings settings, std::shared_ptr<Engine> engine, std::vector<photo::Photo> cached)
        : live_(std::move(settings), std::move(engine), std::move(cached)) {}
    void add(const photo::Photo& photo) override { live_.add(photo); }
    void finish() override { live_.finish(); }
    void abandon() override { live_.abandon(); }

private:
    LiveDecide live_;
};

json::Value unlisted_value(const files::Unlisted& unlisted) {
    json::Object o;
    o.set("path", text::lossy_utf8(unlisted.folder));
    o.set("reason", files::unlisted_reason(unlisted.code));
    return json::Value(std::move(o));
}

Result<std::vector<photo::Photo>> scan(std::shared_ptr<Engine> engine_ptr, const ScanOptions& options,
                                       const ScanServices& services) {
    Engine& engine = *engine_ptr;
    auto registered = register_scan(engine_ptr, options.key);
    Handle handle{options.key, registered.number, registered.generation};
    std::error_code ec;
    std::filesystem::create_directories(engine.previews_folder, ec);
    if (ec) return fail(engine.previews_folder.string() + ": " + ec.message());
    // Scene vectors still to be read or made come in at a later group pass; this scan never waits for them.
    scene_vectors::prepare_in_background(engine_ptr);

    const auto [reach, tier] = scorer::options_of(options.compute, options.quality);
    const bool cpu_only = reach == scorer::Reach::cpu_only;
    const std::string tag = analysis_tag(
        services.model_key ? *services.model_key
                           : std::string(scorer::model_key(scorer::pick_model(engine.models_folder, reach, tier))));

    TRY(nas::sync_for_scan(engine, options.folders, [&] { return !current(engine, handle); }));

    auto listing = files::list_photos(options.folders);
    const size_t n = listing.photos.size();
    // The page may act on these files from now on (engine/scope.h).
    remember_listed(engine, options.folders, listing);
    // A folder that cannot be read is named and the others go on; what the cache holds for
    // its photos stays, to be used again once it can be read.
    for (const files::Unlisted& u : listing.unlisted) {
        applog::write("读不了文件夹，里面的照片这次不算：" + text::lossy_utf8(u.folder) + "（" +
                      std::error_code(u.code, std::generic_category()).message() + "）");
        send(engine, "scan-unlisted", unlisted_value(u));
    }
    if (n == 0 && !listing.unlisted.empty()) return fail(files::unlisted_error(listing.unlisted.front()));

    // Triage under one hold of the cache lock; nothing but memory is touched.
    std::vector<std::optional<photo::Photo>> cached(n);
    std::vector<std::optional<std::pair<uint32_t, uint32_t>>> dims(n);
    engine.cache.with([&](std::shared_ptr<cache::AnalysisCache>& slot) {
        auto& c = cache::ensure_loaded(slot, engine.data_folder);
        for (size_t i = 0; i < n; ++i) {
            const auto& st = listing.stats[i];
            if (!st) continue;
            const auto& path = listing.photos[i];
            auto it = c.entries.find(path);
            if (!options.force && it != c.entries.end() && it->second->tag == tag && it->second->size == st->size &&
                it->second->mtime == st->mtime) {
                photo::Photo p = it->second->photo;
                p.hash = it->second->hash;
                p.emb = it->second->emb;
                p.fe = it->second->fe;
                cached[i] = std::move(p);
            } else {
                dims[i] = cached_dims(c, path, st->size, st->mtime);
            }
        }
    });

    // Readability probe, outside every lock, on the shared pool.
    std::vector<bool> known(n);
    for (size_t i = 0; i < n; ++i) known[i] = cached[i] || dims[i];
    const auto readable = dims_pass(listing.photos, known);

    std::vector<photo::Photo> cached_list;
    std::vector<ToAnalyse> to_analyse;
    for (size_t i = 0; i < n; ++i) {
        // A photo the cache can neither supply nor store (no size and time) is left out.
        if (!readable[i] || !listing.stats[i]) continue;
        if (cached[i]) {
            cached_list.push_back(std::move(*cached[i]));
        } else {
            to_analyse.push_back({listing.photos[i], listing.stats[i]->size, listing.stats[i]->mtime});
        }
    }
    const uint64_t total = cached_list.size() + to_analyse.size();
    applog::write("分析开始 [" + handle.key + "#" + std::to_string(handle.number) + "]：" + std::to_string(total) +
                  " 张，要分析 " + std::to_string(to_analyse.size()) + "，缓存命中 " +
                  std::to_string(cached_list.size()) + (options.force ? "，强制重新分析" : "") +
                  (options.quiet ? "，安静读取" : ""));

    // Thumbnail repair of cached photos whose thumbnail file is gone.
    {
        // One look at the disk per photo: thousands of them on every load, so spread out.
        std::atomic<bool> missing{false};
        tbb::parallel_for(size_t{0}, cached_list.size(), [&](size_t i) {
            std::error_code thumb_ec;
            if (!missing.load(std::memory_order_relaxed) && !std::filesystem::exists(cached_list[i].thumb, thumb_ec))
                missing = true;
        });
        if (missing) {
            auto repaired = thumbs_pass(cached_list, engine.previews_folder);
            std::vector<photo::Photo> restore, keep;
            for (size_t i = 0; i < cached_list.size(); ++i) {
                if (!repaired[i]) {
                    if (auto st = files::size_and_mtime(cached_list[i].path))
                        to_analyse.push_back({cached_list[i].path, st->size, st->mtime});
                    continue;
                }
                if (repaired[i]->thumb != cached_list[i].thumb) restore.push_back(*repaired[i]);
                keep.push_back(std::move(*repaired[i]));
            }
            cached_list = std::move(keep);
            store_results(engine, tag, restore);
        }
    }

    if (!options.quiet) {
        emit_progress(engine, "scan-progress", cached_list.size(), total);
        send_photos(engine, cached_list);
    }

    if (auto length = first_embedding_length(cached_list)) taste_stamp(engine, *length, style_of(options));
    std::optional<prefs::Prefs> taste = taste_of(engine, options);

    std::unique_ptr<VisionPool> vision;  // released when the scan returns
    PassContext ctx(engine, handle, options, services, tag);
    ctx.cache_beside_thumbs = same_volume(engine.data_folder, engine.previews_folder);
    bool vision_tried = false;
    auto start_vision = [&] {
        if (vision_tried) return;
        vision_tried = true;
        if (auto* launcher = VISION_LAUNCHER.get())
            vision =
                launcher->start(engine.models_folder, vision_workers(), cpu_only ? Compute::cpu_only : Compute::any);
        ctx.vision = vision.get();
        ctx.eye_models = load_eye_models(engine, options.eye_method == "mediapipe", ctx.vision);
    };
    ctx.total = total;
    ctx.done = cached_list.size();
    std::vector<photo::Photo> analysed;
    if (!to_analyse.empty()) {
        std::unique_ptr<LiveWorker> live;
        if (options.live && !options.quiet) {
            DecideSettings settings = *options.live;
            settings.prefs = taste;
            live = services.start_live ? services.start_live(cached_list, settings)
                                       : std::make_unique<LiveDecideWorker>(std::move(settings), engine_ptr, cached_list);
        }
        ctx.live = live.get();
        std::shared_ptr<scorer::Scorer> loaded;
        analyze::ImageScorer image_scorer;
        ModelGate models;
        ctx.models = &models;
        // The scorer, the vision helpers and the face recogniser load side by side, while
        // the pass decodes and measures the first photos; "scan-info" goes out once they
        // are ready, before any photo's result.
        auto load_models = [&] {
            std::jthread vision_start;
            try {
                vision_start = std::jthread(start_vision);
            } catch (const std::system_error&) {
                start_vision();
            }
            std::jthread recognizer_load;
            try {
                recognizer_load = std::jthread([&] { ctx.recognizer = load_recognizer(engine); });
            } catch (const std::system_error&) {
                ctx.recognizer = load_recognizer(engine);
            }
            if (!services.analyze) {
                if (auto sc = scorer::load_scorer(engine, reach, tier)) {
                    loaded = *sc;
                    image_scorer = [s = loaded](const pixels::Image& image) -> Result<analyze::Scored> {
                        auto r = TRY(scorer::score_image(*s, image));
                        return analyze::Scored{std::move(r.first), r.second};
                    };
                    ctx.scorer = &image_scorer;
                } else {
                    applog::write("AI disabled: " + sc.error());
                }
            }
            if (vision_start.joinable()) vision_start.join();
            if (recognizer_load.joinable()) recognizer_load.join();
            if (!options.quiet) {
                auto cpus = online_cpus();
                json::Object info;
                info.set("clip", loaded ? json::Value(loaded->compute_label) : json::Value(nullptr));
                info.set("cores", cpus ? *cpus : 1u);
                info.set("cpu_only", cpu_only);
                info.set("model", loaded ? json::Value(loaded->model_label) : json::Value(nullptr));
                info.set("vision", vision != nullptr);
                send(engine, "scan-info", json::Value(std::move(info)));
            }
        };
        auto load_and_open = [&] {
            try {
                load_models();
            } catch (...) {
                applog::write("the models could not be loaded");
            }
            // The progress clock, and the timing line's wall time, run from here: they
            // measure the pass over the photos, not the loading of the models before it.
            // No photo is done before the gate opens, so its readers see this time.
            ctx.started = std::chrono::steady_clock::now();
            models.open();  // always: the pass waits for it
        };
        std::jthread loader;  // after everything it fills, so that it is joined first
        try {
            loader = std::jthread(load_and_open);
        } catch (const std::system_error&) {
            load_and_open();
        }
        analysed = scan_photo_pass(to_analyse, ctx);
        if (!options.quiet) emit_progress(engine, "scan-progress", ctx.done.load(), total);
        store_results(engine, tag, ctx.batch.take());
        if (!analysed.empty()) {
            double wall =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - ctx.started).count();
            applog::write(timing_line(analysed.size(), wall / static_cast<double>(analysed.size()),
                                      loaded ? std::string_view(loaded->compute_label) : "off", ctx.stages));
        }
        if (live) {
            if (current(engine, handle)) {
                live->finish();
            } else {
                live->abandon();
            }
        }
    }
    if (!current(engine, handle)) {
        bool same_generation = engine.cancel_generation.load() == handle.generation;
        applog::write("分析被取消 [" + handle.key + "#" + std::to_string(handle.number) + "]：分析出 " +
                      std::to_string(analysed.size()) + " 张（" +
                      (same_generation ? "这个项目又开始了一次新的分析或读取，或被按项目取消" : "全部取消") + "）");
        return fail("cancelled");
    }

    // Bring cached photos up to date: eyes, faces, media facts.
    const bool use_mediapipe = options.eye_method == "mediapipe";
    if (std::any_of(cached_list.begin(), cached_list.end(),
                    [&](const photo::Photo& p) { return p.face_count > 0 && !eyes_done(p, use_mediapipe); })) {
        start_vision();
        if (ctx.vision) {
            std::vector<photo::Photo> changed;
            for (auto& r : people_pass(cached_list, ctx, use_mediapipe)) {
                auto& p = cached_list[r.index];
                p.eyes_open = r.eyes_open;
                p.eye_method = std::move(r.method);
                changed.push_back(p);
            }
            store_results(engine, tag, changed);
        }
    }
    if (!ctx.recognizer) ctx.recognizer = load_recognizer(engine);
    if (ctx.recognizer &&
        std::any_of(cached_list.begin(), cached_list.end(), [](auto& p) { return !p.faces_done; })) {
        start_vision();
        if (ctx.vision) {
            std::vector<photo::Photo> changed;
            for (auto& r : faces_pass(cached_list, ctx)) {
                auto& p = cached_list[r.index];
                p.face_boxes.clear();
                p.fe.clear();
                for (auto& f : r.faces) {
                    p.face_boxes.push_back(f.box);
                    p.fe.push_back(std::move(f.embedding));
                }
                p.faces_done = true;
                changed.push_back(p);
            }
            store_results(engine, tag, changed);
        }
    }
    {
        auto results = media_pass(cached_list, ctx);
        std::vector<photo::Photo> changed;
        for (const auto& r : results) {
            auto& p = cached_list[r.index];
            p.hdr = r.hdr;
            p.motion = r.motion;
            p.media_done = true;
            changed.push_back(p);
        }
        store_results(engine, tag, changed);
    }
    if (!current(engine, handle)) return fail("cancelled");

    std::vector<photo::Photo> final_list = std::move(cached_list);
    for (auto& p : analysed) final_list.push_back(std::move(p));
    for (auto& p : final_list) {
        auto it = listing.companions.find(p.path);
        p.companions = it == listing.companions.end() ? std::vector<std::string>{} : it->second;
    }
    if (final_list.size() > 1) sort_photos(final_list);

    // The photos analysed now may carry another length than the cached ones; and a style
    // trained for another length must be retrained even when the active size already
    // matches (another style's scan may have set it), or its taste would silently not apply.
    if (auto length = first_embedding_length(final_list)) {
        taste_stamp(engine, *length, style_of(options));
        taste = taste_of(engine, options);
    }

    // The user may have rotated photos while the scan ran; the thumbnails are written
    // after the cache lock is released.
    std::vector<std::pair<size_t, uint16_t>> rotations;
    engine.cache.with([&](std::shared_ptr<cache::AnalysisCache>& slot) {
        auto& c = cache::ensure_loaded(slot, engine.data_folder);
        for (size_t i = 0; i < final_list.size(); ++i) {
            auto it = c.entries.find(final_list[i].path);
            if (it != c.entries.end() && it->second->photo.rotation != final_list[i].rotation)
                rotations.emplace_back(i, it->second->photo.rotation);
        }
    });
    for (auto [i, rotation] : rotations) (void)media::ensure_thumb(final_list[i], rotation, engine.previews_folder);

    if (services.group_pass) {
        services.group_pass(final_list, taste);
    } else {
        analyze::group_pass(final_list, taste, scene_vectors::tables(engine).classes);
    }

    bool kept = engine.decide_lists.with([&](auto& lists) {
        if (!current(engine, handle)) return false;
        std::erase_if(lists, [&](const auto& pair) { return pair.first == handle.key; });
        lists.emplace_back(handle.key, final_list);
        while (lists.size() > kDecideLists) lists.erase(lists.begin());
        return true;
    });
    if (!kept) return fail("cancelled");
    return final_list;
}

}  // namespace engine
