// The TIFF/EXIF reader over arbitrary bytes, with every field rendered for display.
#include <cstddef>
#include <cstdint>

#include "library/exif.h"
#include "library/media_facts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto e = exif::parse(std::span<const uint8_t>(data, size));
    if (!e) return 0;
    (void)exif::orientation(*e);
    for (const exif::Field& f : e->fields) {
        (void)exif::display(*e, f);
        (void)media::exif_value_text(*e, f.tag, f.ifd);
        // The cap of 64 bounds the work on a field with a large count; a field of 3 values is read
        // at indices 0, 1 and 2, both as a number and as an unsigned integer.
        for (uint32_t i = 0; i < f.value.count && i < 64; ++i) {
            (void)f.value.number_at(i);
            (void)f.value.uint_at(i);
        }
    }
    return 0;
}
