// Packed 8-bit pictures, the tent shrink and the orientation turn shared by every decode path.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace image {

// w × h pixels of `channels` bytes each (3: R, G, B; 4: B, G, R, A), rows top to bottom, no padding.
struct Pixels {
    int w = 0;
    int h = 0;
    int channels = 3;
    std::vector<std::uint8_t> data;
};

// The most pixels one decode may allocate: larger sources are refused rather than decoded.
inline constexpr std::int64_t kMaxDecodePixels = 268'435'456;  // 2^28: a 200-megapixel scan still fits

// The most pixels a file of `file_bytes` may claim (common::claimed_pixel_cap).
std::int64_t pixel_cap(std::uint64_t file_bytes);

// A zeroed picture of w × h, or nothing when its size is empty or beyond kMaxDecodePixels.
std::optional<Pixels> make_pixels(int w, int h, int channels);

// Resamples to exactly w × h with a separable tent filter whose support is the scale factor (at least 1 pixel).
Pixels resize_tent(const Pixels& src, int w, int h);

// Turns a stored picture upright for EXIF orientation 1..8 (any other value: unchanged).
Pixels orient(Pixels src, int orientation);

// BGRA → packed RGB (bytes 2, 1, 0 of each pixel).
Pixels bgra_to_rgb(const Pixels& src);

// The upright size of a stored w × h picture with `orientation`.
inline std::pair<int, int> upright_size(int w, int h, int orientation) {
    return orientation >= 5 && orientation <= 8 ? std::pair{h, w} : std::pair{w, h};
}

// The largest size at most `max` on the long side with the aspect of uw × uh, never enlarged,
// each side rounded halves away from zero and at least 1.
std::pair<int, int> fit_size(int uw, int uh, std::int64_t max);

}  // namespace image
