// The analysis of one photo: one decode, then the thumbnail, the technical
// measures, the difference hash, the aesthetic scorer, the vision helper's faces,
// eyes and verdicts, the eye check of the chosen method, the face embeddings, the
// preliminary score, the HDR and motion flags and the EXIF capture time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "engine/engine.h"
#include "library/photo.h"
#include "library/pixels.h"
#include "models/onnx.h"

namespace engine {
struct EyeModels;
}

namespace analyze {

// Files at least this large take one of the process's decode slots.
inline constexpr uint64_t kLargeFile = 62'914'560;
inline constexpr unsigned kDecodeSlots = 3;

// ---------------------------------------------------------------------------
// Stage timing and the per-photo progress event

// A scan's stage totals: stage name -> (milliseconds, count), and the processor time
// the analysing threads spent in each stage. Shared by its threads.
class StageTotals {
public:
    // Adds one stretch of wall time and of the thread's processor time to the stage,
    // here and in the process's lifetime totals.
    void add(const std::string& stage, double ms, double cpu_ms = 0);
    // A copy of the totals.
    std::map<std::string, std::pair<double, uint64_t>> snapshot() const;
    // Processor milliseconds per stage.
    std::map<std::string, double> cpu_snapshot() const;
    // Every scan's stages since the process started (for the diagnostics and benchmarks
    // that look at where a scan's processor time goes).
    static StageTotals& lifetime();

private:
    void add_here(const std::string& stage, double ms, double cpu_ms);
    mutable std::mutex mutex_;
    std::map<std::string, std::pair<double, uint64_t>> totals_;
    std::map<std::string, double> cpu_;
};

// The stage of the photo a thread is analysing and when it began; "start" is never counted.
class StageTimer {
public:
    using Clock = std::chrono::steady_clock;
    explicit StageTimer(StageTotals* totals) : totals_(totals) {}
    // Adds the time of the current stage (unless it is "start") to the totals; `stage` begins now.
    void switch_to(std::string stage);
    const std::string& stage() const { return stage_; }

private:
    StageTotals* totals_;
    std::string stage_ = "start";
    Clock::time_point began_ = Clock::now();
    double began_cpu_ms_ = 0;
};

// What emit_stage needs of the scan.
struct StageContext {
    StageTimer* timer = nullptr;  // none: no timing
    bool quiet = false;           // no "scan-stage" events
    engine::EventSink events;     // may be empty
    std::string path;             // the photo path as the scan knows it
    // The room, besides its thumbnail, that the photo's analysis takes on the thumbnail's
    // volume (the analysis cache's record of it, when the cache lives there); asked only when
    // the thumbnail finds no room, so that the room told is enough for the photo. None: 0.
    std::function<uint64_t()> record_room = {};
};

struct StageProgress {
    uint8_t pct = 0;
    std::string thumb;
    uint32_t width = 0;
    uint32_t height = 0;
};

// The timer's category of a stage name: "system" is "faces", "thumb" is "tail",
// decode, quality and ai are themselves, anything else "other".
std::string_view stage_category(std::string_view stage);

// Records the stage's category with the timer and, with progress and not quiet, sends
// "scan-stage" {path, stage, pct, thumb, width, height}.
void emit_stage(StageContext& context, std::string_view stage, const std::optional<StageProgress>& progress = {});

// ---------------------------------------------------------------------------
// The decode gate

// Waits for one of the three process-wide slots of large decodes; true when taken.
// A file that is smaller than kLargeFile, or whose size cannot be read, takes none.
bool take_decode_slot(const std::string& path);

// Gives a slot back when `taken`, waking one waiter.
void release_decode_slot(bool taken);

// Slots in use (for tests and diagnostics).
unsigned decode_slots_in_use();

// ---------------------------------------------------------------------------
// Measures

struct Measures {
    float sharpness = 0;
    float brightness = 0;
    float clipped_high = 0;
    float clipped_low = 0;
    float sharp_score = 0;
    float expo_score = 0;
    float tech_score = 0;
};

// The mean Laplacian variance of the 8 sharpest of 8 x 8 tiles of the lightly blurred
// luma; 0 for images under 24 pixels either way.
float sharpness(const pixels::Image& luma);

// The technical measures of the analysis image.
Measures measure(const pixels::Image& image);

// The scores that follow from the raw measures.
void score_measures(Measures& m);

// The 64-bit difference hash of a 9 x 8 reduction: left brighter than right sets the bit,
// the first comparison most significant.
uint64_t difference_hash(const pixels::Image& image);

// The quality flags "blur", "over", "under", "utility", in that order, of those that hold.
std::vector<std::string> quality_flags(const Measures& m, bool utility);

// The blend of the system's aesthetic score and the scorer's.
std::optional<float> ai_score(std::optional<float> sys, std::optional<float> clip);

// ---------------------------------------------------------------------------
// Capture time

// The maximal runs of ASCII digits in the text as signed 64-bit numbers, left to right;
// a run too large for 64 bits is skipped.
std::vector<int64_t> digit_runs(std::string_view text);

// Seconds from 0000-03-01 00:00:00 of the proleptic Gregorian calendar for the numbers
// as given (no range check); nothing when the arithmetic would leave 64 bits.
std::optional<int64_t> seconds_since_epoch0(int64_t Y, int64_t M, int64_t D, int64_t h, int64_t m, int64_t s);

// taken_at from a date text: its first six numbers; nothing with fewer.
std::optional<int64_t> taken_at_from_text(std::string_view text);

// The EXIF block of a JPEG, TIFF-based RAW, PNG, WebP or HEIF file; nothing when none is found.
std::optional<std::vector<uint8_t>> exif_block(const std::string& path);

// The photo's DateTimeOriginal, else DateTime, as displayed; nothing without one.
std::optional<std::string> exif_date(const std::string& path);

// ---------------------------------------------------------------------------
// The analysis

// The scorer's answer for one image: its embedding and aesthetic score.
struct Scored {
    std::vector<float> embedding;
    float score = 0;
};

// Scores an analysis image (the aesthetic scorer as the analysis sees it).
using ImageScorer = std::function<Result<Scored>(const pixels::Image&)>;

// How the eyes are judged.
enum class EyeMethod { VISION, MEDIAPIPE };

struct Inputs {
    const ImageScorer* scorer = nullptr;
    engine::VisionPool* vision = nullptr;
    EyeMethod eye_method = EyeMethod::VISION;
    engine::EyeModels* eye_models = nullptr;
    onnx::SessionPool* recognizer = nullptr;
};

// One fresh Photo record of the file, its thumbnail written to the previews folder;
// the decoder's or the thumbnail writer's error text otherwise. Safe on many threads.
// It is prepare_photo followed by finish_photo.
Result<photo::Photo> analyze_photo(const std::string& path, const std::filesystem::path& previews_folder,
                                   const Inputs& inputs, StageContext& context);

// A photo halfway through its analysis: decoded, its thumbnail written, its technical
// measures and hash taken; the models have not seen it yet.
struct Prepared {
    photo::Photo photo;
    pixels::Image image;  // the analysis image, 8-bit RGB
    Measures measures;
    std::optional<StageProgress> quality_event;  // the "quality" stage event, when it was held back
};

// The first half of analyze_photo, which needs no model. With `hold_events` the photo's
// "scan-stage" event is kept in the result for finish_photo to send.
Result<Prepared> prepare_photo(const std::string& path, const std::filesystem::path& previews_folder,
                               StageContext& context, bool hold_events = false);

// The second half: the scorer, the vision helper and what follows from them.
Result<photo::Photo> finish_photo(Prepared prepared, const std::string& path,
                                  const std::filesystem::path& previews_folder, const Inputs& inputs,
                                  StageContext& context);

}  // namespace analyze
