// What a picture file says of itself before any pixel is decoded: its stored size from
// the header of a JPEG (SOF), PNG (IHDR), BMP, GIF or WebP, and the file opened only
// when it is a regular file. Photo folders, cards and shares are not to be trusted: a
// few bytes may claim billions of pixels, and a FIFO named like a photo never ends.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace common {

struct ImageHeader {
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// The stored size read from the first bytes of a file; nothing when they are none of
// those formats, are cut short before the size, or claim an empty side. For a GIF, the
// larger of its screen and its first image.
std::optional<ImageHeader> image_header(std::span<const std::uint8_t> head);

// Walks the marker segments of a JPEG's head up to its first scan, handing each to `visit`
// (its marker and the bytes after its length) until `visit` answers true; false when the
// stream breaks, is cut short or reaches the pixels first.
bool walk_jpeg_segments(std::span<const std::uint8_t> jpeg,
                        const std::function<bool(std::uint8_t marker, std::span<const std::uint8_t> body)>& visit);

// The most pixels a file of `file_bytes` may claim, at most `ceiling`. A photo, even of
// flat colour, takes far more than a byte per thousand pixels; a few bytes claiming a
// huge picture would cost all of it in memory before the decoder found the data
// missing. Up to 2^24 pixels pass whatever the file's size.
std::int64_t claimed_pixel_cap(std::uint64_t file_bytes, std::int64_t ceiling);

// A descriptor of the regular file at `path`, read-only, close-on-exec and blocking;
// opened without blocking, so that a FIFO or a device is refused instead of waited on.
// The error is the system's text, or "not a regular file".
std::expected<int, std::string> open_regular(const std::string& path);

}  // namespace common
