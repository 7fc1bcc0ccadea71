/*
 * Turns a picture into a CLIP embedding of length 1 and a score from 0 to 1, and opens and sizes
 * the model sessions for it. score_image gets the embedding from embed_image, which prepares the
 * pixels, tries the GPU encoder and otherwise uses the batched CPU pool. The score comes from a
 * linear head on that embedding, or from a second model with its own head if the scorer has one.
 * Threads share the lazily opened pool and the gpu_usable flag, which a failed GPU run clears.
 * Copy and thread counts follow from processors, memory or an override text.
 */
#include "analyze/scorer.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

#include "base/applog.h"
#include "taste/prefs.h"

namespace scorer {

// Absent or unknown words are not errors: they give the full reach and the normal tier.
std::pair<Reach, Tier> options_of(std::optional<std::string_view> compute, std::optional<std::string_view> quality) {
    const Reach reach = compute == "cpu" ? Reach::cpu_only : Reach::full;
    const Tier tier = quality == "fast" ? Tier::fast : quality == "ultra" ? Tier::ultra : Tier::normal;
    return {reach, tier};
}

namespace {

constexpr uint32_t kSide = 224;
constexpr uint32_t kSiglipSide = 384;
// Mean and deviation per channel, in the order red, green, blue, by which CLIP's input is
// normalised.
constexpr float kMean[3] = {0.48145466f, 0.4578275f, 0.40821073f};
constexpr float kStd[3] = {0.26862954f, 0.26130258f, 0.27577711f};

// v / max(|v|, floor) in single precision.
void normalise(std::vector<float>& v, float floor) {
    float sum = 0;
    for (float x : v) sum += x * x;
    // The floor keeps an all-zero vector at zero instead of dividing it by zero.
    const float norm = std::max(std::sqrt(sum), floor);
    for (float& x : v) x /= norm;
}

bool all_finite(std::span<const float> v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// The planar CLIP picture from the centre window of a resized RGB image.
template <typename Px>
std::vector<float> planar_crop(const Px* data, uint32_t width, uint32_t height) {
    std::vector<float> out(onnx::kVisionPixels);
    // Both sides must be at least kSide, or the unsigned subtraction wraps around; clip_size
    // ensures it. A width of 336 gives x0 = 56, cutting 56 columns from either side.
    const size_t x0 = (width - kSide) / 2;
    const size_t y0 = (height - kSide) / 2;
    const size_t plane = size_t{kSide} * kSide;
    for (size_t y = 0; y < kSide; ++y) {
        const Px* row = data + ((y0 + y) * width + x0) * 3;
        float* r = out.data() + y * kSide;
        // The output holds the whole red plane, then green, then blue, while the source has the
        // three interleaved.
        float* g = r + plane;
        float* b = g + plane;
        for (size_t x = 0; x < kSide; ++x) {
            r[x] = (static_cast<float>(row[3 * x]) / 255.0f - kMean[0]) / kStd[0];
            g[x] = (static_cast<float>(row[3 * x + 1]) / 255.0f - kMean[1]) / kStd[1];
            b[x] = (static_cast<float>(row[3 * x + 2]) / 255.0f - kMean[2]) / kStd[2];
        }
    }
    return out;
}

Result<std::vector<float>> siglip_embedding(Siglip& siglip, const pixels::Image& image) {
    // The whole picture is squeezed into the square without cropping, unlike the CLIP path, which
    // keeps the proportions and cuts out the centre.
    auto resized = TRY(pixels::resize(pixels::to_rgb8(image), kSiglipSide, kSiglipSide, pixels::Filter::CATMULL_ROM));
    const size_t plane = size_t{kSiglipSide} * kSiglipSide;
    std::vector<float> input(3 * plane);
    for (size_t i = 0; i < plane; ++i) {
        // Moves the channels into planes and maps bytes 0 to 255 onto -1 to 1.
        for (size_t c = 0; c < 3; ++c)
            input[c * plane + i] = static_cast<float>(resized.data[3 * i + c]) / 127.5f - 1.0f;
    }
    // The optional lets the tensor be built inside the try and used after it. It borrows `input`,
    // which therefore has to live until the run below returns.
    std::optional<Ort::Value> tensor;
    try {
        static const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        const int64_t shape[] = {1, 3, kSiglipSide, kSiglipSide};
        tensor.emplace(Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), shape, 4));
    } catch (const Ort::Exception& e) {
        return fail(e.what());
    }
    return siglip.pool.with_session([&](onnx::Session& s, size_t) { return onnx::run_embeds(s, *tensor); });
}

// The head's weights go through the one shared float-list reader of the taste styles.
Result<void> read_weight(json::Reader& r, std::vector<float>& out) { return prefs::read_f32_list(r, out); }
void write_weight(json::Writer& w, const std::vector<float>& v) { json::Codec<std::vector<float>>::write(w, v); }

}  // namespace

std::string_view model_key(Choice choice) {
    switch (choice) {
        case 1:
            return "l14";
        case 2:
            return "s25";
        default:
            return "b32";
    }
}

const json::Record<Head>& Head::json_record() {
    static constexpr json::Field<Head> fields[] = {
        json::field_with<&Head::weight, read_weight, write_weight>("weight"),
        json::field<&Head::bias>("bias"),
        json::field<&Head::lo>("lo", json::Need::optional),
        json::field<&Head::hi>("hi", json::Need::optional),
    };
    static constexpr json::Record<Head> record{"Head", fields};
    return record;
}

Result<Head> read_head(std::string_view json_bytes) {
    return json::from_text<Head>(json_bytes);
}

// Maps the linear result from the range lo to hi onto 0 to 1: with lo 3 and hi 7, a sum plus bias
// of 5 gives 0.5. Only the shorter of the two lengths is used, so callers that need an exact match
// must check it themselves.
float apply_head(const Head& head, std::span<const float> embedding) {
    const size_t n = std::min(head.weight.size(), embedding.size());
    float sum = 0;
    for (size_t i = 0; i < n; ++i) sum += head.weight[i] * embedding[i];
    const float score = (sum + head.bias - head.lo) / (head.hi - head.lo);
    // NaN (a degenerate range) clamps to 0 rather than leaking out of [0, 1].
    if (!(score > 0.0f)) return 0.0f;
    return std::min(score, 1.0f);
}

Result<onnx::SessionPool*> Scorer::cpu_pool() {
    // The quick way without the lock. The acquire pairs with the release store below: a thread
    // that sees the pointer also sees the finished pool and batcher.
    if (auto* p = pool_ptr_.load(std::memory_order_acquire)) return p;
    std::lock_guard lock(pool_mutex_);
    // A failed load is remembered and answered again, so not every picture tries to open the model
    // anew.
    if (pool_error_) return fail(*pool_error_);
    if (!pool_) {
        auto made = load_copies(models_folder, model_file, copies, threads);
        if (!made) {
            pool_error_ = made.error();
            return fail(made.error());
        }
        pool_.emplace(std::move(*made));
        // Has to exist before the pointer is published, because cpu_batcher reads batcher_ without
        // taking the lock.
        batcher_ = std::make_unique<onnx::VisionBatcher>(*pool_, kMaxBatch);
        pool_ptr_.store(&*pool_, std::memory_order_release);
    }
    return &*pool_;
}

void Scorer::set_cpu_pool(onnx::SessionPool pool) {
    std::lock_guard lock(pool_mutex_);
    // The old batcher was built on the old pool, so it goes first. No thread may be using either
    // of them during this call, since both are destroyed.
    batcher_.reset();
    pool_.emplace(std::move(pool));
    batcher_ = std::make_unique<onnx::VisionBatcher>(*pool_, kMaxBatch);
    // Forgets an earlier failed load, which has no bearing on the pool just given.
    pool_error_.reset();
    pool_ptr_.store(&*pool_, std::memory_order_release);
}

Result<onnx::VisionBatcher*> Scorer::cpu_batcher() {
    // Called for its effect: once it succeeds, the batcher exists too.
    TRY(cpu_pool());
    return batcher_.get();
}

std::pair<uint32_t, uint32_t> clip_size(uint32_t width, uint32_t height) {
    // Scales the shorter side to 224: 4000 x 3000 becomes 299 x 224. The maximum below keeps float
    // rounding from leaving a side under the crop size. Neither side may be 0.
    const float s = static_cast<float>(kSide) / static_cast<float>(std::min(width, height));
    auto side = [s](uint32_t v) {
        return std::max(static_cast<uint32_t>(std::lround(static_cast<float>(v) * s)), kSide);
    };
    return {side(width), side(height)};
}

Result<std::vector<float>> clip_pixels(const pixels::Image& image, Export exp) {
    // A side of 0 would make clip_size divide by zero.
    if (image.width == 0 || image.height == 0) return fail("empty image");
    const auto [w, h] = clip_size(image.width, image.height);
    if (exp == Export::fp16) {
        // Row by row from the 8-bit pixels: the same floats as resizing a float copy of
        // the whole picture, without making one.
        auto rows = pixels::RowResizer::make(image.width, image.height, 3, w, h, pixels::Filter::CATMULL_ROM,
                                             pixels::RowResizer::Output::FLOATS);
        if (rows) {
            // A picture that already has three channels is read in place; otherwise `converted`
            // owns the pixels that `rgb` refers to, so it must live as long as the loop.
            const pixels::Image converted = image.channels == 3 ? pixels::Image{} : pixels::to_rgb8(image);
            const pixels::Image& rgb = image.channels == 3 ? image : converted;
            for (uint32_t y = 0; y < rgb.height; ++y) rows->push(rgb.data.data() + y * rgb.stride());
            const pixels::ImageF resized = rows->take_float();
            return planar_crop(resized.data.data(), resized.width, resized.height);
        }
    }
    // Here the resized picture is rounded to 8 bits before it is normalised. The fp16 export also
    // comes this way when no row resizer could be made.
    auto resized = TRY(pixels::resize(image, w, h, pixels::Filter::CATMULL_ROM));
    auto rgb = pixels::to_rgb8(std::move(resized));
    return planar_crop(rgb.data.data(), rgb.width, rgb.height);
}

Result<std::vector<float>> embed_image(Scorer& scorer, const pixels::Image& image) {
    auto picture = TRY(clip_pixels(image, scorer.compute_label == "cpu-int8" ? Export::int8 : Export::fp16));
    std::optional<std::vector<float>> e;
    // The flag is shared, so after one failure later pictures go straight to the CPU. The current
    // one is not lost: the GPU call leaves `picture` in place for the batcher below.
    if (scorer.gpu && scorer.gpu_usable.load()) {
        auto g = scorer.gpu->embed(picture);
        if (g) {
            e = std::move(*g);
        } else {
            applog::write("GPU encoder: " + g.error() + "; using the CPU");
            scorer.gpu_usable.store(false);
        }
    }
    if (!e) {
        onnx::VisionBatcher* batcher = TRY(scorer.cpu_batcher());
        e = TRY(batcher->run(std::move(picture)));
    }
    // Checked before normalising, because a single NaN would spread through the norm to all
    // values.
    if (!all_finite(*e)) return fail("model produced non-finite embedding");
    normalise(*e, 1e-9f);
    return std::move(*e);
}

Result<std::pair<std::vector<float>, float>> score_image(Scorer& scorer, const pixels::Image& image) {
    auto e = TRY(embed_image(scorer, image));
    if (!scorer.siglip) {
        const float score = apply_head(scorer.head, e);
        return std::pair{std::move(e), score};
    }
    auto s = TRY(siglip_embedding(*scorer.siglip, image));
    // The length must match exactly, as apply_head would otherwise quietly score only a part of
    // the vector.
    if (s.size() != scorer.siglip->head.weight.size() || !all_finite(s)) {
        return fail("the aesthetic model produced an unusable embedding");
    }
    normalise(s, 1e-9f);
    const float score = apply_head(scorer.siglip->head, s);
    // The embedding handed back is the CLIP one in both branches; the second model contributes the
    // score alone.
    return std::pair{std::move(e), score};
}

uint64_t memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    // An unknown size reads as 0, for which clip_copies settles on a single copy unless told
    // otherwise.
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

Result<onnx::SessionPool> open_parallel(size_t copies, const std::function<Result<onnx::Session>()>& open) {
    const size_t n = std::max<size_t>(copies, 1);
    std::vector<std::optional<Result<onnx::Session>>> results(n);
    {
        // The threads are joined at the end of this block, so all slots are filled before they are
        // read. Each thread writes only its own slot, and `results` is never resized.
        std::vector<std::jthread> loaders;
        loaders.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            loaders.emplace_back([&open, &slot = results[i]] {
                // An exception that left the thread's function would end the whole program.
                try {
                    slot.emplace(open());
                } catch (...) {
                    slot.emplace(fail("loading panicked"));
                }
            });
        }
    }
    std::vector<onnx::Session> sessions;
    sessions.reserve(n);
    for (auto& r : results) {
        if (!r) return fail("loading panicked");
        // The first failure in slot order is reported, and the sessions already collected are
        // released.
        if (!*r) return fail(r->error());
        sessions.push_back(std::move(**r));
    }
    return onnx::SessionPool(std::move(sessions));
}

Result<onnx::SessionPool> load_copies(const std::filesystem::path& models_folder, std::string_view model_file,
                                      size_t copies, std::optional<int> threads) {
    const auto path = models_folder / model_file;
    // One session serves every copy: a copy's run on it is as parallel as a run on a
    // session of its own, but the weights (hundreds of MiB for CLIP) are loaded and held
    // once. Its thread pool has what the copies' pools would have had together: each
    // run's calling thread works in it, as before, with threads - 1 pool threads per copy.
    const size_t n = std::max<size_t>(copies, 1);
    std::optional<int> pool_threads = threads;
    // Three copies of 4 threads give 3 * 3 + 1 = 10. A count of 1, or none at all, is passed on
    // unchanged.
    if (threads && *threads > 1) pool_threads = static_cast<int>(n) * (*threads - 1) + 1;
    return onnx::SessionPool(TRY(onnx::open_session_widened(path, pool_threads)), n);
}

Result<bool> check_gpu(engine::GpuEncoder& gpu, const std::filesystem::path& models_folder, std::string_view model_file,
                       std::optional<int> threads) {
    std::vector<float> probe(onnx::kVisionPixels);
    for (size_t i = 0; i < probe.size(); ++i) {
        // A fixed pattern of values from -1 to 1, so that the check sees the same input on each
        // run.
        probe[i] = static_cast<float>((7919 * i) % 255) / 127.0f - 1.0f;
    }
    auto g = TRY(gpu.embed(probe));
    std::vector<float> c;
    {
        // The block releases the CPU session before the comparison, so its weights are not held
        // longer than needed.
        auto pool = TRY(load_copies(models_folder, model_file, 1, threads));
        c = TRY(onnx::run_vision(pool, probe));
    }
    if (!all_finite(g)) return false;
    const size_t n = std::min(g.size(), c.size());
    float dot = 0, gg = 0, cc = 0;
    for (size_t i = 0; i < n; ++i) dot += g[i] * c[i];
    for (float x : g) gg += x * x;
    for (float x : c) cc += x * x;
    // Compares direction, not length, so a differing scale does not matter. The floor avoids a
    // division by zero, and a NaN cosine fails the comparison below.
    const float cosine = dot / std::max(std::sqrt(gg) * std::sqrt(cc), 1e-12f);
    return cosine > 0.999f;
}

std::optional<uint64_t> parse_copies(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    std::string_view v = *value;
    // One leading plus is accepted: "+4" reads as 4, while "++4", "-1", " 4" and the empty text
    // give nothing.
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        return std::nullopt;
    }
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // Digits alone can still be too large for 64 bits; such a number counts as no value.
    if (ec != std::errc{} || end != v.data() + v.size()) return std::nullopt;
    return n;
}

std::pair<size_t, int> clip_copies(std::optional<std::string_view> env, bool large_model, Export exp, long cpus,
                                   uint64_t memory) {
    constexpr uint64_t kGiB = uint64_t{1} << 30;
    size_t copies = 0;
    if (auto n = parse_copies(env)) {
        // An override of 0 becomes 1, and the limit of 4 copies does not apply to it.
        copies = static_cast<size_t>(std::max<uint64_t>(*n, 1));
    } else if (large_model) {
        copies = 1;
    } else {
        // About one copy per three processors, limited by memory. Ten processors and 16 GiB with
        // the fp16 export give min(11 / 3, 16 / 4) = 3 copies, and then 10 / 3 = 3 threads each.
        const uint64_t c = cpus > 0 ? static_cast<uint64_t>(cpus + 1) / 3 : 1;
        const uint64_t m = memory / (exp == Export::int8 ? 2 * kGiB : 4 * kGiB);
        copies = static_cast<size_t>(std::clamp<uint64_t>(std::min(c, m), 1, 4));
    }
    // An unknown processor count is taken as 4. Each copy gets at least 2 threads, even if that
    // adds up to more than the processors.
    const long known = cpus > 0 ? cpus : 4;
    const int threads = static_cast<int>(std::max<long>(known / static_cast<long>(copies), 2));
    return {copies, threads};
}

std::pair<size_t, std::optional<int>> siglip_copies(std::optional<std::string_view> env, long cpus, uint64_t memory,
                                                    unsigned parallel) {
    size_t copies = 1;
    if (auto n = parse_copies(env)) {
        copies = static_cast<size_t>(std::max<uint64_t>(*n, 1));
    } else if (memory >= (uint64_t{16} << 30) && cpus >= 6) {
        copies = 2;
    }
    // A single copy leaves the thread count unset. With two copies and a `parallel` of 10, each
    // gets 5 threads.
    if (copies == 1) return {copies, std::nullopt};
    const size_t p = parallel > 0 ? parallel : 4;
    return {copies, static_cast<int>(std::max<size_t>(p / copies, 2))};
}

std::string marker_name(std::string_view model_file, uint64_t size, std::string_view suffix) {
    std::string base = "zl-clip-gpu-" + std::string(model_file) + "-" + std::to_string(size);
    const auto dot = base.rfind('.');
    if (dot == std::string::npos) return base + "." + std::string(suffix);
    return base.substr(0, dot + 1) + std::string(suffix);
}

}  // namespace scorer
