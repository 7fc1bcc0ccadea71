// libFuzzer target: zl-vision's request line parser over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/vision_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto line = common::parse_vision_request({reinterpret_cast<const char*>(data), size});
    if (auto* p = std::get_if<common::VisionPixelRequest>(&line)) {
        // What reaches the payload reader is always framed and bounded.
        if (p->sizes.empty() || p->sizes.size() > common::kVisionMaxRequestImages) __builtin_trap();
        std::int64_t total = 0;
        for (auto [w, h] : p->sizes) {
            if (w < 0 || h < 0 || (w != 0 && h > common::kVisionMaxImagePixels / w)) __builtin_trap();
            total += w * h;
        }
        if (total > common::kVisionMaxRequestPixels) __builtin_trap();
    }
    return 0;
}
