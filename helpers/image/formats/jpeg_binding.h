// libjpeg-turbo calls: DCT-scaled decoding and JPEG writing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../pixels.h"

namespace image {

// Writes packed RGB as a baseline JPEG of `quality` (0..100), embedding `icc` when it is not empty.
std::optional<std::vector<std::uint8_t>> encode_jpeg(const Pixels& rgb, int quality,
                                                     std::span<const std::uint8_t> icc);

// The smallest libjpeg scale M/8 (M = 1..8) whose result is still at least min_w × min_h.
int jpeg_scale_eighths(int width, int height, int min_w, int min_h);

}  // namespace image
