// libFuzzer target: the EXIF orientation reader over arbitrary APP1 payloads and bare TIFF blobs.
#include <cstddef>
#include <cstdint>

#include "common/exif.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    if (auto o = common::exif_orientation_app1(bytes); o && (*o < 1 || *o > 8)) __builtin_trap();
    if (auto o = common::exif_orientation_blob(bytes); o && (*o < 1 || *o > 8)) __builtin_trap();
    return 0;
}
