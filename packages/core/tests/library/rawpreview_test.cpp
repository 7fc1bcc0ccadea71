/*
 * Checks how the preview JPEG inside a raw file is chosen, where it ends and by how much it has to
 * be turned. Small made-up containers are built from a TIFF header and generated JPEGs, and most
 * go straight to extract_bytes() in memory. The later tests write files and call extract(), which
 * has to find the same preview while reading in chunks. Sparse files stand for very large ones
 * there, and a count of the bytes read shows that holes and endless searches do not cost
 * gigabytes.
 */
#include "library/rawpreview.h"

#include <gtest/gtest.h>

#include <thread>

#include "rawfixture.h"
#include "testsupport.h"

namespace {

using namespace rawfixture;

// Tag 274 is the TIFF orientation, the value the container tests depend on. le picks the byte
// order of the header.
Bytes dng_header(uint32_t orientation = 1, bool le = true) {
    return Tiff(le).primary({shorts(274, {orientation}), ascii(0x010F, "Camera")}).bytes();
}

// sof is the JPEG frame marker: C0 is baseline, C2 progressive and C3 lossless. With no exif
// given, the preview carries no orientation of its own and the one in the container counts.
Bytes preview(uint32_t w, uint32_t h, uint8_t comps = 3, uint8_t sof = 0xC0, Bytes exif = {}) {
    JpegSpec s;
    s.width = w;
    s.height = h;
    s.components = comps;
    s.sof = sof;
    s.exif = std::move(exif);
    return jpeg(s);
}

TEST(RawPreview, PicksTheLargestColourPreview) {
    const Bytes thumb = preview(160, 120), mid = preview(1616, 1080), big = preview(6000, 4000);
    // The orientation block makes the bytes of first differ from those of second although their
    // areas are equal, so the comparison can tell which one was returned.
    const Bytes first = preview(2000, 1500, 3, 0xC0, orientation_block(1)), second = preview(2000, 1500);
    struct Case {
        const char* name;
        std::vector<Bytes> payloads;
        std::optional<Bytes> want;
    } cases[] = {
        {"largest of three", {thumb, big, mid}, big},
        {"too small: 1599 x 1066", {thumb, preview(1599, 1066)}, std::nullopt},
        {"equal areas: the earlier wins", {first, second}, first},
        {"grey and lossless are skipped", {preview(8000, 6000, 1), preview(8000, 6000, 3, 0xC3), mid}, mid},
        {"progressive colour counts", {preview(3000, 2000, 3, 0xC2)}, preview(3000, 2000, 3, 0xC2)},
        {"no JPEG at all", {}, std::nullopt},
    };
    // Size counts only among usable previews: the 8000 x 6000 grey and lossless ones lose to one
    // of 1616 x 1080. A file whose colour previews are all too small gives nothing instead of the
    // best of them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = rawpreview::extract_bytes(container(dng_header(), c.payloads));
        ASSERT_EQ(p.has_value(), c.want.has_value());
        if (p) {
            EXPECT_EQ(p->jpeg, *c.want);
        }
    }
}

// An orientation in the preview beats the one in the container. Value 2 is a mirror without a
// turn; it gives 0 and still counts as an answer, so the 8 in the container is not used. A value
// outside 1 to 8, such as 9, also gives 0.
TEST(RawPreview, RotationFromPreviewOrContainer) {
    struct Case {
        const char* name;
        Bytes header;
        Bytes exif;  // inside the preview
        uint16_t rotation;
    } cases[] = {
        {"preview says 6", dng_header(8), orientation_block(6), 90},
        {"preview says 2", dng_header(8), orientation_block(2), 0},
        {"preview EXIF without orientation falls back to the container", dng_header(8),
         Tiff(true).primary({ascii(0x010F, "x")}).bytes(), 270},
        {"little-endian container says 8", dng_header(8), {}, 270},
        {"big-endian container says 3", dng_header(3, false), {}, 180},
        {"container value 9", dng_header(9), {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = rawpreview::extract_bytes(container(c.header, {preview(3000, 2000, 3, 0xC0, c.exif)}));
        ASSERT_TRUE(p);
        EXPECT_EQ(p->rotation, c.rotation);
        // Width and height are those of the stored JPEG, and a turn of 90 or 270 does not swap
        // them.
        EXPECT_EQ(p->width, 3000u);
        EXPECT_EQ(p->height, 2000u);
    }
}

TEST(RawPreview, ContainerSignatures) {
    // Overwrites the first bytes of a valid header, so each variant differs from the plain TIFF in
    // its signature and in nothing else.
    auto relabel = [](Bytes tiff, std::string_view sig) {
        std::copy(sig.begin(), sig.end(), tiff.begin());
        return tiff;
    };
    Bytes le6 = dng_header(6);
    // The literal is split after \x18 because the f of ftyp would otherwise be read as another hex
    // digit. The length of 12 is given since the text starts with zero bytes.
    Bytes cr3 =
        text_bytes(std::string("\0\0\0\x18"
                               "ftypcrx ",
                               12));
    cr3.insert(cr3.end(), {0, 0, 0, 0, 'C', 'M', 'T', '1'});
    cr3.insert(cr3.end(), le6.begin(), le6.end());
    Bytes raf = text_bytes("FUJIFILMCCD-RAW 0201");
    // Appends the same TIFF block that gives 90 elsewhere, so the empty answer for RAF is due to
    // its signature and not to a lack of data.
    raf.insert(raf.end(), le6.begin(), le6.end());
    struct Case {
        const char* name;
        Bytes file;
        std::optional<uint16_t> rotation;
    } cases[] = {
        {"II TIFF", le6, 90},
        {"MM TIFF", dng_header(8, false), 270},
        {"ORF IIRO", relabel(le6, "IIRO"), 90},
        {"ORF IIRS", relabel(le6, "IIRS"), 90},
        {"RW2 IIU", relabel(le6, std::string_view("IIU\0", 4)), 90},
        {"RAF never", raf, std::nullopt},
        {"CR3 CMT1 box", cr3, 90},
        {"unknown without CMT1", text_bytes("hello world, no metadata here"), std::nullopt},
        {"three bytes", text_bytes("II*"), std::nullopt},
        {"TIFF cut short", Bytes(le6.begin(), le6.begin() + 12), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rawpreview::find_exif(c.file), c.rotation);
    }
    // The container search stops at 8 MiB.
    Bytes far(rawpreview::EXIF_SEARCH_LIMIT, 0);
    // The same CR3 bytes give 90 at the start of a file, but here their CMT1 box lies beyond the
    // search limit.
    far.insert(far.end(), cr3.begin(), cr3.end());
    EXPECT_FALSE(rawpreview::find_exif(far));
}

// What matters is when a candidate fails. One with a broken header drops out before the choice, so
// a smaller one can win. One that is chosen and then turns out to have no end leaves the file
// without a result.
TEST(RawPreview, TruncatedAndDamagedCandidates) {
    JpegSpec cut;
    cut.width = 6000;
    cut.height = 4000;
    cut.ended = false;
    const Bytes mid = preview(2000, 1500);
    // The best preview runs to the end of the file without FF D9: no result at all.
    Bytes best_cut = container(dng_header(), {mid, jpeg(cut)}, 0);
    EXPECT_FALSE(rawpreview::extract_bytes(best_cut));
    // A header cut inside a segment is dropped; the smaller complete one wins.
    Bytes big = preview(6000, 4000);
    Bytes header_cut = container(dng_header(), {mid}, 10);
    // Forty bytes are the start of the larger JPEG but end before its header is complete.
    header_cut.insert(header_cut.end(), big.begin(), big.begin() + 40);
    auto p = rawpreview::extract_bytes(header_cut);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->jpeg, mid);
    // A zero width drops the candidate.
    EXPECT_FALSE(rawpreview::extract_bytes(container(dng_header(), {preview(0, 4000)})));
    // End of image before any scan drops it.
    Bytes eoi = preview(4000, 3000);
    // Places the end marker right after the two-byte start marker, ahead of the frame and scan.
    eoi.insert(eoi.begin() + 2, {0xFF, 0xD9});
    EXPECT_FALSE(rawpreview::extract_bytes(container(dng_header(), {eoi})));
}

// The hint is the size of the upright picture. The stored preview is 6000 x 4000, so a hint of
// 4000 x 6000 needs a quarter turn: orientation 1 becomes 90 and orientation 6 keeps its 90. With
// a hint of 6000 x 4000, orientation 6 would turn the picture wrongly and gives 0, while 180 keeps
// the shape and stands. A square hint decides nothing.
TEST(RawPreview, UprightHintFixesTheTurn) {
    struct Case {
        std::optional<rawpreview::Size> hint;
        uint32_t orientation;
        uint16_t rotation;
    } cases[] = {
        {rawpreview::Size{4000, 6000}, 1, 90},  {std::nullopt, 1, 0},
        {rawpreview::Size{4000, 6000}, 6, 90},  {rawpreview::Size{6000, 4000}, 6, 0},
        {rawpreview::Size{6000, 4000}, 3, 180}, {rawpreview::Size{4000, 4000}, 1, 0},
    };
    for (const Case& c : cases) {
        Bytes file = container(dng_header(), {preview(6000, 4000, 3, 0xC0, orientation_block(c.orientation))});
        auto p = rawpreview::extract_bytes(file, c.hint);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->rotation, c.rotation) << "orientation " << c.orientation;
    }
}

TEST(RawPreview, FilesAreReadInWindowsAcrossChunkEdges) {
    testsupport::TempDir dir;
    // Previews placed so that their start marker and their end marker straddle the
    // 1 MiB reading chunks.
    const Bytes big = preview(6000, 4000, 3, 0xC0, orientation_block(6));
    Bytes file = dng_header();
    // One byte short of 1 MiB, so the FF of the start marker is the last byte of the first chunk
    // and its D8 the first of the second. The filler 0x20 cannot be taken for a marker.
    file.resize((1 << 20) - 1, 0x20);
    file.insert(file.end(), big.begin(), big.end());
    file.resize((2 << 20) - 1, 0x20);
    Bytes other = preview(1700, 1200);
    file.insert(file.end(), other.begin(), other.end());
    // Leaves a last chunk of 17 bytes, which covers a short final read.
    file.resize((3 << 20) + 17, 0x20);
    testsupport::write_file(dir / "a.dng", std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));

    auto want = rawpreview::extract_bytes(file);
    ASSERT_TRUE(want);
    EXPECT_EQ(want->jpeg, big);
    EXPECT_EQ(want->rotation, 90);
    // Four threads read the same file at once. Each writes to its own element of a vector that
    // does not grow, so they need no lock.
    std::vector<std::thread> threads;
    std::vector<std::optional<rawpreview::Preview>> got(4);
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = rawpreview::extract(dir / "a.dng"); });
    for (auto& t : threads) t.join();
    for (auto& g : got) {
        ASSERT_TRUE(g);
        EXPECT_EQ(g->jpeg, big);
        EXPECT_EQ(g->rotation, 90);
    }
    EXPECT_FALSE(rawpreview::extract(dir / "missing.dng"));
    // A directory is treated like a missing file: no preview.
    EXPECT_FALSE(rawpreview::extract(dir.path()));
}

// A preview's header and scan data without its end marker.
Bytes unended_preview(uint32_t w, uint32_t h) {
    JpegSpec s;
    s.width = w;
    s.height = h;
    s.ended = false;
    return jpeg(s);
}

std::string_view text_of(const Bytes& b) {
    // The view borrows the bytes, so b has to outlive it.
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

TEST(RawPreview, TheHolesOfASparseFileAreNotRead) {
    testsupport::TempDir dir;
    // 8 GiB of which a few KiB are written: a preview at the start and a larger one, with
    // its end marker on the far side of a 1 MiB reading chunk, after most of the hole.
    const uint64_t size = uint64_t{8} << 30;
    const Bytes small = container(dng_header(), {preview(2000, 1500)});
    const Bytes big = unended_preview(6000, 4000);
    // Puts the last byte of the larger header exactly at 6 GiB, so it crosses a chunk edge by one
    // byte. The end marker follows more than 1 MiB later, with a hole between them.
    const uint64_t at = (uint64_t{6} << 30) - big.size() + 1;
    const uint64_t end = (uint64_t{6} << 30) + (1 << 20) + 7;
    testsupport::sparse_file(dir / "a.cr2", size, {{0, text_of(small)}, {at, text_of(big)}, {end, "\xFF\xD9"}});
    const uint64_t before = testsupport::bytes_read();
    auto p = rawpreview::extract(dir / "a.cr2");
    // 16 MiB is far above what the written parts need and far below the 8 GiB that reading through
    // the holes would take.
    EXPECT_LT(testsupport::bytes_read() - before, uint64_t{16} << 20);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->width, 6000u);
    // Runs from the start marker through both bytes of FF D9, so the hole in between is part of
    // the preview, as zeros.
    ASSERT_EQ(p->jpeg.size(), end + 2 - at);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), p->jpeg.begin()));
}

TEST(RawPreview, APreviewEndsWithinItsLimitOrIsNone) {
    testsupport::TempDir dir;
    // This smaller preview is complete and usable, yet it is not returned when the larger one runs
    // past the limit.
    const Bytes head = container(dng_header(), {preview(1700, 1200)});
    const Bytes big = unended_preview(6000, 4000);
    const uint64_t at = head.size();
    // The end marker's last byte exactly at the limit, one byte past it, far past it.
    for (uint64_t length : {rawpreview::MAX_PREVIEW_BYTES, rawpreview::MAX_PREVIEW_BYTES + 1, uint64_t{3} << 30}) {
        const uint64_t size = at + length + 4096;
        // The marker takes the last two of the length bytes, so a length equal to the limit still
        // fits and one byte more does not.
        testsupport::sparse_file(dir / "a.cr2", size,
                                 {{0, text_of(head)}, {at, text_of(big)}, {at + length - 2, "\xFF\xD9"}});
        const uint64_t before = testsupport::bytes_read();
        auto p = rawpreview::extract(dir / "a.cr2");
        // The search has to give up near the limit: with the marker 3 GiB away, reading on to find
        // it would exceed this bound.
        EXPECT_LT(testsupport::bytes_read() - before, rawpreview::MAX_PREVIEW_BYTES + (uint64_t{16} << 20)) << length;
        if (length <= rawpreview::MAX_PREVIEW_BYTES) {
            ASSERT_TRUE(p) << length;
            EXPECT_EQ(p->jpeg.size(), length);
        } else {
            EXPECT_FALSE(p) << length;
        }
    }
}

}  // namespace
