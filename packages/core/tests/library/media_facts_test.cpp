/*
 * Checks what the media module learns from a photo and the files beside it: RAW companions, the
 * video inside a motion photo, HDR gain map markers and EXIF values as text. The motion and HDR
 * tests write files with `jpeg_with`, which puts a marker near the start and, where wanted, a few
 * bytes far into the file, and then ask `probe_media` or `motion_photo` about them. The EXIF test
 * builds a TIFF in memory and parses it first. Two small helpers for numbers are tested directly
 * at their limits.
 */
#include "library/media_facts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "rawfixture.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

// A file of `total` bytes (sparse) that starts with a small JPEG carrying `xmp` in an
// APP1 segment, with `tail` written at `tail_at`.
void jpeg_with(const fs::path& p, const std::string& xmp, uint64_t total, uint64_t tail_at = 0,
               const std::string& tail = {}) {
    std::string head = "\xFF\xD8\xFF\xE1";
    // The identifier ends in a NUL byte, which is appended as its own string because a C literal
    // would be cut off at it.
    std::string payload = "http://ns.adobe.com/xap/1.0/" + std::string(1, '\0') + xmp;
    // The segment length is big-endian and counts its own two bytes. A payload of 300 bytes gives
    // 302, written as 01 2E. The payload may therefore not exceed 65,533 bytes.
    head += static_cast<char>((payload.size() + 2) >> 8);
    head += static_cast<char>((payload.size() + 2) & 0xFF);
    head += payload;
    head += "\xFF\xD9";
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failed assertion leaves only this helper, not the test that called it, and it requires a
    // function that returns void.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    if (!tail.empty()) {
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(tail_at)), ssize_t(tail.size()));
    }
    // Extends the file to its full size without writing the gap. The maximum keeps a small `total`
    // from cutting off the head.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(std::max<uint64_t>(total, head.size()))), 0);
    ::close(fd);
}

TEST(MediaFacts, CompanionsAreRawFilesOfTheSameStem) {
    testsupport::TempDir dir;
    const fs::path d = dir.path();
    for (const char* n : {"IMG_1.JPG", "img_1.CR3", "IMG_1.DNG", "IMG_1.xmp", "IMG_2.NEF", "IMG_10.ARW", "ÄB.jpg",
                          "äb.raf", ".hidden", ".hidden.dng"})
        testsupport::write_file(d / n, "x");
    // A folder and a dangling link with RAW names must not count, while the link to an existing
    // file below does, and so `IMG_1.ORF` is expected.
    fs::create_directory(d / "IMG_1.NEF");
    fs::create_symlink(d / "gone.cr2", d / "IMG_1.CR2");
    fs::create_symlink(d / "IMG_2.NEF", d / "IMG_1.ORF");
    struct Case {
        std::string photo;
        std::vector<std::string> companions;
    } cases[] = {
        {"IMG_1.JPG", {"IMG_1.DNG", "IMG_1.ORF", "img_1.CR3"}},
        {"IMG_1.DNG", {}},
        {"IMG_2.JPG", {"IMG_2.NEF"}},  // the picture itself need not exist
        {"ÄB.jpg", {"äb.raf"}},
        {".hidden", {".hidden.dng"}},  // a name whose only dot leads is its own stem
        {"IMG_3.JPG", {}},
    };
    // Results come in byte order, so `IMG_1.ORF` precedes `img_1.CR3`. The whole stem must match,
    // which keeps `IMG_10.ARW` away from `IMG_1`, and a RAW file asked about itself has no
    // companions.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.photo);
        std::vector<std::string> want;
        for (auto& n : c.companions) want.push_back((d / n).string());
        EXPECT_EQ(media::companions((d / c.photo).string()), want);
    }
    // A bare name without a folder and a folder that does not exist both give an empty list, not
    // an error.
    EXPECT_TRUE(media::companions("IMG_1.JPG").empty());
    EXPECT_TRUE(media::companions((d / "missing" / "IMG_1.JPG").string()).empty());

    testsupport::write_file(d / "a.jpg", "x");
    testsupport::write_file(d / "a.dng", "x");
    const std::string a = (d / "a.jpg").string(), adng = (d / "a.dng").string();
    // Each photo is followed by its companions, and a path already in the list is not added again.
    // In the second call the DNG keeps its earlier place and the repeated photo is dropped.
    EXPECT_EQ(media::with_companions({a, adng}), (std::vector<std::string>{a, adng}));
    EXPECT_EQ(media::with_companions({adng, a, a}), (std::vector<std::string>{adng, a}));

    std::vector<media::FileEntry> entries;
    media::push_companion(entries, adng);
    // A missing file is still added, with size 0; the existing one has size 1 because it holds a
    // single "x".
    media::push_companion(entries, (d / "nope").string());
    EXPECT_EQ(entries, (std::vector<media::FileEntry>{{adng, 1}, {(d / "nope").string(), 0}}));
}

TEST(MediaFacts, MotionPhotos) {
    testsupport::TempDir dir;
    const std::string q = "\"";
    // The same item is written with its attributes in either order, because XML gives their order
    // no meaning.
    const std::string item_semantic_first = "<Container:Item Item:Mime=" + q + "video/mp4" + q + " Item:Semantic=" + q +
                                            "MotionPhoto" + q + " Item:Length=" + q + "123456" + q + "/>";
    const std::string item_length_first =
        "<Container:Item Item:Length=" + q + "123456" + q + " Item:Semantic=" + q + "MotionPhoto" + q + "/>";
    const std::string other_item_after = "<Container:Item Item:Semantic=" + q + "MotionPhoto" + q +
                                         "/><Container:Item Item:Length=" + q + "999" + q + "/>";
    struct Case {
        const char* name;
        std::string xmp;
        uint64_t total;
        uint64_t ftyp_at;  // 0: no box
        // Start and length of the video. The offset in the metadata counts back from the end:
        // 5,000,000 - 3,000,000 = 2,000,000. The letters "ftyp" must stand four bytes after that
        // start, at 2,000,004.
        std::optional<media::MotionLocation> want;
    } cases[] = {
        {"offset with ftyp", "GCamera:MicroVideoOffset=" + q + "3000000" + q, 5'000'000, 2'000'004,
         media::MotionLocation{2'000'000, 3'000'000}},
        {"offset without ftyp", "GCamera:MicroVideoOffset=" + q + "3000000" + q, 5'000'000, 0, std::nullopt},
        {"offset 0", "GCamera:MicroVideoOffset=" + q + "0" + q + item_semantic_first, 5'000'000, 5'000'000 - 123456 + 4,
         std::nullopt},
        {"offset without digits falls back to the item",
         "GCamera:MicroVideoOffset=" + q + "x" + q + item_semantic_first, 1'000'000, 1'000'000 - 123456 + 4,
         media::MotionLocation{1'000'000 - 123456, 123456}},
        {"item with the length first", item_length_first, 1'000'000, 1'000'000 - 123456 + 4,
         media::MotionLocation{1'000'000 - 123456, 123456}},
        {"a later item's length does not count", other_item_after, 1'000'000, 1'000'000 - 999 + 4, std::nullopt},
        {"only the flag", "GCamera:MotionPhoto=" + q + "1" + q, 1'000'000, 0, std::nullopt},
        {"video longer than the file", "GCamera:MicroVideoOffset=" + q + "5000000" + q, 5'000'000, 4, std::nullopt},
    };
    // An offset of 0 ends the search even though a valid item follows, while an offset without
    // digits lets the item decide. A length of 5,000,000 in a file of the same size is refused,
    // although "ftyp" stands at byte 4, since no room is left for the picture.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path p = dir / "m.jpg";
        jpeg_with(p, c.xmp, c.total, c.ftyp_at, c.ftyp_at ? "ftyp" : "");
        EXPECT_EQ(media::motion_photo(p), c.want);
        EXPECT_EQ(media::probe_media(p).motion, c.want.has_value());
    }
}

TEST(MediaFacts, HdrGainMaps) {
    testsupport::TempDir dir;
    struct Case {
        const char* name;
        const char* file;
        std::string xmp;
        uint64_t tail_at;
        std::string tail;
        bool hdr;
    } cases[] = {
        {"hdrgm attribute", "a.jpg", "hdrgm:Version=\"1.0\"", 0, "", true},
        {"GainMap item", "a.JPEG", "Item:Semantic=\"GainMap\"", 0, "", true},
        {"nothing", "a.jpg", "plain", 0, "", false},
        {"beyond 256 KiB", "a.jpg", "plain", 300'000, "hdrgm:", false},
        {"just inside 256 KiB", "a.jpe", "plain", 262'144 - 6, "hdrgm:", true},
        {"a PNG is never HDR", "a.png", "hdrgm:", 0, "", false},
    };
    // Only the first 262,144 bytes are searched. Six bytes written at 262,138 end exactly on that
    // limit and are found; those at 300,000 are not. The PNG row has JPEG content with the marker,
    // so it is the file name that rules it out.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path p = dir / c.file;
        jpeg_with(p, c.xmp, 400'000, c.tail_at, c.tail);
        EXPECT_EQ(media::probe_media(p).hdr, c.hdr);
        fs::remove(p);
    }
    auto head = media::read_head((dir / "missing.jpg").string());
    EXPECT_FALSE(head);
    testsupport::write_file(dir / "short.jpg", "abc");
    // A file shorter than the search window is no failure: the bytes it has are returned along
    // with its real size.
    head = media::read_head((dir / "short.jpg").string());
    ASSERT_TRUE(head);
    EXPECT_EQ(head->bytes, "abc");
    EXPECT_EQ(head->total, 3u);
}

TEST(MediaFacts, NumberAfterKey) {
    struct Case {
        std::string bytes;
        std::optional<uint64_t> want;
    } cases[] = {
        {"k=12 k=34", 12},
        {"k=x k=34", std::nullopt},
        {"nothing", std::nullopt},
        {"k=18446744073709551615", UINT64_MAX},
        {"k=18446744073709551616", std::nullopt},
        {"k=007;", 7},
        {"k=", std::nullopt},
    };
    // Only the first key counts, so `k=x k=34` gives nothing and does not move on to 34. Digits
    // are read up to the first other character, and a value one above the largest 64-bit number
    // gives nothing rather than wrapping to 0.
    for (const Case& c : cases) EXPECT_EQ(media::number_after(c.bytes, "k="), c.want) << c.bytes;
}

TEST(MediaFacts, ExifTextsAndDecimals) {
    using namespace rawfixture;
    Tiff t(true);
    // The sub-directory has to be added first, because the primary one stores its offset under
    // 0x8769.
    uint32_t sub = t.sub({rationals(0x829D, {28, 10})});
    Entry multi = ascii(0x010F, "");
    // Set after construction, since the text contains a NUL byte. The blanks and the NUL before
    // the word and the blanks after it must vanish, and the invalid byte FF must come out as the
    // replacement character EF BF BD.
    multi.text = std::string("  \t", 3) + std::string(1, '\0') + "  Maker \xFF  ";
    t.primary({multi, ascii(0x0110, "   "), shorts(0x0102, {8, 8, 8}), longs(0x8769, {sub})});
    auto e = exif::parse(t.bytes());
    ASSERT_TRUE(e);
    EXPECT_EQ(media::exif_value_text(*e, 0x010F, exif::In::PRIMARY), "Maker \xEF\xBF\xBD");
    // A value of nothing but blanks counts as absent, not as an empty text.
    EXPECT_EQ(media::exif_value_text(*e, 0x0110, exif::In::PRIMARY), std::nullopt);
    EXPECT_EQ(media::exif_value_text(*e, 0x0102, exif::In::PRIMARY), "8, 8, 8");
    EXPECT_EQ(media::exif_value_text(*e, 0x829D, exif::In::PRIMARY), "f/2.8");
    // A value in the primary image is not lent to the thumbnail.
    EXPECT_EQ(media::exif_value_text(*e, 0x829D, exif::In::THUMBNAIL), std::nullopt);
    EXPECT_EQ(media::exif_value_text(*e, 0x9999, exif::In::PRIMARY), std::nullopt);

    struct Case {
        double n;
        unsigned d;
        const char* want;
    } cases[] = {{2.0, 1, "2"},       {3.14159, 2, "3.14"}, {40, 1, "40"}, {1.50, 2, "1.5"},
                 {0.6667, 2, "0.67"}, {0.125, 2, "0.12"},   {10, 0, "10"}, {2.8, 1, "2.8"}};
    // Rounds to at most `d` decimals and then drops trailing zeros, so 1.50 gives "1.5" and 2.0
    // gives "2", while the zero of 10 or 40 stays. 0.125 is exact in binary and lies midway; it
    // goes to the even digit, "0.12".
    for (const Case& c : cases) EXPECT_EQ(media::format_decimal(c.n, c.d), c.want) << c.n;
}

}  // namespace
