// `HardwareJPEG`: the hardware JPEG path's decoder state, admission backlog and one worker thread.
// This machine has no hardware JPEG decoder: the probe reports none, so `no_decoder` is set from the start
// and every request takes the software path; the routing and accounting stay complete for when one exists.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "jpeg_frame.h"
#include "pixels.h"
#include "worker_pool.h"

namespace image {

// Whether a hardware JPEG decoder is present on this machine.
bool hardware_decoder_present();

class HardwareJPEG {
public:
    HardwareJPEG();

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

private:
    std::mutex lock_;
    bool no_decoder_;
    double backlog_ms_ = 0;
    int failures_ = 0;
    WorkerPool worker_;
};

// Scalers of the hardware path, from ZL_IMAGE_HW_SCALE.
enum class Scaler { gpu, cg, lanczos5, lanczos };
Scaler scaler_from_text(const char* text);

// Scales a stored BGRA picture to w × h (given before rotation), turns it upright and packs it into RGB.
// The tent shrink stands in for every scaler here.
std::optional<Pixels> scale_pixels(const Pixels& bgra, int w, int h, int orientation, Scaler scaler);

}  // namespace image
