/*
 * Checks resizing, luma, blur, turns and layout conversion on pictures small enough to work out by
 * hand. Expected bytes are exact, so the rounding of each operation is part of what is fixed here.
 * Where hand-worked numbers would not do, one result is held against another: the byte resize
 * against the float resize, and the blur against the plain two-pass blur_reference() below.
 */
#include "library/pixels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

// Swaps in a buffer of the same length that make() was asked for. The length has to stay width x
// height x channels, as resize() refuses a picture where it does not.
pixels::Image grey_row(std::vector<uint8_t> v) {
    pixels::Image img = pixels::make(static_cast<uint32_t>(v.size()), 1, 1);
    img.data = std::move(v);
    return img;
}

// When shrinking, the filter is stretched by the scale. In the halving case, out 0 is (75 + 50) /
// 1.75 = 71.4, giving 71. Out 1 is centred on 3.0 and takes 0.25, 0.75 and 0.75 of 100, 200 and
// 255, which is 366.25 / 1.75 = 209.3, giving 209. Shrinking 0 and 255 to one pixel gives 127.5,
// which rounds up to 128.
TEST(Pixels, ResizeWeightsWidenWhenShrinking) {
    struct Case {
        const char* name;
        std::vector<uint8_t> in;
        uint32_t width;
        pixels::Filter filter;
        std::vector<uint8_t> want;
    } cases[] = {
        // Out 0 is centred on 1.0 with support 2: weights 0.75, 0.75, 0.25 over 0, 100, 200.
        {"triangle halves", {0, 100, 200, 255}, 2, pixels::Filter::TRIANGLE, {71, 209}},
        {"same size is the identity", {0, 100, 200, 255}, 4, pixels::Filter::TRIANGLE, {0, 100, 200, 255}},
        {"same size, Catmull-Rom", {9, 100, 3, 255}, 4, pixels::Filter::CATMULL_ROM, {9, 100, 3, 255}},
        {"constant stays constant", {77, 77, 77, 77, 77, 77, 77}, 3, pixels::Filter::CATMULL_ROM, {77, 77, 77}},
        {"to one pixel averages with the widened triangle", {0, 255}, 1, pixels::Filter::TRIANGLE, {128}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = pixels::resize(grey_row(c.in), c.width, 1, c.filter);
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(out->data, c.want);
    }
}

TEST(Pixels, OvershootIsKeptInFloatsAndClampedInBytes) {
    // Enlarging a step with Catmull-Rom rings on both sides of it.
    pixels::ImageF img;
    img.width = 4;
    img.height = 1;
    img.channels = 1;
    img.data = {0, 0, 255, 255};
    auto f = pixels::resize(img, 8, 1, pixels::Filter::CATMULL_ROM);
    auto b = pixels::resize(grey_row({0, 0, 255, 255}), 8, 1, pixels::Filter::CATMULL_ROM);
    ASSERT_TRUE(f && b);
    // Out 2 is centred on 1.25, and the 255 centred on 2.5 lies 1.25 away, where the Catmull-Rom
    // kernel is about -0.07. That pulls the value down to near -18.
    EXPECT_LT(*std::min_element(f->data.begin(), f->data.end()), 0.0f);
    EXPECT_GT(*std::max_element(f->data.begin(), f->data.end()), 255.0f);
    for (size_t i = 0; i < 8; ++i) {
        // Bytes have to equal the float result rounded and then clamped, so an overshoot ends at 0
        // or 255 and does not wrap around.
        EXPECT_EQ(b->data[i], static_cast<uint8_t>(std::clamp(std::round(f->data[i]), 0.0f, 255.0f))) << i;
    }
}

TEST(Pixels, ResizeRefusesBadBuffers) {
    pixels::Image bad = pixels::make(4, 4, 3);
    // 4 x 4 x 3 needs 48 bytes, so 5 contradict the stated size. The next two cases are a target
    // of zero width and an empty source.
    bad.data.resize(5);
    EXPECT_FALSE(pixels::resize(bad, 2, 2, pixels::Filter::TRIANGLE));
    EXPECT_FALSE(pixels::resize(pixels::make(4, 4, 3), 0, 2, pixels::Filter::TRIANGLE));
    EXPECT_FALSE(pixels::resize(pixels::Image{}, 2, 2, pixels::Filter::TRIANGLE));
}

// The Rec. 709 weights are 0.2126, 0.7152 and 0.0722, so pure red gives 54.2, green 182.4 and blue
// 18.4. Rounded apart they add up to 254, yet white has to give 255, so the rounding belongs after
// the sum.
TEST(Pixels, LumaRec709) {
    struct Case {
        uint8_t r, g, b, y;
    } cases[] = {{255, 255, 255, 255}, {0, 0, 0, 0},         {255, 0, 0, 54},   {0, 255, 0, 182},
                 {0, 0, 255, 18},      {128, 128, 128, 128}, {10, 200, 30, 147}};
    for (const Case& c : cases) {
        pixels::Image img = pixels::make(1, 1, 3);
        img.data = {c.r, c.g, c.b};
        EXPECT_EQ(pixels::to_luma8(img).data[0], c.y) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
    pixels::Image rgba = pixels::make(1, 1, 4);
    rgba.data = {255, 0, 0, 0};
    // Fully transparent red gives the same 54 as opaque red: alpha plays no part.
    EXPECT_EQ(pixels::to_luma8(rgba).data[0], 54);
}

TEST(Pixels, GaussianBlurThreeTaps) {
    // Weights for sigma 0.8: centre 0.52201, sides 0.23899; edges repeat their pixel.
    pixels::Image dot = pixels::make(3, 3, 1);
    // Index 4 is the middle of the 3 x 3 picture. After both passes the centre holds 255 x 0.52201
    // x 0.52201 = 69.5, just under the half, a side 31.8 and a corner 14.6.
    dot.data[4] = 255;
    auto out = pixels::gaussian_blur(dot, 0.8f, 3);
    EXPECT_EQ(out.data, (std::vector<uint8_t>{15, 32, 15, 32, 69, 32, 15, 32, 15}));
    pixels::Image flat = pixels::make(5, 4, 3);
    std::fill(flat.data.begin(), flat.data.end(), 200);
    // With 37 taps the window reaches 18 pixels each way, far past a 5 x 4 picture, so the result
    // rests mainly on repeated edge pixels. Weights that add up to one keep a flat picture flat.
    EXPECT_EQ(pixels::gaussian_blur(flat, 6.0f, 37).data, flat.data);
}

// The blur as two whole passes through a float picture, rounded as the library rounds.
std::vector<uint8_t> blur_reference(const pixels::Image& img, float sigma, int taps) {
    // taps has to be odd: the loops run from -r to r, which is 2r + 1 weights, and an even count
    // would write one past the end of k.
    const int r = taps / 2;
    std::vector<float> k(static_cast<size_t>(taps));
    double sum = 0;
    for (int i = -r; i <= r; ++i) {
        const double v = std::exp(-double(i * i) / (2.0 * sigma * sigma));
        k[size_t(i + r)] = static_cast<float>(v);
        sum += v;
    }
    // The sum is taken in double before this step. The order of these roundings matters, because
    // the results are compared for exact equality.
    for (float& v : k) v = static_cast<float>(v / sum);
    const int w = static_cast<int>(img.width), h = static_cast<int>(img.height), c = static_cast<int>(img.channels);
    std::vector<float> across(img.data.size()), down(img.data.size(), 0.0f);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int ch = 0; ch < c; ++ch) {
                float acc = 0;
                for (int i = -r; i <= r; ++i) acc += k[size_t(i + r)] * img.data[size_t((y * w + std::clamp(x + i, 0, w - 1)) * c + ch)];
                across[size_t((y * w + x) * c + ch)] = acc;
            }
    // Adds the rows from top to bottom. Float addition depends on its order, so another order
    // could tip a value across a half and change a byte.
    for (int y = 0; y < h; ++y)
        for (int i = -r; i <= r; ++i)
            for (int j = 0; j < w * c; ++j)
                down[size_t(y * w * c + j)] += k[size_t(i + r)] * across[size_t(std::clamp(y + i, 0, h - 1) * w * c + j)];
    std::vector<uint8_t> out(down.size());
    for (size_t i = 0; i < down.size(); ++i) {
        const float v = down[i];
        const int whole = static_cast<int>(v);
        // Rounds halves up by hand: 31.81 has whole part 31 and remainder 0.81, giving 32. Below
        // 0.5 becomes 0 and from 254.5 on becomes 255, so the cast stays in range.
        out[i] = !(v >= 0.5f) ? 0 : v >= 254.5f ? 255 : uint8_t(whole + (v - float(whole) >= 0.5f ? 1 : 0));
    }
    return out;
}

TEST(Pixels, GaussianBlurMatchesTwoWholePassesAtEveryEdge) {
    struct Case {
        uint32_t width, height, channels;
        float sigma;
        int taps;
    };
    // Pictures taller and shorter than the window of rows, one and three channels.
    const Case cases[] = {{7, 40, 1, 0.8f, 3}, {5, 23, 3, 2.0f, 9}, {6, 4, 3, 6.0f, 37}, {9, 1, 1, 1.5f, 5}};
    for (const auto& c : cases) {
        pixels::Image img = pixels::make(c.width, c.height, c.channels);
        // Multiplying by a large odd number and taking bits 24 to 31 gives a scattered pattern
        // that is the same on each run: 0, 158, 60 and so on. Smooth data could hide a row or
        // channel mix-up.
        for (size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
        EXPECT_EQ(pixels::gaussian_blur(img, c.sigma, static_cast<uint32_t>(c.taps)).data,
                  blur_reference(img, c.sigma, c.taps))
            << c.width << " x " << c.height << " x " << c.channels << ", " << c.taps << " taps";
    }
}

TEST(Pixels, OrientationsAndTurns) {
    // A 2 x 2 of labels a b / c d (stored) shown under each orientation.
    pixels::Image img = pixels::make(2, 2, 1);
    img.data = {'a', 'b', 'c', 'd'};
    // Indexed by orientation. 0 is not an EXIF value and leaves the picture as it is, like 1.
    // Under 6, a clockwise quarter turn, the top row reads c a.
    const char* shown[] = {"abcd", "abcd", "badc", "dcba", "cdab", "acbd", "cadb", "dbca", "bdac"};
    for (uint32_t o = 0; o <= 8; ++o) {
        auto out = pixels::apply_orientation(img, o);
        EXPECT_EQ(std::string(out.data.begin(), out.data.end()), shown[o]) << o;
    }
    // A 3 x 1 strip turned clockwise becomes 1 x 3, top to bottom.
    pixels::Image strip = pixels::make(3, 1, 1);
    strip.data = {1, 2, 3};
    struct Case {
        uint32_t deg, w, h;
        std::vector<uint8_t> data;
    } turns[] = {{90, 1, 3, {1, 2, 3}}, {180, 3, 1, {3, 2, 1}}, {270, 1, 3, {3, 2, 1}}, {45, 3, 1, {1, 2, 3}}};
    // Quarter turns swap width and height. 45 is not a multiple of 90 and leaves the strip
    // unchanged.
    for (const Case& c : turns) {
        auto out = pixels::rotate_cw(strip, c.deg);
        EXPECT_EQ(out.width, c.w) << c.deg;
        EXPECT_EQ(out.height, c.h) << c.deg;
        EXPECT_EQ(out.data, c.data) << c.deg;
    }
}

TEST(Pixels, LayoutConversions) {
    pixels::Image ga = pixels::make(1, 1, 2);
    ga.data = {90, 10};
    // Grey is copied into three channels and alpha is dropped, not multiplied in: 90 stays 90
    // although alpha is 10.
    EXPECT_EQ(pixels::to_rgb8(ga).data, (std::vector<uint8_t>{90, 90, 90}));
    pixels::Image rgba = pixels::make(1, 1, 4);
    rgba.data = {1, 2, 3, 4};
    EXPECT_EQ(pixels::to_rgb8(rgba).data, (std::vector<uint8_t>{1, 2, 3}));
    // The floats keep the 0 to 255 scale of the bytes.
    EXPECT_EQ(pixels::to_rgbf(rgba).data, (std::vector<float>{1, 2, 3}));
}

}  // namespace
