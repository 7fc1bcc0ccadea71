/*
 * Looks up the orientation in EXIF bytes. The APP1 and blob readers step over a six-byte prefix
 * and hand the rest to the TIFF reader, which picks the byte order, follows the offset to the
 * first directory and scans its entries.
 */
#include "exif.h"

namespace common {

namespace {

std::uint32_t rd16(const std::uint8_t* p, bool le) { return le ? p[0] | (p[1] << 8) : (p[0] << 8) | p[1]; }

std::uint32_t rd32(const std::uint8_t* p, bool le) {
    return le ? std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
                    (std::uint32_t(p[3]) << 24)
              : (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
                    std::uint32_t(p[3]);
}

}  // namespace

std::optional<int> exif_orientation_tiff(std::span<const std::uint8_t> t) {
    const std::size_t e = t.size();
    if (e < 8) return std::nullopt;
    bool le;
    if (t[0] == 'I' && t[1] == 'I')
        le = true;
    else if (t[0] == 'M' && t[1] == 'M')
        le = false;
    else
        return std::nullopt;
    if (rd16(&t[2], le) != 42) return std::nullopt;
    // Held in 64 bits so that adding to an offset near 2^32 cannot wrap and slip past the bounds
    // tests.
    const std::uint64_t o = rd32(&t[4], le);
    if (o + 2 > e) return std::nullopt;
    const std::uint32_t n = rd16(&t[o], le);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t entry = o + 2 + 12 * i;
        // The count may promise more entries than the data holds. With o = 8, entry 1 starts at 22
        // and needs 34 bytes.
        if (entry + 12 > e) break;
        if (rd16(&t[entry], le) == 274) {
            // A 16-bit value fills the first two of the four value bytes in either byte order.
            std::uint32_t v = rd16(&t[entry + 8], le);
            if (v >= 1 && v <= 8) return static_cast<int>(v);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<int> exif_orientation_app1(std::span<const std::uint8_t> p) {
    // Six prefix bytes plus the eight-byte TIFF header.
    if (p.size() < 14) return std::nullopt;
    if (p[0] != 'E' || p[1] != 'x' || p[2] != 'i' || p[3] != 'f') return std::nullopt;
    return exif_orientation_tiff(p.subspan(6));
}

std::optional<int> exif_orientation_blob(std::span<const std::uint8_t> b) {
    if (b.size() >= 6 && b[0] == 'E' && b[1] == 'x' && b[2] == 'i' && b[3] == 'f') return exif_orientation_app1(b);
    return exif_orientation_tiff(b);
}

}  // namespace common
