#include "hardware_jpeg.h"

#include <cstring>

namespace image {

bool hardware_decoder_present() { return false; }

HardwareJPEG::HardwareJPEG() : no_decoder_(!hardware_decoder_present()), worker_(1, "zl-image.hw", Qos::user_interactive) {}

std::optional<Pixels> HardwareJPEG::decode(const std::string&, const JPEGFrame&) {
    // No session can be created without a decoder; the third failure (here: the first) marks it unusable.
    ++failures_;
    std::lock_guard g(lock_);
    no_decoder_ = true;
    return std::nullopt;
}

bool HardwareJPEG::reserve(bool force, double hw_cost, double sw_cost) {
    std::lock_guard g(lock_);
    if (no_decoder_) return false;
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

Scaler scaler_from_text(const char* text) {
    if (!text) return Scaler::gpu;
    if (std::strcmp(text, "gpu") == 0) return Scaler::gpu;
    if (std::strcmp(text, "cg") == 0) return Scaler::cg;
    if (std::strcmp(text, "lanczos5") == 0) return Scaler::lanczos5;
    return Scaler::lanczos;
}

std::optional<Pixels> scale_pixels(const Pixels& bgra, int w, int h, int orientation, Scaler) {
    if (w <= 0 || h <= 0 || w > bgra.w || h > bgra.h || bgra.channels != 4) return std::nullopt;
    Pixels scaled = resize_tent(bgra, w, h);
    return orient(bgra_to_rgb(scaled), orientation);
}

}  // namespace image
