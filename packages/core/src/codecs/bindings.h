// What codecs/codecs.cpp needs of the per-library binding files (jpeg.cpp,
// png.cpp, webp.cpp). Not for use outside the codecs module.
#pragma once

#include <cstdio>
#include <span>

#include "codecs/codecs.h"

namespace codecs::binding {

// The orientation in a TIFF-structured EXIF block (1 when absent or unreadable).
uint32_t orientation_of_tiff(std::span<const uint8_t> block);

// The pixel-limit test every decoder runs before it allocates.
Result<void> check_limit(uint32_t width, uint32_t height);

Result<Info> jpeg_info(FILE* f);
Result<Decoded> jpeg_decode(std::span<const uint8_t> bytes);

Result<Info> png_info(FILE* f);
Result<Decoded> png_decode(std::span<const uint8_t> bytes);

Result<Info> webp_info(std::span<const uint8_t> bytes);
Result<Decoded> webp_decode(std::span<const uint8_t> bytes);

}  // namespace codecs::binding
