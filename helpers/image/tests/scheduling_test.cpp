/*
 * Checks the parts behind the serve command in this process, without starting a child: settings
 * read from the environment, the answers when there is no hardware decoder, shrinking and turning
 * a decoded BGRA frame, and the worker pool. The tests share no objects, but the settings test
 * changes the process environment and clears its variables at the end. The pool test depends on
 * pairing: each enter is matched by one leave, from the job or from its failure handler, before
 * wait can return.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <stdexcept>

#include "hardware_jpeg.h"
#include "serve.h"
#include "worker_pool.h"

namespace image {
namespace {

// Megapixels become whole pixels, cut down: 0.0000015 is 1.5 pixels, so 1. Text with a leading
// space, trailing letters, or a huge or non-finite value falls back to the default. An unset
// scaler means gpu, but an empty or unknown one means lanczos.
TEST(Scheduling, SettingsFromTheEnvironment) {
    struct Case {
        const char* max_mp;
        const char* bias;
        const char* scale;
        std::int64_t pixels;
        double want_bias;
        Scaler scaler;
    } cases[] = {
        {nullptr, nullptr, nullptr, 32'000'000, 1, Scaler::gpu},
        {"12.5", "0.5", "cg", 12'500'000, 0.5, Scaler::cg},
        {"0.0000015", "2", "lanczos5", 1, 2, Scaler::lanczos5},
        {" 12", "2x", "other", 32'000'000, 1, Scaler::lanczos},
        {"1e30", "nan", "gpu", 32'000'000, 1, Scaler::gpu},
        {"inf", "", "", 32'000'000, 1, Scaler::lanczos},
    };
    for (auto& c : cases) {
        // A null pointer unsets the variable, which is a different case from setting it to an
        // empty string.
        auto set = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
        set("ZL_IMAGE_HW_MAX_MP", c.max_mp);
        set("ZL_IMAGE_HW_BIAS", c.bias);
        set("ZL_IMAGE_HW_SCALE", c.scale);
        ServeSettings s = read_serve_settings();
        EXPECT_EQ(s.hw_max_pixels, c.pixels) << (c.max_mp ? c.max_mp : "unset");
        EXPECT_EQ(s.hw_bias, c.want_bias) << (c.bias ? c.bias : "unset");
        EXPECT_EQ(s.scaler, c.scaler) << (c.scale ? c.scale : "unset");
    }
    unsetenv("ZL_IMAGE_HW_MAX_MP");
    unsetenv("ZL_IMAGE_HW_BIAS");
    unsetenv("ZL_IMAGE_HW_SCALE");
}

TEST(Scheduling, NoHardwareDecoderMeansNoAdmission) {
    HardwareJPEG hw;
    EXPECT_TRUE(hw.no_decoder());
    EXPECT_FALSE(hw.reserve(true, 1, 1000));
    EXPECT_EQ(hw.backlog_ms(), 0);
    hw.release(5);
    EXPECT_EQ(hw.backlog_ms(), 0) << "the backlog never falls below 0";
    JPEGFrame frame{0xC0, 8, 3, 64, 48, 1};
    EXPECT_FALSE(hw.decode("/nonexistent.jpg", frame));
}

TEST(Scheduling, ScalePixelsTurnsAndPacks) {
    // Decoded 8 × 6 BGRA, orientation 6, target passed before rotation as 4 × 3: the answer is 3 × 4 RGB.
    Pixels bgra{8, 6, 4, std::vector<std::uint8_t>(8 * 6 * 4)};
    // Blue 10, green 20, red 30, so the RGB answer must start with 30 and have 10 third.
    for (std::size_t i = 0; i < bgra.data.size(); i += 4) bgra.data[i] = 10, bgra.data[i + 1] = 20, bgra.data[i + 2] = 30;
    auto rgb = scale_pixels(bgra, 4, 3, 6, Scaler::gpu);
    ASSERT_TRUE(rgb);
    EXPECT_EQ(rgb->w, 3);
    EXPECT_EQ(rgb->h, 4);
    EXPECT_EQ(rgb->data[0], 30);
    EXPECT_EQ(rgb->data[2], 10);
    EXPECT_FALSE(scale_pixels(bgra, 9, 3, 1, Scaler::gpu)) << "never enlarges";
    EXPECT_FALSE(scale_pixels(bgra, 0, 3, 1, Scaler::gpu));
}

TEST(Scheduling, PoolRunsEveryJobAndGroupWaits) {
    std::atomic<int> done{0}, failed{0};
    JobGroup group;
    auto count = [&](std::atomic<int>& n) {
        return [&] {
            // Counts before leaving; the other way round, wait could return with the last count
            // still missing.
            ++n;
            group.leave();
        };
    };
    WorkerPool pool(0, "test.pool", Qos::user_initiated);
    // A request for 0 threads still gives one, otherwise the jobs below would never run.
    EXPECT_EQ(pool.size(), 1);
    for (int i = 0; i < 50; ++i) {
        // Entered before submitting, so a quick job cannot leave a group that has not counted it
        // yet.
        group.enter();
        pool.submit(count(done));
    }
    group.wait();
    EXPECT_EQ(done.load(), 50);
    // A job that throws is answered by its failure handler, and the thread carries on.
    group.enter();
    pool.submit([] { throw std::runtime_error("boom"); }, count(failed));
    group.enter();
    pool.submit(count(done));
    group.wait();
    EXPECT_EQ(failed.load(), 1);
    EXPECT_EQ(done.load(), 51);
}

}  // namespace
}  // namespace image
