// `JPEGFrame`: the frame size, type and EXIF orientation of a JPEG, from its header without decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace image {

struct JPEGFrame {
    std::uint8_t sof = 0;  // start-of-frame marker code
    int precision = 0;
    int components = 0;
    int width = 0;  // stored, before orientation
    int height = 0;
    int orientation = 1;  // from an APP1 before the frame; 1 when none

    // Baseline or extended sequential Huffman, 8-bit, three components.
    bool is_hardware_friendly() const { return (sof == 0xC0 || sof == 0xC1) && precision == 8 && components == 3; }

    // Walks the marker segments up to the first frame header; nothing when none comes before the scan.
    static std::optional<JPEGFrame> scan(std::span<const std::uint8_t> data);
};

}  // namespace image
