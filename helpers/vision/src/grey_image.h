// The pictures the analysis works on: 8-bit RGB and 8-bit grey, upright, and how they are made from each kind
// of source.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vision {

// Tightly packed 8-bit grey pixels, rows top to bottom.
struct GreyImage {
    long width = 0;
    long height = 0;
    std::vector<std::uint8_t> pixels;
};

// Tightly packed 8-bit RGB pixels (3 bytes each), rows top to bottom.
struct RgbImage {
    long width = 0;
    long height = 0;
    std::vector<std::uint8_t> pixels;
};

// Tightly packed 8-bit RGB pixels owned by someone else.
struct RgbView {
    const std::uint8_t* pixels = nullptr;
    long width = 0;
    long height = 0;
};

inline RgbView view(const RgbImage& image) { return {image.pixels.data(), image.width, image.height}; }

// The upright picture of an image file (JPEG, PNG, BMP, GIF), its EXIF orientation applied;
// "cannot decode image" when the file cannot be read as one (or is no regular file), "image too
// large: WxH" when its header claims more pixels than the file could hold or than a request may carry.
std::expected<RgbImage, std::string> rgb_from_file(const std::string& path);

// Tightly packed 8-bit RGB bytes of `width` x `height` pixels, seen in place; the bad-pixel-buffer text when a
// side is below 1 or the byte count is not width x height x 3.
std::expected<RgbView, std::string> rgb_from_pixels(std::string_view rgb, std::int64_t width, std::int64_t height);

// The grey picture of an RGB one: the mean of the three channels.
GreyImage grey_of(RgbView rgb);

// The text for a pixel buffer that cannot become a picture.
std::string bad_pixel_buffer_text(std::int64_t width, std::int64_t height, std::size_t bytes);

// Turns a picture stored with EXIF orientation 1..8 upright.
GreyImage apply_orientation(GreyImage stored, int orientation);
RgbImage apply_orientation(RgbImage stored, int orientation);

}  // namespace vision
