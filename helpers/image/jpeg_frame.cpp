/*
 * Finds a JPEG's first frame header by hopping from marker to marker along the segment lengths,
 * picking up the orientation from APP1 segments on the way. It gives nothing when the data runs
 * out, when a segment does not lead to another marker, or when the scan or end marker comes first.
 */
#include "jpeg_frame.h"

#include <algorithm>

#include "common/exif.h"

namespace image {

std::optional<JPEGFrame> JPEGFrame::scan(std::span<const std::uint8_t> b) {
    const std::size_t n = b.size();
    if (n < 6 || b[0] != 0xFF || b[1] != 0xD8 || b[2] != 0xFF) return std::nullopt;
    int orientation = 1;
    std::size_t d = 2;
    for (;;) {
        while (d + 1 < n && b[d + 1] == 0xFF) ++d;
        if (d + 1 >= n) return std::nullopt;
        if (n < d + 4) return std::nullopt;
        const std::uint8_t code = b[d + 1];
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD8)) {
            d += 2;
        } else if (code == 0xD9 || code == 0xDA) {
            return std::nullopt;
        } else {
            // The length counts its own two bytes: a length of 16 at d means 14 payload bytes from
            // d + 4 and the next marker at d + 18.
            const std::size_t len = (static_cast<std::size_t>(b[d + 2]) << 8) | b[d + 3];
            if (code == 0xE1) {
                const std::size_t start = d + 4;
                const std::size_t end = std::min(d + 2 + len, n);
                if (end > start) {
                    // An APP1 that yields no orientation leaves an earlier result alone.
                    if (auto o = common::exif_orientation_app1(b.subspan(start, end - start))) orientation = *o;
                }
            } else if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
                if (n < d + 10) return std::nullopt;
                JPEGFrame f;
                f.sof = code;
                f.precision = b[d + 4];
                f.height = (b[d + 5] << 8) | b[d + 6];
                f.width = (b[d + 7] << 8) | b[d + 8];
                f.components = b[d + 9];
                f.orientation = orientation;
                return f;
            }
            d += len + 2;
        }
        if (n < d + 4 || b[d] != 0xFF) return std::nullopt;
    }
}

}  // namespace image
