/*
 * Builds small JPEG byte strings in memory and checks what JPEGFrame::scan reads from them. The
 * helpers nest: segment() wraps a payload, sof() and exif() fill in particular payloads, and
 * jpeg() joins the parts in the order given, which matters because an orientation counts only if
 * it comes before the frame. One test compares the fields found for a table of inputs, the other
 * feeds in cut and overlong data.
 */
#include "jpeg_frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace image {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The stored length counts its own two bytes: a 14-byte payload is written as 00 10.
Bytes segment(std::uint8_t code, const Bytes& payload) {
    Bytes s = payload;
    s.insert(s.begin(), {0xFF, code, static_cast<std::uint8_t>((payload.size() + 2) >> 8),
                         static_cast<std::uint8_t>((payload.size() + 2) & 0xFF)});
    return s;
}

// Height precedes width, so 4000 × 3000 is stored as 0B B8 0F A0. Three bytes follow for each
// component: id, sampling factors and quantization table.
Bytes sof(std::uint8_t code, int precision, int w, int h, int components) {
    Bytes p = {static_cast<std::uint8_t>(precision), static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h),
               static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(components)};
    for (int i = 0; i < components; ++i) p.insert(p.end(), {static_cast<std::uint8_t>(i + 1), 0x11, 0});
    return segment(code, p);
}

// A big-endian TIFF block with one directory entry, tag 0x0112 of type SHORT. The two-byte value
// sits at the front of its four-byte field, so the orientation is the second byte there.
Bytes exif(int orientation) {
    return segment(0xE1, {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1,
                          0, static_cast<std::uint8_t>(orientation), 0, 0, 0, 0, 0, 0});
}

// Ends with an empty scan and the end marker, so with no parts the scanner meets a scan before any
// frame.
Bytes jpeg(std::vector<Bytes> parts) {
    Bytes b = {0xFF, 0xD8};
    for (auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    Bytes tail = {0xFF, 0xDA, 0, 2, 0xFF, 0xD9};
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

TEST(JpegFrame, Scan) {
    const Bytes app0 = segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    struct Case {
        const char* name;
        Bytes data;
        bool found;
        int sof, precision, components, width, height, orientation;
        bool friendly;
    } cases[] = {
        {"baseline with EXIF 6 first", jpeg({app0, exif(6), sof(0xC0, 8, 4000, 3000, 3)}), true, 0xC0, 8, 3, 4000, 3000, 6, true},
        {"EXIF after the frame is not seen", jpeg({sof(0xC0, 8, 40, 30, 3), exif(6)}), true, 0xC0, 8, 3, 40, 30, 1, true},
        {"extended sequential", jpeg({sof(0xC1, 8, 4, 3, 3)}), true, 0xC1, 8, 3, 4, 3, 1, true},
        {"progressive", jpeg({sof(0xC2, 8, 4, 3, 3)}), true, 0xC2, 8, 3, 4, 3, 1, false},
        {"grayscale", jpeg({sof(0xC0, 8, 4, 3, 1)}), true, 0xC0, 8, 1, 4, 3, 1, false},
        {"four components", jpeg({sof(0xC0, 8, 4, 3, 4)}), true, 0xC0, 8, 4, 4, 3, 1, false},
        {"12-bit", jpeg({sof(0xC1, 12, 4, 3, 3)}), true, 0xC1, 12, 3, 4, 3, 1, false},
        {"orientation 9 ignored", jpeg({exif(9), sof(0xC0, 8, 4, 3, 3)}), true, 0xC0, 8, 3, 4, 3, 1, true},
        {"DHT, JPG and DAC are no frames", jpeg({segment(0xC4, {0}), segment(0xC8, {0}), segment(0xCC, {0}), sof(0xC0, 8, 4, 3, 3)}), true, 0xC0, 8, 3, 4, 3, 1, true},
        {"fill bytes before a code", jpeg({Bytes{0xFF, 0xFF}, sof(0xC0, 8, 4, 3, 3)}), true, 0xC0, 8, 3, 4, 3, 1, true},
        {"scan before any frame", jpeg({}), false, 0, 0, 0, 0, 0, 0, false},
        {"not a JPEG", Bytes{0x89, 'P', 'N', 'G', 0, 0, 0, 0}, false, 0, 0, 0, 0, 0, 0, false},
        {"too short", Bytes{0xFF, 0xD8, 0xFF}, false, 0, 0, 0, 0, 0, 0, false},
    };
    for (auto& c : cases) {
        auto f = JPEGFrame::scan(c.data);
        ASSERT_EQ(f.has_value(), c.found) << c.name;
        // The remaining columns mean nothing when no frame is expected.
        if (!f) continue;
        EXPECT_EQ(f->sof, c.sof) << c.name;
        EXPECT_EQ(f->precision, c.precision) << c.name;
        EXPECT_EQ(f->components, c.components) << c.name;
        EXPECT_EQ(f->width, c.width) << c.name;
        EXPECT_EQ(f->height, c.height) << c.name;
        EXPECT_EQ(f->orientation, c.orientation) << c.name;
        EXPECT_EQ(f->is_hardware_friendly(), c.friendly) << c.name;
    }
}

// Tries every prefix, from nothing to the whole file. A cut may hide the frame, but a frame that
// is reported must have its full width. Each prefix gets its own vector, so a sanitizer can notice
// a read beyond it.
TEST(JpegFrame, TruncationNeverReadsPastTheEnd) {
    Bytes full = jpeg({exif(6), sof(0xC0, 8, 4000, 3000, 3)});
    for (std::size_t n = 0; n <= full.size(); ++n) {
        Bytes cut(full.begin(), full.begin() + static_cast<long>(n));
        auto f = JPEGFrame::scan(cut);
        if (f) {
            EXPECT_EQ(f->width, 4000);
        }
    }
    // A segment length pointing far beyond the data.
    Bytes huge = {0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xFF, 'E', 'x', 'i', 'f'};
    // The length claims 65,535 bytes where only six follow the marker.
    EXPECT_FALSE(JPEGFrame::scan(huge));
}

}  // namespace
}  // namespace image
