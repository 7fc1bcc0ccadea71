// info, render and crop through the built program: exact texts, exit codes and written files.
#include <gtest/gtest.h>

#include <functional>

#include "child.h"
#include "colour.h"
#include "fixtures.h"
#include "image_source.h"
#include "software_decode.h"
#include "testsupport.h"

#include <zlib.h>

namespace zltest {
namespace {

// Writes its shared source pictures once for the whole suite, and the tests then add their own
// files to the same folder. Output names therefore matter: a test that reuses a name overwrites
// the earlier file.
class OneShotTest : public SuiteFolder {
protected:
    static void SetUpTestSuite() {
        const auto& d = folder();
        // Stored as 6000 × 4000 with orientation 6, a quarter turn, so its upright size is 4000 ×
        // 6000. The info test expects that swapped size.
        jpeg(d, "o6.jpg", "6000x4000", 6, "gradient");
        jpeg(d, "q.jpg", "4000x3000", 0);
        png(d, "src.png", "64x48");
    }
};

// Inserts a segment or chunk right after the first `skip` bytes of a file.
void insert_after(const std::string& path, std::size_t skip, const std::string& bytes) {
    // Reads the whole file and writes it back under the same path. `skip` is a byte offset and
    // must not exceed the file's length, or std::string::insert throws.
    std::string data = testsupport::read_file(path);
    data.insert(skip, bytes);
    testsupport::write_file(path, data);
}

// Big-endian, as PNG wants its chunk lengths and checksums: be32(4) gives the bytes 00 00 00 04.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The table climbs through the stages of refusal. No arguments give the long usage text and a lone
// word the short one, except bench-hw, which asks for its file. From two words on, an unknown name
// is reported, then missing or non-numeric arguments, then files that cannot be opened, decoded or
// written, and last a region with no area, such as fx 1.2, which starts beyond the right edge.
TEST_F(OneShotTest, UsageAndFailureTexts) {
    const std::string q = at("q.jpg"), png = at("src.png"), missing = at("missing.jpg"), out = at("out-fail.jpg");
    struct Case {
        std::vector<std::string> args;
        std::string err;
        // Cleared only for the bench-hw run on a real JPEG, where the test leaves standard output
        // unchecked.
        bool quiet_stdout = true;
    } cases[] = {
        {{}, "usage: zl-image info <in> | render <in> <out.jpg> <max> [sdr] | crop ... | serve [--par N] | bench-hw <jpeg> [n]\n"},
        {{"info"}, "usage: zl-image info <in> | render <in> <out.jpg> <max> [sdr]\n"},
        {{"crop"}, "usage: zl-image info <in> | render <in> <out.jpg> <max> [sdr]\n"},
        {{"frobnicate"}, "usage: zl-image info <in> | render <in> <out.jpg> <max> [sdr]\n"},
        {{"frobnicate", "x"}, "unknown command frobnicate\n"},
        {{"bench-hw"}, "bench-hw needs <jpeg>\n"},
        {{"render", q, out}, "render needs <in> <out.jpg> <max>\n"},
        {{"render", q, out, "12px"}, "render needs <in> <out.jpg> <max>\n"},
        {{"crop", q, out, "0", "0", "1", "1"}, "crop needs <in> <out.jpg> <fx> <fy> <fw> <fh> <outW>\n"},
        {{"crop", q, out, "0", "0", "1", "x", "800"}, "crop needs <in> <out.jpg> <fx> <fy> <fw> <fh> <outW>\n"},
        {{"info", missing}, "cannot open " + missing + "\n"},
        {{"info", png + ".txt"}, "cannot open " + png + ".txt\n"},
        {{"render", missing, out, "10"}, "cannot open " + missing + "\n"},
        {{"crop", missing, out, "0", "0", "1", "1", "10"}, "cannot decode " + missing + "\n"},
        {{"render", q, "/nonexistent-folder/x.jpg", "10"}, "cannot write /nonexistent-folder/x.jpg\n"},
        {{"crop", q, "/nonexistent-folder/x.jpg", "0", "0", "1", "1", "10"}, "cannot write /nonexistent-folder/x.jpg\n"},
        {{"crop", q, out, "1.2", "0", "0.5", "0.5", "100"}, "empty region\n"},
        {{"crop", q, out, "0", "0", "0", "1", "100"}, "empty region\n"},
        {{"bench-hw", png}, "not a JPEG: " + png + "\n"},
        {{"bench-hw", q}, "hardware decode failed (no hardware JPEG decoder here?)\n", false},
    };
    for (auto& c : cases) {
        auto r = run_zl_image(c.args);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
        if (c.quiet_stdout) {
            EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
        }
    }
    // One check after the loop is enough, because the cases that name this output all use the same
    // path.
    EXPECT_FALSE(std::filesystem::exists(out)) << "a failed command writes no file";
}

TEST_F(OneShotTest, InfoAndRenderForEveryFormat) {
    const auto& d = folder();
    const auto src = d / "src.png";
    struct Case {
        std::string name;
        // A function rather than a path, so each file is made inside the loop, under the trace
        // that names its format.
        std::function<std::filesystem::path()> make;
        // The upright size, after the orientation is applied: the DNG is stored as 256 × 192 with
        // orientation 6 and expected as 192 × 256.
        int w, h;
    } cases[] = {
        {"jpeg", [&] { return d / "o6.jpg"; }, 4000, 6000},
        {"png", [&] { return png(d, "o3.png", "64x48", 3); }, 64, 48},
        {"webp", [&] { return webp(d, "o8.webp", "64x48", 8); }, 48, 64},
        {"tiff", [&] { return convert(src, d / "a.tif", {"-orient", "RightTop"}); }, 48, 64},
        {"gif", [&] { return convert(src, d / "a.gif"); }, 64, 48},
        {"bmp", [&] { return convert(src, d / "a.bmp"); }, 64, 48},
        {"heic", [&] { return heif(src, d / "a.heic", false); }, 64, 48},
        {"avif", [&] { return heif(src, d / "a.avif", true); }, 64, 48},
        {"jxl", [&] { return jxl(src, d / "a.jxl"); }, 64, 48},
        {"dng", [&] { return dng(d / "a.dng", 256, 192, 6); }, 192, 256},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = c.make().string();
        const std::string want = "{\"w\":" + std::to_string(c.w) + ",\"h\":" + std::to_string(c.h) + ",\"hdr\":false}\n";
        // For these SDR files "fast" must print exactly the same line as the full check.
        for (std::vector<std::string> args : {std::vector<std::string>{"info", in}, {"info", in, "fast"}}) {
            auto r = run_zl_image(args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, want);
            EXPECT_EQ(r.err, "");
        }
        // Render below and above the source size: never enlarged, upright, a JPEG.
        for (int max : {40, 100000}) {
            const std::string out = at("render-" + c.name + ".jpg");
            auto r = run_zl_image({"render", in, out, std::to_string(max)});
            // Stops here on failure, since the checks below open the file this run should have
            // written.
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out + r.err, "");
            auto pic = image::open_source(out);
            ASSERT_TRUE(pic);
            auto [w, h] = image::fit_size(c.w, c.h, max);
            EXPECT_EQ(image::pixel_size(*pic), std::pair(w, h)) << "max " << max;
            // The turn is already in the pixels, so the file must say 1; a leftover 6 would make
            // viewers turn the picture a second time.
            EXPECT_EQ(pic->info().orientation, 1);
        }
    }
}

TEST_F(OneShotTest, HdrDetection) {
    const auto& d = folder();
    // A JPEG carrying gain-map XMP, and a PNG coded with the PQ transfer (cICP 9/16/0/1).
    auto gm = jpeg(d, "gm.jpg", "64x48", 0);
    // The NUL that ends the XMP signature is added as a separate character, because a string built
    // from a plain literal stops at its first NUL.
    const std::string xmp = std::string("http://ns.adobe.com/xap/1.0/") + '\0' +
                            "<x:xmpmeta><rdf:Description hdrgm:Version=\"1.0\"/></x:xmpmeta>";
    // Offset 2 is just past the start-of-image marker. A segment's length counts its own two bytes
    // but not the marker: 90 bytes of XMP give 92, written high byte first as 00 5C.
    insert_after(gm.string(), 2, std::string("\xFF\xE1") + char((xmp.size() + 2) >> 8) + char((xmp.size() + 2) & 0xFF) + xmp);
    auto pq = png(d, "pq.png", "64x48");
    std::string cicp = std::string("cICP") + '\x09' + '\x10' + '\x00' + '\x01';
    // Offset 33 is the 8-byte signature plus the 25-byte IHDR chunk (length 4, type 4, data 13,
    // checksum 4), so cICP lands before the image data. The checksum covers type and data, 8 bytes
    // here, but not the length field.
    insert_after(pq.string(), 33, be32(4) + cicp + be32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const unsigned char*>(cicp.data()), 8))));
    auto raw = dng(d / "hdr.dng", 64, 48, 1);
    struct Case {
        std::filesystem::path file;
        bool hdr;
    } cases[] = {{gm, true}, {pq, true}, {d / "src.png", false}, {raw, false}};
    for (auto& c : cases) {
        auto r = run_zl_image({"info", c.file.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.hdr ? "\"hdr\":true}" : "\"hdr\":false}"), std::string::npos) << c.file << r.out;
        // With "fast" the answer is false for all four files, even the two that the full check
        // calls HDR.
        EXPECT_NE(run_zl_image({"info", c.file.string(), "fast"}).out.find("\"hdr\":false}"), std::string::npos);
    }
    // An HDR source renders as its SDR picture, with or without "sdr".
    for (std::vector<std::string> extra : {std::vector<std::string>{}, {"sdr"}}) {
        std::vector<std::string> args = {"render", pq.string(), at("hdr.jpg"), "2048"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = run_zl_image(args);
        EXPECT_EQ(r.status, 0) << r.err;
        auto pic = image::open_source(at("hdr.jpg"));
        ASSERT_TRUE(pic);
        EXPECT_EQ(image::pixel_size(*pic), std::pair(64, 48));
    }
}

TEST_F(OneShotTest, CropRegions) {
    const std::string q = at("q.jpg");  // 4000 × 3000 quadrants: red, green / blue, white
    struct Case {
        std::vector<std::string> numbers;  // fx fy fw fh outW
        // Expected size after clipping to the picture and never enlarging. With fx 0.99 the region
        // runs from 3960 to 4000, so it is 40 wide whatever fw and outW ask for. With fw and fh
        // 0.2 it is 800 × 600, which even an outW of 1e9 leaves alone.
        int w, h;
        // Black means no colour check: in those cases the centre lies on a border between
        // quadrants, where no single colour is certain.
        Rgb centre;
    } cases[] = {
        {{"0", "0", "1", "1", "800"}, 800, 600, {0, 0, 0}},
        {{"0", "0", "1", "1", "8000"}, 4000, 3000, {0, 0, 0}},
        {{"0.99", "0", "0.5", "1", "800"}, 40, 3000, {0, 0, 0}},
        {{"0", "0", "0.5", "0.5", "100"}, 100, 75, {255, 0, 0}},      // fy 0 is the top
        {{"0.5", "0.5", "0.5", "0.5", "100"}, 100, 75, {255, 255, 255}},
        {{"0.1", "0.6", "0.2", "0.2", "1e9"}, 800, 600, {0, 0, 255}},
    };
    const auto p3 = image::display_p3_icc();
    for (auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.numbers));
        const std::string out = at("crop.jpg");
        std::vector<std::string> args = {"crop", q, out};
        args.insert(args.end(), c.numbers.begin(), c.numbers.end());
        auto r = run_zl_image(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
        auto src = image::open_source(out);
        ASSERT_TRUE(src);
        EXPECT_EQ(image::pixel_size(*src), std::pair(c.w, c.h));
        auto dec = src->decode(c.w, c.h);
        ASSERT_TRUE(dec);
        // Written in Display P3 (the profile header holds its creation time, so compare past it).
        ASSERT_GT(dec->icc.size(), 128u);
        EXPECT_TRUE(std::equal(dec->icc.begin() + 128, dec->icc.end(), p3.begin() + 128, p3.end()));
        if (c.centre.r || c.centre.g || c.centre.b) {
            std::string px(dec->pixels.data.begin(), dec->pixels.data.end());
            Rgb got = pixel(px, c.w, c.w / 2, c.h / 2);
            // The allowance is wide because the values are Display P3: pure sRGB red becomes
            // roughly 234, 51, 35 there, and JPEG coding adds its own error.
            EXPECT_TRUE(near(got, c.centre, 60)) << got.r << "," << got.g << "," << got.b;
        }
    }
}

}  // namespace
}  // namespace zltest
