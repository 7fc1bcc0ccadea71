// Any bytes as a model file: the reader answers a blob or one of its error texts, never reads out of bounds.
#include <cstddef>
#include <cstdint>

#include "gpu/clip_weights.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto fields = clipgpu::parse_fields({data, size});
    if (fields)
        for (const auto& f : *fields)
            if (f.end > size || f.begin > f.end) __builtin_trap();
    auto prep = clipgpu::prepare({data, size});
    if (prep) {
        std::int64_t total = 0;
        for (auto s : prep->sizes) total += s;
        if (total != static_cast<std::int64_t>(prep->blob.size())) __builtin_trap();
    }
    return 0;
}
