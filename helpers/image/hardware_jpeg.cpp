/*
 * Decodes JPEG files through sessions made by an installed factory, and scales the resulting
 * pictures. reserve adds a job's cost to a backlog and release takes it off again, while submit
 * queues the job on the single worker. decode finds or creates the session for the frame's size,
 * reads the file into a reused buffer and hands it over. lock_ guards the backlog and no_decoder_;
 * the sessions, buffer and failure count have no lock and rely on being touched by one thread.
 */
#include "hardware_jpeg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/image_header.h"
#include "gpu_shrink.h"

namespace image {

namespace {

std::mutex maker_lock;
std::function<std::unique_ptr<SessionFactory>()> factory_maker;

// The maker runs with maker_lock held, so it must not call set_session_factory_maker or construct
// a default HardwareJPEG itself: the mutex is not recursive.
std::unique_ptr<SessionFactory> make_factory() {
    std::lock_guard g(maker_lock);
    return factory_maker ? factory_maker() : nullptr;
}

constexpr std::size_t kMaxSessions = 4;
constexpr off_t kMaxInputBytes = 2'147'483'647;

}  // namespace

void set_session_factory_maker(std::function<std::unique_ptr<SessionFactory>()> maker) {
    std::lock_guard g(maker_lock);
    factory_maker = std::move(maker);
}

HardwareJPEG::HardwareJPEG() : HardwareJPEG(make_factory()) {}

// no_decoder_ is declared before factory_, so it is set from the parameter while that still holds
// the factory. Initialised after the move, it would be true every time.
HardwareJPEG::HardwareJPEG(std::unique_ptr<SessionFactory> factory)
    : no_decoder_(factory == nullptr), factory_(std::move(factory)), worker_(1, "zl-image.hw", Qos::user_interactive) {}

HardwareJPEG::~HardwareJPEG() = default;

// The returned pointer is borrowed from sessions_ and dies when drop_session removes that size.
DecodeSession* HardwareJPEG::session_for(int width, int height) {
    const std::pair key{width, height};
    if (auto it = sessions_.find(key); it != sessions_.end()) return it->second.get();
    if (!factory_) return nullptr;
    auto made = factory_->create(width, height);
    if (!made) {
        ++failures_;
        // failures_ counts failures in a row, since a success resets it. The third one ends
        // hardware decoding, as does a single `unusable`; from then on reserve refuses even forced
        // work.
        if (made.error() == SessionError::unusable || failures_ > 2) {
            std::lock_guard g(lock_);
            no_decoder_ = true;
        }
        return nullptr;
    }
    failures_ = 0;
    // recent_ holds creation order, and a cache hit does not move its entry. A fifth size
    // therefore evicts the session made first, even if it was used a moment ago.
    if (sessions_.size() >= kMaxSessions && !recent_.empty()) drop_session(recent_.front());
    auto* session = made->get();
    sessions_[key] = std::move(*made);
    recent_.push_back(key);
    return session;
}

// The key is taken by value because a caller passes recent_.front(), an element that the erase
// below removes.
void HardwareJPEG::drop_session(std::pair<int, int> key) {
    sessions_.erase(key);
    std::erase(recent_, key);
}

bool HardwareJPEG::read_input(const std::string& path, std::size_t& size) {
    auto opened = common::open_regular(path);
    if (!opened) return false;
    const int fd = *opened;
    struct stat st{};
    bool ok = ::fstat(fd, &st) == 0 && st.st_size >= 1 && st.st_size <= kMaxInputBytes;
    if (ok) {
        size = static_cast<std::size_t>(st.st_size);
        if (input_capacity_ < size) {
            // Grows by at least half, so slowly rising file sizes do not reallocate each time: a
            // 10 MB buffer facing an 11 MB file becomes 15 MB.
            const std::size_t grown = std::max(size, input_capacity_ + input_capacity_ / 2);
            // The old contents are not needed, so they are freed first and both blocks never
            // coexist. The capacity stays 0 if the allocation fails.
            input_.reset();
            input_capacity_ = 0;
            input_.reset(new (std::nothrow) std::uint8_t[grown]);
            if (input_) input_capacity_ = grown;
            ok = input_ != nullptr;
        }
    }
    for (std::size_t done = 0; ok && done < size;) {
        const ssize_t n = ::pread(fd, input_.get() + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes here means the file became shorter after fstat, so the read fails instead of
        // passing on a partly filled buffer.
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return ok;
}

std::optional<Pixels> HardwareJPEG::decode(const std::string& path, const JPEGFrame& frame) {
    // The decoded picture is one allocation of the frame's size: keep it within what any decode may take.
    if (frame.width <= 0 || frame.height <= 0 ||
        static_cast<std::int64_t>(frame.width) * frame.height > kMaxDecodePixels)
        return std::nullopt;
    DecodeSession* session = session_for(frame.width, frame.height);
    if (!session) return std::nullopt;
    std::size_t size = 0;
    std::optional<Pixels> answer;
    if (read_input(path, size)) {
        auto decoded = session->decode({input_.get(), size});
        // A picture of another size or channel count is dropped but the session stays; only
        // `invalid_session` removes it.
        if (decoded && decoded->w == frame.width && decoded->h == frame.height && decoded->channels == 4)
            answer = std::move(*decoded);
        else if (!decoded && decoded.error() == SessionError::invalid_session)
            drop_session({frame.width, frame.height});
    }
    if (input_capacity_ > kResidentInputLimit) {
        input_.reset();
        input_capacity_ = 0;
    }
    return answer;
}

bool HardwareJPEG::reserve(bool force, double hw_cost, double sw_cost) {
    std::lock_guard g(lock_);
    if (no_decoder_) return false;
    // With a backlog of 30 and a hardware cost of 10, m is 40: a software cost of 35 is refused
    // and leaves the backlog alone, while 40 is admitted and raises it to 40.
    const double m = hw_cost + backlog_ms_;
    if (force || sw_cost >= m) {  // false for a NaN on either side
        backlog_ms_ = m;
        return true;
    }
    return false;
}

void HardwareJPEG::release(double cost) {
    std::lock_guard g(lock_);
    backlog_ms_ = backlog_ms_ - cost > 0 ? backlog_ms_ - cost : 0;
}

bool HardwareJPEG::no_decoder() {
    std::lock_guard g(lock_);
    return no_decoder_;
}

double HardwareJPEG::backlog_ms() {
    std::lock_guard g(lock_);
    return backlog_ms_;
}

// No text selects the GPU, but text that matches no name selects lanczos.
Scaler scaler_from_text(const char* text) {
    if (!text) return Scaler::gpu;
    if (std::strcmp(text, "gpu") == 0) return Scaler::gpu;
    if (std::strcmp(text, "cg") == 0) return Scaler::cg;
    if (std::strcmp(text, "lanczos5") == 0) return Scaler::lanczos5;
    return Scaler::lanczos;
}

std::optional<Pixels> scale_pixels(const Pixels& bgra, int w, int h, int orientation, Scaler scaler,
                                   GPUShrinker* shrinker) {
    // Only shrinking is accepted: a target larger than the source on either side gives nothing.
    if (w <= 0 || h <= 0 || w > bgra.w || h > bgra.h || bgra.channels != 4) return std::nullopt;
    const bool resize = w != bgra.w || h != bgra.h;
    Pixels scaled;
    if (scaler == Scaler::gpu && shrinker && resize) {
        scaled = Pixels{w, h, 4, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
        if (!shrinker->shrink(bgra, w, h, scaled.data.data())) return std::nullopt;
    } else {
        // An unchanged size takes this branch with every scaler and just copies the picture.
        scaled = resize ? resize_tent(bgra, w, h) : bgra;
    }
    return orient(bgra_to_rgb(scaled), orientation);
}

}  // namespace image
