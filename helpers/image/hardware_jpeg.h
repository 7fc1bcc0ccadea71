// `HardwareJPEG`: the hardware JPEG path's decoder state: one session per frame size (at most four), the
// resident input buffer, the count of failed session creations, the admission backlog and one worker thread.
// The decoding itself goes through a `SessionFactory`: a platform layer over the machine's JPEG decode engine.
// This build carries none, so unless one is installed (the tests install a libjpeg-turbo stand-in) `no_decoder`
// is set from the start and every request takes the software path.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "jpeg_frame.h"
#include "pixels.h"
#include "worker_pool.h"

namespace image {

class GPUShrinker;

// What a session operation answers besides success.
enum class SessionError {
    failed,           // this attempt failed
    unusable,         // the decode engine is missing or cannot serve this process: never try again
    invalid_session,  // the session died; it must be dropped
};

// One decompression session for frames of one stored size.
class DecodeSession {
public:
    virtual ~DecodeSession() = default;
    // Decodes a whole JPEG file held in memory into 32-bit BGRA of the session's size.
    virtual std::expected<Pixels, SessionError> decode(std::span<const std::uint8_t> file) = 0;
};

class SessionFactory {
public:
    virtual ~SessionFactory() = default;
    virtual std::expected<std::unique_ptr<DecodeSession>, SessionError> create(int width, int height) = 0;
};

// The factory every new `HardwareJPEG` gets; nothing (the default here) means no hardware decoder.
void set_session_factory_maker(std::function<std::unique_ptr<SessionFactory>()> maker);

// The resident input buffer is kept between files up to this size; a larger one is freed after its request,
// so one huge file does not pin its memory for the rest of the process.
inline constexpr std::size_t kResidentInputLimit = 64u << 20;

class HardwareJPEG {
public:
    HardwareJPEG();
    explicit HardwareJPEG(std::unique_ptr<SessionFactory> factory);
    ~HardwareJPEG();

    // Decodes `path` to BGRA of the frame's stored size; nothing when the hardware cannot.
    std::optional<Pixels> decode(const std::string& path, const JPEGFrame& frame);

    // Admits `hw_cost` ms of work when a decoder exists and (force or sw_cost ≥ backlog + hw_cost).
    bool reserve(bool force, double hw_cost, double sw_cost);
    // Removes finished work from the backlog, never below 0.
    void release(double cost);
    void submit(std::function<void()> job, std::function<void()> on_failure) {
        worker_.submit(std::move(job), std::move(on_failure));
    }

    bool no_decoder();
    double backlog_ms();
    // For tests: the cached session sizes, oldest first, and the resident buffer's size.
    std::deque<std::pair<int, int>> recent() const { return recent_; }
    std::size_t input_capacity() const { return input_capacity_; }
    int failures() const { return failures_; }

private:
    DecodeSession* session_for(int width, int height);
    void drop_session(std::pair<int, int> key);
    bool read_input(const std::string& path, std::size_t& size);

    std::mutex lock_;
    bool no_decoder_;
    double backlog_ms_ = 0;
    // Used by the worker thread only.
    std::unique_ptr<SessionFactory> factory_;
    std::map<std::pair<int, int>, std::unique_ptr<DecodeSession>> sessions_;
    std::deque<std::pair<int, int>> recent_;
    int failures_ = 0;
    std::unique_ptr<std::uint8_t[]> input_;
    std::size_t input_capacity_ = 0;
    WorkerPool worker_;  // last: its thread stops before the state it uses goes
};

// Scalers of the hardware path, from ZL_IMAGE_HW_SCALE.
enum class Scaler { gpu, cg, lanczos5, lanczos };
Scaler scaler_from_text(const char* text);

// Scales a stored BGRA picture to w × h (given before rotation), turns it upright and packs it into RGB.
// "gpu" with a shrinker and a size change runs the shrinker, and its failure is the answer; the CPU
// scalers are all the tent shrink here.
std::optional<Pixels> scale_pixels(const Pixels& bgra, int w, int h, int orientation, Scaler scaler,
                                   GPUShrinker* shrinker = nullptr);

}  // namespace image
