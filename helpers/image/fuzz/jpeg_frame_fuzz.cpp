// libFuzzer target: the JPEG frame scanner over arbitrary file bytes.
#include <cstddef>
#include <cstdint>

#include "jpeg_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto frame = image::JPEGFrame::scan({data, size});
    if (frame && (frame->orientation < 1 || frame->orientation > 8 || frame->width > 0xFFFF)) __builtin_trap();
    return 0;
}
