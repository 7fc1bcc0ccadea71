// Every format through the ImageSource layer, from files made by the real tools.
#include <gtest/gtest.h>

#include <functional>

#include "colour.h"
#include "fixtures.h"
#include "formats/jpeg_binding.h"
#include "image_source.h"
#include "software_decode.h"
#include "testsupport.h"

namespace image {
namespace {

using zltest::Rgb;

// Where the stored quadrants (red, green / blue, white) land at the upright corners TL, TR, BL, BR.
std::vector<Rgb> upright_corners(int orientation) {
    // One pixel stands for each quadrant, so turning this tiny picture moves the colours as the
    // corners of a large one move. Orientation 6 gives blue, red, white, green. The expectation
    // comes from orient itself, so this checks that decoding applies the right turn, not orient on
    // its own.
    Pixels q{2, 2, 3, {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}};
    Pixels o = orient(q, orientation);
    std::vector<Rgb> out;
    for (int i = 0; i < 4; ++i) out.push_back({o.data[i * 3], o.data[i * 3 + 1], o.data[i * 3 + 2]});
    return out;
}

// Each case makes a 64 by 48 file and follows it through open_source and decode_source, checking
// the stored size, the orientation read from the file, the upright size and the four corner
// colours. Pictures made without an orientation are expected to report 1.
TEST(Formats, EveryFormatDecodesUpright) {
    testsupport::TempDir tmp;
    const auto& d = tmp.path();
    auto src_png = zltest::png(d, "src.png", "64x48");
    struct Case {
        std::string name;
        // Making the file is put off until the loop, after SCOPED_TRACE, so a failing tool is
        // reported under the name of its case.
        std::function<std::filesystem::path()> make;
        int orientation;
        bool camera_raw = false;
    } cases[] = {
        {"jpeg", [&] { return zltest::jpeg(d, "a.jpg", "64x48", 6); }, 6},
        {"jpeg-gray", [&] { return zltest::convert(zltest::jpeg(d, "c.jpg", "64x48", 0), d / "gray.jpg", {"-colorspace", "Gray"}); }, 1},
        {"jpeg-cmyk", [&] { return zltest::convert(zltest::jpeg(d, "k.jpg", "64x48", 0), d / "cmyk.jpg", {"-colorspace", "CMYK"}); }, 1},
        {"png", [&] { return zltest::png(d, "a.png", "64x48", 3); }, 3},
        {"webp", [&] { return zltest::webp(d, "a.webp", "64x48", 8); }, 8},
        {"tiff", [&] { return zltest::convert(src_png, d / "a.tif", {"-orient", "RightTop"}); }, 6},
        {"png-16bit", [&] { return zltest::convert(src_png, d / "p16.png", {"-depth", "16"}); }, 1},
        {"tiff-16bit", [&] { return zltest::convert(src_png, d / "t16.tif", {"-depth", "16"}); }, 1},
        {"bigtiff", [&] { return zltest::convert(src_png, "TIFF64:" + (d / "big.tif").string()); }, 1},
        {"tiff-lzw", [&] { return zltest::convert(src_png, d / "b.tiff", {"-compress", "LZW"}); }, 1},
        {"gif", [&] { return zltest::convert(src_png, d / "a.gif"); }, 1},
        {"bmp", [&] { return zltest::convert(src_png, d / "a.bmp"); }, 1},
        {"bmp3", [&] { return zltest::convert(src_png, "BMP3:" + (d / "b.bmp").string()); }, 1},
        {"heic", [&] { return zltest::heif(src_png, d / "a.heic", false); }, 1},
        {"avif", [&] { return zltest::heif(src_png, d / "a.avif", true); }, 1},
        {"jxl", [&] { return zltest::jxl(src_png, d / "a.jxl"); }, 1},
        {"jxl-from-jpeg", [&] { return zltest::jxl(zltest::jpeg(d, "j6.jpg", "64x48", 6), d / "j6.jxl"); }, 6},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = c.make();
        // The "BMP3:" and "TIFF64:" prefixes choose ImageMagick's writer and are not part of the
        // file name, so the returned path is replaced with the real one.
        if (c.name == "bmp3") path = d / "b.bmp";
        if (c.name == "bigtiff") path = d / "big.tif";
        auto src = open_source(path.string());
        ASSERT_TRUE(src);
        // The source reports the size as stored, before any turn, so it is 64 by 48 for
        // orientations 6 and 8 as well.
        EXPECT_EQ(src->info().width, 64);
        EXPECT_EQ(src->info().height, 48);
        EXPECT_EQ(src->info().orientation, c.orientation);
        EXPECT_FALSE(src->info().camera_raw);
        // The limit of 1000 is above the long side and pictures are never enlarged, so the size
        // stays as it is.
        auto pic = decode_source(*src, 1000, Colour::as_tagged);
        ASSERT_TRUE(pic);
        auto [uw, uh] = upright_size(64, 48, c.orientation);
        ASSERT_EQ(pic->rgb.w, uw);
        ASSERT_EQ(pic->rgb.h, uh);
        EXPECT_EQ(pic->ow, uw);
        auto want = upright_corners(c.orientation);
        const std::string px(pic->rgb.data.begin(), pic->rgb.data.end());
        // Samples sit three pixels in from the edges, well clear of the borders between quadrants
        // where lossy formats blur. Upright at 48 by 64 they are (3, 3), (44, 3), (3, 60) and (44,
        // 60).
        Rgb got[4] = {zltest::pixel(px, uw, 3, 3), zltest::pixel(px, uw, uw - 4, 3), zltest::pixel(px, uw, 3, uh - 4),
                      zltest::pixel(px, uw, uw - 4, uh - 4)};
        for (int k = 0; k < 4; ++k) {
            // A grey picture has no quadrant colours left to compare, so equal channels are all
            // that is asked of it.
            if (c.name == "jpeg-gray") {
                EXPECT_EQ(got[k].r, got[k].g);
                continue;
            }
            // The wide tolerance leaves room for lossy compression and for the trip through CMYK.
            EXPECT_TRUE(zltest::near(got[k], want[k], 50)) << "corner " << k << " " << got[k].r << "," << got[k].g << "," << got[k].b;
        }
    }
}

TEST(Formats, CameraRawThroughLibRaw) {
    testsupport::TempDir tmp;
    auto path = zltest::dng(tmp / "a.dng", 256, 192, 6);
    // Half-size decoding when the target allows it, full size otherwise: both answer the asked size.
    for (int max : {100, 256}) {
        auto src = open_source(path.string());
        ASSERT_TRUE(src);
        EXPECT_TRUE(src->info().camera_raw);
        // Stored as 256 by 192, but orientation 6 exchanges the sides.
        EXPECT_EQ(pixel_size(*src), std::pair(192, 256));
        auto pic = decode_source(*src, max, Colour::as_tagged);
        ASSERT_TRUE(pic) << max;
        // For a limit of 100 this is 75 by 100; for 256 it is the full upright size.
        auto [w, h] = fit_size(192, 256, max);
        EXPECT_EQ(pic->rgb.w, w);
        EXPECT_EQ(pic->rgb.h, h);
        // The bright stored top is the upright right side (orientation 6).
        const std::string px(pic->rgb.data.begin(), pic->rgb.data.end());
        auto left = zltest::pixel(px, w, 2, h / 2), right = zltest::pixel(px, w, w - 3, h / 2);
        // Compares the two sides with each other instead of with fixed values, since raw
        // development may change the overall brightness.
        EXPECT_GT(right.g, left.g + 40) << max;
    }
}

// The embedded preview is 128 by 96 and pure blue while the mosaic is not, so the colour of the
// result shows which of them was decoded. A target of exactly 128 still comes from the preview;
// 200 is more than it holds and needs the mosaic.
TEST(Formats, CameraRawPreviewServesSmallTargets) {
    testsupport::TempDir tmp;
    auto path = zltest::dng(tmp / "p.dng", 256, 192, 1, 128, 96);
    struct Case {
        int max;
        bool from_preview;
    } cases[] = {{64, true}, {128, true}, {200, false}};
    for (auto& c : cases) {
        auto src = open_source(path.string());
        ASSERT_TRUE(src);
        // The size is that of the full picture, whichever image later serves the target.
        EXPECT_EQ(pixel_size(*src), std::pair(256, 192));
        auto pic = decode_source(*src, c.max, Colour::as_tagged);
        ASSERT_TRUE(pic) << c.max;
        auto [w, h] = fit_size(256, 192, c.max);
        EXPECT_EQ(pic->rgb.w, w);
        EXPECT_EQ(pic->rgb.h, h);
        const std::string px(pic->rgb.data.begin(), pic->rgb.data.end());
        // A quarter of the way down lies in the mosaic's bright half, which cannot pass for pure
        // blue.
        const bool blue = zltest::near(zltest::pixel(px, w, w / 2, h / 4), {0, 0, 255}, 10);
        EXPECT_EQ(blue, c.from_preview) << "max " << c.max;
    }
}

TEST(Formats, DamagedAndForeignFilesAreRefused) {
    testsupport::TempDir tmp;
    auto good = zltest::jpeg(tmp.path(), "good.jpg", "640x480", 0, "noise");
    testsupport::photo(tmp / "cut.jpg", {"truncate", "--in", good.string(), "--keep", "200"});
    testsupport::write_file(tmp / "text.png", "not a png at all");
    testsupport::write_file(tmp / "empty.jpg", "");
    // Forty bytes hold the 8-byte PNG signature and the 25-byte IHDR chunk but no image data, so
    // the size is readable and the pixels are not.
    std::string png_head = testsupport::read_file(zltest::png(tmp.path(), "p.png", "64x48")).substr(0, 40);
    testsupport::write_file(tmp / "half.png", png_head);
    for (const char* name : {"text.png", "empty.jpg", "half.png", "missing.jpg"}) {
        auto src = open_source((tmp / name).string());
        // A bad file may be refused on opening or on decoding; either one satisfies the test.
        if (src) {
            EXPECT_FALSE(decode_source(*src, 100, Colour::as_tagged)) << name;
        }
    }
    // A JPEG cut after its header still opens; whatever it decodes stays in bounds.
    if (auto src = open_source((tmp / "cut.jpg").string())) (void)decode_source(*src, 100, Colour::as_tagged);
}

TEST(Formats, ShrinkKeepsTheGeometry) {
    // A two-way gradient shrunk through the DCT-scaled path and the tent filter matches the full-size picture
    // at the same relative places: any offset or stretch in either step shows as a wrong value somewhere.
    testsupport::TempDir tmp;
    auto path = zltest::jpeg(tmp.path(), "g.jpg", "3000x2000", 0, "gradient", {"--quality", "95"});
    // The limit equals the long side, so this reference is not shrunk and its rows are 3000 pixels
    // wide.
    auto full = software_decode(path.string(), 3000, Colour::as_tagged);
    ASSERT_TRUE(full);
    const std::string ref(full->rgb.data.begin(), full->rgb.data.end());
    for (int max : {1024, 300, 40}) {
        auto pic = software_decode(path.string(), max, Colour::as_tagged);
        ASSERT_TRUE(pic);
        const int w = pic->rgb.w, h = pic->rgb.h;
        const std::string px(pic->rgb.data.begin(), pic->rgb.data.end());
        for (double fx : {0.1, 0.5, 0.9})
            for (double fy : {0.1, 0.5, 0.9}) {
                // At a limit of 300, fx 0.5 gives column 150. Its centre, 150.5, lies over
                // full-size column 1505; leaving out the half would compare against column 1500
                // and hide or invent a small shift.
                const int ox = static_cast<int>(fx * w), oy = static_cast<int>(fy * h);
                Rgb p = zltest::pixel(px, w, ox, oy);
                // The full-size pixel under the centre of the shrunk one.
                Rgb want = zltest::pixel(ref, 3000, static_cast<int>((ox + 0.5) * 3000 / w),
                                         static_cast<int>((oy + 0.5) * 2000 / h));
                EXPECT_TRUE(zltest::near(p, want, 3)) << "max " << max << " at " << fx << "," << fy << ": " << p.r
                                                      << "," << p.g << " want " << want.r << "," << want.g;
            }
    }
}

TEST(Formats, JpegScaleIsTheSmallestThatKeepsTheTarget) {
    struct Case {
        int w, h, tw, th, eighths;
    } cases[] = {{6000, 4000, 1024, 683, 2}, {6000, 4000, 750, 500, 1}, {6000, 4000, 751, 500, 2},
                 {640, 480, 640, 480, 8},    {640, 480, 241, 1, 4},    {100, 80, 13, 10, 1}, {100, 80, 14, 10, 2}};
    for (auto& c : cases) EXPECT_EQ(jpeg_scale_eighths(c.w, c.h, c.tw, c.th), c.eighths) << c.tw;
}

TEST(Formats, ManagedColourConvertsDisplayP3ToSrgb) {
    testsupport::TempDir tmp;
    auto icc = display_p3_icc();
    ASSERT_FALSE(icc.empty());
    testsupport::write_file(tmp / "p3.icc", std::string(icc.begin(), icc.end()));
    // Pure P3 green is outside sRGB: managed output loses red/blue purity differently than the raw values.
    auto src = zltest::png(tmp.path(), "g.png", "32x32", 0, "solid");
    // The draw command floods the whole canvas with green. On a picture that has no profile yet,
    // -profile attaches one without converting, so the stored values stay (0, 255, 0) and take on
    // their Display P3 meaning.
    auto tagged = zltest::convert(src, tmp / "p3.jpg", {"-fill", "rgb(0,255,0)", "-draw", "color 0,0 reset",
                                                        "-profile", (tmp / "p3.icc").string(), "-quality", "100"});
    // Both decodes read the same file at the same size, so any difference between them comes from
    // the colour mode.
    auto plain = software_decode(tagged.string(), 16, Colour::as_tagged);
    auto managed = software_decode(tagged.string(), 16, Colour::managed);
    ASSERT_TRUE(plain && managed);
    const std::string a(plain->rgb.data.begin(), plain->rgb.data.end()), b(managed->rgb.data.begin(), managed->rgb.data.end());
    // The colour is flat, so the middle pixel of the 16 by 16 result stands for all of it.
    Rgb p = zltest::pixel(a, 16, 8, 8), m = zltest::pixel(b, 16, 8, 8);
    EXPECT_TRUE(zltest::near(p, {0, 255, 0}, 6)) << "unmanaged keeps the P3 values: " << p.r << "," << p.g << "," << p.b;
    EXPECT_LT(m.r, 10);
    EXPECT_GT(m.g, 240);
    EXPECT_NE(m.r + m.b, p.r + p.b) << "managed moves the values into sRGB";
}

}  // namespace
}  // namespace image
