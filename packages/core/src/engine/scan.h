// One analysis scan of a project: listing, cache triage, the parallel per-photo pass
// with batched cache writes, the media pass over cached photos, and the final list
// kept for the decide commands. The analysis, grouping and live decisions of a photo
// come in through ScanServices, so the driver runs with whatever the engine provides.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "engine/engine.h"
#include "engine/live_decide.h"
#include "json/value.h"
#include "library/files.h"
#include "library/photo.h"

namespace engine {

// The settings of one scan as the scan command parses them.
struct ScanOptions {
    std::string key;                        // project key in the scan registry
    std::vector<std::string> folders;       // folders to scan
    std::optional<std::string> compute;     // "cpu" forces CPU-only work
    std::optional<std::string> quality;     // "fast", "ultra" or the default tier
    std::optional<std::string> style;       // taste style id
    std::optional<std::string> eye_method;  // "mediapipe" selects the core's eye models
    bool learn = false;
    bool quiet = false;  // no per-photo events
    bool force = false;  // ignore cached results
    std::optional<DecideSettings> live;  // the live decide worker's settings; none: no worker
};

// What the analysis of one photo is handed besides its path.
struct PhotoContext {
    const Engine& engine;
    std::string previews_folder;
    bool quiet = false;
    VisionPool* vision = nullptr;  // the scan's vision helpers, when they started
};

// The live decide worker as the scan drives it.
class LiveWorker {
public:
    virtual ~LiveWorker() = default;
    // A freshly analysed photo; called from the pool threads.
    virtual void add(const photo::Photo& photo) = 0;
    // The scan is still wanted: one final pass, then the thread ends (the scan waits).
    virtual void finish() = 0;
    // The scan was cancelled: stop without waiting.
    virtual void abandon() = 0;
};

// Stand-ins for the engine operations the scan calls; empty members use the core's own
// (analyze::analyze_photo with the scan's scorer and vision helpers, analyze::group_pass,
// media::probe_media, the scorer's model choice).
struct ScanServices {
    // Analyses one photo (decode, scores, faces, thumbnail); an error text skips it.
    std::function<Result<photo::Photo>(const std::string& path, const PhotoContext& context)> analyze;
    // Groups the final list in place, with the style's taste when the scan learns.
    std::function<void(std::vector<photo::Photo>& photos, const std::optional<prefs::Prefs>& taste)> group_pass;
    // (hdr, motion) of a photo.
    std::function<std::pair<bool, bool>(const photo::Photo& photo)> probe_media;
    // Starts the live decide worker over the cached photos with the scan's live settings
    // (their taste: the style's, when the scan learns); nothing means no worker.
    std::function<std::unique_ptr<LiveWorker>(const std::vector<photo::Photo>& cached, const DecideSettings& settings)>
        start_live;
    // The model key of the scan's analysis tag.
    std::optional<std::string> model_key;
};

// The analysis tag of a model key: "v3|<key>|thumb640".
std::string analysis_tag(std::string_view model_key);

// ZL_SCAN_THREADS when set to an unsigned decimal ("+" allowed, 0 passed on), else the
// online CPUs (at least 2), 4 when unknown.
unsigned scan_threads();

// ZL_VISION_WORKERS when set the same way, else 2 below 4 CPUs, else min(CPUs / 2, 4).
unsigned vision_workers();

// Parses an unsigned decimal with an optional leading "+"; nothing otherwise.
std::optional<unsigned> parse_count(std::string_view text);

// Stable sort by path, byte-wise; insertion sort below 21 photos.
void sort_photos(std::vector<photo::Photo>& photos);

// Stores each photo whose file still has a size and time as a cache entry under the
// tag, then saves; the file write runs after the cache lock is released.
void store_results(Engine& engine, const std::string& tag, const std::vector<photo::Photo>& photos);

// The finished photos of a per-photo pass awaiting their cache write.
class BatchBuffer {
public:
    using Clock = std::chrono::steady_clock;
    BatchBuffer() : BatchBuffer(Clock::now()) {}
    explicit BatchBuffer(Clock::time_point start) : last_flush_(start) {}
    // Appends a copy; answers the photos to store now (at 25, or 10 s after the last flush).
    std::vector<photo::Photo> add(const photo::Photo& photo, Clock::time_point now = Clock::now());
    // Everything still held.
    std::vector<photo::Photo> take();

private:
    std::mutex mutex_;
    std::vector<photo::Photo> photos_;
    Clock::time_point last_flush_;
};

// At most one progress event per 100 ms window, whichever thread finishes first.
class ProgressThrottle {
public:
    // True when a progress event is due at `ms` since the pass started; claims the window.
    bool due(uint64_t ms);

private:
    std::atomic<uint64_t> last_{0};
};

// A folder that could not be read as the page hears of it: {"path", "reason"}, the reason
// as `files::unlisted_reason` names it.
json::Value unlisted_value(const files::Unlisted& unlisted);

// Runs one scan of the project and answers its photos in path order, "cancelled" when
// a newer scan or a cancel stopped it, or another error text. Each folder that cannot be
// read is sent as "scan-unlisted" (`unlisted_value`) and the others go on; when that
// leaves no photo at all, the scan fails with `files::unlisted_error` of the first.
Result<std::vector<photo::Photo>> scan(std::shared_ptr<Engine> engine, const ScanOptions& options,
                                       const ScanServices& services);

}  // namespace engine
