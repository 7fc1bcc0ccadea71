// Serve mode: decode requests on standard input, replies and RGB payloads on standard output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hardware_jpeg.h"

namespace image {

struct ServeSettings {
    bool trace = false;                        // ZL_IMAGE_TRACE exactly "1"
    Scaler scaler = Scaler::gpu;               // ZL_IMAGE_HW_SCALE
    std::int64_t hw_max_pixels = 32'000'000;   // ZL_IMAGE_HW_MAX_MP × 1,000,000
    double hw_bias = 1;                        // ZL_IMAGE_HW_BIAS
};

// Reads the settings from the environment once; a number counts only when it is the whole value and
// (for the pixel limit) when its product with 1,000,000 is finite and fits 64 bits.
ServeSettings read_serve_settings();

// Most requests in flight at once: the reader waits for a reply before it accepts more, so a flood of lines
// cannot grow the queues without bound.
inline constexpr int kMaxRequestsInFlight = 1024;

// Runs serve mode until end of input, then waits for every job; returns the exit status (0).
int serve(const std::vector<std::string>& args);

}  // namespace image
