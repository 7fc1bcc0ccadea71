/*
 * Checks the texts made from photo metadata, the naming of file formats and the reading of EXIF
 * fields. The first test calls the formatting functions directly, the second writes small files
 * with chosen signatures, and the third runs a hand-built EXIF block through the parser and the
 * field extraction together.
 */
#include "library/photo_info.h"

#include <gtest/gtest.h>

#include "rawfixture.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

TEST(PhotoInfoTexts, ValuesAreWrittenAsTheInspectorShowsThem) {
    // A time is written as a fraction when its reciprocal is close to a whole number: 0.004 gives
    // 1/250. 0.3 would give 3.33, so it stays decimal.
    for (auto [t, want] : std::vector<std::pair<double, const char*>>{
             {1.0 / 3, "1/3 s"}, {0.3, "0.3 s"}, {30, "30 s"}, {1.0 / 8000, "1/8000 s"}, {0.004, "1/250 s"},
             {0.5, "1/2 s"}, {0.6667, "0.67 s"}, {2, "2 s"}, {1.5, "1.5 s"}}) {
        EXPECT_EQ(photoinfo::shutter_text(t), want) << t;
    }
    // Rounding to one decimal comes before the sign is chosen, so 0.04 and -0.04 both end as a
    // plain 0.
    for (auto [ev, want] : std::vector<std::pair<double, const char*>>{
             {0.3333, "+0.3 EV"}, {-0.6667, "-0.7 EV"}, {1, "+1 EV"}, {0.04, "0 EV"}, {-0.04, "0 EV"}}) {
        EXPECT_EQ(photoinfo::exposure_bias_text(ev), want) << ev;
    }
    for (auto [v, want] : std::vector<std::pair<uint32_t, const char*>>{
             {0x10, "Off"}, {0x18, "No flash"}, {0x19, "Fired"}, {0x20, "None"}, {0, "No flash"}}) {
        EXPECT_EQ(photoinfo::flash_text(v), want) << v;
    }
    // Seconds are dropped only from a complete timestamp. With a stray character behind it the
    // tail is kept, though the date still gets its dashes.
    for (auto [t, want] : std::vector<std::pair<const char*, const char*>>{
             {"2023:12:24 18:00:05", "2023-12-24 18:00"},
             {"2023:12:24 18:00:05X", "2023-12-24 18:00:05X"},
             {"2023:12:24", "2023-12-24"},
             {"24.12.2023", "24.12.2023"}}) {
        EXPECT_EQ(photoinfo::taken_text(t), want) << t;
    }
    using O = std::optional<std::string>;
    // A model that already starts with the make stands alone. "NIKON Z 6" does not start with
    // "NIKON CORPORATION", so both are joined.
    EXPECT_EQ(photoinfo::camera_text(O("Canon"), O("Canon EOS R5")), O("Canon EOS R5"));
    EXPECT_EQ(photoinfo::camera_text(O("NIKON CORPORATION"), O("NIKON Z 6")), O("NIKON CORPORATION NIKON Z 6"));
    EXPECT_EQ(photoinfo::camera_text(O("Make"), std::nullopt), O("Make"));
    EXPECT_EQ(photoinfo::camera_text(std::nullopt, std::nullopt), std::nullopt);
}

TEST(PhotoInfo, FormatsBySignatureThenExtension) {
    testsupport::TempDir dir;
    using testsupport::write_file;
    // The explicit length keeps the zero byte, which would otherwise end the string.
    write_file(dir / "a.nef", std::string("II*\0", 4) + std::string(100, 'x'));
    // The literal is split because "f" is a hex digit and would be read as part of \x18.
    write_file(dir / "b.CR3", std::string("\0\0\0\x18" "ftypcrx ", 12) + std::string(100, 'x'));
    write_file(dir / "c.heic", std::string("\0\0\0\x18" "ftypheic", 12) + std::string(100, 'x'));
    write_file(dir / "d.tga", std::string(100, 'x'));
    write_file(dir / "e.jpg", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'x'));
    write_file(dir / "noext", std::string(100, 'x'));
    for (auto [name, want] : std::vector<std::pair<const char*, std::optional<std::string>>>{
             {"a.nef", "TIFF"}, {"b.CR3", "CR3"}, {"c.heic", "HEIC"}, {"d.tga", "TGA"}, {"e.jpg", "PNG"},
             {"noext", std::nullopt}, {"missing.jpg", "JPG"}}) {
        EXPECT_EQ(photoinfo::format_name((dir / name).string()), want) << name;
    }
}

TEST(PhotoInfo, RationalsWithAZeroDenominatorGiveNothing) {
    using namespace rawfixture;
    Tiff t(true);
    // The sub-directory is added first because the primary one needs its offset for the pointer
    // tag 0x8769.
    uint32_t exif_ifd = t.sub({rationals(0x920A, {0, 0}), rationals(0x829A, {1, 8000}), shorts(0xA001, {0}),
                               shorts(0x9207, {255}), shorts(0x8822, {3})});
    t.primary({ascii(0x010F, "Make"), longs(0x8769, {exif_ifd})});
    auto e = exif::parse(t.bytes());
    ASSERT_TRUE(e) << e.error();
    auto p = photoinfo::fields_of(*e);
    EXPECT_EQ(p.focal, std::nullopt);
    EXPECT_EQ(p.shutter, "1/8000 s");
    // An unlisted colour space is shown as its number, whereas metering 255 gives nothing.
    EXPECT_EQ(p.color_space, "0");
    EXPECT_EQ(p.metering, std::nullopt);
    EXPECT_EQ(p.exposure_program, "A");
    EXPECT_EQ(p.camera, "Make");
}

}  // namespace
