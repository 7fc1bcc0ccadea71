#include "overlay/images.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

namespace {

// A photo whose pixel value at (x, y) is x % 256 in red and y % 256 in green.
overlay::Picture gradient(uint32_t w, uint32_t h) {
    auto img = pixels::make(w, h, 3);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            img.data[(size_t{y} * w + x) * 3] = static_cast<uint8_t>(x % 256);
            img.data[(size_t{y} * w + x) * 3 + 1] = static_cast<uint8_t>(y % 256);
        }
    }
    return std::make_shared<const pixels::Image>(std::move(img));
}

struct FakeFiles {
    std::map<std::string, uint64_t> pixels;  // paths that exist, with their pixel counts
    std::atomic<int> thumbnails{0};
    std::atomic<int> fulls{0};
    uint32_t last_max = 0;

    overlay::Decoder decoder() {
        overlay::Decoder d;
        d.pixel_count = [this](const std::string& p) { return pixels.contains(p) ? pixels[p] : 0; };
        d.thumbnail = [this](const std::string& p, uint32_t max) -> overlay::Picture {
            if (!pixels.contains(p)) return nullptr;
            ++thumbnails;
            last_max = max;
            return gradient(8, 6);
        };
        d.full = [this](const std::string& p) -> overlay::Picture {
            if (!pixels.contains(p)) return nullptr;
            ++fulls;
            return gradient(400, 300);
        };
        return d;
    }
};

TEST(OverlayImages, KeepsTheTwoLastPreparedPhotos) {
    FakeFiles files;
    files.pixels = {{"/a", 100}, {"/b", 100}, {"/c", 100}};
    overlay::Images images(files.decoder());
    EXPECT_TRUE(images.prepare("/a", false));
    EXPECT_TRUE(images.prepare("/b", false));
    // Preparing a cached photo neither decodes nor changes the order.
    EXPECT_TRUE(images.prepare("/a", false));
    EXPECT_EQ(files.thumbnails, 2);
    EXPECT_EQ(images.order(), (std::vector<std::string>{"/a", "/b"}));
    EXPECT_TRUE(images.prepare("/c", false));
    EXPECT_EQ(images.order(), (std::vector<std::string>{"/b", "/c"}));
    EXPECT_FALSE(images.thumbnail("/a"));
    EXPECT_TRUE(images.thumbnail("/c"));
    EXPECT_FALSE(images.prepare("/missing", false));
    images.release();
    EXPECT_TRUE(images.order().empty());
    EXPECT_FALSE(images.thumbnail("/c"));
}

TEST(OverlayImages, RequireHdrTakesOnlyHeadroomOrLargePhotos) {
    FakeFiles files;
    files.pixels = {{"/sdr24", 24'000'000}, {"/sdr61", 61'000'000}};
    overlay::Images images(files.decoder());
    EXPECT_FALSE(images.prepare("/sdr24", true));
    EXPECT_TRUE(images.order().empty());
    EXPECT_TRUE(images.prepare("/sdr24", false));
    EXPECT_EQ(files.last_max, 4096u);
    EXPECT_TRUE(images.prepare("/sdr61", true));
    EXPECT_EQ(files.last_max, 2048u);
    // The large photo's full image is loaded ahead of its first detail.
    for (int i = 0; i < 200 && !images.has_full("/sdr61"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(images.has_full("/sdr61"));
    EXPECT_TRUE(images.render_detail("/sdr61", 0, 0, 0.5, 0.5, 1000));
    EXPECT_EQ(files.fulls, 1);
}

TEST(OverlayImages, RendersTheRegionIntoThePendingPatch) {
    FakeFiles files;
    files.pixels = {{"/a", 120'000}};
    overlay::Images images(files.decoder());
    EXPECT_FALSE(images.take_pending());
    ASSERT_TRUE(images.render_detail("/a", 0.25, 0.5, 0.5, 0.25, 1000));
    auto patch = images.take_pending();
    ASSERT_TRUE(patch);
    EXPECT_EQ(patch->width, 200u);
    EXPECT_EQ(patch->height, 75u);
    // Its first pixel is the photo's pixel (100, 150).
    EXPECT_EQ(patch->data[0], 100);
    EXPECT_EQ(patch->data[1], 150);
    EXPECT_FALSE(images.take_pending());

    // Wider than allowed: scaled down; a second render replaces the first.
    ASSERT_TRUE(images.render_detail("/a", 0, 0, 1, 1, 100));
    ASSERT_TRUE(images.render_detail("/a", 0, 0, 0.5, 1, 100));
    patch = images.take_pending();
    ASSERT_TRUE(patch);
    EXPECT_EQ(patch->width, 100u);
    EXPECT_EQ(patch->height, 150u);
    EXPECT_EQ(files.fulls, 1);  // the full image is decoded once per path

    // Empty or outside regions and unreadable files render nothing.
    EXPECT_FALSE(images.render_detail("/a", 0.5, 0.5, 0, 0.2, 100));
    EXPECT_FALSE(images.render_detail("/a", 1.5, 0, 0.5, 0.5, 100));
    EXPECT_FALSE(images.render_detail("/missing", 0, 0, 1, 1, 100));
    EXPECT_FALSE(images.take_pending());
}

}  // namespace
