// The picture the analysis works on: 8-bit grey, upright, and how it is made from each kind of source.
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

// The upright grey picture of an image file (JPEG, PNG, BMP, GIF), its EXIF orientation applied;
// "cannot decode image" when the file cannot be read as one (or is no regular file), "image too
// large: WxH" when its header claims more pixels than the file could hold or than a request may carry.
std::expected<GreyImage, std::string> grey_from_file(const std::string& path);

// The grey picture of tightly packed 8-bit RGB bytes of `width` x `height` pixels; the bad-pixel-buffer
// text when a side is below 1 or the byte count is not width x height x 3.
std::expected<GreyImage, std::string> grey_from_rgb(std::string_view rgb, std::int64_t width, std::int64_t height);

// The text for a pixel buffer that cannot become a picture.
std::string bad_pixel_buffer_text(std::int64_t width, std::int64_t height, std::size_t bytes);

// Turns a picture stored with EXIF orientation 1..8 upright.
GreyImage apply_orientation(GreyImage stored, int orientation);

}  // namespace vision
