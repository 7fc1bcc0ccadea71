// The core's per-process state (the Engine with one lock or atomic per slot), the
// event sink, the process-wide registration points through which the core reaches
// the application (image helper, vision helper, GPU encoder, trash, crash and log
// folders), and the small engine services other modules share.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/applog.h"
#include "base/fsys.h"
#include "base/result.h"
#include "cache/cache.h"
#include "library/photo.h"
#include "taste/prefs.h"

namespace json {
class Value;
}

namespace cache {
struct AnalysisCache;
}

namespace scorer {
struct ScorerCache;
}

namespace engine {

// ---------------------------------------------------------------------------
// Images and vision measures crossing the registration points

// 8-bit RGB pixels, 3 bytes per pixel, rows top to bottom, no row padding.
struct RgbImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;
};

// An upright image decoded by the image helper, reduced to the asked long side.
struct DecodedImage {
    RgbImage image;
    uint32_t source_width = 0;   // full-resolution upright width of the photo
    uint32_t source_height = 0;  // full-resolution upright height of the photo
    bool hardware = false;       // decoded on the hardware path (informational)
};

// The vision helper's measures of one image.
struct VisionResult {
    bool ok = true;                                 // a failure answer is never handed out as a result
    std::optional<float> aesthetic;                 // overall aesthetics score, when the platform has one
    bool utility = false;                           // a utility shot (screenshot, document)
    std::vector<float> faces;                       // face capture quality per face
    std::vector<float> eyes;                        // eye openness per face, 0 closed to 1 open
    std::vector<std::array<float, 4>> eye_boxes;    // x, y, width, height as fractions, origin top left
    std::vector<std::array<float, 14>> face_marks;  // face box, then eyes, nose tip, mouth corners as (x, y)
    bool eyes_final = false;                        // eye values need no measuring by the core's eye models
};

// The upright size of a file as the image helper reads it.
struct ImageInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    bool hdr = false;
};

// A region of an image as fractions of its width and height.
struct Region {
    double x = 0, y = 0, width = 1, height = 1;
};

enum class InfoSpeed { fast, full };   // fast skips the HDR test
enum class RenderRange { sdr, hdr };   // standard or extended dynamic range output
enum class Compute { any, cpu_only };  // whether vision helpers may use an accelerator

// ---------------------------------------------------------------------------
// Interfaces behind the registration points (operations in their fixed order)

// The image-helper client (IMAGE_HELPER); registered only when the helper program exists.
class ImageHelper {
public:
    virtual ~ImageHelper() = default;
    // True when only the helper can read files of this lower-case extension (possibly empty).
    virtual bool handles_extension(std::string_view extension) const = 0;
    // The full-resolution upright size; nothing when the helper cannot read the file in time.
    virtual std::optional<ImageInfo> info(const std::string& path, InfoSpeed speed) = 0;
    // Writes a JPEG of the upright image, longer side at most `max_edge`, to `destination`.
    virtual Result<void> render(const std::string& source, const std::string& destination, uint32_t max_edge,
                                RenderRange range) = 0;
    // Writes a JPEG of a region of the upright image, `out_width` pixels wide.
    virtual Result<void> render_region(const std::string& source, const std::string& destination, Region region,
                                       uint32_t out_width) = 0;
    // True when every image must go through the helper.
    virtual bool always_external() const = 0;
    // The longest edge asked for a full-size render.
    virtual uint32_t max_edge() const = 0;
    // RGB pixels of the upright image reduced to at most `max_edge`; nothing on any failure.
    virtual std::optional<DecodedImage> decode(const std::string& path, uint32_t max_edge) = 0;
};

// The vision helper processes of one scan; dropping the pool ends them.
class VisionPool {
public:
    virtual ~VisionPool() = default;
    // Measures of an image file; nothing on any failure.
    virtual std::optional<VisionResult> analyze_path(const std::string& path) = 0;
    // True when the pool wants decoded pixels (analyze_image) rather than a file path.
    virtual bool ready() = 0;
    // Measures of decoded pixels; nothing on any failure. Safe from many threads.
    virtual std::optional<VisionResult> analyze_image(const RgbImage& image) = 0;
    // True when the core's own eye models need not be loaded.
    virtual bool skips_eye_models() = 0;
};

// Starts vision helper processes (VISION_LAUNCHER).
class VisionLauncher {
public:
    virtual ~VisionLauncher() = default;
    // The pool for one scan; nothing when no helper started.
    virtual std::unique_ptr<VisionPool> start(const std::filesystem::path& models_folder, unsigned workers,
                                              Compute compute) = 0;
};

// A GPU image encoder built from a CLIP vision model; dropping it releases it.
class GpuEncoder {
public:
    virtual ~GpuEncoder() = default;
    // The embedding of one 3 x 224 x 224 channel-major normalised picture. Safe from many threads.
    virtual Result<std::vector<float>> embed(std::span<const float> picture) = 0;
    // The embedding length.
    virtual size_t dim() const = 0;
};

// Builds GPU encoders (GPU_ENCODER).
class GpuEncoderBuilder {
public:
    virtual ~GpuEncoderBuilder() = default;
    // An encoder from the bytes of a CLIP vision model file, or why not.
    virtual Result<std::unique_ptr<GpuEncoder>> build(std::span<const uint8_t> model_bytes) = 0;
};

// Where trash_at put a file.
struct TrashPlace {
    std::optional<std::string> moved_to;    // the place the file was moved to
    std::optional<std::string> trash_item;  // the resulting item in the system trash
    std::optional<std::string> bin;         // the recycle folder of a network volume that received it
};

// Moves local files to the system trash, on network volumes into the share's recycle folder (TRASH).
class Trash {
public:
    virtual ~Trash() = default;
    // The optional place the file was moved to, or an error text.
    virtual Result<std::optional<std::string>> trash(const std::string& path) = 0;
    // The place and the trash item, or an error text.
    virtual Result<TrashPlace> trash_at(const std::string& path) = 0;
    // trash_at for a file already looked up: its name is moved out of the folder held
    // open, whatever that folder's path names by now (place.path() is what records say).
    virtual Result<TrashPlace> trash_in(const fsys::Place& place) = 0;
};

// ---------------------------------------------------------------------------
// Registration points

// A process-wide set-once cell holding one boxed implementation. Reads take no lock.
template <typename I>
class Registration {
public:
    // Stores the value when the cell is empty; a second set drops the new value (false).
    bool set(std::unique_ptr<I> value) {
        std::lock_guard lock(mutex_);
        if (owner_) return false;
        owner_ = std::move(value);
        ptr_.store(owner_.get(), std::memory_order_release);
        return true;
    }
    // The registered implementation, or nullptr when the feature is unavailable.
    I* get() const { return ptr_.load(std::memory_order_acquire); }
    explicit operator bool() const { return get() != nullptr; }

private:
    template <typename>
    friend class ScopedRegistration;
    std::unique_ptr<I> swap_for_test(std::unique_ptr<I> value) {
        std::lock_guard lock(mutex_);
        std::swap(owner_, value);
        ptr_.store(owner_.get(), std::memory_order_release);
        return value;
    }
    mutable std::mutex mutex_;
    std::unique_ptr<I> owner_;
    std::atomic<I*> ptr_{nullptr};
};

// For tests: puts a value (or nothing) into a registration point while the object
// lives, then restores what was there. Not for use while other threads read the cell.
template <typename I>
class ScopedRegistration {
public:
    ScopedRegistration(Registration<I>& cell, std::unique_ptr<I> value)
        : cell_(cell), saved_(cell.swap_for_test(std::move(value))) {}
    ~ScopedRegistration() { cell_.swap_for_test(std::move(saved_)); }
    ScopedRegistration(const ScopedRegistration&) = delete;
    ScopedRegistration& operator=(const ScopedRegistration&) = delete;

private:
    Registration<I>& cell_;
    std::unique_ptr<I> saved_;
};

// A process-wide set-once folder path.
class FolderRegistration {
public:
    // Stores the folder when none is set; a second set is ignored (false).
    bool set(std::filesystem::path folder);
    // The folder, when set.
    std::optional<std::filesystem::path> get() const;

private:
    friend class ScopedFolder;
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> folder_;
};

// For tests: sets (or clears) a folder registration while the object lives.
class ScopedFolder {
public:
    ScopedFolder(FolderRegistration& cell, std::optional<std::filesystem::path> folder);
    ~ScopedFolder();
    ScopedFolder(const ScopedFolder&) = delete;
    ScopedFolder& operator=(const ScopedFolder&) = delete;

private:
    FolderRegistration& cell_;
    std::optional<std::filesystem::path> saved_;
};

extern Registration<ImageHelper> IMAGE_HELPER;
extern Registration<VisionLauncher> VISION_LAUNCHER;
extern Registration<GpuEncoderBuilder> GPU_ENCODER;
extern Registration<Trash> TRASH;
extern FolderRegistration CRASH_DIR;
// The logs folder lives with the log itself; it may be replaced (tests: applog::ScopedLogDir).
using applog::LOG_DIR;

// ---------------------------------------------------------------------------
// The Engine

// The callback through which every event for the web UI leaves the core: event name
// and JSON payload. Called from any thread; must not block for long.
using EventSink = std::function<void(std::string_view name, const json::Value& payload)>;

// A value behind its own lock, held for one short step at a time.
template <typename T>
class Locked {
public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}
    // Runs f on the value under the lock and returns what f returns.
    template <typename F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }
    template <typename F>
    decltype(auto) with(F&& f) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }
    // A copy of the value.
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    // Replaces the value.
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

// Loaded model sets, defined by the modules that load them; the Engine only holds
// and drops them.
struct TextEncoder;
struct EyeModels;
struct FaceRecognizer;
struct CaptionModel;
struct Translator;
}  // namespace engine

namespace nas {
class NasClient;
}

namespace scene_vectors {
struct State;
}

namespace engine {

// The folders setup gives the Engine.
struct Folders {
    std::filesystem::path data;      // application data folder (analysis cache files)
    std::filesystem::path previews;  // "thumbs" in the cache folder
    std::filesystem::path models;    // "models" in the data folder
    std::filesystem::path packs;     // where model packs are downloaded (setup: the models folder)
};

// The core's one shared state object per run. Each mutable slot has its own lock or
// is atomic; it is never replaced while the program runs.
class Engine {
public:
    // With the styles start-up read (prefs::load_styles of the data folder).
    Engine(Folders folders, std::string version, EventSink events, prefs::Styles styles);
    // With the styles of a first start, in memory only (prefs::fresh_styles).
    Engine(Folders folders, std::string version, EventSink events);
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    const std::filesystem::path data_folder;
    const std::filesystem::path previews_folder;
    const std::filesystem::path models_folder;
    const std::filesystem::path packs_folder;
    const std::string version;
    const EventSink events;

    std::shared_ptr<std::atomic<bool>> export_cancel = std::make_shared<std::atomic<bool>>(false);
    Locked<std::shared_ptr<TextEncoder>> text_encoder;
    // The analysis cache, loaded by its first user from data_folder / cache::kSnapshotName.
    Locked<std::shared_ptr<cache::AnalysisCache>> cache;
    Locked<std::shared_ptr<EyeModels>> eye_models;
    Locked<std::shared_ptr<FaceRecognizer>> face_recognizer;
    // The loaded aesthetic scorers, created by their first user (scorer::cache_of).
    Locked<std::shared_ptr<scorer::ScorerCache>> scorers;
    Locked<std::map<std::string, uint64_t>> scans;  // project key -> scan number
    std::atomic<uint64_t> scan_counter{0};
    std::atomic<uint64_t> cancel_generation{0};
    // The taste styles, never empty. Taken before `cache` when both are needed; every
    // save of "styles.json" happens while it is held.
    Locked<prefs::Styles> styles;
    std::atomic<uint64_t> label_counter{0};
    // The image-embedding length of the latest scan's photos; the length training uses.
    std::atomic<size_t> active_dim{0};
    Locked<std::shared_ptr<CaptionModel>> florence;
    Locked<std::shared_ptr<Translator>> opus_mt;
    Locked<std::optional<std::map<std::string, std::string>>> scene_sentences;  // thumbnail path -> sentence
    std::atomic<uint64_t> scene_generation{0};
    Locked<std::optional<std::string>> pack_download;  // id of the pack being downloaded
    // The scene text vectors made from the search pack and their making, created by the first user.
    Locked<std::shared_ptr<scene_vectors::State>> made_scene_vectors;
    std::atomic<bool> pack_cancel{false};
    std::mutex projects_lock;  // serialises reads and writes of "projects.json"
    Locked<std::string> device_name;
    // The final photo lists of the most recently scanned projects, oldest first (at most 4).
    Locked<std::vector<std::pair<std::string, std::vector<photo::Photo>>>> decide_lists;
    // The files that this run's scans and probes listed, each with where it lay then,
    // links resolved (empty when that is its listed path): the photos the page may act
    // on (engine/scope.h).
    Locked<std::unordered_map<std::string, std::string>> scanned;
    // The folders those listings were given, each with its path as given and as it was
    // then with links resolved (engine/scope.h).
    Locked<std::vector<std::pair<std::string, std::string>>> scanned_folders;
    // The handle on the NAS client thread, installed by start-up (empty until then).
    Locked<std::shared_ptr<nas::NasClient>> nas_client;
};

// The value form of a photo for events and replies (keys in byte order, floats
// widened to 64 bits); never fails.
json::Value serialize_photo(const photo::Photo& photo);
// The JSON text of the list of the photos' value forms, as writing a list of
// serialize_photo values gives it, written straight from the records.
std::string photo_list_text(const std::vector<photo::Photo>& photos);

// A running scan's handle: the key it registered (if any), its number, the Engine
// and the cancel generation it saw at start.
struct ScanHandle {
    std::optional<std::string> key;
    uint64_t number = 0;
    std::shared_ptr<Engine> engine;
    uint64_t generation = 0;
};

// Registers a scan: the next scan number, the key mapped to it (replacing an
// earlier scan of that project), then the current cancel generation.
ScanHandle register_scan(std::shared_ptr<Engine> engine, std::optional<std::string> key);

// True while the scan is wanted: the generation is unchanged and `scans` maps the key to the number.
bool is_current(const Engine& engine, uint64_t generation, std::string_view key, uint64_t number);

// True while the handle is not cancelled; a handle without a key is cancelled only by the generation.
bool job_still_current(const ScanHandle& handle);

// The answer of job_still_current, consuming the handle.
bool job_guard_drop(ScanHandle&& handle);

// Removes the project's key: its scan stops at its next check.
void cancel_scan(Engine& engine, std::string_view key);

// Advances the cancel generation: every running scan stops.
void cancel_all_scans(Engine& engine);

// Sends {"done": done, "total": total} as the event `name` through the Engine's sink.
void emit_progress(const Engine& engine, std::string_view name, uint64_t done, uint64_t total);

// Stores the proxy override (untrimmed) when the text is not blank; otherwise clears it.
void set_proxy(std::optional<std::string> proxy);

// A copy of the proxy override.
std::optional<std::string> proxy();

// The private scratch folder for short-lived helper files: $XDG_RUNTIME_DIR/zephlin,
// else ".zephlin-scratch" in the user's cache folder ($XDG_CACHE_HOME, else ~/.cache),
// else one made afresh by mkdtemp in $TMPDIR (else /tmp) for the rest of the run;
// created 0700 and accepted only when it is a real folder owned by this user and closed
// to others, inside a folder of this user's that no other user can write in (for the one
// made afresh, a sticky folder of root's will do). Each folder passed over is said once in
// the log, with the one used instead.
Result<std::filesystem::path> data_dir();
// The scratch folder that data_dir() would fall back to if the folders `passed` would not do
// either, for the reasons `refused` (which the log says with the folder used instead).
Result<std::filesystem::path> data_dir_besides(const std::vector<std::filesystem::path>& passed,
                                               std::vector<std::string> refused);

// Stores the name with white space trimmed from both ends.
void set_device_name(Engine& engine, std::string_view name);

// The device name; an empty name reads as "linux".
std::string device_name(const Engine& engine);

struct MachineInfo {
    uint64_t memory_gb = 0;  // physical memory in GiB, rounded to the nearest
    unsigned cores = 1;      // online processors, 1 when unknown
    std::string accelerator = "cpu";
};

// Physical memory and online processors of this machine.
MachineInfo machine_info();

// Physical memory in bytes as whole GiB, rounded to the nearest.
uint64_t memory_gb_from_bytes(uint64_t bytes);

// Makes the style's taste fit the embedding length in use: sets active_dim to `length`
// and, when the picked style was trained for another length and has any label,
// reference or imported example, retrains it on this thread (styles lock released).
void taste_stamp(Engine& engine, size_t length, std::optional<std::string_view> style_id);

// Releases every loaded model, one slot lock at a time, so the next use loads the files anew.
void drop_models(Engine& engine);

}  // namespace engine
