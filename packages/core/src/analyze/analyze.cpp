/*
 * Turns one picture file into a filled photo record in two halves. The first decodes the file,
 * with a process-wide limit on large decodes, writes the thumbnail and takes the measures and the
 * hash from the reduced RGB image. The second runs the scorer and the vision request side by side
 * on that same image, then derives the eyes, faces, flags, score and capture time. Announcing a
 * stage also closes the time of the stage before it. Stage totals and decode slots are shared
 * between threads, each guarded by its own mutex.
 */
#include "analyze/analyze.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <system_error>
#include <thread>

#include "analyze/faces.h"
#include "analyze/mediapipe.h"
#include "analyze/score.h"
#include "base/applog.h"
#include "base/errors.h"
#include "base/fsys.h"
#include "base/pathorder.h"
#include "base/room.h"
#include "base/text.h"
#include "codecs/codecs.h"
#include "json/json.h"
#include "library/media.h"
#include "library/media_facts.h"
#include "library/tempjpeg.h"

namespace analyze {

// ---------------------------------------------------------------------------
// Stage timing

void StageTotals::add_here(const std::string& stage, double ms, double cpu_ms) {
    std::lock_guard lock(mutex_);
    // A stage seen for the first time starts from zeros, in this map and in the processor time map
    // below.
    auto& [total, count] = totals_[stage];
    total += ms;
    ++count;
    cpu_[stage] += cpu_ms;
}

void StageTotals::add(const std::string& stage, double ms, double cpu_ms) {
    add_here(stage, ms, cpu_ms);
    // The comparison keeps a call on the lifetime object itself from counting twice. Each add_here
    // releases its lock before the next one starts, so two totals are never locked together.
    if (StageTotals& all = lifetime(); this != &all) all.add_here(stage, ms, cpu_ms);
}

std::map<std::string, std::pair<double, uint64_t>> StageTotals::snapshot() const {
    std::lock_guard lock(mutex_);
    return totals_;
}

// Locked separately from snapshot(), so an addition may fall between the two calls and appear in
// just one of the copies.
std::map<std::string, double> StageTotals::cpu_snapshot() const {
    std::lock_guard lock(mutex_);
    return cpu_;
}

StageTotals& StageTotals::lifetime() {
    static StageTotals totals;
    return totals;
}

namespace {

// The clock covers the calling thread alone, so a StageTimer's readings make sense only while one
// thread drives it.
double thread_cpu_ms() {
    timespec t{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return 0;
    return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1'000'000.0;
}

}  // namespace

void StageTimer::switch_to(std::string stage) {
    // One reading ends the old stage and begins the new one, so no time is lost between them; the
    // cost of adding to the totals falls into the new stage.
    const auto now = Clock::now();
    const double cpu = thread_cpu_ms();
    // The "start" stretch has no processor reading of its own: began_cpu_ms_ is still 0, and the
    // difference would be all the thread has used so far.
    if (totals_ && stage_ != "start") {
        const auto d = now - began_;
        // Whole seconds and the remaining nanoseconds are converted apart: 2.5 s becomes 2 s and
        // 500,000,000 ns, then 2000 + 500 = 2500 ms.
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
        totals_->add(stage_, double(secs.count()) * 1000.0 + double(nanos.count()) / 1'000'000.0,
                     std::max(cpu - began_cpu_ms_, 0.0));
    }
    stage_ = std::move(stage);
    began_ = now;
    began_cpu_ms_ = cpu;
}

// For decode, quality and ai the result points into the caller's text and lives no longer than it;
// emit_stage copies it into a string at once.
std::string_view stage_category(std::string_view stage) {
    if (stage == "decode" || stage == "quality" || stage == "ai") return stage;
    if (stage == "system") return "faces";
    if (stage == "thumb") return "tail";
    return "other";
}

void emit_stage(StageContext& context, std::string_view stage, const std::optional<StageProgress>& progress) {
    // The timer is switched before the checks below, so a quiet scan, or a stage without progress,
    // is still timed.
    if (context.timer) context.timer->switch_to(std::string(stage_category(stage)));
    if (!progress || context.quiet || !context.events) return;
    json::Object payload;
    payload.set("height", json::Value(progress->height));
    payload.set("path", json::Value(context.path));
    payload.set("pct", json::Value(unsigned{progress->pct}));
    payload.set("stage", json::Value(stage));
    payload.set("thumb", json::Value(progress->thumb));
    payload.set("width", json::Value(progress->width));
    context.events("scan-stage", json::Value(std::move(payload)));
}

// ---------------------------------------------------------------------------
// The decode gate

namespace {

struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    unsigned count = 0;
};

Gate& gate() {
    static Gate g;
    return g;
}

}  // namespace

// Each true result must be paired with one release_decode_slot(true), or the slot stays taken for
// the life of the process. The size is read before locking, so small files never touch the gate.
bool take_decode_slot(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size < kLargeFile) return false;
    Gate& g = gate();
    std::unique_lock lock(g.mutex);
    // The condition is tested again after each wake-up, so a spurious one cannot let a fourth
    // large decode in.
    g.cv.wait(lock, [&] { return g.count < kDecodeSlots; });
    ++g.count;
    return true;
}

void release_decode_slot(bool taken) {
    if (!taken) return;
    Gate& g = gate();
    {
        std::lock_guard lock(g.mutex);
        --g.count;
    }
    // Notified after the lock is gone, so the woken thread does not run straight into a held
    // mutex. One slot came back, so one waiter is enough.
    g.cv.notify_one();
}

unsigned decode_slots_in_use() {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    return g.count;
}

// ---------------------------------------------------------------------------
// Measures

float sharpness(const pixels::Image& luma) {
    const uint32_t W = luma.width, H = luma.height;
    if (W < 24 || H < 24) return 0;
    const pixels::Image b = pixels::gaussian_blur(luma, 0.8f, 3);
    auto p = [&](uint32_t x, uint32_t y) { return float(b.data[size_t(y) * W + x]); };
    // Integer division drops up to 7 columns and rows at the right and bottom: a width of 100
    // gives tiles of 12 and leaves 4 columns unread.
    const uint32_t tw = W / 8, th = H / 8;
    std::vector<float> tiles;
    tiles.reserve(64);
    for (uint32_t ty = 0; ty < 8; ++ty) {
        for (uint32_t tx = 0; tx < 8; ++tx) {
            double sum = 0, sumsq = 0;
            uint64_t n = 0;
            // The ends stop one short of the picture's edge because the Laplacian reads a
            // neighbour on each side. At width 24 the last tile starts at 22 and ends before 23,
            // so it still has one column.
            const uint32_t y_end = std::min((ty + 1) * th, H - 1), x_end = std::min((tx + 1) * tw, W - 1);
            for (uint32_t y = ty * th + 1; y < y_end; ++y) {
                for (uint32_t x = tx * tw + 1; x < x_end; ++x) {
                    const float L = p(x, y - 1) + p(x, y + 1) + p(x - 1, y) + p(x + 1, y) - 4.0f * p(x, y);
                    sum += L;
                    sumsq += L * L;
                    ++n;
                }
            }
            if (n == 0) continue;
            const double mean = sum / double(n);
            // Variance as the mean of the squares less the square of the mean; a flat tile gives
            // 0.
            tiles.push_back(float(sumsq / double(n) - mean * mean));
        }
    }
    if (tiles.empty()) return 0;
    // strong_order ranks NaN too; a plain "greater than" would break the ordering std::sort
    // requires if one appeared.
    std::ranges::sort(tiles, [](float a, float b) { return std::strong_order(a, b) > 0; });
    // With all 64 tiles k is 8, so a sharp subject scores well even before a blurred background.
    const size_t k = std::max<size_t>(tiles.size() / 8, 1);
    float total = 0;
    for (size_t i = 0; i < k; ++i) total += tiles[i];
    return total / float(k);
}

void score_measures(Measures& m) {
    auto clamp01 = [](float v) { return std::isnan(v) ? v : std::clamp(v, 0.0f, 1.0f); };
    // Logarithmic scale: a raw sharpness of 6 gives ln 7 - 1.9459101, about 0, and 220 gives about
    // 1; values outside that range are clamped.
    m.sharp_score = clamp01((std::log(std::max(m.sharpness, 0.0f) + 1.0f) - 1.9459101f) / 3.4522529f);
    // With a tenth of the pixels clipped at each end the penalty is 0.3 + 0.12 = 0.42 and the
    // exposure score 0.58.
    float penalty = 3.0f * m.clipped_high + 1.2f * m.clipped_low;
    if (m.brightness < 0.05f || m.brightness > 0.92f) penalty += 0.3f;
    m.expo_score = 1.0f - clamp01(penalty);
    m.tech_score = 0.65f * m.sharp_score + 0.35f * m.expo_score;
}

Measures measure(const pixels::Image& image) {
    const pixels::Image luma = pixels::to_luma8(image);
    Measures m;
    m.sharpness = sharpness(luma);
    const size_t n = luma.data.size();
    if (n > 0) {
        uint64_t sum = 0, high = 0, low = 0;
        for (uint8_t v : luma.data) {
            sum += v;
            high += v > 249;
            low += v < 6;
        }
        m.brightness = float(double(sum) / double(n) / 255.0);
        m.clipped_high = float(double(high) / double(n));
        m.clipped_low = float(double(low) / double(n));
    }
    // Runs for an empty picture too: its brightness of 0 costs 0.3, which leaves an exposure score
    // of 0.7 and a sharpness score of 0.
    score_measures(m);
    return m;
}

uint64_t difference_hash(const pixels::Image& image) {
    // An RGB picture is resized as it is, not through a copy of its own.
    auto small = image.channels == 3 ? pixels::resize(image, 9, 8, pixels::Filter::TRIANGLE)
                                     : pixels::resize(pixels::to_rgb8(image), 9, 8, pixels::Filter::TRIANGLE);
    // A failed resize gives 0, the same hash as a picture of one even tone.
    if (!small) return 0;
    const pixels::Image l = pixels::to_luma8(*small);
    uint64_t h = 0;
    // Nine columns give eight neighbour pairs a row, 64 bits in all; x + 1 reaches at most column
    // 8. Equal neighbours give 0.
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
            h = (h << 1) | (l.data[y * 9 + x] > l.data[y * 9 + x + 1] ? 1 : 0);
        }
    }
    return h;
}

// For values from measure(), "over" and "under" exclude each other: more than 18% of pixels at 250
// or above already puts the brightness over 0.17.
std::vector<std::string> quality_flags(const Measures& m, bool utility) {
    std::vector<std::string> flags;
    if (m.sharp_score < 0.18f) flags.emplace_back("blur");
    if (m.clipped_high > 0.18f) flags.emplace_back("over");
    if (m.brightness < 0.05f) flags.emplace_back("under");
    if (utility) flags.emplace_back("utility");
    return flags;
}

std::optional<float> ai_score(std::optional<float> sys, std::optional<float> clip) {
    auto lifted = [](float s) { return std::clamp(s + 0.2f, 0.0f, 1.0f); };
    constexpr float kSysWeight = 0.6f;
    // A system score of 0.5 is lifted to 0.7; with a scorer value of 0.6 the blend is 0.42 + 0.24
    // = 0.66. Without the scorer it would be 0.7.
    if (sys && clip) return kSysWeight * lifted(*sys) + (1.0f - kSysWeight) * *clip;
    if (clip) return clip;
    if (sys) return lifted(*sys);
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// The analysis

namespace {

// The smallest value, a NaN ignored when other values exist; nothing for an empty list.
std::optional<float> least(const std::vector<float>& values) {
    std::optional<float> out;
    for (float v : values) {
        // A leading NaN is kept only until another value arrives: NaN, 0.4, 0.2 gives 0.2.
        if (!out || std::isnan(*out) || (!std::isnan(v) && v < *out)) out = v;
    }
    return out;
}

// A full disk is told with the thumbnail cache's folder in front of its figures: the page
// says which folder is full, since the photos' own disk may have room to spare. The room told
// is what the photo takes there: the thumbnail's whole blocks and the photo's record, so that
// freeing the room the page sums up is enough for every skipped photo.
Result<void> write_thumb(const pixels::Image& analysis, const std::string& thumb, const StageContext& context) {
    const std::vector<uint8_t> bytes =
        TRY(codecs::encode_jpeg(pixels::to_rgb8(media::shrink_to_fit(analysis, media::THUMB_EDGE)), media::THUMB_QUALITY));
    auto written = media::write_file_via_temp(thumb, bytes);
    // Only an error that begins with "space:" is rewritten below; others go back as they came.
    if (written || !written.error().starts_with("space:")) return written;
    const std::string folder(pathorder::parent(thumb));
    const uint64_t room = errors::room_for(folder, bytes.size()) + (context.record_room ? context.record_room() : 0);
    return fail(errors::space_in(errors::IoError::os(ENOSPC), text::lossy_utf8(folder), room).value_or(written.error()));
}

// The vision request beside the scorer; no exception leaves the side thread.
std::optional<engine::VisionResult> ask_vision(engine::VisionPool& pool, const pixels::Image& image,
                                               const std::string& path, const std::filesystem::path& folder) {
    try {
        auto r = tempjpeg::with_readable_file(pool, image, path, folder);
        // An answer marked as not ok becomes no answer, so finish_photo has a single case to
        // check.
        if (r && !r->ok) return std::nullopt;
        return r;
    } catch (...) {
        applog::write("vision: the request failed unexpectedly");
        return std::nullopt;
    }
}

}  // namespace

Result<Prepared> prepare_photo(const std::string& path, const std::filesystem::path& previews_folder,
                               StageContext& context, bool hold_events) {
    emit_stage(context, "decode");
    // Taken after the stage is announced, so waiting for a slot counts as decode wall time.
    const bool slot = take_decode_slot(path);
    auto decoded = media::decode_any_fit(path, media::ANALYSIS_EDGE);
    // Released before the result is checked, so a decode that returns an error also gives its slot
    // back.
    release_decode_slot(slot);
    if (!decoded) return fail(decoded.error());
    pixels::Image image = pixels::to_rgb8(std::move(decoded->image));

    photo::Photo p;
    p.path = text::lossy_utf8(path);
    p.name = text::lossy_utf8(pathorder::file_name(path));
    p.width = decoded->full_width;
    p.height = decoded->full_height;
    const std::filesystem::path thumb = media::hashed_path(previews_folder, path, ".jpg");
    p.thumb = text::lossy_utf8(thumb.string());
    // Written before the "quality" event, so the thumbnail exists by the time a listener is told
    // its path.
    if (auto w = write_thumb(image, thumb.string(), context); !w) return fail(w.error());

    Prepared out;
    const StageProgress quality{30, p.thumb, p.width, p.height};
    if (hold_events) {
        // The stage's time starts now even though its event is held back.
        emit_stage(context, "quality");
        out.quality_event = quality;
    } else {
        emit_stage(context, "quality", quality);
    }
    const Measures m = measure(image);
    p.sharpness = m.sharpness;
    p.brightness = m.brightness;
    p.clipped_high = m.clipped_high;
    p.clipped_low = m.clipped_low;
    p.sharp_score = m.sharp_score;
    p.expo_score = m.expo_score;
    p.tech_score = m.tech_score;
    p.hash = difference_hash(image);
    out.photo = std::move(p);
    out.image = std::move(image);
    out.measures = m;
    return out;
}

Result<photo::Photo> finish_photo(Prepared prepared, const std::string& path,
                                  const std::filesystem::path& previews_folder, const Inputs& inputs,
                                  StageContext& context) {
    // A held-back stage event goes out now; its stage's time was counted already.
    if (prepared.quality_event) {
        StageContext untimed = context;
        untimed.timer = nullptr;
        emit_stage(untimed, "quality", prepared.quality_event);
    }
    photo::Photo& p = prepared.photo;
    const pixels::Image& image = prepared.image;
    const Measures& m = prepared.measures;
    emit_stage(context, "ai");
    std::optional<engine::VisionResult> vision;
    {
        // The side thread writes `vision` and reads the image by reference, so neither may be
        // changed, nor `vision` read, before the join.
        std::thread side;
        bool inline_vision = false;
        if (inputs.vision) {
            try {
                side = std::thread([&] { vision = ask_vision(*inputs.vision, image, path, previews_folder); });
            } catch (const std::system_error&) {
                inline_vision = true;  // no thread to be had: ask after the scorer instead
            }
        }
        if (inputs.scorer && *inputs.scorer) {
            // An exception from the scorer becomes an error result here so that the join is still
            // reached; destroying a joinable std::thread ends the process.
            Result<Scored> scored = [&]() -> Result<Scored> {
                try {
                    return (*inputs.scorer)(image);
                } catch (const std::exception& e) {
                    return fail(e.what());
                }
            }();
            if (scored) {
                p.clip_score = scored->score;
                p.emb = std::move(scored->embedding);
            } else {
                // A scorer failure is only logged: the photo goes on without a scorer value or
                // embedding.
                applog::write("ai: " + scored.error());
            }
        }
        // This stage counts just the wait left over once the scorer is done. The side thread's
        // processor time is not in the totals, as the timer reads the calling thread's clock.
        emit_stage(context, "system");
        if (side.joinable()) side.join();
        if (inline_vision) vision = ask_vision(*inputs.vision, image, path, previews_folder);
    }

    if (vision) {
        p.sys_score = vision->aesthetic;
        p.utility = vision->utility;
        p.face_count = static_cast<uint32_t>(vision->faces.size());
        p.face_min = least(vision->faces);
        // No eyes reported counts as fully open, so a picture without faces is not marked down;
        // otherwise the least open eye decides.
        const float helper_eyes = vision->eyes.empty() ? 1.0f : *least(vision->eyes);
        if (inputs.eye_method == EyeMethod::VISION) {
            p.eye_method = "vision";
            p.eyes_open = helper_eyes;
        } else if (vision->utility) {
            p.eye_method = "mediapipe";
            p.eyes_open = helper_eyes;
        } else if (std::optional<float> open;
                   inputs.eye_models && (open = mediapipe::eyes_open(*inputs.eye_models, image, vision->eye_boxes))) {
            p.eye_method = "mediapipe";
            p.eyes_open = open;
        } else {
            p.eye_method = "mediapipe-fallback";
            p.eyes_open = helper_eyes;
        }
        if (inputs.recognizer) {
            // Embedding and box are appended together, so the same index in both lists is the same
            // face.
            for (auto& face : faces::embed_faces(*inputs.recognizer, image, vision->face_marks)) {
                p.fe.push_back(std::move(face.embedding));
                p.face_boxes.push_back(face.box);
            }
            // Set even when no face was embedded, which tells "looked and found none" from "not
            // looked yet".
            p.faces_done = true;
        }
    }

    // The order matters: the flags need the utility verdict from above, and the score needs both
    // the blend and the flags.
    p.ai_score = ai_score(p.sys_score, p.clip_score);
    p.flags = quality_flags(m, p.utility);
    p.score = photo_score("", p.ai_score, std::nullopt, p.flags, p.sharp_score, p.expo_score);

    emit_stage(context, "thumb");
    const media::MediaFacts facts = media::probe_media(path);
    p.hdr = facts.hdr;
    p.motion = facts.motion;
    p.media_done = true;
    if (auto date = exif_date(path)) p.taken_at = taken_at_from_text(*date);
    // `p` is a reference into `prepared`, so a plain return would copy the record with its
    // embeddings.
    return std::move(p);
}

Result<photo::Photo> analyze_photo(const std::string& path, const std::filesystem::path& previews_folder,
                                   const Inputs& inputs, StageContext& context) {
    // An error from the first half returns here, so the second half only gets a photo that is
    // decoded and has its thumbnail.
    auto prepared = TRY(prepare_photo(path, previews_folder, context));
    return finish_photo(std::move(prepared), path, previews_folder, inputs, context);
}

}  // namespace analyze
