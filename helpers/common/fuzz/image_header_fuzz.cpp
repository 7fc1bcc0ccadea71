// libFuzzer target: the header reader both helpers trust with a picture's claimed size,
// and the JPEG segment walk under it, over arbitrary file heads.
#include <cstddef>
#include <cstdint>

#include "common/image_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    if (auto h = common::image_header(bytes); h && (h->width <= 0 || h->height <= 0)) __builtin_trap();
    common::walk_jpeg_segments(bytes, [&](std::uint8_t, std::span<const std::uint8_t> body) {
        if (body.data() < data || body.data() + body.size() > data + size) __builtin_trap();
        return false;
    });
    auto cap = common::claimed_pixel_cap(size, 1 << 28);
    if (cap < (1 << 24) || cap > (1 << 28)) __builtin_trap();
    return 0;
}
