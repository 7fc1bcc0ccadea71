// The software decode path: any readable picture to a downsized, upright, packed RGB image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "image_source.h"

namespace image {

struct DecodedPicture {
    Pixels rgb;  // w × h × 3
    int ow = 0;  // upright size of the source
    int oh = 0;
};

enum class Colour { as_tagged, managed };

// Decodes `path` to at most `max` pixels on the long side, never enlarged; managed output is converted to sRGB.
std::optional<DecodedPicture> software_decode(const std::string& path, std::int64_t max, Colour colour);

// The same for an open source; shared by the one-shot commands.
std::optional<DecodedPicture> decode_source(ImageSource& src, std::int64_t max, Colour colour,
                                            std::vector<std::uint8_t>* icc_out = nullptr);

}  // namespace image
