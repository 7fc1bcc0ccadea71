// Colour conversion over Little CMS: managed output in sRGB, crops in Display P3.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pixels.h"

namespace image {

// Converts packed RGB tagged with `icc` into sRGB; untagged pictures and non-RGB profiles are taken as sRGB.
void convert_to_srgb(Pixels& rgb, std::span<const std::uint8_t> icc);

// Converts packed RGB tagged with `icc` (empty: sRGB) into Display P3; false when no transform could be made.
bool convert_to_display_p3(Pixels& rgb, std::span<const std::uint8_t> icc);

// The Display P3 profile (P3 primaries, D65 white, the sRGB tone curve) as ICC bytes.
std::vector<std::uint8_t> display_p3_icc();

}  // namespace image
