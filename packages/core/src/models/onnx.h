// Model sessions: the one ONNX Runtime environment and its log filter, the options
// every session gets, sessions from a file or from compiled-in bytes, and pools of
// identical sessions that serve concurrent runs.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"

namespace onnx {

// An owned session; used by one thread at a time.
using Session = Ort::Session;

// Number of 32-bit floats in one picture of an image-embedding model: [1, 3, 224, 224].
inline constexpr size_t kVisionPixels = 3 * 224 * 224;

// The text of a run whose session lock was left poisoned by a failed holder.
inline constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

// Creates the process-wide environment "default" once (later calls do nothing):
// verbose logging when ZL_ORT_VERBOSE exists, whatever its value.
void init_environment();

// The environment (created on first use).
Ort::Env& environment();

// Whether the environment was created verbose.
bool verbose();

// The application-log line for one ONNX Runtime message, or nothing when the filter drops it.
std::optional<std::string> log_line(bool verbose, OrtLoggingLevel severity, std::string_view message);

// The logging function given to ONNX Runtime; `param` points at the verbose flag. Never fails.
void log_callback(void* param, OrtLoggingLevel severity, const char* category, const char* logid,
                  const char* code_location, const char* message);

// The options every session gets: device-selection policy "max efficiency", spinning off
// unless ZL_SPIN is exactly "1", and the intra-op thread count when one is given.
Result<Ort::SessionOptions> session_options(std::optional<int> intra_threads);

// Fails with why when a model (its file's bytes) cannot be loaded safely: a tensor
// anywhere in it keeps its data at an external location, or the file cannot be read as a
// model at all.
Result<void> self_contained(std::string_view model);

// Fails "{path}: refused: {why}" when the bytes of the model file at `model` may not be
// handed to ONNX Runtime (self_contained).
Result<void> loadable(const std::filesystem::path& model, std::string_view bytes);

// The compiled-in bytes to use for a model path that does not exist on disk.
std::optional<std::string_view> model_bytes(const std::filesystem::path& model);

// Opens a session from the file's bytes once they are loadable and the catalogue's file
// of that name (modelpacks::matches_catalogue), or from the compiled-in copy when the
// file does not exist; failures read "{path}: {message}".
Result<Session> open_session(const std::filesystem::path& model, std::optional<int> intra_threads);

// As open_session; a model on disk whose weights are float16 is loaded as its widened
// single-precision form (models/widen.h), streamed to the runtime, so that the session
// holds its weights once. A model that cannot be widened is opened as it is.
Result<Session> open_session_widened(const std::filesystem::path& model, std::optional<int> intra_threads);

// As open_session, with the CoreML execution provider when it can be appended
// (it cannot on this platform: the session then runs on the CPU, unreported).
Result<Session> open_session_coreml(const std::filesystem::path& model, std::optional<int> intra_threads);

// Copies of one model that may run in parallel, each behind its own lock, taken
// round-robin with a try-lock and a waiting fallback.
class SessionPool {
public:
    explicit SessionPool(std::vector<Session> sessions);
    // max(copies, 1) copies that all run on one session (ONNX Runtime runs one session
    // from many threads at once), so that the model's weights are in memory once.
    SessionPool(Session shared, size_t copies);
    SessionPool(SessionPool&& other) noexcept;
    SessionPool& operator=(SessionPool&&) = delete;

    // Number of copies (at least one).
    size_t size() const { return slots_.size(); }

    // Runs f(session, slot index) on one copy: the first free one from the counter's
    // pick onwards, else waits for the picked one. A copy whose holder failed (threw)
    // is poisoned: it is skipped while another is free, and waiting on it fails the run
    // with kPoisoned. f returns a Result.
    template <typename F>
    auto with_session(F&& f) -> std::invoke_result_t<F&, Session&, size_t>;

private:
    struct Slot {
        std::mutex mutex;
        bool poisoned = false;
        std::shared_ptr<Session> session;  // the slot's own, or shared with the other slots
        explicit Slot(std::shared_ptr<Session> s) : session(std::move(s)) {}
    };
    // Holds a slot's lock; a holder that leaves by an exception poisons the slot.
    class Hold {
    public:
        explicit Hold(Slot& s) : slot_(s), exceptions_(std::uncaught_exceptions()) {}
        ~Hold() {
            if (std::uncaught_exceptions() > exceptions_) slot_.poisoned = true;
            slot_.mutex.unlock();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        Slot& slot_;
        int exceptions_;
    };
    std::vector<std::unique_ptr<Slot>> slots_;
    std::atomic<size_t> next_{0};
};

// Opens max(copies, 1) sessions of one model at once, one thread per copy, each with
// 2 intra-op threads; the first failing copy's text fails the whole pool.
Result<SessionPool> load_parallel(const std::filesystem::path& model, size_t copies);

// How many copies a small-model pool gets: ZL_SMALL_COPIES when it is an unsigned
// number, else the online-processor rule.
size_t small_copies();

// The copy rule itself: `value` is ZL_SMALL_COPIES when set, `cpus` the online
// processors (0 or negative when unknown).
size_t small_copies_rule(std::optional<std::string_view> value, long cpus);

// Runs an image-embedding model on one picture (kVisionPixels floats, taken over);
// answers the "image_embeds" output.
Result<std::vector<float>> run_vision(SessionPool& pool, std::vector<float> pixels);

// Runs an image-embedding model on several pictures at once (each kVisionPixels floats);
// answers their "image_embeds" rows in order.
Result<std::vector<std::vector<float>>> run_vision_batch(SessionPool& pool,
                                                         std::span<const std::vector<float>* const> pictures);

// Pictures of an image-embedding model run a few at a time: a picture that finds no run
// going runs at once, alone; one that comes while a run is going waits, and a further copy
// of the pool starts a run only once `max_batch` pictures wait; when a run ends, the next
// takes up to `max_batch` of the waiting pictures. Runs of several pictures cost less per
// picture than runs of one. A run that fails is run again one picture at a time, so each
// picture fails only for itself. Each picture's embedding is the one a run of it alone
// gives. Safe from many threads.
class VisionBatcher {
public:
    VisionBatcher(SessionPool& pool, size_t max_batch);
    // The "image_embeds" row of one picture (kVisionPixels floats, taken over).
    Result<std::vector<float>> run(std::vector<float> pixels);
    // Pictures waiting for a copy now; the most one run has taken so far; the runs so far
    // (a failed run's repeats one by one among them) and the pictures they took (for
    // diagnostics and tests).
    size_t waiting();
    size_t largest_batch();
    std::pair<size_t, size_t> runs_and_pictures();

private:
    struct Request {
        std::vector<float> pixels;
        std::optional<Result<std::vector<float>>> result;
    };
    SessionPool& pool_;
    const size_t max_batch_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::deque<Request*> waiting_;
    size_t running_ = 0;  // batches in their run, at most one per copy
    size_t largest_ = 0;
    size_t runs_ = 0;
    size_t pictures_ = 0;
};

// Runs a session with the single input "pixel_values" and answers all values of its
// "image_embeds" output as 32-bit floats.
Result<std::vector<float>> run_embeds(Session& session, Ort::Value& input);

template <typename F>
auto SessionPool::with_session(F&& f) -> std::invoke_result_t<F&, Session&, size_t> {
    const size_t n = slots_.size();
    const size_t start = next_.fetch_add(1, std::memory_order_relaxed);
    for (size_t i = 0; i < n; ++i) {
        const size_t k = (start + i) % n;
        Slot& s = *slots_[k];
        if (!s.mutex.try_lock()) continue;
        if (s.poisoned) {
            s.mutex.unlock();
            continue;
        }
        Hold hold(s);
        return f(*s.session, k);
    }
    const size_t k = start % n;
    Slot& s = *slots_[k];
    s.mutex.lock();
    if (s.poisoned) {
        s.mutex.unlock();
        return fail(std::string(kPoisoned));
    }
    Hold hold(s);
    return f(*s.session, k);
}

}  // namespace onnx
