// The OpenCL tent shrink, run on whatever OpenCL device the machine has (pocl on the CPU here), against the
// tent filter computed in the test.
#include "gpu_shrink.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace image {
namespace {

// One tent pass along an axis, in double precision.
std::vector<double> tent_pass(const std::vector<double>& src, int sw, int sh, int dw, int dh, bool along_x) {
    std::vector<double> out(static_cast<std::size_t>(dw) * dh * 4, 0.0);
    const double scale = along_x ? double(sw) / dw : double(sh) / dh;
    const int len = along_x ? sw : sh;
    for (int y = 0; y < dh; ++y)
        for (int x = 0; x < dw; ++x) {
            const int o = along_x ? x : y;
            const double center = (o + 0.5) * scale, support = std::max(scale, 1.0);
            const int lo = std::max(0, int(std::floor(center - support)));
            const int hi = std::min(len - 1, int(std::ceil(center + support)));
            double sum[4] = {}, total = 0;
            for (int i = lo; i <= hi; ++i) {
                const double d = std::fabs(i + 0.5 - center) / support;
                if (d >= 1) continue;
                const std::size_t at = along_x ? (std::size_t(y) * sw + i) * 4 : (std::size_t(i) * sw + x) * 4;
                for (int c = 0; c < 4; ++c) sum[c] += (1 - d) * src[at + c];
                total += 1 - d;
            }
            for (int c = 0; c < 4; ++c) out[(std::size_t(y) * dw + x) * 4 + c] = total > 0 ? sum[c] / total : 0;
        }
    return out;
}

std::vector<std::uint8_t> reference(const Pixels& p, int w, int h) {
    std::vector<double> src(p.data.begin(), p.data.end());
    auto mid = tent_pass(src, p.w, p.h, w, p.h, true);
    auto out = tent_pass(mid, w, p.h, w, h, false);
    std::vector<std::uint8_t> bytes(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) bytes[i] = std::uint8_t(std::lround(std::clamp(out[i], 0.0, 255.0)));
    return bytes;
}

Pixels noise(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    Pixels p{w, h, 4, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    // Smooth ramps plus noise: both the averaging and the edges of the support matter.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c)
                p.data[(std::size_t(y) * w + x) * 4 + c] =
                    std::uint8_t((x * 7 + y * 3 + c * 50 + static_cast<int>(rng() % 64)) % 256);
    return p;
}

class GpuShrink : public ::testing::Test {
protected:
    void SetUp() override {
        shrinker = GPUShrinker::init(opencl::Devices::any);
        ASSERT_TRUE(shrinker) << "no usable OpenCL device (pocl-opencl-icd is installed by scripts/bootstrap)";
    }
    std::unique_ptr<GPUShrinker> shrinker;
};

TEST_F(GpuShrink, AgreesWithTheTentFilterWithinOneLevel) {
    struct Case {
        int sw, sh, w, h;
    } cases[] = {
        {400, 300, 100, 75},  // scale 4 in both passes
        {333, 217, 37, 50},   // fractional scales, widths not a multiple of 16
        {64, 40, 64, 13},     // same width: the horizontal pass copies
        {17, 1, 5, 1},        // one row
    };
    for (const auto& c : cases) {
        const Pixels src = noise(c.sw, c.sh, static_cast<unsigned>(c.sw * 31 + c.w));
        // A guard beyond the destination shows any write outside it.
        std::vector<std::uint8_t> got(static_cast<std::size_t>(c.w) * c.h * 4 + 64, 0xAB);
        ASSERT_TRUE(shrinker->shrink(src, c.w, c.h, got.data()));
        const auto want = reference(src, c.w, c.h);
        int worst = 0;
        for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(int(got[i]) - int(want[i])));
        EXPECT_LE(worst, 1) << c.sw << "x" << c.sh << " -> " << c.w << "x" << c.h;
        for (std::size_t i = want.size(); i < got.size(); ++i) ASSERT_EQ(got[i], 0xAB) << "written past the end";
    }
}

TEST_F(GpuShrink, KeepsItsBuffersForOneSize) {
    const Pixels a = noise(120, 80, 1), b = noise(120, 80, 2);
    std::vector<std::uint8_t> out(60 * 40 * 4);
    ASSERT_TRUE(shrinker->shrink(a, 60, 40, out.data()));
    ASSERT_TRUE(shrinker->shrink(b, 60, 40, out.data()));
    EXPECT_EQ(shrinker->buffers_made(), 1);
    ASSERT_TRUE(shrinker->shrink(a, 30, 20, out.data()));
    EXPECT_EQ(shrinker->buffers_made(), 2);
    EXPECT_FALSE(shrinker->shrink(Pixels{4, 4, 3, std::vector<std::uint8_t>(48)}, 2, 2, out.data())) << "not BGRA";
}

}  // namespace
}  // namespace image
