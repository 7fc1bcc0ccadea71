// The RAW preview scanner over arbitrary bytes: candidates, marker walks, EXIF
// blocks inside previews and the container signatures.
#include <cstddef>
#include <cstdint>

#include "library/rawpreview.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    auto p = rawpreview::extract_bytes(bytes);
    if (p && (p->jpeg.size() < 4 || p->jpeg[0] != 0xFF || p->jpeg[1] != 0xD8)) __builtin_trap();
    (void)rawpreview::extract_bytes(bytes, rawpreview::Size{4000, 6000});
    (void)rawpreview::find_exif(bytes);
    return 0;
}
