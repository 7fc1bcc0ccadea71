/*
 * Exercises the measuring, decoding, shrinking, turning and thumbnailing of pictures, mostly on
 * real files made in a temporary folder. The helpers build inputs (gradients, textures, hand-made
 * byte sequences, RAW containers) and judge outputs by corner colours, by what the external
 * identify tool reports, by signal-to-noise ratio and by what is left in a folder. Decoding runs
 * without an image helper except in the routing test, which registers a fake that records the
 * calls it gets. Expected sizes, JPEG qualities and error texts are exact, so a changed rounding,
 * encoder setting or wording shows up here.
 */
#include "library/media.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <set>
#include <thread>

#include "base/seams.h"
#include "codecs/codecs.h"
#include "engine/engine.h"
#include "fakes.h"
#include "rawfixture.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::photo;
using Bytes = std::vector<uint8_t>;

// The colour names of the four quadrant centres, top-left, top-right, bottom-left,
// bottom-right: R, G, B, W, or ? for anything else.
std::string quadrants(const pixels::Image& img) {
    std::string out;
    const pixels::Image rgb = pixels::to_rgb8(img);
    for (auto [fx, fy] : {std::pair{1, 1}, {3, 1}, {1, 3}, {3, 3}}) {
        // The division by 4 comes before the multiplication by the width, so the first term is the
        // start of a whole row. For 64x48 the samples lie in rows 12 and 36 and columns 16 and 48,
        // far from the quadrant edges where JPEG blurs the colours.
        const uint8_t* p = rgb.data.data() + (size_t{rgb.height} * fy / 4 * rgb.width + size_t{rgb.width} * fx / 4) * 3;
        // The wide bands, above 190 and below 65, absorb lossy compression. A channel between them
        // leaves the answer at '?', so a blended or washed-out colour cannot pass as one of the
        // four.
        auto hi = [](uint8_t v) { return v > 190; };
        auto lo = [](uint8_t v) { return v < 65; };
        char c = '?';
        if (hi(p[0]) && lo(p[1]) && lo(p[2])) c = 'R';
        if (lo(p[0]) && hi(p[1]) && lo(p[2])) c = 'G';
        if (lo(p[0]) && lo(p[1]) && hi(p[2])) c = 'B';
        if (hi(p[0]) && hi(p[1]) && hi(p[2])) c = 'W';
        out += c;
    }
    return out;
}

// Asks ImageMagick, a reader independent of the code under test, for format, width, height and
// estimated JPEG quality, as in "JPEG 480 640 75". A failed run returns a text that matches no
// expectation and shows the reason in the test output.
std::string identify(const fs::path& p) {
    auto r = testsupport::run({"identify", "-format", "%m %w %h %Q", p.string()});
    return r.status == 0 ? r.out : "identify failed: " + r.out;
}

void write_bytes(const fs::path& p, const std::vector<uint8_t>& b) {
    testsupport::write_file(p, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// A JPEG with a red ramp across and a green ramp down. It serves where only the size of a picture
// matters: as the fake helper's rendering and as the previews inside RAW containers.
std::vector<uint8_t> encoded(uint32_t w, uint32_t h, int quality = 90) {
    pixels::Image img = pixels::make(w, h, 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = img.data.data() + (size_t{y} * w + x) * 3;
            // As x stays below w, the quotient stays below 255 and fits the byte.
            p[0] = static_cast<uint8_t>(x * 255 / w);
            p[1] = static_cast<uint8_t>(y * 255 / h);
            p[2] = 90;
        }
    return *codecs::encode_jpeg(img, quality);
}

// Entries of a folder other than the ones named.
std::vector<std::string> leftovers(const fs::path& folder, std::set<std::string> expected) {
    // Looks at one level only, and the order is whatever the directory gives. The callers compare
    // with an empty list, so the order does not matter, and a failure prints the stray names.
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(folder))
        if (!expected.count(e.path().filename().string())) out.push_back(e.path().filename().string());
    return out;
}

TEST(Media, PreviewNames) {
    // The literal hashes pin the naming scheme itself. Thumbnails are found again by this name, so
    // a different hash would no longer lead to files already in a cache.
    EXPECT_EQ(media::preview_hash("/Users/ann/Pictures/IMG_0001.JPG"), "f48eabc85bf8ffed");
    EXPECT_EQ(media::hashed_path("/t", "/a/b.jpg", ".jpg"), fs::path("/t/a9b8189ece71d1b5.jpg"));
    // Repeated slashes, "." parts and a trailing slash are spellings of one path and must share
    // one thumbnail. The check after the loop makes sure that this tidying does not drop the
    // separators that tell /a/b from /ab.
    for (const char* same : {"/a/b", "/a//b", "/a/./b", "/a/b/"}) {
        EXPECT_EQ(media::preview_hash(same), media::preview_hash("/a/b")) << same;
    }
    EXPECT_NE(media::preview_hash("/a/b"), media::preview_hash("/ab"));
    // The extension decides, in either case. The last two names hold "jpg" but have no extension:
    // one lacks the dot, the other is a dot file whose whole name follows the dot.
    struct Case {
        const char* path;
        bool native;
    } cases[] = {{"a.JPG", true},   {"a.jpe", true},  {"a.jpeg", true}, {"b.PNG", true}, {"c.webp", true},
                 {"d.heic", false}, {"e.dng", false}, {"jpg", false},   {".jpg", false}};
    for (const Case& c : cases) EXPECT_EQ(media::is_native_format(c.path), c.native) << c.path;
}

TEST(Media, JpegHeaderReadsFrameAndOrientation) {
    testsupport::TempDir dir;
    auto skeleton = [](Bytes exif) {
        rawfixture::JpegSpec s;
        s.width = 4000;
        s.height = 3000;
        s.exif = std::move(exif);
        return rawfixture::jpeg(s);
    };
    Bytes fill = skeleton({});
    // Offset 2 is just behind the two-byte start-of-image marker. The next insertion goes to
    // offset 4, behind this restart marker, so the file begins FF D8 FF D0 FF FF and then goes on
    // with its first real segment.
    fill.insert(fill.begin() + 2, {0xFF, 0xD0});  // a restart marker and fill bytes before the first segment
    fill.insert(fill.begin() + 4, {0xFF, 0xFF});
    Bytes damaged = rawfixture::orientation_block(6);
    // Overwrites the first byte of the TIFF byte-order mark, so the block is present but cannot be
    // parsed. The frame size must still be reported, unswapped.
    damaged[0] = 'X';
    // The scan header is well formed: its length of 8 covers the two length bytes and the six that
    // follow. What is wrong is only that it comes before any frame header, so there is no size to
    // report.
    Bytes sos_first = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08, 1, 1, 0, 0, 0x3F, 0};
    // A segment length counts its own two bytes, so 1 is impossible. A reader that subtracted 2
    // from it unchecked would wrap round or step backwards.
    Bytes short_len = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01};
    Bytes cut = skeleton({});
    cut.resize(60);  // inside the quantisation table, before the frame header
    struct Case {
        const char* name;
        Bytes file;
        std::optional<media::Size> size;
    } cases[] = {
        {"orientation 6 swaps", skeleton(rawfixture::orientation_block(6)), media::Size{3000, 4000}},
        {"orientation 8 big-endian swaps", skeleton(rawfixture::orientation_block(8, false)), media::Size{3000, 4000}},
        {"orientation 3 keeps", skeleton(rawfixture::orientation_block(3)), media::Size{4000, 3000}},
        {"no EXIF", skeleton({}), media::Size{4000, 3000}},
        {"EXIF that does not parse", skeleton(damaged), media::Size{4000, 3000}},
        {"fill and restart markers", fill, media::Size{4000, 3000}},
        {"start of scan first", sos_first, std::nullopt},
        {"segment length below 2", short_len, std::nullopt},
        {"ends before the frame header", cut, std::nullopt},
        {"not a JPEG", {'G', 'I', 'F', '8'}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same path is rewritten for each case, so the answer has to come from the bytes now
        // in the file.
        fs::path p = dir / "x.jpg";
        write_bytes(p, c.file);
        EXPECT_EQ(media::jpeg_header(p), c.size);
    }
    EXPECT_EQ(media::jpeg_header(dir / "missing.jpg"), std::nullopt);
}

TEST(Media, EightOrientationsOfEachFormat) {
    testsupport::TempDir dir;
    // Stored quadrants R G / B W as each orientation shows them.
    const char* shown[] = {"RGBW", "RGBW", "GRWB", "WBGR", "BWRG", "RBGW", "BRWG", "WGBR", "GWRB"};
    for (const char* fmt : {"jpeg", "png", "webp"}) {
        // Orientation 0 is outside the defined values 1 to 8 and must act like 1, hence two equal
        // entries at the start of the table, which is indexed by o directly.
        for (int o = 0; o <= 8; ++o) {
            SCOPED_TRACE(std::string(fmt) + " orientation " + std::to_string(o));
            fs::path p = photo(dir / ("p" + std::to_string(o) + "." + (fmt == std::string("jpeg") ? "jpg" : fmt)),
                               {fmt, "--size", "64x48", "--pattern", "quadrants", "--orientation", std::to_string(o)});
            // Orientations 5 to 8 include a quarter turn, so width and height change places. For
            // 6, a clockwise turn, the stored bottom-left B comes to the top left and R to the top
            // right: "BRWG".
            const bool turned = o >= 5;
            const media::Size want = turned ? media::Size{48, 64} : media::Size{64, 48};
            EXPECT_EQ(media::dimensions(p), want);
            auto img = media::decode_native(p);
            ASSERT_TRUE(img) << img.error();
            EXPECT_EQ(media::Size(img->width, img->height), want);
            EXPECT_EQ(quadrants(*img), shown[o]);
        }
    }
}

TEST(Media, DamagedFilesFailWithTheirPath) {
    testsupport::TempDir dir;
    fs::path good = photo(dir / "good.jpg", {"jpeg", "--size", "64x48", "--pattern", "noise"});
    // Sixty per cent of the file keeps the headers and loses the end of the scan. libjpeg itself
    // only warns about this and fills in the rest, so the decoder has to turn the warning into an
    // error to pass.
    fs::path cut = photo(dir / "cut.jpg", {"truncate", "--in", good.string(), "--keep", "0.6"});
    fs::path sos = dir / "sos.jpg";
    write_bytes(sos, {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08, 1, 1, 0, 0, 0x3F, 0, 0xFF, 0xD9});
    struct Case {
        fs::path path;
        std::string error;
    } cases[] = {
        {cut, cut.string() + ": Premature end of JPEG file"},
        {sos, sos.string() + ": Invalid JPEG file structure: SOS before SOF"},
        {dir / "none.png", (dir / "none.png").string() + ": No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        auto d = media::decode_native(c.path);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error(), c.error);
        // With no helper registered, the general entry point must hand on the native decoder's
        // error unchanged, with the path in front just once.
        auto any = media::decode_any(c.path);
        ASSERT_FALSE(any);
        EXPECT_EQ(any.error(), c.error);
    }
    // The header path has nothing for a start of scan first, and nor has the full reader.
    EXPECT_EQ(media::dimensions(sos), std::nullopt);
    // Measuring needs only the header, so a file whose pixels cannot be decoded still has a size.
    EXPECT_EQ(media::dimensions(cut), media::Size(64, 48));
}

TEST(Media, HelperRoutingAtThePixelLimit) {
    testsupport::TempDir dir;
    auto skeleton = [&](const char* name, uint32_t w, uint32_t h) {
        rawfixture::JpegSpec s;
        s.width = w;
        s.height = h;
        fs::path p = dir / name;
        write_bytes(p, rawfixture::jpeg(s));
        return p.string();
    };
    // 8000 x 5000 is exactly 40,000,000 pixels and must still be decoded natively. One more column
    // gives 40,005,000 and goes to the helper when there is one.
    const std::string at_limit = skeleton("at.jpg", 8000, 5000);
    const std::string above = skeleton("above.jpg", 8001, 5000);
    const std::string heic = (dir / "a.heic").string();
    testsupport::write_file(heic, "not really");
    const std::string small = photo(dir / "small.png", {"png", "--size", "64x48"}).string();

    // Without a helper everything native is decoded here (the skeletons' scans are
    // noise, which the decoder tolerates), and other formats cannot be read.
    for (const std::string& p : {at_limit, above}) {
        auto d = media::decode_any(p);
        ASSERT_TRUE(d) << d.error();
        EXPECT_EQ(d->full_width, p == above ? 8001u : 8000u);
        EXPECT_EQ(d->image.width, d->full_width);
    }
    EXPECT_EQ(media::decode_any(heic).error(), heic + ": cannot be read on this machine");

    auto helper = std::make_unique<fakes::ImageHelper>();
    // The reference is taken before the pointer is moved into the registration. Moving a
    // unique_ptr leaves the object where it is, so the test can go on steering the fake and
    // reading its calls while the registration holds it.
    fakes::ImageHelper& fake = *helper;
    engine::ScopedRegistration<engine::ImageHelper> reg(engine::IMAGE_HELPER, std::move(helper));
    fake.infos[above] = {8001, 5000, false};
    fake.infos[heic] = {4032, 3024, false};
    std::vector<std::string> scratch_seen;
    // Stands in for the helper's rendering and checks the contract on the way: the destination
    // already exists and only its owner can read or write it before the helper gets the path.
    // lstat is used so that a symbolic link would not be followed.
    fake.renderer = [&](const std::string&, const std::string& dest, uint32_t edge) -> Result<void> {
        struct stat st;
        EXPECT_EQ(::lstat(dest.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        scratch_seen.push_back(dest);
        // An edge of 1024 gives 1024 x 640. That the source's real proportions are ignored is
        // useful: the HEIC case can then tell the pixel size, taken from this JPEG, from the full
        // size, taken from the helper's info.
        auto jpg = encoded(edge, edge * 5 / 8);
        write_bytes(dest, jpg);
        return {};
    };

    // The expected calls fix the order: the helper is first offered the decode, and after it
    // declines, native files within the limit are decoded here at full size. The rest need the
    // info for the full size and then a rendering at 1024.
    struct Case {
        std::string path;
        std::vector<std::string> calls;
        media::Size pixels;
        media::Size full;
    } cases[] = {
        {at_limit, {"decode " + at_limit + " 1024"}, {8000, 5000}, {8000, 5000}},
        {above,
         {"decode " + above + " 1024", "info " + above + " fast", "render " + above + " 1024 sdr"},
         {1024, 640},
         {8001, 5000}},
        {heic,
         {"decode " + heic + " 1024", "info " + heic + " fast", "render " + heic + " 1024 sdr"},
         {1024, 640},
         {4032, 3024}},
        {small, {"decode " + small + " 1024"}, {64, 48}, {64, 48}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        fake.calls.clear();
        auto d = media::decode_any(c.path);
        EXPECT_EQ(fake.calls, c.calls);
        ASSERT_TRUE(d) << d.error();
        EXPECT_EQ(media::Size(d->image.width, d->image.height), c.pixels);
        EXPECT_EQ(media::Size(d->full_width, d->full_height), c.full);
    }
    // The scratch files live in the private scratch folder and are gone afterwards.
    ASSERT_EQ(scratch_seen.size(), 2u);
    auto scratch = engine::data_dir();
    ASSERT_TRUE(scratch);
    for (const std::string& s : scratch_seen) {
        EXPECT_EQ(fs::path(s).parent_path(), *scratch);
        EXPECT_TRUE(fs::path(s).filename().string().starts_with("zl-"));
        EXPECT_FALSE(fs::exists(s));
    }

    // The helper's own decode is passed on as it comes.
    engine::DecodedImage given;
    // Two pixels of three bytes each, with a source size that is in no relation to them, so any
    // rescaling or recomputing on the way would show.
    given.image = {2, 1, {1, 2, 3, 4, 5, 6}};
    given.source_width = 7000;
    given.source_height = 3500;
    fake.decoded[heic] = given;
    auto d = media::decode_any(heic);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->image.data, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(media::Size(d->full_width, d->full_height), media::Size(7000, 3500));
    // Without this the HEIC would go on being answered by the direct decode and the failing
    // rendering below would not be reached.
    fake.decoded.clear();

    // Forced external, no info, a failing render.
    fake.external = true;
    fake.calls.clear();
    EXPECT_EQ(media::decode_any(small).error(), small + ": cannot be read on this machine");
    // Even a small PNG must not fall back to the native decoder now. As the fake has no info for
    // it, the attempt ends before any rendering is asked for.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"decode " + small + " 1024", "info " + small + " fast"}));
    fake.renderer = nullptr;
    EXPECT_EQ(media::decode_any(heic).error(), heic + ": the image helper did not finish in time");
    EXPECT_EQ(media::dimensions(heic), media::Size(4032, 3024));
}

TEST(Media, ShrinkToFitSizes) {
    // Sides are rounded to the nearest pixel but kept at 1 or more: 2000 x 1024 / 3000 = 682.67
    // becomes 683, while 3 x 640 / 10000 = 0.19 becomes 1. A picture that already fits is not
    // enlarged.
    struct Case {
        uint32_t w, h, max, want_w, want_h;
    } cases[] = {{4000, 3000, 640, 640, 480},   {3, 10000, 640, 1, 640},    {500, 300, 640, 500, 300},
                 {3000, 2000, 1024, 1024, 683}, {1024, 683, 640, 640, 427}, {641, 641, 640, 640, 640}};
    for (const Case& c : cases) {
        pixels::Image img = pixels::make(c.w, c.h, 4);
        pixels::Image out = media::shrink_to_fit(img, c.max);
        EXPECT_EQ(out.width, c.want_w) << c.w << "x" << c.h;
        EXPECT_EQ(out.height, c.want_h) << c.w << "x" << c.h;
        // A picture that fits comes back with its four channels, whereas one that is really
        // resized comes back as RGB.
        EXPECT_EQ(out.channels, (c.w <= c.max && c.h <= c.max) ? 4 : 3);
    }
}

// Peak signal-to-noise ratio in dB of `b` against `a` (same size, 8-bit); 99 when equal.
double psnr(const pixels::Image& a, const pixels::Image& b) {
    double sum = 0;
    for (size_t i = 0; i < a.data.size(); ++i) {
        const double d = double(a.data[i]) - double(b.data[i]);
        sum += d * d;
    }
    // Equal pictures would divide by zero below. For scale, a difference of 1 in every byte gives
    // about 48 dB.
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * double(a.data.size()) / sum);
}

// A photo-like picture: broad colour waves, finer ripples and seeded grain, as JPEG.
std::vector<uint8_t> textured(uint32_t w, uint32_t h) {
    pixels::Image img = pixels::make(w, h, 3);
    uint32_t state = 12345;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = img.data.data() + (size_t{y} * w + x) * 3;
            for (int c = 0; c < 3; ++c) {
                // A linear congruential generator with a fixed seed; the unsigned product wraps,
                // so every run makes the same grain. The top four bits are used because the low
                // bits of such a generator repeat quickly. They give -8 to 7, or -12 to 10.5 after
                // scaling.
                state = state * 1664525u + 1013904223u;
                const double v = 128 + 60 * std::sin(x * 0.004 + y * 0.003 + c) +
                                 30 * std::sin(x * 0.09 + c) * std::cos(y * 0.07) + double(int(state >> 28) - 8) * 1.5;
                p[c] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
            }
        }
    return *codecs::encode_jpeg(img, 90);
}

// The built-in decode for analysis and thumbnails starts at the smallest DCT scale that
// covers the target; against the full decode reduced the same way, it must look the same.
TEST(Media, ReducedDecodeKeepsTheQualityOfTheFullDecode) {
    testsupport::TempDir dir;
    struct Case {
        std::string name;
        fs::path file;
        uint32_t max;
        double min_psnr;  // 99: the same pixels (no reduction, or none possible)
    };
    auto texture = [&](uint32_t w, uint32_t h) {
        const fs::path p = dir / ("t" + std::to_string(w) + "x" + std::to_string(h) + ".jpg");
        write_bytes(p, textured(w, h));
        return p;
    };
    auto quads = [&](const char* fmt, const char* size, int orientation) {
        // The cases are all built before the loop runs, so these files exist side by side. Size
        // and orientation are part of the name to keep one from overwriting another.
        return photo(dir / (std::string("q") + size + "-" + std::to_string(orientation) + "." + fmt),
                     {fmt, "--size", size, "--pattern", "quadrants", "--orientation", std::to_string(orientation)});
    };
    const fs::path large = texture(4000, 3000);
    // A reduction left to the resampler that is small (751 x 500 to 640 x 426 here) smooths
    // less than the one from the full size: still far above what an eye could tell.
    const Case cases[] = {
        {"texture 4000x3000 to 640 (1/4)", large, 640, 45},
        {"texture 4000x3000 to 1024 (3/8)", large, 1024, 45},
        {"texture 3001x1999 to 640 (1/4)", texture(3001, 1999), 640, 38},
        {"texture 1500x1000 to 1024 (6/8)", texture(1500, 1000), 1024, 45},
        {"texture 900x600 within 1024", texture(900, 600), 1024, 99},
        {"quadrants 1500x1000", quads("jpeg", "1500x1000", 1), 1024, 45},
        {"quadrants 1500x1000 turned 6", quads("jpeg", "1500x1000", 6), 1024, 45},
        {"quadrants 1500x1000 turned 3", quads("jpeg", "1500x1000", 3), 1024, 45},
        {"quadrants 900x600", quads("jpeg", "900x600", 1), 1024, 99},
        {"png 1500x1000 turned 8", quads("png", "1500x1000", 8), 1024, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto whole = media::decode_any(c.file);
        auto fit = media::decode_any_fit(c.file, c.max);
        ASSERT_TRUE(whole && fit);
        // The reference is the full decode reduced in one step. Both ways must agree on the final
        // size to the pixel before psnr may compare them, since it walks both buffers with one
        // index.
        pixels::Image want = media::shrink_to_fit(whole->image, c.max);
        EXPECT_EQ(fit->full_width, whole->full_width);
        EXPECT_EQ(fit->full_height, whole->full_height);
        ASSERT_EQ(media::Size(fit->image.width, fit->image.height), media::Size(want.width, want.height));
        EXPECT_EQ(quadrants(fit->image), quadrants(want));
        const double q = psnr(want, fit->image);
        // Where no reduced scale applies (the picture fits, or is a PNG), the two paths must give
        // identical bytes, not merely similar ones.
        if (c.min_psnr >= 99) {
            EXPECT_EQ(fit->image.data, want.data);
        } else {
            EXPECT_GE(q, c.min_psnr) << "dB";
        }
    }
    EXPECT_EQ(media::fit_size(4000, 3000, 640), media::Size(640, 480));
    EXPECT_EQ(media::fit_size(500, 300, 640), media::Size(500, 300));
}

TEST(Media, ThumbnailsOfPicturesAndRawFiles) {
    testsupport::TempDir dir;
    const fs::path thumbs = dir / "cache" / "thumbs";  // missing: made by the first thumbnail
    const std::string jpg =
        photo(dir / "IMG_1.JPG", {"jpeg", "--size", "1600x1200", "--pattern", "quadrants", "--orientation", "6"});
    // A RAW container whose embedded preview has no orientation; the container says 8.
    std::vector<uint8_t> raw =
        rawfixture::container(rawfixture::Tiff(true).primary({rawfixture::shorts(274, {8})}).bytes(),
                              {encoded(160, 120), encoded(1800, 1200)});
    write_bytes(dir / "IMG_2.DNG", raw);
    // A lone 300x200 preview counts as no preview here, so the thumbnail falls through to the full
    // decode, which cannot read this file.
    std::vector<uint8_t> no_preview = rawfixture::container(rawfixture::orientation_block(1), {encoded(300, 200)});
    write_bytes(dir / "IMG_3.NEF", no_preview);

    struct Case {
        std::string photo;
        std::string identify;
    } cases[] = {
        {jpg, "JPEG 480 640 75"},
        {(dir / "IMG_2.DNG").string(), "JPEG 427 640 75"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.photo);
        const fs::path out = media::hashed_path(thumbs, c.photo, ".jpg");
        auto r = media::make_thumb(c.photo, out);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(identify(out), c.identify);
    }
    auto d = media::decode_native(media::hashed_path(thumbs, jpg, ".jpg"));
    ASSERT_TRUE(d);
    EXPECT_EQ(quadrants(*d), "BRWG");
    // No preview and no helper: the full decode's error.
    const std::string nef = (dir / "IMG_3.NEF").string();
    EXPECT_EQ(media::make_thumb(nef, (thumbs / "n.jpg").string()).error(), nef + ": cannot be read on this machine");
    // Covers both the finished thumbnails and the failed one: neither n.jpg nor a temporary file
    // may remain.
    EXPECT_EQ(leftovers(thumbs, {media::preview_hash(jpg) + ".jpg",
                                 media::preview_hash((dir / "IMG_2.DNG").string()) + ".jpg"}),
              std::vector<std::string>{});
}

// ensure_thumb accepts this local type, so it depends on the member names alone. It reads the path
// and, on success, updates the other four together.
struct Record {
    std::string path;
    std::string thumb;
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t rotation = 0;
};

TEST(Media, EnsureThumbTurnsAndNamesTheCopies) {
    testsupport::TempDir dir;
    const std::string src = photo(dir / "a.jpg", {"jpeg", "--size", "800x600", "--pattern", "quadrants"}).string();
    const fs::path thumbs = dir / "thumbs";
    const std::string h = media::preview_hash(src);
    // The recorded size deliberately differs from the real 800x600 file. The expected sizes below
    // therefore show that ensure_thumb turns the record's numbers and does not measure the file
    // again.
    Record rec{src, "", 4000, 3000, 0};

    // Rotations are absolute, while the record carries the previous one, so each step is a quarter
    // turn further and swaps the sides: 4000x3000, 3000x4000, 4000x3000 and so on. Turned copies
    // are saved at quality 90, the plain thumbnail at 75.
    struct Step {
        uint16_t rotation;
        std::string suffix;
        uint32_t w, h;
        std::string identify, corners;
    } steps[] = {
        {90, ".r90.jpg", 3000, 4000, "JPEG 480 640 90", "BRWG"},
        {180, ".r180.jpg", 4000, 3000, "JPEG 640 480 90", "WBGR"},
        {270, ".r270.jpg", 3000, 4000, "JPEG 480 640 90", "GWRB"},
        {0, ".jpg", 4000, 3000, "JPEG 640 480 75", "RGBW"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.rotation);
        ASSERT_TRUE(media::ensure_thumb(rec, s.rotation, thumbs));
        EXPECT_EQ(rec.thumb, (thumbs / (h + s.suffix)).string());
        EXPECT_EQ(rec.width, s.w);
        EXPECT_EQ(rec.height, s.h);
        EXPECT_EQ(rec.rotation, s.rotation);
        EXPECT_EQ(identify(rec.thumb), s.identify);
        EXPECT_EQ(quadrants(*media::decode_native(rec.thumb)), s.corners);
    }

    // A rotated copy older than its thumbnail is made again; a newer one is reused.
    const fs::path r90 = thumbs / (h + ".r90.jpg");
    testsupport::write_file(r90, "stale");
    // Access and modification time, both 1000 seconds after the epoch, which is older than the
    // thumbnail just made.
    timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, r90.c_str(), old, 0), 0);
    ASSERT_TRUE(media::ensure_thumb(rec, 90, thumbs));
    EXPECT_EQ(identify(r90), "JPEG 480 640 90");
    // Writing again gives the file a fresh time. Its content is no picture, so finding it
    // untouched proves that the copy was reused by age and not made again.
    testsupport::write_file(r90, "newer than the thumbnail");
    ASSERT_TRUE(media::ensure_thumb(rec, 90, thumbs));
    EXPECT_EQ(testsupport::read_file(r90), "newer than the thumbnail");

    // An existing thumbnail is used whatever its age; a failure leaves the record alone.
    Record broken{(dir / "missing.jpg").string(), "keep", 10, 20, 0};
    auto r = media::ensure_thumb(broken, 90, thumbs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), broken.path + ": No such file or directory (os error 2)");
    EXPECT_EQ(broken.thumb, "keep");
    EXPECT_EQ(broken.width, 10u);
}

TEST(Media, RotateCopyFailures) {
    testsupport::TempDir dir;
    const std::string bad = (dir / "bad.jpg").string();
    testsupport::write_file(bad, "not a jpeg");
    EXPECT_EQ(media::rotate_copy(bad, (dir / "out.jpg").string(), 90, 90).error(), bad + ": unknown image format");
    // A folder in the way of the destination: the rename fails with the system's reason.
    const std::string src = photo(dir / "a.jpg", {"jpeg", "--size", "64x48"}).string();
    // The inner folder makes the obstacle non-empty. The rename is the last step, so the turned
    // picture is already written to its temporary file, which the final check expects to be gone.
    fs::create_directories(dir / "taken.jpg" / "x");
    auto r = media::rotate_copy(src, (dir / "taken.jpg").string(), 90, 90);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Is a directory (os error 21)");
    EXPECT_EQ(leftovers(dir.path(), {"bad.jpg", "a.jpg", "taken.jpg"}), std::vector<std::string>{});
}

// A full disk met at any step of a file's temporary (its folder, its creation, its bytes, its
// rename) is the coded full-disk text with the bytes the file takes, and leaves nothing behind.
TEST(Media, AFullDiskAtEveryStepOfTheTemporaryIsTheSpaceText) {
    testsupport::TempDir dir;
    const std::string src = photo(dir / "a.jpg", {"jpeg", "--size", "64x48"}).string();
    const fs::path folder = dir / "full-volume";
    for (seams::FsOp op : {seams::FsOp::mkdir, seams::FsOp::open, seams::FsOp::write, seams::FsOp::rename}) {
        SCOPED_TRACE(static_cast<int>(op));
        fs::remove_all(folder);
        // The mkdir fault can only strike if the folder has to be created. For the other steps it
        // must exist beforehand, so that the run gets as far as the step being tested.
        if (op != seams::FsOp::mkdir) fs::create_directories(folder);
        seams::ScopedFault full(op, ENOSPC, "full-volume");
        auto r = media::rotate_copy(src, (folder / "turned.jpg").string(), 90, 90);
        ASSERT_FALSE(r);
        // Proves that the injected fault was reached and the error did not arise somewhere
        // earlier.
        EXPECT_GE(full.hits(), 1);
        uint64_t need = 0, free = 0;
        char rest = 0;
        // The trailing %c is there to fail: exactly two numbers give 2, while any text after them
        // would be read as a third item and give 3.
        EXPECT_EQ(std::sscanf(r.error().c_str(), "space:%" SCNu64 ":%" SCNu64 "%c", &need, &free, &rest), 2)
            << r.error();
        EXPECT_GT(need, 0u) << r.error();
        EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));
    }
}

TEST(Media, ConcurrentThumbnailsOfOnePhoto) {
    testsupport::TempDir dir;
    const std::string src = photo(dir / "a.jpg", {"jpeg", "--size", "1200x900", "--pattern", "noise"}).string();
    // The folder "t" does not exist yet, so the six threads compete both to create it and to put
    // their result under the same name. Every one must report success, and one whole JPEG must
    // remain without temporaries.
    const std::string out = (dir / "t" / "a.jpg").string();
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            if (media::make_thumb(src, out)) ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 6);
    EXPECT_EQ(identify(out), "JPEG 640 480 75");
    EXPECT_EQ(leftovers(dir / "t", {"a.jpg"}), std::vector<std::string>{});
}

}  // namespace
