// The aesthetic scorer: a CLIP vision model that turns a decoded photo into a
// unit-length embedding, and linear heads on top of embeddings that give a score
// between 0 and 1. Loaded scorers live in the Engine's scorer cache, shared by every
// scan, search and learning run, and are released by a background thread after ten
// minutes without use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "engine/engine.h"
#include "json/record.h"
#include "library/pixels.h"
#include "models/onnx.h"

namespace scorer {

// The most pictures the CLIP encoder runs at once on the CPU: four cost about a fifth
// less per picture than one at a time on two threads, and more buy little.
inline constexpr size_t kMaxBatch = 4;

// The model choice of pick_model: 0 ViT-B/32, 1 ViT-L/14, 2 SigLIP so400m (plus ViT-B/32).
using Choice = uint8_t;

// The quality tier of a scan.
enum class Tier : uint8_t { fast = 0, normal = 1, ultra = 2 };

// Whether the caller allows more than the CPU (false for the scan's compute option "cpu").
enum class Reach : uint8_t { cpu_only, full };

// The reach and tier a command's compute option ("cpu" forces CPU-only work) and quality
// option ("fast", "ultra", anything else the normal tier) ask for.
std::pair<Reach, Tier> options_of(std::optional<std::string_view> compute, std::optional<std::string_view> quality);

// The file names in the models folder.
inline constexpr std::string_view kB32Fp16 = "clip_vit_b32_vision_fp16.onnx";
inline constexpr std::string_view kB32Int8 = "clip_vit_b32_vision_int8.onnx";
inline constexpr std::string_view kL14Fp16 = "clip_vit_l14_vision_fp16.onnx";
inline constexpr std::string_view kSiglip = "siglip_so400m_vision_fp16.onnx";
inline constexpr std::string_view kB32Head = "aesthetic_head_vit_b_32.json";
inline constexpr std::string_view kL14Head = "aesthetic_head_vit_l_14.json";
inline constexpr std::string_view kSiglipHead = "aesthetic_v25_head.json";

// The text the analysis-cache tag carries for a choice ("b32", "l14", "s25").
std::string_view model_key(Choice choice);

// The linear head of an aesthetic model: a rating from an embedding, stretched from [lo, hi] onto [0, 1].
struct Head {
    std::vector<float> weight;
    float bias = 0;
    float lo = 3.0f;
    float hi = 7.0f;
    static const json::Record<Head>& json_record();
};

// clamp((sum over the shorter of weight and embedding of weight[i] * e[i] + bias - lo) / (hi - lo), 0, 1).
float apply_head(const Head& head, std::span<const float> embedding);

// A head from the bytes of its JSON file, or the JSON reader's error text.
Result<Head> read_head(std::string_view json_bytes);

// The SigLIP part of an ultra-tier scorer.
struct Siglip {
    onnx::SessionPool pool;
    Head head;
};

// One loaded scorer; shared and read-only after loading, apart from gpu_usable and the
// one-time creation of the CPU pool.
struct Scorer {
    std::string model_label;    // "ViT-B/32", "ViT-L/14" or "SigLIP so400m"
    std::string compute_label;  // "cpu-fp16", "cpu-int8" or "gpu-fp16"
    std::string model_file;     // the CLIP vision model's file name
    std::filesystem::path models_folder;
    Head head;  // the CLIP part's head
    std::unique_ptr<engine::GpuEncoder> gpu;
    std::atomic<bool> gpu_usable{false};
    size_t copies = 1;
    int threads = 2;
    std::optional<Siglip> siglip;

    // The CPU pool of the CLIP model, created at most once (a failed creation's text is
    // kept and returned to every later caller); other callers wait for the creation.
    Result<onnx::SessionPool*> cpu_pool();
    // Installs the pool made while loading.
    void set_cpu_pool(onnx::SessionPool pool);
    // The batching runner over the CPU pool (made with it).
    Result<onnx::VisionBatcher*> cpu_batcher();

private:
    std::mutex pool_mutex_;
    std::atomic<onnx::SessionPool*> pool_ptr_{nullptr};
    std::optional<onnx::SessionPool> pool_;
    std::unique_ptr<onnx::VisionBatcher> batcher_;
    std::optional<std::string> pool_error_;
};

// The monotonic clock the cache reads.
using Instant = std::chrono::steady_clock::time_point;

// The Engine's loaded scorers, keyed by (choice, reach), with their last use.
struct ScorerCache {
    std::mutex mutex;  // held for a whole load and for each keep-idle sweep
    std::map<std::pair<Choice, Reach>, std::pair<std::shared_ptr<Scorer>, Instant>> map;
    std::atomic<bool> keep_idle_running{false};
    std::atomic<uint64_t> sweeps{0};  // keep-idle sweeps done so far
    // Injectable for tests: the clock, the sweep period and how long an unused scorer stays.
    std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
    std::chrono::milliseconds period{std::chrono::seconds(60)};
    std::chrono::milliseconds idle_limit{std::chrono::seconds(600)};
};

// The Engine's scorer cache, created on first use.
std::shared_ptr<ScorerCache> cache_of(engine::Engine& engine);

// The model choice for a scan, from the files present in the models folder.
Choice pick_model(const std::filesystem::path& models_folder, Reach reach, Tier tier);

// The scorer for (pick_model, reach) from the Engine's cache, loading it when absent.
Result<std::shared_ptr<Scorer>> load_scorer(engine::Engine& engine, Reach reach, Tier tier);

// The CLIP embedding (unit length) and the aesthetic score in [0, 1] of a decoded image.
Result<std::pair<std::vector<float>, float>> score_image(Scorer& scorer, const pixels::Image& image);

// The unit-length CLIP embedding of a decoded image.
Result<std::vector<float>> embed_image(Scorer& scorer, const pixels::Image& image);

// The machine's physical memory in bytes; 0 when it cannot be read.
uint64_t memory_bytes();

// A pool of max(copies, 1) CPU copies of one model that run in parallel on one shared
// session, whose intra-op pool has `threads` - 1 threads per copy (plus the caller's).
Result<onnx::SessionPool> load_copies(const std::filesystem::path& models_folder, std::string_view model_file,
                                      size_t copies, std::optional<int> threads);

// max(copies, 1) sessions made by `open` on parallel threads, all joined, as one pool; a
// thread that fails yields "loading panicked"; the first error in copy order fails it.
Result<onnx::SessionPool> open_parallel(size_t copies, const std::function<Result<onnx::Session>()>& open);

// Whether the GPU encoder agrees with ONNX Runtime on a fixed probe picture.
Result<bool> check_gpu(engine::GpuEncoder& gpu, const std::filesystem::path& models_folder, std::string_view model_file,
                       std::optional<int> threads);

// Body of the "zl-keep-idle" thread: sweeps every period, releasing scorers unused
// for the idle limit; ends when the cache is gone or empty.
void keep_idle(std::weak_ptr<ScorerCache> cache);

// ---------------------------------------------------------------------------
// The rules behind the loads, exposed for tests

// A copy count from ZL_CLIP_COPIES / ZL_SIGLIP_COPIES: an optional "+" then digits only.
std::optional<uint64_t> parse_copies(std::optional<std::string_view> value);

enum class Export : uint8_t { fp16, int8 };

// Copies and intra-op threads of the CLIP pool: `env` is ZL_CLIP_COPIES, `cpus` the
// online processors (0 when unknown), `memory` the physical bytes.
std::pair<size_t, int> clip_copies(std::optional<std::string_view> env, bool large_model, Export exp, long cpus,
                                   uint64_t memory);

// Copies and threads per copy (none with one copy) of the SigLIP pool: `env` is
// ZL_SIGLIP_COPIES, `parallel` the threads the system can run at once (0 when unknown).
std::pair<size_t, std::optional<int>> siglip_copies(std::optional<std::string_view> env, long cpus, uint64_t memory,
                                                    unsigned parallel);

// The GPU marker name for a model file of `size` bytes: "zl-clip-gpu-{file}-{size}" with
// everything after its last dot replaced by `suffix` ("ok" or "bad").
std::string marker_name(std::string_view model_file, uint64_t size, std::string_view suffix);

// The size a CLIP picture is resized to before its centre crop: the shorter side 224.
std::pair<uint32_t, uint32_t> clip_size(uint32_t width, uint32_t height);

// The normalised channel-major 3 x 224 x 224 picture of an image for the given export.
Result<std::vector<float>> clip_pixels(const pixels::Image& image, Export exp);

}  // namespace scorer
