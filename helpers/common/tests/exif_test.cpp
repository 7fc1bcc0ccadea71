/*
 * Builds small TIFF blocks in memory and checks the orientation that the Exif readers report for
 * them. tiff() lays out the bytes and app1() puts the Exif prefix in front, so a test can cut or
 * patch a valid block at a known position.
 */
#include "common/exif.h"

#include <gtest/gtest.h>

#include <vector>

namespace common {
namespace {

// A TIFF structure with IFD0 holding the given (tag, value) entries, SHORT type.
std::vector<std::uint8_t> tiff(bool le, std::vector<std::pair<int, int>> entries, int magic = 42) {
    // Resulting layout: byte order in bytes 0-1, magic in 2-3, directory offset in 4-7, entry
    // count in 8-9, then 12 bytes per entry.
    std::vector<std::uint8_t> t;
    auto put16 = [&](int v) {
        if (le) {
            t.push_back(v & 0xFF);
            t.push_back((v >> 8) & 0xFF);
        } else {
            t.push_back((v >> 8) & 0xFF);
            t.push_back(v & 0xFF);
        }
    };
    auto put32 = [&](std::uint32_t v) {
        if (le) {
            put16(v & 0xFFFF);
            put16(v >> 16);
        } else {
            put16(v >> 16);
            put16(v & 0xFFFF);
        }
    };
    t.push_back(le ? 'I' : 'M');
    t.push_back(le ? 'I' : 'M');
    put16(magic);
    // The directory starts right after the 8-byte header.
    put32(8);
    put16(static_cast<int>(entries.size()));
    for (auto [tag, value] : entries) {
        put16(tag);
        // Type 3 with a count of 1 is a single SHORT. It fills the first two bytes of the
        // four-byte value field in either byte order, and the zero written last pads the rest.
        put16(3);
        put32(1);
        put16(value);
        put16(0);
    }
    put32(0);
    return t;
}

std::vector<std::uint8_t> app1(std::vector<std::uint8_t> t) {
    t.insert(t.begin(), {'E', 'x', 'i', 'f', 0, 0});
    return t;
}

TEST(Exif, OrientationFromApp1) {
    struct Case {
        std::vector<std::uint8_t> payload;
        std::optional<int> want;
    } cases[] = {
        {app1(tiff(true, {{274, 6}})), 6},
        {app1(tiff(false, {{274, 8}})), 8},
        {app1(tiff(true, {{256, 100}, {274, 3}})), 3},
        {app1(tiff(true, {{274, 9}})), std::nullopt},
        {app1(tiff(true, {{274, 0}, {274, 6}})), std::nullopt},  // the first tag 274 decides
        {app1(tiff(true, {})), std::nullopt},
        {app1(tiff(true, {{274, 6}}, 43)), std::nullopt},
        {app1(tiff(true, {{256, 1}})), std::nullopt},
        {{'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0}, std::nullopt},
        {{'J', 'F', 'I', 'F', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0}, std::nullopt},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(exif_orientation_app1(cases[i].payload), cases[i].want) << "case " << i;
}

TEST(Exif, TruncatedAndHostileOffsetsStayInBounds) {
    auto full = app1(tiff(true, {{256, 1}, {257, 1}, {274, 6}}));
    // The block has 6 + 8 + 2 + 3 * 12 + 4 = 56 bytes, so cuts of 0 to 55 bytes are tried. A cut
    // behind the orientation value may still yield 6, but no other value may appear.
    for (std::size_t n = 0; n < full.size(); ++n) {
        std::vector<std::uint8_t> cut(full.begin(), full.begin() + n);
        auto o = exif_orientation_app1(cut);
        if (o) {
            EXPECT_EQ(*o, 6);
        }
    }
    // IFD offset pointing far outside, and an entry count larger than the data.
    auto t = tiff(true, {{274, 6}});
    t[4] = 0xFF, t[5] = 0xFF, t[6] = 0xFF, t[7] = 0xFF;
    EXPECT_EQ(exif_orientation_tiff(t), std::nullopt);
    t = tiff(true, {{274, 6}});
    // The count now claims 65535 entries while one is present; that one is still found.
    t[8] = 0xFF, t[9] = 0xFF;
    EXPECT_EQ(exif_orientation_tiff(t), 6);
}

TEST(Exif, BlobWithOrWithoutPrefix) {
    EXPECT_EQ(exif_orientation_blob(tiff(false, {{274, 5}})), 5);
    EXPECT_EQ(exif_orientation_blob(app1(tiff(false, {{274, 7}}))), 7);
}

}  // namespace
}  // namespace common
