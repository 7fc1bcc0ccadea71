#include "pixels.h"

#include <gtest/gtest.h>

namespace image {
namespace {

// A 3 × 2 picture whose pixel values name their stored positions.
Pixels numbered() {
    Pixels p{3, 2, 3, {}};
    for (int i = 0; i < 6; ++i) p.data.insert(p.data.end(), {std::uint8_t(i), 0, 0});
    return p;
}

TEST(Pixels, OrientTurnsEveryWay) {
    // Stored:  0 1 2 / 3 4 5
    struct Case {
        int orientation, w, h;
        std::vector<int> order;
    } cases[] = {
        {1, 3, 2, {0, 1, 2, 3, 4, 5}}, {2, 3, 2, {2, 1, 0, 5, 4, 3}}, {3, 3, 2, {5, 4, 3, 2, 1, 0}},
        {4, 3, 2, {3, 4, 5, 0, 1, 2}}, {5, 2, 3, {0, 3, 1, 4, 2, 5}}, {6, 2, 3, {3, 0, 4, 1, 5, 2}},
        {7, 2, 3, {5, 2, 4, 1, 3, 0}}, {8, 2, 3, {2, 5, 1, 4, 0, 3}}, {9, 3, 2, {0, 1, 2, 3, 4, 5}},
    };
    for (auto& c : cases) {
        Pixels o = orient(numbered(), c.orientation);
        ASSERT_EQ(o.w, c.w) << c.orientation;
        ASSERT_EQ(o.h, c.h) << c.orientation;
        std::vector<int> got;
        for (int i = 0; i < 6; ++i) got.push_back(o.data[i * 3]);
        EXPECT_EQ(got, c.order) << "orientation " << c.orientation;
    }
}

TEST(Pixels, FitSize) {
    struct Case {
        int uw, uh;
        std::int64_t max;
        int w, h;
    } cases[] = {
        {6000, 4000, 1024, 1024, 683}, {100, 80, 1024, 100, 80}, {5000, 1, 100, 100, 1},
        {3000, 4000, 1000, 750, 1000}, {1, 5000, 100, 1, 100},   {1000, 1000, 1000, 1000, 1000},
        {3, 2, 1, 1, 1},
    };
    for (auto& c : cases) EXPECT_EQ(fit_size(c.uw, c.uh, c.max), std::pair(c.w, c.h)) << c.uw << "x" << c.uh;
}

TEST(Pixels, TentShrink) {
    // A flat picture stays flat at any scale; a two-column pattern halves to its mean.
    Pixels flat{37, 23, 3, std::vector<std::uint8_t>(37 * 23 * 3, 200)};
    for (auto [w, h] : {std::pair{10, 7}, {37, 5}, {1, 1}, {36, 23}}) {
        Pixels s = resize_tent(flat, w, h);
        ASSERT_EQ(s.data.size(), static_cast<std::size_t>(w) * h * 3);
        for (auto v : s.data) ASSERT_EQ(v, 200) << w << "x" << h;
    }
    // Halving: support 2, so output 0 weighs source 0, 1, 2 by 0.75, 0.75, 0.25 (and output 1 mirrors it).
    Pixels stripes{4, 1, 3, {0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 255, 255}};
    Pixels half = resize_tent(stripes, 2, 1);
    EXPECT_EQ(half.data, (std::vector<std::uint8_t>{109, 109, 109, 146, 146, 146}));
    // Same size copies.
    EXPECT_EQ(resize_tent(stripes, 4, 1).data, stripes.data);
    // Four channels (the hardware path's BGRA) resize as well.
    Pixels bgra{4, 4, 4, std::vector<std::uint8_t>(64, 9)};
    Pixels b = resize_tent(bgra, 1, 1);
    EXPECT_EQ(b.data, (std::vector<std::uint8_t>{9, 9, 9, 9}));
}

TEST(Pixels, RefusesOversizedAllocations) {
    EXPECT_FALSE(make_pixels(0, 10, 3));
    EXPECT_FALSE(make_pixels(100000, 100000, 3));
    EXPECT_TRUE(make_pixels(10, 10, 3));
}

}  // namespace
}  // namespace image
