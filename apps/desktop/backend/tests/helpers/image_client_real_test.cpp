// The image helper client with the real zl-image: the core's decode going through
// the registered client from many threads over photos of mixed formats, sizes and
// orientations, and the one-shot commands on real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "engine/engine.h"
#include "helpers/client_text.h"
#include "helpers/image_client.h"
#include "helpers/test_util.h"
#include "library/media.h"
#include "shell/resources.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;

// A slow first request of the sanitizer build is waited for; the limits have tests of their own.
constexpr lib::ImageClientLimits kLimits{testsupport::kRealHelperRequest, testsupport::kRealHelperRequest};

struct Rgb {
    int r, g, b;
};

// The stored quadrant colours of the "quadrants" pattern at a fraction of the stored picture.
Rgb stored_colour(double x, double y) {
    // Each quadrant has a colour of its own, so each of the eight orientations puts the four
    // colours in a different arrangement, and a wrong turn or mirroring shows in at least one
    // quadrant.
    if (y < 0.5) return x < 0.5 ? Rgb{255, 0, 0} : Rgb{0, 255, 0};
    return x < 0.5 ? Rgb{0, 0, 255} : Rgb{255, 255, 255};
}

// Where an upright point (fractions u, v) lies in the stored picture under an EXIF orientation.
std::pair<double, double> stored_point(int orientation, double u, double v) {
    // Example: under orientation 6 the upright point (0.25, 0.25) comes from the stored point
    // (0.25, 0.75), the bottom-left quadrant, so blue is expected at the upright top left. Cases 5
    // to 8 exchange u and v, which is why width and height change places for those photos.
    switch (orientation) {
        case 2:
            return {1 - u, v};
        case 3:
            return {1 - u, 1 - v};
        case 4:
            return {u, 1 - v};
        case 5:
            return {v, u};
        case 6:
            return {v, 1 - u};
        case 7:
            return {1 - v, 1 - u};
        case 8:
            return {1 - v, u};
        default:
            return {u, v};
    }
}

// The size is the one after turning, while the pixels on disk are still unturned; the orientation
// is kept so that expected colours can be looked up in the stored picture.
struct Photo {
    std::string path;
    uint32_t upright_w, upright_h;  // of the whole photo
    int orientation;
};

// Checks size and the colour at the middle of each quadrant of an upright decode.
void expect_upright_quadrants(const engine::RgbImage& img, const Photo& p, uint32_t max, const std::string& what) {
    // A photo that already fits must come back in its own size, never enlarged; a larger one must
    // have its longer side at exactly max.
    const uint32_t longer = std::max(p.upright_w, p.upright_h);
    if (longer <= max) {
        EXPECT_EQ(img.width, p.upright_w) << what;
        EXPECT_EQ(img.height, p.upright_h) << what;
    } else {
        // For 2400 x 1600 and a max of 300, a 300 x 200 result gives a tolerance of 2 / 200 = 0.01
        // on the ratio 1.5: 199 rows still pass (1.5075), 198 do not (1.515).
        EXPECT_EQ(std::max(img.width, img.height), max) << what;
        // The aspect ratio survives the reduction to within a pixel.
        EXPECT_NEAR(double(img.width) / img.height, double(p.upright_w) / p.upright_h,
                    2.0 / std::min(img.width, img.height))
            << what;
    }
    // This must stop the function, because the loop below indexes the buffer by width and height
    // and would read past the end of a short one.
    ASSERT_EQ(img.pixels.size(), size_t{img.width} * img.height * 3) << what;
    // The middles of the quadrants lie far from the colour edges, where scaling and lossy
    // compression mix neighbouring colours.
    for (double u : {0.25, 0.75})
        for (double v : {0.25, 0.75}) {
            auto [x, y] = stored_point(p.orientation, u, v);
            const Rgb want = stored_colour(x, y);
            // Row times width plus column, both rounded down. In a 64 x 48 image, u = 0.75 and v =
            // 0.25 give row 12 and column 48, so pixel 816 and byte 2448.
            const size_t px = size_t(v * img.height) * img.width + size_t(u * img.width);
            const uint8_t* got = &img.pixels[px * 3];
            // A margin of 40 leaves room for lossy formats, yet two quadrant colours differ by 255
            // in at least one channel, so a wrong quadrant cannot pass.
            EXPECT_NEAR(got[0], want.r, 40) << what << " at " << u << "," << v;
            EXPECT_NEAR(got[1], want.g, 40) << what << " at " << u << "," << v;
            EXPECT_NEAR(got[2], want.b, 40) << what << " at " << u << "," << v;
        }
}

// Forwards to the real client and counts the decodes that it answered.
class CountingHelper final : public engine::ImageHelper {
public:
    explicit CountingHelper(std::unique_ptr<engine::ImageHelper> inner) : inner_(std::move(inner)) {}
    // All overrides but decode only pass the call on, so the core gets the same answers from this
    // wrapper as from the client inside it.
    bool handles_extension(std::string_view e) const override { return inner_->handles_extension(e); }
    std::optional<engine::ImageInfo> info(const std::string& p, engine::InfoSpeed s) override {
        return inner_->info(p, s);
    }
    Result<void> render(const std::string& s, const std::string& d, uint32_t m, engine::RenderRange r) override {
        return inner_->render(s, d, m, r);
    }
    Result<void> render_region(const std::string& s, const std::string& d, engine::Region g, uint32_t w) override {
        return inner_->render_region(s, d, g, w);
    }
    bool always_external() const override { return inner_->always_external(); }
    uint32_t max_edge() const override { return inner_->max_edge(); }
    std::optional<engine::DecodedImage> decode(const std::string& p, uint32_t m) override {
        auto d = inner_->decode(p, m);
        // An empty answer is returned uncounted. If the core then got its pixels some other way,
        // the total would fall short of the number of photos decoded.
        if (d) ++answered;
        return d;
    }
    // Atomic because decode is called from several threads at once.
    std::atomic<int> answered{0};

private:
    std::unique_ptr<engine::ImageHelper> inner_;
};

// The photos are made once and shared by the tests of this suite, so a test may read them but must
// not change them. Files that a test writes go beside them under names of their own.
class RealHelper : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testsupport::TempDir();
        fs::create_directories(dir_->path() / "res" / "bin");
        // The link gives a resource folder with the program at bin/zl-image, the layout used both
        // by the tests that name the program directly and by those that pass the folder.
        fs::create_symlink(testsupport::bin_dir() / "zl-image", dir_->path() / "res" / "bin" / "zl-image");
        photos_ = new std::vector<Photo>();
        struct Spec {
            const char* format;
            const char* ext;
            uint32_t w, h;
            int orientation;
        };
        // The order matters: tests pick photos by position, such as 4 for the 2400 x 1600 JPEG, 6
        // for the turned PNG, 11 for the 1300 x 700 TIFF and 13 for the GIF. Add new ones at the
        // end.
        const Spec specs[] = {
            {"jpeg", "jpg", 64, 48, 1},   {"jpeg", "jpg", 64, 48, 6},     {"jpeg", "jpeg", 96, 64, 3},
            {"jpeg", "jpg", 80, 60, 8},   {"jpeg", "jpg", 2400, 1600, 1}, {"jpeg", "jpg", 1600, 1200, 6},
            {"png", "png", 64, 48, 6},    {"png", "png", 1500, 1000, 1},  {"webp", "webp", 64, 48, 8},
            {"webp", "webp", 120, 80, 1}, {"tiff", "tif", 200, 100, 1},   {"tiff", "tiff", 1300, 700, 1},
            {"bmp", "bmp", 120, 90, 1},   {"gif", "gif", 64, 48, 1},
        };
        int n = 0;
        for (const auto& s : specs) {
            // The running number keeps photos with the same extension apart: p0.jpg, p1.jpg,
            // p2.jpeg.
            const fs::path out = dir_->path() / ("p" + std::to_string(n++) + "." + s.ext);
            std::vector<std::string> args{s.format,    "--size",    std::to_string(s.w) + "x" + std::to_string(s.h),
                                          "--pattern", "quadrants", "--quality",
                                          "95"};
            if (s.orientation != 1) {
                args.push_back("--orientation");
                args.push_back(std::to_string(s.orientation));
            }
            testsupport::photo(out, args);
            // Orientations 5 to 8 include a quarter turn, so the 64 x 48 photo with orientation 6
            // is recorded as 48 x 64, while 3 keeps its 96 x 64.
            const bool swap = s.orientation >= 5;
            photos_->push_back({out.string(), swap ? s.h : s.w, swap ? s.w : s.h, s.orientation});
        }
    }
    static void TearDownTestSuite() {
        delete photos_;
        delete dir_;
    }
    static fs::path resources() { return dir_->path() / "res"; }
    static testsupport::TempDir* dir_;
    static std::vector<Photo>* photos_;
};
testsupport::TempDir* RealHelper::dir_ = nullptr;
std::vector<Photo>* RealHelper::photos_ = nullptr;

TEST_F(RealHelper, CoreDecodesGoThroughTheRegisteredClientFromManyThreads) {
    // These settings are declared before the registration and so are undone after it ends: they
    // hold for the whole life of the client.
    ScopedEnv oversample("ZL_IMAGE_OVERSAMPLE", std::nullopt);
    ScopedEnv decode("ZL_IMAGE_DECODE", std::nullopt);
    ScopedEnv par("ZL_IMAGE_PAR", "4");
    auto counting = std::make_unique<CountingHelper>(lib::make_image_helper(resources(), kLimits));
    // The registration takes ownership on the next line, so this plain pointer is kept for reading
    // the count; it is valid as long as reg lives.
    CountingHelper* helper = counting.get();
    engine::ScopedRegistration<engine::ImageHelper> reg(engine::IMAGE_HELPER, std::move(counting));

    const int threads = 8;
    const int rounds = helpertest::iterations(2);
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            // Each thread shuffles its own copy, seeded with its index, so the threads ask for
            // different formats and sizes at the same moment, yet in the same orders on a repeated
            // run.
            std::vector<Photo> order = *photos_;
            std::shuffle(order.begin(), order.end(), std::mt19937(t));
            for (int r = 0; r < rounds; ++r)
                for (const auto& p : order) {
                    auto d = media::decode_any(p.path);
                    if (!d) {
                        // A failed decode has no image to check, so the thread notes it and goes
                        // on with the next photo.
                        ++failures;
                        ADD_FAILURE() << d.error();
                        continue;
                    }
                    // The full size is that of the whole photo, even when the image itself was
                    // reduced.
                    EXPECT_EQ(d->full_width, p.upright_w) << p.path;
                    EXPECT_EQ(d->full_height, p.upright_h) << p.path;
                    engine::RgbImage rgb{d->image.width, d->image.height, d->image.data};
                    EXPECT_EQ(d->image.channels, 3);
                    expect_upright_quadrants(rgb, p, media::ANALYSIS_EDGE, p.path);
                }
        });
    // The totals are final only once all threads have ended, and the threads use photos_ and the
    // registered helper until then.
    for (auto& t : pool) t.join();
    EXPECT_EQ(failures.load(), 0);
    // One helper answer per photo, round and thread: with two rounds, 8 * 2 * 14 = 224. A decode
    // that bypassed the helper makes the count too low, a repeated one too high.
    EXPECT_EQ(helper->answered.load(), threads * rounds * static_cast<int>(photos_->size()));
}

TEST_F(RealHelper, OversampledDecodeIsShrunkToTheAskedSize) {
    ScopedEnv oversample("ZL_IMAGE_OVERSAMPLE", "3");
    lib::ImageHelperClient client((resources() / "bin" / "zl-image").string(), kLimits);
    const Photo& big = (*photos_)[4];  // 2400 x 1600
    auto d = client.decode(big.path, 300);
    ASSERT_TRUE(d);
    // The source size stays the file's own, although the image comes back 300 pixels wide.
    EXPECT_EQ(d->source_width, 2400u);
    expect_upright_quadrants(d->image, big, 300, "oversampled");
}

TEST_F(RealHelper, ErrorAnswersGiveNothingAndKeepTheChild) {
    lib::ImageHelperClient client((resources() / "bin" / "zl-image").string(), kLimits);
    ASSERT_TRUE(client.decode((*photos_)[0].path, 1024));
    const pid_t pid = client.serve_process()->pid();
    EXPECT_FALSE(client.decode((dir_->path() / "missing.heic").string(), 1024));
    EXPECT_FALSE(client.decode((*photos_)[0].path, 0));  // "bad request"
    ASSERT_TRUE(client.decode((*photos_)[1].path, 1024));
    // The same pid after a missing file and a zero size shows that an error answer does not cost
    // the child a restart.
    EXPECT_EQ(client.serve_process()->pid(), pid);
}

// A request line longer than the helper reads would go unanswered until the time limit:
// it is never sent (the child reads none of it), the decode fails at once and the child
// goes on serving.
TEST_F(RealHelper, APathOverTheHelpersLineCapFailsAtOnce) {
    lib::ImageHelperClient client((resources() / "bin" / "zl-image").string(), kLimits);
    ASSERT_TRUE(client.decode((*photos_)[0].path, 1024));
    const pid_t pid = client.serve_process()->pid();
    // The path alone is already over the cap, whatever the rest of the request line adds.
    const std::string overlong = "/" + std::string(lib::kHelperMaxLine, 'a') + ".heic";
    const std::string child = std::to_string(pid);
    const uint64_t read_before = testsupport::bytes_read(child);
    EXPECT_FALSE(client.decode(overlong, 1024));
    // The request would be longer than kHelperMaxLine, so a smaller growth shows that the child
    // did not take it in. The first reading comes after a finished decode, which keeps that
    // request out of the difference.
    EXPECT_LT(testsupport::bytes_read(child) - read_before, lib::kHelperMaxLine);
    ASSERT_TRUE(client.decode((*photos_)[1].path, 1024));
    EXPECT_EQ(client.serve_process()->pid(), pid);
}

TEST_F(RealHelper, OneShotCommands) {
    lib::ImageHelperClient client((resources() / "bin" / "zl-image").string(), kLimits);
    const Photo& png = (*photos_)[6];  // 64 x 48 turned: 48 x 64
    // Both speeds must report the upright size, so the fast one may not skip the orientation
    // either.
    for (auto speed : {engine::InfoSpeed::fast, engine::InfoSpeed::full}) {
        auto info = client.info(png.path, speed);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->width, 48u);
        EXPECT_EQ(info->height, 64u);
        EXPECT_FALSE(info->hdr);
    }
    EXPECT_FALSE(client.info((dir_->path() / "missing.tif").string(), engine::InfoSpeed::fast));

    const Photo& tif = (*photos_)[11];  // 1300 x 700
    const std::string out = (dir_->path() / "render.jpg").string();
    ASSERT_TRUE(client.render(tif.path, out, 650, engine::RenderRange::sdr));
    auto rendered = media::decode_native(out);
    ASSERT_TRUE(rendered) << rendered.error();
    // The quadrant check counts three bytes per pixel, so the decoded file is brought to RGB
    // first.
    engine::RgbImage rgb{rendered->width, rendered->height, pixels::to_rgb8(*rendered).data};
    expect_upright_quadrants(rgb, tif, 650, "render");

    // The bottom-right quarter is the white one.
    const std::string crop = (dir_->path() / "crop.jpg").string();
    // The region is in fractions of the photo: from pixel (650, 350) to the far corner of 1300 x
    // 700. The last argument is the width of the result.
    ASSERT_TRUE(client.render_region(tif.path, crop, {0.5, 0.5, 0.5, 0.5}, 40));
    auto cropped = media::decode_native(crop);
    ASSERT_TRUE(cropped) << cropped.error();
    EXPECT_EQ(cropped->width, 40u);
    auto c = pixels::to_rgb8(*cropped);
    const size_t mid = (size_t(c.height / 2) * c.width + c.width / 2) * 3;
    // Red and blue both high can only be the white quadrant: the red and blue ones have just one
    // of the two, the green one neither.
    EXPECT_GT(c.data[mid], 215);
    EXPECT_GT(c.data[mid + 2], 215);

    const std::string missing = (dir_->path() / "missing.cr2").string();
    auto r = client.render(missing, (dir_->path() / "never.jpg").string(), 100, engine::RenderRange::sdr);
    ASSERT_FALSE(r);
    // Searching from the end with position 0 matches only at the start, so this tests for the
    // prefix "path: "; the next check wants a reason after it.
    EXPECT_EQ(r.error().rfind(missing + ": ", 0), 0u) << r.error();
    EXPECT_GT(r.error().size(), missing.size() + 2) << r.error();
    EXPECT_FALSE(fs::exists(dir_->path() / "never.jpg"));
}

TEST_F(RealHelper, SetupRegistersOnlyWhenTheProgramIsThere) {
    // The test begins with an empty slot, so the check for no helper below cannot be upset by an
    // earlier registration.
    engine::ScopedRegistration<engine::ImageHelper> clear(engine::IMAGE_HELPER, nullptr);
    {
        // A resource folder without the program must make the setup report false and leave the
        // slot empty. The block ends this setting before the next one is made.
        testsupport::TempDir empty;
        ScopedEnv res("ZL_RESOURCE_DIR", empty.path().string());
        EXPECT_FALSE(lib::register_image_helper());
        EXPECT_FALSE(engine::IMAGE_HELPER);
    }
    ScopedEnv res("ZL_RESOURCE_DIR", resources().string());
    ASSERT_TRUE(lib::register_image_helper(kLimits));
    ASSERT_TRUE(engine::IMAGE_HELPER);
    // A file only the helper reads now decodes through it.
    auto d = media::decode_any((*photos_)[13].path);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->image.width, 64u);
}

TEST_F(RealHelper, NoDescriptorIsLeft) {
    const size_t before = helpertest::baseline_fds();
    {
        // The block destroys the client before the descriptors are counted again. Its results are
        // ignored, since only what stays open matters; the decodes use the serving child and info
        // the one-shot command.
        lib::ImageHelperClient client((resources() / "bin" / "zl-image").string(), kLimits);
        for (const auto& p : *photos_) client.decode(p.path, 256);
        client.info((*photos_)[0].path, engine::InfoSpeed::full);
    }
    EXPECT_TRUE(helpertest::fds_settle_to(before)) << helpertest::describe_fds();
}

}  // namespace
