/*
 * Checks two things without needing a picture file: the error text of sources that cannot become
 * an image, with the switch to the CPU that follows, and the turning of stored pixels for each
 * orientation. Both tests run tables of cases.
 */
#include "analysis.h"
#include "grey_image.h"

#include <gtest/gtest.h>

namespace vision {
namespace {

TEST(Analysis, AFailedImageAnswersItsTextAndSwitchesTheProcessToTheCpu) {
    // A 4 x 4 picture needs 4 x 4 x 3 = 48 bytes, so 47 and 49 miss it by one on either side.
    struct Case {
        Source source;
        const char* error;
    } cases[] = {
        {PixelSource{std::string(47, '\0'), 4, 4}, "bad pixel buffer 4x4 (47 bytes)"},
        {PixelSource{std::string(49, '\0'), 4, 4}, "bad pixel buffer 4x4 (49 bytes)"},
        {PixelSource{{}, 0, 7}, "bad pixel buffer 0x7 (0 bytes)"},
        {PixelSource{{}, -1, 7}, "bad pixel buffer -1x7 (0 bytes)"},
        {FileSource{"/no/such/picture.jpg"}, "cannot decode image"},
        {FileSource{"/etc/hostname"}, "cannot decode image"},
    };
    for (const auto& c : cases) {
        // A new flag for each case; a shared one would stay set after the first failure and prove
        // nothing for the rest.
        CpuOnlyFlag cpu_only(false);
        AnalysisResult r = analyze_source(c.source, cpu_only, Trace::off);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_TRUE(cpu_only.get());
    }
}

}  // namespace
}  // namespace vision

namespace vision {
namespace {

TEST(GreyImage, EveryOrientationTurnsTheStoredPictureUpright) {
    // Stored 3 x 2: rows 1 2 3 / 4 5 6.
    GreyImage stored{3, 2, {1, 2, 3, 4, 5, 6}};
    // For orientation 6 the first upright row reads the stored left column from the bottom up, 4
    // then 1. The values 0 and 9 lie outside the range and leave the picture as stored.
    struct Case {
        int orientation;
        long w, h;
        std::vector<std::uint8_t> upright;
    } cases[] = {
        {1, 3, 2, {1, 2, 3, 4, 5, 6}}, {2, 3, 2, {3, 2, 1, 6, 5, 4}}, {3, 3, 2, {6, 5, 4, 3, 2, 1}},
        {4, 3, 2, {4, 5, 6, 1, 2, 3}}, {5, 2, 3, {1, 4, 2, 5, 3, 6}}, {6, 2, 3, {4, 1, 5, 2, 6, 3}},
        {7, 2, 3, {6, 3, 5, 2, 4, 1}}, {8, 2, 3, {3, 6, 2, 5, 1, 4}}, {0, 3, 2, {1, 2, 3, 4, 5, 6}},
        {9, 3, 2, {1, 2, 3, 4, 5, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orientation);
        GreyImage out = apply_orientation(stored, c.orientation);
        EXPECT_EQ(out.width, c.w);
        EXPECT_EQ(out.height, c.h);
        EXPECT_EQ(out.pixels, c.upright);
    }
}

}  // namespace
}  // namespace vision
