/*
 * Compares the crop that feeds the presence model with a slow reference worked out straight from
 * its definition, and checks which bytes that model refuses to load. One random picture goes
 * through both ways for boxes that are enlarged, reduced, between pixels or partly outside the
 * picture, and the two crops must agree value by value.
 */
#include "face_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "detector_model.h"

namespace vision {
namespace {

// The crop as its definition reads, one sample at a time: each output pixel the mean of n x n bilinear samples
// (n = the source pixels an output pixel spans, rounded up, at most 4), a pixel outside the picture black.
std::vector<float> crop_by_samples(RgbView picture, const Box& box) {
    const double side = 1.5 * std::max(box.w, box.h);
    // The square shares the box's centre and may start outside the picture: the box {-60, -40,
    // 200, 230} gives a side of 345, so left is 40 - 172.5 = -132.5 and top is 75 - 172.5 = -97.5.
    const double left = box.x + box.w / 2 - side / 2, top = box.y + box.h / 2 - side / 2;
    const double step = side / kPresenceSide;
    const int n = std::clamp(static_cast<int>(std::ceil(step)), 1, 4);
    auto pixel = [&](long x, long y, int c) -> double {
        if (x < 0 || y < 0 || x >= picture.width || y >= picture.height) return 0;
        return picture.pixels[static_cast<std::size_t>((y * picture.width + x) * 3 + c)];
    };
    std::vector<float> out(static_cast<std::size_t>(kPresenceSide * kPresenceSide * 3));
    for (long v = 0; v < kPresenceSide; ++v)
        for (long u = 0; u < kPresenceSide; ++u)
            for (int c = 0; c < 3; ++c) {
                double sum = 0;
                for (int j = 0; j < n; ++j)
                    for (int i = 0; i < n; ++i) {
                        // Pixel centres lie at half units, hence the final - 0.5. With left 0,
                        // step 2 and n 2, output pixel 0 samples x = 0 and x = 1, the centres of
                        // the first two source pixels.
                        const double sx = left + (u * n + i + 0.5) / n * step - 0.5;
                        const double sy = top + (v * n + j + 0.5) / n * step - 0.5;
                        // Rounding must go down, not towards zero: at sx = -0.3 the left neighbour
                        // is pixel -1 with fx = 0.7, whereas a bare cast would give pixel 0 and a
                        // negative weight.
                        const long x = static_cast<long>(std::floor(sx)), y = static_cast<long>(std::floor(sy));
                        const double fx = sx - x, fy = sy - y;
                        sum += (pixel(x, y, c) * (1 - fx) + pixel(x + 1, y, c) * fx) * (1 - fy) +
                               (pixel(x, y + 1, c) * (1 - fx) + pixel(x + 1, y + 1, c) * fx) * fy;
                    }
                out[static_cast<std::size_t>((v * kPresenceSide + u) * 3 + c)] =
                    static_cast<float>(sum / (n * n) / 255);
            }
    return out;
}

TEST(FaceCheck, TheCropIsTheMeanOfItsSamplesWithBlackOutsideThePicture) {
    const long w = 900, h = 700;
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w * h * 3));
    std::mt19937 rng(5);
    for (auto& p : px) p = static_cast<std::uint8_t>(rng());
    const RgbView picture{px.data(), w, h};
    const struct {
        const char* what;
        Box box;
    } cases[] = {
        {"enlarged", {300, 200, 80, 100}},           // fewer source pixels than output pixels: one sample
        {"reduced by two to three", {200, 150, 350, 420}},
        {"reduced past four samples", {100, 50, 700, 640}},  // samples more than a pixel apart
        {"over the top-left corner", {-60, -40, 200, 230}},
        {"over the bottom-right corner", {780, 610, 190, 160}},
        {"between pixels", {123.4, 77.7, 151.3, 180.9}},
    };
    // Values of the crop lie between 0 and 1, so an element that is never written keeps its 7 and
    // fails the comparison.
    std::vector<float> crop(static_cast<std::size_t>(kPresenceSide * kPresenceSide * 3), 7.0f);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fill_presence_input(picture, c.box, crop);
        const std::vector<float> want = crop_by_samples(picture, c.box);
        double worst = 0;
        for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(double(crop[i]) - want[i]));
        EXPECT_LT(worst, 1e-5);
    }
}

TEST(FaceCheck, BytesThatAreNotTheFaceMeshModelAreRefused) {
    EXPECT_EQ(PresenceModel::load("").error(), "no model");
    if (detector_model_bytes().empty()) GTEST_SKIP() << "this build has no face detector model";
    // The detector's bytes are turned down for lacking an input of this name, so the error differs
    // from the one for empty bytes.
    EXPECT_EQ(PresenceModel::load(detector_model_bytes()).error(), "no \"input_12\"");
}

}  // namespace
}  // namespace vision
