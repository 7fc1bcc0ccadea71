// The bindings of the built-in decoders over arbitrary bytes: error paths that leave
// the libraries by longjmp, pixel layouts, and the row-by-row JPEG reader feeding the
// streaming resampler.
#include <cstddef>
#include <cstdint>

#include "codecs/codecs.h"
#include "library/pixels.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Small pictures only, so that the fuzzer spends its time on structure.
    codecs::set_max_pixels(1 << 20);
    std::span<const uint8_t> bytes(data, size);
    if (auto d = codecs::decode(bytes)) {
        const pixels::Image& img = d->image;
        if (img.data.size() != size_t{img.width} * img.height * img.channels) __builtin_trap();
        (void)pixels::apply_orientation(img, d->orientation);
    }
    if (auto rows = codecs::JpegRows::open(bytes)) {
        auto& r = **rows;
        auto resizer = pixels::RowResizer::make(r.width(), r.height(), r.channels(), (r.width() + 3) / 4,
                                                (r.height() + 3) / 4, pixels::Filter::TRIANGLE);
        if (!resizer) return 0;
        std::vector<uint8_t> row(size_t{r.width()} * r.channels());
        for (uint32_t y = 0; y < r.height(); ++y) {
            if (!r.next(row.data())) return 0;
            resizer->push(row.data());
        }
        (void)r.finish();
        (void)resizer->take();
    }
    return 0;
}
