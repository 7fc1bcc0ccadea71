/*
 * Builds small TIFF blocks in memory with the rawfixture helpers, parses them and checks the
 * fields, orientation, rotation and display text that come out. Damage is done by overwriting
 * single bytes of a finished block, so those tests depend on the TIFF layout: an 8-byte header, a
 * 2-byte entry count, then 12-byte entries. A bad header or first directory must fail the parse,
 * while damage further in may cost no more than the part it touches.
 */
#include "library/exif.h"

#include <gtest/gtest.h>

#include "rawfixture.h"

namespace {

using namespace rawfixture;

TEST(Exif, ReadsBothByteOrdersWithSubAndThumbnailDirectories) {
    for (bool le : {true, false}) {
        SCOPED_TRACE(le ? "II" : "MM");
        Tiff t(le);
        // The sub-directory is placed first because its offset is the value of the 0x8769 entry in
        // the primary directory.
        uint32_t sub = t.sub({rationals(0x829A, {1, 250}), ascii(0xA434, "  Lens 50mm  ")});
        t.primary({ascii(0x010F, "Maker"), shorts(274, {6}), longs(0x8769, {sub})});
        t.thumbnail({shorts(274, {3})});
        auto e = exif::parse(t.bytes());
        ASSERT_TRUE(e) << e.error();
        // The primary says 6 and the thumbnail 3, so a mix-up of the two directories would show
        // here.
        EXPECT_EQ(exif::orientation(*e), 6u);
        const exif::Field* thumb = e->get(274, exif::In::THUMBNAIL);
        ASSERT_TRUE(thumb);
        EXPECT_EQ(thumb->value.uint_at(0), 3u);
        const exif::Field* lens = e->get(0xA434, exif::In::PRIMARY);
        ASSERT_TRUE(lens);
        // A field of the sub-directory is looked up under the primary image; its context still
        // tells where it came from.
        EXPECT_EQ(lens->context, exif::Context::EXIF);
        EXPECT_EQ(lens->value.ascii_strings(), std::vector<std::string>{"  Lens 50mm  "});
        EXPECT_EQ(e->get(0x010F, exif::In::PRIMARY)->value.ascii_strings().at(0), "Maker");
    }
}

TEST(Exif, RejectsMalformedHeadersAndFirstDirectories) {
    Bytes good = orientation_block(6);
    struct Case {
        const char* name;
        Bytes block;
    };
    Bytes bad_magic = good;
    bad_magic[2] = 43;
    Bytes ifd_past_end = good;
    ifd_past_end[4] = 0xF0;
    Bytes table_cut(good.begin(), good.begin() + 14);  // count says 1 entry, 12 bytes are missing
    Case cases[] = {
        {"empty", {}},
        {"too short", {'I', 'I', 42, 0}},
        {"no byte order", {'X', 'X', 42, 0, 8, 0, 0, 0, 0, 0}},
        {"bad magic", bad_magic},
        {"first directory past the end", ifd_past_end},
        {"entry table cut", table_cut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(exif::parse(c.block));
    }
}

TEST(Exif, DropsDamagedEntriesAndSurvivesLoops) {
    // An entry whose value points past the end is dropped; the others stay.
    Tiff t(true);
    t.primary({ascii(0x010F, "A long maker name"), shorts(274, {8})});
    Bytes b = t.bytes();
    // Header 8, count 2, then 8 bytes of tag, type and count lead to the first entry's offset. The
    // text is longer than 4 bytes, so it is stored elsewhere, and the low bytes FF FF send it far
    // past the end.
    b[8 + 2 + 8] = 0xFF;  // the maker's value offset
    b[8 + 2 + 9] = 0xFF;
    auto e = exif::parse(b);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->get(0x010F, exif::In::PRIMARY));
    EXPECT_EQ(exif::orientation(*e), 8u);

    // IFD0's next pointer points back at IFD0: read once, no hang.
    Tiff loop(false);
    loop.primary({shorts(274, {5})});
    Bytes l = loop.bytes();
    // The block is big-endian, so the last of the slot's four bytes is the lowest and the offset
    // becomes 8, where IFD0 starts.
    l[loop.next_slot() + 3] = 8;
    auto le = exif::parse(l);
    ASSERT_TRUE(le);
    EXPECT_EQ(exif::orientation(*le), 5u);

    // An Exif pointer to garbage keeps the primary directory.
    Tiff junk(true);
    junk.primary({shorts(274, {3}), longs(0x8769, {0x7FFFFFF0})});
    auto je = exif::parse(junk.bytes());
    ASSERT_TRUE(je);
    EXPECT_EQ(exif::orientation(*je), 3u);
}

TEST(Exif, OrientationNeedsAnUnsignedInteger) {
    auto as_text = exif::parse(Tiff(true).primary({ascii(274, "6")}).bytes());
    ASSERT_TRUE(as_text);
    EXPECT_FALSE(exif::orientation(*as_text));
    auto missing = exif::parse(Tiff(true).primary({ascii(0x010F, "x")}).bytes());
    ASSERT_TRUE(missing);
    EXPECT_FALSE(exif::orientation(*missing));
}

TEST(Exif, RotationOfOrientation) {
    // Indexed by orientation: mirrored values turn like their unmirrored partners (5 and 6 both
    // give 90), and 0 and 9, outside 1 to 8, give 0.
    const uint16_t expected[] = {0, 0, 0, 180, 180, 90, 90, 270, 270, 0};
    for (uint32_t o = 0; o < 10; ++o) EXPECT_EQ(exif::rotation_of(o), expected[o]) << o;
}

TEST(Exif, DisplayTextsWithUnits) {
    Tiff t(true);
    // 10/2500 must be reduced to 1/250, and 28/10 shown as 2.8.
    uint32_t sub = t.sub({rationals(0x829A, {10, 2500}), rationals(0x829D, {28, 10}), rationals(0x920A, {50, 1}),
                          rationals(0xA20E, {4000, 1})});
    t.primary({shorts(0x0102, {8, 8, 8}), rationals(0x011A, {72, 1}), longs(0x8769, {sub})});
    auto e = exif::parse(t.bytes());
    ASSERT_TRUE(e);
    struct Case {
        uint16_t tag;
        const char* text;
    } cases[] = {
        {0x0102, "8, 8, 8"},
        {0x829A, "1/250 s"},
        {0x829D, "f/2.8"},
        {0x920A, "50 mm"},
        {0x011A, "72 [ResolutionUnit missing]"},
        {0xA20E, "4000 [FocalPlaneResolutionUnit missing]"},
    };
    for (const Case& c : cases) {
        const exif::Field* f = e->get(c.tag, exif::In::PRIMARY);
        ASSERT_TRUE(f) << c.tag;
        EXPECT_EQ(exif::display(*e, *f), c.text) << c.tag;
    }
    auto with_unit = exif::parse(Tiff(true).primary({rationals(0x011A, {300, 1}), shorts(0x0128, {2})}).bytes());
    ASSERT_TRUE(with_unit);
    EXPECT_EQ(exif::display(*with_unit, *with_unit->get(0x011A, exif::In::PRIMARY)), "300 pixels per inch");
}

}  // namespace
