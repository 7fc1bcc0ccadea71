/*
 * Feeds the codecs with pictures made on the spot and checks sizes, orientation, error texts and
 * written JPEGs. Whole pictures come from the photo helper, damaged ones are such files cut short
 * or a few bytes written out here, and oversized ones are headers built in memory with hardly any
 * data behind them. read_info takes a path while decode takes bytes, and bytes_of bridges the two.
 * The pixel limit outlives a single call, so a test that changes it must put it back for the tests
 * after it.
 */
#include "codecs/codecs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "rawfixture.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::photo;

// Goes through char, which may be signed; the conversion to uint8_t is modulo 256, so a byte of
// 0xFF comes out as 0xFF again.
std::vector<uint8_t> bytes_of(const fs::path& p) {
    std::string s = testsupport::read_file(p);
    return {s.begin(), s.end()};
}

// The pixel limit for the lifetime of a test.
struct ScopedLimit {
    explicit ScopedLimit(uint64_t n) { codecs::set_max_pixels(n); }
    // Sets 0 and not the value from before, so two of these must not be nested: the end of the
    // inner one would also end the outer one's limit.
    ~ScopedLimit() { codecs::set_max_pixels(0); }
};

TEST(Codecs, ReadsSizeAndOrientationOfEachFormat) {
    testsupport::TempDir dir;
    for (const char* fmt : {"jpeg", "png", "webp"}) {
        for (int o : {0, 1, 3, 6, 8}) {
            SCOPED_TRACE(std::string(fmt) + " orientation " + std::to_string(o));
            // The name given has no extension, so the format has to be told from the content.
            fs::path p = photo(dir / (std::string(fmt) + std::to_string(o)),
                               {fmt, "--size", "40x24", "--orientation", std::to_string(o)});
            auto info = codecs::read_info(p);
            ASSERT_TRUE(info) << info.error();
            // Orientations 6 and 8 stand for a quarter turn, yet width and height stay as stored:
            // the orientation is reported, not applied.
            EXPECT_EQ(info->width, 40u);
            EXPECT_EQ(info->height, 24u);
            // 0 is not among the EXIF values 1 to 8; it comes back as 1, which means upright.
            EXPECT_EQ(info->orientation, o == 0 ? 1u : uint32_t(o));
            auto d = codecs::decode(bytes_of(p));
            ASSERT_TRUE(d) << d.error();
            EXPECT_EQ(d->image.width, 40u);
            EXPECT_EQ(d->image.height, 24u);
            EXPECT_EQ(d->image.channels, 3);
            EXPECT_EQ(d->orientation, info->orientation);
        }
    }
}

TEST(Codecs, DamagedFilesFailWithTheReadersText) {
    testsupport::TempDir dir;
    // Noise compresses badly, so image data makes up most of the file and the cut falls inside it,
    // behind the headers.
    fs::path good = photo(dir / "good.jpg", {"jpeg", "--size", "64x48", "--pattern", "noise"});
    fs::path cut = photo(dir / "cut.jpg", {"truncate", "--in", good.string(), "--keep", "0.6"});
    fs::path png = photo(dir / "good.png", {"png", "--size", "64x48", "--pattern", "noise"});
    fs::path png_cut = photo(dir / "cut.png", {"truncate", "--in", png.string(), "--keep", "0.6"});
    // SOI followed straight by a start of scan.
    std::vector<uint8_t> sos_first = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08, 0x01,
                                      0x01, 0x00, 0x00, 0x3F, 0x00, 0xFF, 0xD9};
    // The two JPEG texts are libjpeg's own messages. libjpeg treats an early end as a mere warning
    // and fills up the picture, so decode has to turn that warning into a failure.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* error;
    } cases[] = {
        {"start of scan first", sos_first, "Invalid JPEG file structure: SOS before SOF"},
        {"truncated JPEG", bytes_of(cut), "Premature end of JPEG file"},
        {"truncated PNG", bytes_of(png_cut), "the PNG data ends early"},
        {"not an image", {'h', 'e', 'l', 'l', 'o'}, "unknown image format"},
        {"WebP header only", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'}, "not a readable WebP file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = codecs::decode(c.bytes);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error(), c.error);
    }
}

// CRC-32 as PNG chunks carry it: start with all ones, invert at the end. A header with a wrong sum
// would be refused for that, before its size counts.
uint32_t crc32(std::span<const uint8_t> data) {
    uint32_t c = 0xFFFFFFFF;
    for (uint8_t byte : data) {
        c ^= byte;
        // 0u - (c & 1) is all ones when the lowest bit is set and 0 otherwise, so the polynomial
        // is mixed in without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

// Headers that promise more pixels than the limit, with no pixel data behind them.
std::vector<uint8_t> bomb(codecs::Format f) {
    using rawfixture::put_be16;
    std::vector<uint8_t> b;
    if (f == codecs::Format::JPEG) {
        rawfixture::JpegSpec s;
        // 60000 x 60000 is 3.6 billion pixels, while each side still fits the 16 bits that a JPEG
        // header has for it.
        s.width = 60000;
        s.height = 60000;
        return rawfixture::jpeg(s);
    }
    if (f == codecs::Format::PNG) {
        // The PNG signature, then the header chunk. Its length of 13 covers two sides of 4 bytes
        // and the 5 bytes that follow them.
        b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
        // 900 million pixels. Each 32-bit side goes out as two big-endian halves, the high one
        // first.
        for (uint32_t v : {30000u, 30000u}) {
            put_be16(b, v >> 16);
            put_be16(b, v & 0xFFFF);
        }
        // 8 bits per sample, colour type 2 for RGB, then compression, filter and interlacing at 0.
        b.insert(b.end(), {8, 2, 0, 0, 0});
        // The sum covers the chunk's type and data but not its length, so 8 bytes of signature and
        // 4 of length are skipped.
        uint32_t crc = crc32(std::span(b).subspan(12));
        put_be16(b, crc >> 16);
        put_be16(b, crc & 0xFFFF);
        // The reader stops its header at the first image data chunk.
        b.insert(b.end(), {0, 0, 0, 0, 'I', 'D', 'A', 'T', 0x35, 0xAF, 0x06, 0x1E});
        return b;
    }
    // VP8L: signature 0x2f, then 14 bits of width - 1 and of height - 1.
    const uint32_t w = 16383, h = 16383;
    // Each side is stored as 16382, the width in the low 14 bits. The product of the sides,
    // 268402689, lies above the limit of 200 million.
    uint32_t bits = (w - 1) | ((h - 1) << 14);
    // The chunk length of 6 counts the signature byte, four bytes of sizes and one zero byte. The
    // RIFF length stays 0 until the total is known.
    b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L', 6, 0, 0, 0, 0x2f};
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    b.push_back(0);
    // This length leaves out the first 8 bytes: of 26 bytes in all, 18 are counted, written lowest
    // byte first.
    uint32_t riff = static_cast<uint32_t>(b.size() - 8);
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(riff >> (8 * i));
    return b;
}

TEST(Codecs, RefusesImagesAboveThePixelLimitBeforeDecoding) {
    testsupport::TempDir dir;
    for (auto f : {codecs::Format::JPEG, codecs::Format::PNG, codecs::Format::WEBP}) {
        SCOPED_TRACE(int(f));
        auto d = codecs::decode(bomb(f));
        ASSERT_FALSE(d);
        // These files lack their pixel data and would fail in any case; the message is what shows
        // that the limit stopped them.
        EXPECT_NE(d.error().find("too large to decode"), std::string::npos) << d.error();
        EXPECT_NE(d.error().find("limit of 200000000"), std::string::npos) << d.error();
    }
    // The limit is a setting: a small one refuses small real images too.
    fs::path p = photo(dir / "a.png", {"png", "--size", "64x48"});
    // 3071 is one below 64 x 48 = 3072. The limit itself is still allowed, as the second decode
    // shows.
    ScopedLimit small(64 * 48 - 1);
    auto d = codecs::decode(bytes_of(p));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "the image is too large to decode (64 x 48 pixels, more than the limit of 3071)");
    codecs::set_max_pixels(64 * 48);
    EXPECT_TRUE(codecs::decode(bytes_of(p)));
}

TEST(Codecs, JpegEncoderWritesTheAskedQuality) {
    testsupport::TempDir dir;
    fs::path src = photo(dir / "src.png", {"png", "--size", "96x64", "--pattern", "quadrants"});
    auto d = codecs::decode(bytes_of(src));
    ASSERT_TRUE(d);
    for (int q : {75, 90}) {
        fs::path out = dir / ("q" + std::to_string(q) + ".jpg");
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // The encoder writes to a descriptor that the test opened and closes again itself.
        ASSERT_TRUE(codecs::write_jpeg(fd, d->image, q));
        ::close(fd);
        // ImageMagick reads the file as an independent witness. A JPEG doesn't store its quality,
        // so %Q is worked out from the quantization tables.
        auto r = testsupport::run({"identify", "-format", "%m %w %h %Q %[colorspace]", out.string()});
        EXPECT_EQ(r.out, "JPEG 96 64 " + std::to_string(q) + " sRGB");
        // The colour is checked by bounds and not exact values, since JPEG shifts samples a
        // little.
        auto back = codecs::decode(bytes_of(out));
        ASSERT_TRUE(back);
        // Top-left quadrant is red.
        EXPECT_GT(back->image.data[0], 200);
        EXPECT_LT(back->image.data[1], 60);
    }
    // One channel is refused by the encoder; the decoded pictures have three.
    pixels::Image grey = pixels::make(4, 4, 1);
    EXPECT_FALSE(codecs::encode_jpeg(grey, 90));
    // /dev/full opens like any file and fails every write with ENOSPC, which shows that a write
    // error comes back through the encoder to the caller.
    int bad = ::open("/dev/full", O_WRONLY);
    auto full = codecs::write_jpeg(bad, d->image, 90);
    ::close(bad);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "No space left on device (os error 28)");
}

}  // namespace
