/*
 * Checks how ratings and labels are written into XMP: as packet text, as a JPEG segment and as a
 * sidecar beside a raw photo. Photos are made with cjpeg, marked through write_marks and read back
 * with exiftool and exiv2, so other programs judge the result too. A write hands back an undo
 * record, and undo_marks has to bring back the exact bytes from before. Injected faults and
 * awkward files show that a refused or failed write leaves the user's files as they were. The
 * command-line tools have to be installed for the tests to pass.
 */
#include "library/xmp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/fsys.h"
#include "base/seams.h"
#include "library/marks_readers.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::run;
using testsupport::write_file;

// The temporary files of the program's own form in a folder.
size_t temporaries(const fs::path& dir) {
    // Fixtures and files of other tools do not count, so 0 after a write means that its temporary
    // was renamed into place or cleaned up.
    size_t n = 0;
    for (auto& entry : fs::directory_iterator(dir)) n += fsys::temp_owner(entry.path().filename().string()) ? 1 : 0;
    return n;
}

// ---------------------------------------------------------------------------
// Fixtures: real JPEGs from cjpeg, packets and sidecars written by exiftool and exiv2.

// A 16x16 JPEG with SOI, APP0 (JFIF), DQT, SOF0, DHT, SOS: cjpeg's layout.
fs::path plain_jpeg(const fs::path& path) {
    std::string ppm = "P6\n16 16\n255\n";
    // 768 bytes, three per pixel. The step 37 is odd, so all 256 byte values occur and the scan
    // holds real detail.
    for (int i = 0; i < 16 * 16 * 3; ++i) ppm += static_cast<char>((i * 37) & 0xFF);
    fs::path src = path.string() + ".ppm";
    write_file(src, ppm);
    auto r = run({"cjpeg", "-outfile", path.string(), src.string()});
    // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function
    // that returns void.
    EXPECT_EQ(r.status, 0) << r.out;
    fs::remove(src);
    return path;
}

// The same without its APP0 segment: SOI directly followed by DQT.
fs::path bare_jpeg(const fs::path& path) {
    plain_jpeg(path);
    std::string bytes = read_file(path);
    // The first byte after APP0: 2 for SOI, 2 for the marker, then the length, which is stored
    // high byte first and counts its own two bytes. A length of 16 gives 20. The casts keep a byte
    // above 127 from turning negative where char is signed.
    size_t app0 = 2 + 2 + ((static_cast<uint8_t>(bytes[4]) << 8) | static_cast<uint8_t>(bytes[5]));
    write_file(path, bytes.substr(0, 2) + bytes.substr(app0));
    return path;
}

void exiftool(const std::vector<std::string>& args) {
    // With -overwrite_original exiftool leaves no _original copy beside the photo.
    std::vector<std::string> argv = {"exiftool", "-q", "-overwrite_original"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv);
    ASSERT_EQ(r.status, 0) << r.out;
}

// Adds an EXIF segment with a known Make, which later tells whether a rewrite kept that segment.
fs::path with_exif(const fs::path& path) {
    exiftool({"-EXIF:Make=Testmaker", path.string()});
    return path;
}

std::vector<uint8_t> markers(const std::string& bytes) {
    auto segs = xmp::jpeg_segments(bytes);
    EXPECT_TRUE(segs) << segs.error();
    std::vector<uint8_t> out;
    // After a parse error the test is already marked as failed; the empty list lets it go on
    // without reading a value that is not there.
    for (auto& s : segs.value_or(std::vector<xmp::Segment>{})) out.push_back(s.marker);
    return out;
}

// The bytes from the first start of scan to the end.
std::string scan_data(const std::string& bytes) {
    auto segs = xmp::jpeg_segments(bytes);
    // When the list has a start of scan it is the last entry, since what follows is compressed
    // data and not segments. Anything else gives an empty string.
    if (!segs || segs->empty() || segs->back().marker != 0xDA) return {};
    return bytes.substr(segs->back().offset);
}

int64_t mtime_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // The nanoseconds are dropped, so a rewrite that keeps only whole seconds still passes.
    return st.st_mtim.tv_sec;
}

void set_old_mtime(const fs::path& p) {
    // UTIME_OMIT leaves the access time alone. The modification time lies far in the past, so a
    // rewrite that lets it jump to the present is noticed.
    timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

using markstest::exiftool_marks;
using markstest::exiv2_marks;

// Writes the text to scratch and leaves it there, so scratch must not be a file that the test
// still needs.
void expect_well_formed(const std::string& xml, const fs::path& scratch) {
    write_file(scratch, xml);
    auto r = run({"xmllint", "--noout", scratch.string()});
    EXPECT_EQ(r.status, 0) << r.out << "\n" << xml;
}

void expect_decodes(const fs::path& jpeg) {
    // A full decode reads the scan with the tables before it, so a segment that was cut or put in
    // the wrong place shows up here.
    auto r = run({"djpeg", "-outfile", "/dev/null", jpeg.string()});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");  // no warning either
}

// A damaged header and a JPEG without a packet both give an empty string, so a caller cannot tell
// them apart.
std::string packet_of(const fs::path& jpeg) {
    std::string bytes = read_file(jpeg);
    auto segs = xmp::jpeg_segments(bytes);
    if (!segs) return {};
    return xmp::jpeg_packet(bytes, *segs).value_or("");
}

// ---------------------------------------------------------------------------
// Packet text

TEST(XmpPacket, FreshPacketIsTheSevenLines) {
    // The label holds an ampersand, angle brackets and double quotes, which are escaped. Single
    // quotes stay, as they may stand inside an attribute in double quotes. The three bytes in
    // begin are the UTF-8 byte order mark.
    std::string expected =
        "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Zephlin\">\n"
        " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
        "  <rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"-1\" "
        "xmp:Label=\"R&amp;D &quot;&lt;x&gt;&quot; 'q'\"/>\n"
        " </rdf:RDF>\n"
        "</x:xmpmeta>\n"
        "<?xpacket end=\"w\"?>";
    EXPECT_EQ(xmp::new_packet({-1, "R&D \"<x>\" 'q'"}), expected);
    // Text that already looks escaped is escaped once more, so a label with these five characters
    // reads back as the same five.
    EXPECT_EQ(xmp::escape("&amp;"), "&amp;amp;");
    // Marks that are not set are left out altogether, not written as 0 or as an empty label.
    std::string none = xmp::new_packet({});
    EXPECT_EQ(none.find("xmp:Rating"), std::string::npos);
    EXPECT_EQ(none.find("xmp:Label"), std::string::npos);
    testsupport::TempDir dir;
    expect_well_formed(xmp::new_packet({5, "a&b\"<>"}), dir / "p.xmp");
}

TEST(XmpPacket, UpdateChangesOnlyRatingAndLabel) {
    const std::string head = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">";
    const std::string tail = "</rdf:RDF></x:xmpmeta>";
    // The namespace strings begin with a blank, so that they can follow another attribute
    // directly.
    const std::string ns = " xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"";
    const std::string dc = " xmlns:dc=\"http://purl.org/dc/elements/1.1/\"";
    struct Case {
        const char* name;
        std::string in;
        xmp::XmpMarks marks;
        std::string out;
    };
    // The expected texts share one rule: the old value of a mark that is given goes wherever it
    // stands, as attribute or element, along with the white space before the attribute. The new
    // value is added as an attribute at the end of the first description's tag, after the xmp
    // namespace if that was missing. A mark given as nullopt keeps its old value. In the case with
    // two descriptions, the first gains the rating 5 and the second loses its 2. Input without a
    // usable description is dropped for a fresh packet.
    std::vector<Case> cases = {
        {"attribute rating and element label are both replaced",
         head + "<rdf:Description rdf:about=\"\"" + ns + " xmp:Rating=\"2\"><xmp:Label>Red</xmp:Label></rdf:Description>" + tail,
         {4, "Blue"},
         head + "<rdf:Description rdf:about=\"\"" + ns + " xmp:Rating=\"4\" xmp:Label=\"Blue\"></rdf:Description>" + tail},
        {"label only keeps the rating",
         head + "<rdf:Description rdf:about=\"\"" + ns + " xmp:Rating=\"2\" xmp:Label=\"Red\"/>" + tail,
         {std::nullopt, "Green"},
         head + "<rdf:Description rdf:about=\"\"" + ns + " xmp:Rating=\"2\" xmp:Label=\"Green\"/>" + tail},
        {"self-closing stays self-closing and gains the namespace",
         head + "<rdf:Description rdf:about=\"\"/>" + tail,
         {1, std::nullopt},
         head + "<rdf:Description rdf:about=\"\"" + ns + " xmp:Rating=\"1\"/>" + tail},
        {"child elements of other properties are kept",
         head + "<rdf:Description rdf:about=\"\"" + dc + "><dc:title>T</dc:title><xmp:Rating>5</xmp:Rating>"
                "<xmp:Label/></rdf:Description>" + tail,
         {3, "Red"},
         head + "<rdf:Description rdf:about=\"\"" + dc + ns + " xmp:Rating=\"3\" xmp:Label=\"Red\"><dc:title>T</dc:title>"
                "</rdf:Description>" + tail},
        {"tabs and line feeds before attributes, single quotes, blanks around =",
         head + "<rdf:Description rdf:about=''\n\txmlns:xmp='http://ns.adobe.com/xap/1.0/'\n\txmp:Rating = '2'\txmp:Label='Red'/>" + tail,
         {4, "Blue"},
         head + "<rdf:Description rdf:about=''\n\txmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:Rating=\"4\" xmp:Label=\"Blue\"/>" + tail},
        {"a longer element name is another property",
         head + "<rdf:Description rdf:about=\"\"" + ns + "><xmp:RatingPercent>50</xmp:RatingPercent><dc:x>keep</dc:x>"
                "<xmp:Rating>2</xmp:Rating></rdf:Description>" + tail,
         {1, std::nullopt},
         head + "<rdf:Description rdf:about=\"\"" + ns + " xmp:Rating=\"1\"><xmp:RatingPercent>50</xmp:RatingPercent>"
                "<dc:x>keep</dc:x></rdf:Description>" + tail},
        {"old attributes in a later description are removed too",
         head + "<rdf:Description rdf:about=\"\"" + dc + "/><rdf:Description rdf:about=\"\"" + ns + " xmp:Rating=\"2\"/>" + tail,
         {5, std::nullopt},
         head + "<rdf:Description rdf:about=\"\"" + dc + ns + " xmp:Rating=\"5\"/><rdf:Description rdf:about=\"\"" + ns + "/>" + tail},
        {"a > inside an attribute value does not end the tag",
         head + "<rdf:Description rdf:about=\"a>b\"" + ns + " xmp:Rating=\"2\"/>" + tail,
         {3, std::nullopt},
         head + "<rdf:Description rdf:about=\"a>b\"" + ns + " xmp:Rating=\"3\"/>" + tail},
        {"no description gives a fresh packet", "<x:xmpmeta>garbage</x:xmpmeta>", {2, "Red"}, xmp::new_packet({2, "Red"})},
        {"a description without its closing > counts as none", head + "<rdf:Description rdf:about=\"\"", {2, std::nullopt},
         xmp::new_packet({2, std::nullopt})},
        {"rdf:Descriptions is not a description", "<rdf:Descriptions/>", {2, std::nullopt}, xmp::new_packet({2, std::nullopt})},
    };
    testsupport::TempDir dir;
    for (const Case& c : cases) {
        std::string got = xmp::update_packet(c.in, c.marks);
        EXPECT_EQ(got, c.out) << c.name;
        if (got.find("<rdf:RDF") != std::string::npos) expect_well_formed(got, dir / "p.xml");
    }
}

// ---------------------------------------------------------------------------
// JPEG segments

TEST(XmpJpeg, SegmentListAndErrors) {
    // The length 15 is passed because the bytes contain zeros, at which a plain C string would
    // end.
    std::string soi_dqt_sos = std::string("\xFF\xD8\xFF\xDB\x00\x04\x01\x02\xFF\xFF\xDA\x00\x02\x11\x22", 15);
    auto segs = xmp::jpeg_segments(soi_dqt_sos);
    ASSERT_TRUE(segs) << segs.error();
    // The fields are offset, size with the two marker bytes, and marker. DQT at 2 takes 2 + 4 = 6
    // bytes and ends at 8, where the fill byte stands, so the start of scan lies at 9. The bytes
    // 11 22 behind it are scan data and not part of its size.
    std::vector<xmp::Segment> expected = {{2, 6, 0xDB}, {9, 4, 0xDA}};  // one fill byte skipped
    EXPECT_EQ(*segs, expected);

    struct Bad {
        std::string bytes;
        const char* error;
    };
    // After SOI alone there is nothing to list. The damaged headers are a length of 1, less than
    // the two bytes of the length field itself; a length of 16 that runs past the end of 8 bytes;
    // and a 00 where the FF of a marker has to stand.
    std::vector<Bad> bad = {
        {std::string("\x89PNG\r\n\x1a\n", 8), "not a JPEG"},
        {std::string("\xFF\xD8", 2), "not a JPEG"},
        {std::string("\xFF\xD8\xFF\xE0\x00\x01\x00\x00", 8), "damaged JPEG header"},
        {std::string("\xFF\xD8\xFF\xE0\x00\x10\x00\x00", 8), "damaged JPEG header"},
        {std::string("\xFF\xD8\x00\xE0\x00\x04\x00\x00", 8), "damaged JPEG header"},
    };
    for (const Bad& b : bad) {
        auto r = xmp::jpeg_segments(b.bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), b.error);
    }
    // Data that ends before a start of scan still lists what it has.
    auto partial = xmp::jpeg_segments(std::string("\xFF\xD8\xFF\xE0\x00\x02\x00", 7));
    ASSERT_TRUE(partial);
    // The APP0 segment with length 2 is complete at byte 6. The single byte after it is too short
    // for another header and ends the list without an error.
    EXPECT_EQ(partial->size(), 1u);
}

TEST(XmpJpeg, Carriers) {
    // The extension alone decides, and case does not matter. A name such as .jpg, with nothing
    // before the dot, counts as having no extension.
    EXPECT_EQ(xmp::carrier_of("/a/b.JPG"), xmp::Carrier::jpeg);
    EXPECT_EQ(xmp::carrier_of("/a/b.jpe"), xmp::Carrier::jpeg);
    EXPECT_EQ(xmp::carrier_of("/a/b.CR3"), xmp::Carrier::sidecar);
    EXPECT_EQ(xmp::carrier_of("/a/b.tiff"), xmp::Carrier::sidecar);
    EXPECT_EQ(xmp::carrier_of("/a/b.png"), xmp::Carrier::none);
    EXPECT_EQ(xmp::carrier_of("/a/.jpg"), xmp::Carrier::none);
    // With no sidecar on disk the name gets .xmp in lower case; CaseVariantIsTheOneUsed covers a
    // sidecar that is already there.
    EXPECT_EQ(xmp::sidecar_path("/a/IMG_1.CR3"), "/a/IMG_1.xmp");
}

// Every layout gets the XMP segment in its place; readers agree; the scan data and
// the whole-second modification time survive; writing again replaces in place.
TEST(XmpJpeg, EmbedAcrossLayouts) {
    struct Layout {
        const char* name;
        fs::path (*make)(const fs::path&);
        size_t at;  // where the XMP segment goes in the old segment list
    };
    // The new segment goes behind APP0 and EXIF, as far as they exist, and before the first table.
    // SOI is not in the list, so index 0 is the place right after it.
    std::vector<Layout> layouts = {
        {"APP0", plain_jpeg, 1},
        {"APP0 and EXIF", [](const fs::path& p) { return with_exif(plain_jpeg(p)); }, 2},
        {"no APP0", bare_jpeg, 0},
        {"EXIF without APP0", [](const fs::path& p) { return with_exif(bare_jpeg(p)); }, 1},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        testsupport::TempDir dir;
        fs::path photo = layout.make(dir / "IMG_1.jpg");
        // Set after the fixture is complete, because exiftool rewrites the photo and would give it
        // a new time.
        set_old_mtime(photo);
        std::string before = read_file(photo);
        std::vector<uint8_t> old_markers = markers(before);
        std::vector<uint8_t> expected = old_markers;
        // 0xE1 is APP1, which EXIF and XMP share. With APP0 and EXIF, E0 E1 DB becomes E0 E1 E1
        // DB.
        expected.insert(expected.begin() + layout.at, 0xE1);
        EXPECT_EQ(old_markers[layout.at], 0xDB);  // the fixture has the layout it claims

        // The result has two layers: an error if the write failed, otherwise an optional that is
        // empty when the file type carries no marks and else holds the undo record. Hence the
        // double dereference further down.
        auto undo = xmp::write_marks(photo.string(), {3, "Red"});
        ASSERT_TRUE(undo) << undo.error();
        ASSERT_TRUE(undo->has_value());
        std::string after = read_file(photo);
        EXPECT_EQ(markers(after), expected);
        EXPECT_EQ(scan_data(after), scan_data(before));
        EXPECT_EQ(mtime_of(photo), 1600000000);
        EXPECT_EQ(exiftool_marks(photo), "3\nRed\n");
        EXPECT_EQ(exiv2_marks(photo), "3\nRed\n");
        expect_well_formed(packet_of(photo), dir / "packet.xml");
        expect_decodes(photo);
        if (std::count(old_markers.begin(), old_markers.end(), 0xE1) > 0) {  // the EXIF segment survives
            EXPECT_NE(run({"exiftool", "-s3", "-Make", photo.string()}).out.find("Testmaker"), std::string::npos);
        }

        // A second write replaces the segment in place: only the packet size differs.
        std::string first_packet = packet_of(photo);
        auto again = xmp::write_marks(photo.string(), {5, "Purple"});
        ASSERT_TRUE(again) << again.error();
        std::string twice = read_file(photo);
        EXPECT_EQ(markers(twice), expected);
        // Signed, because a shorter label would make the difference negative. From Red to Purple
        // both sides are 3; a packet added beside the old one would make the file grow by much
        // more.
        EXPECT_EQ(static_cast<int64_t>(twice.size()) - static_cast<int64_t>(after.size()),
                  static_cast<int64_t>(packet_of(photo).size()) - static_cast<int64_t>(first_packet.size()));
        EXPECT_EQ(exiftool_marks(photo), "5\nPurple\n");

        // Undo in reverse order restores the exact bytes: first with a previous packet, then without.
        ASSERT_TRUE(xmp::undo_marks(**again));
        EXPECT_EQ(read_file(photo), after);
        ASSERT_TRUE(xmp::undo_marks(**undo));
        EXPECT_EQ(read_file(photo), before);
        // Undo rewrites the photo as well, so it has to carry the modification time over just as
        // the write does.
        EXPECT_EQ(mtime_of(photo), 1600000000);
        EXPECT_EQ(temporaries(dir.path()), 0u);
    }
}

// Packets that other programs wrote are edited in place: their other properties stay,
// and both programs read back the new marks.
TEST(XmpJpeg, EditsPacketsOfOtherPrograms) {
    struct Writer {
        const char* name;
        std::vector<std::string> command;  // the photo path is appended
    };
    // Each command leaves rating 2, label Green and a creator, but spelled in another XMP form. In
    // the last one the appended path arrives as $0, since sh -c hands its first extra argument to
    // the script under that name.
    std::vector<Writer> writers = {
        {"exiftool elements", {"exiftool", "-q", "-overwrite_original", "-XMP-xmp:Rating=2", "-XMP-xmp:Label=Green", "-XMP-dc:Creator=Ann"}},
        {"exiftool attributes",
         {"exiftool", "-q", "-overwrite_original", "-api", "compact=shorthand", "-XMP-xmp:Rating=2", "-XMP-xmp:Label=Green",
          "-XMP-dc:Creator=Ann"}},
        {"exiv2 attributes", {"exiv2", "-M", "set Xmp.xmp.Rating 2", "-M", "set Xmp.xmp.Label Green", "-M", "set Xmp.dc.creator Ann"}},
        {"exiv2 after exiftool elements",
         {"sh", "-c", "exiftool -q -overwrite_original -XMP-xmp:Rating=2 -XMP-xmp:Label=Green \"$0\" && exiv2 -M'set Xmp.dc.creator Ann' \"$0\""}},
    };
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        testsupport::TempDir dir;
        fs::path photo = with_exif(plain_jpeg(dir / "IMG_2.jpg"));
        auto argv = w.command;
        argv.push_back(photo.string());
        auto r = run(argv);
        ASSERT_EQ(r.status, 0) << r.out;
        set_old_mtime(photo);
        std::string before = read_file(photo);
        // Checks the fixture: without these marks the write below would not have to replace
        // anything.
        ASSERT_EQ(exiftool_marks(photo), "2\nGreen\n");

        // The ampersand and the quotes have to be escaped in the packet and come back as plain
        // characters from both readers.
        auto undo = xmp::write_marks(photo.string(), {4, "Blue & \"Navy\""});
        ASSERT_TRUE(undo) << undo.error();
        EXPECT_EQ(exiftool_marks(photo), "4\nBlue & \"Navy\"\n");
        EXPECT_EQ(exiv2_marks(photo), "4\nBlue & \"Navy\"\n");
        // The creator lives in the edited packet and Make in the EXIF segment beside it, so the
        // two lines check different things.
        EXPECT_EQ(run({"exiftool", "-s3", "-XMP-dc:Creator", photo.string()}).out, "Ann\n");
        EXPECT_EQ(run({"exiftool", "-s3", "-Make", photo.string()}).out, "Testmaker\n");
        expect_well_formed(packet_of(photo), dir / "packet.xml");
        expect_decodes(photo);
        EXPECT_EQ(scan_data(read_file(photo)), scan_data(before));
        EXPECT_EQ(mtime_of(photo), 1600000000);

        ASSERT_TRUE(xmp::undo_marks(**undo));
        EXPECT_EQ(read_file(photo), before);
    }
}

TEST(XmpJpeg, PacketSizeLimitAndRefusals) {
    testsupport::TempDir dir;
    fs::path photo = plain_jpeg(dir / "big.jpg");
    std::string before = read_file(photo);
    std::string base = xmp::new_packet({1, std::nullopt});
    // Fills up with blanks before the closing xpacket line, where white space is allowed, so the
    // packet stays well-formed. The size must not be below that of base, or the unsigned
    // subtraction wraps around.
    auto padded = [&](size_t size) {
        std::string p = base;
        p.insert(p.rfind("<?xpacket end"), size - base.size(), ' ');
        return p;
    };
    // One byte over the limit. The length field of a JPEG segment ends at 65535, and that has to
    // cover the field itself and the XMP identifier as well as the packet.
    auto over = xmp::embed_in_jpeg(photo.string(), padded(65001), 0);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "the XMP packet is too large for a JPEG segment");
    EXPECT_EQ(read_file(photo), before);

    // Exactly at the limit the packet is accepted whole, and both exiftool and djpeg still cope
    // with the photo.
    ASSERT_TRUE(xmp::embed_in_jpeg(photo.string(), padded(65000), 0));
    EXPECT_EQ(packet_of(photo).size(), 65000u);
    EXPECT_EQ(exiftool_marks(photo), "1\n");
    expect_decodes(photo);

    // Not a JPEG, a damaged header: nothing is written.
    struct Refused {
        std::string bytes;
        const char* error;
    };
    std::vector<Refused> refused = {
        {std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "not a JPEG"},
        {std::string("\xFF\xD8\xFF\xE0\x00\x01JFIF\0", 11), "damaged JPEG header"},
    };
    for (const Refused& r : refused) {
        // The name says JPEG, so the refusal has to come from the bytes and not from the choice of
        // carrier.
        fs::path p = dir / "bad.jpg";
        write_file(p, r.bytes);
        auto res = xmp::write_marks(p.string(), {2, std::nullopt});
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error(), r.error);
        EXPECT_EQ(read_file(p), r.bytes);
    }
}

// A rewrite puts a new file under the old name, so mode and owner do not survive by themselves;
// the writer has to carry them over.
TEST(XmpJpeg, RewriteKeepsModeAndOwner) {
    testsupport::TempDir dir;
    fs::path photo = plain_jpeg(dir / "owned.jpg");
    ASSERT_EQ(::chmod(photo.c_str(), 0640), 0);
    // Giving a file to another owner normally takes root, so other users check the mode only.
    bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(photo.c_str(), 65534, 65534), 0);
    }
    ASSERT_TRUE(xmp::write_marks(photo.string(), {2, std::nullopt}));
    struct stat st {};
    ASSERT_EQ(::stat(photo.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits together with setuid, setgid and
    // sticky.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
}

// A failed write leaves the photo and its sidecar as they were and no temporary behind; a full
// disk at the temporary's creation, write or rename is the coded full-disk text naming the
// photo's folder with the bytes the new file takes, any other failure the system's reason.
TEST(XmpJpeg, FailedWriteLeavesPhotoUntouched) {
    struct Fault {
        seams::FsOp op;
        int error;
    };
    // Each entry breaks one step between creating the temporary and giving it the final name.
    // Rename comes twice, because a full disk there is reported in another form than a refused
    // rename.
    const Fault faults[] = {{seams::FsOp::open, ENOSPC},  {seams::FsOp::write, ENOSPC}, {seams::FsOp::rename, ENOSPC},
                            {seams::FsOp::fsync, EIO},    {seams::FsOp::rename, EACCES}};
    for (bool sidecar : {false, true}) {
        for (Fault f : faults) {
            SCOPED_TRACE(std::string(sidecar ? "sidecar " : "jpeg ") + std::to_string(static_cast<int>(f.op)));
            testsupport::TempDir dir;
            fs::path photo = dir / (sidecar ? "IMG_3.CR3" : "IMG_3.jpg");
            if (sidecar) write_file(photo, "not really a raw file");
            else plain_jpeg(photo);
            std::string before = read_file(photo);
            // The name part limits the fault to the program's temporaries, so reading the photo
            // still works. It is set after the fixture has been made and read.
            seams::ScopedFault fault(f.op, f.error, ".zltmp-");
            auto r = xmp::write_marks(photo.string(), {2, std::nullopt});
            ASSERT_FALSE(r);
            // One hit means that the writer gives up at the first failure and does not try the
            // step again.
            EXPECT_EQ(fault.hits(), 1);
            if (f.error == ENOSPC) {
                const std::string head = "space:" + dir.path().string() + ": ";
                ASSERT_TRUE(r.error().starts_with(head)) << r.error();
                uint64_t need = 0, free = 0;
                char rest = 0;
                // The text after the folder is two numbers with a colon between them, such as
                // 5000:0. The %c catches anything behind them: a clean ending gives 2 conversions,
                // trailing text gives 3.
                EXPECT_EQ(std::sscanf(r.error().c_str() + head.size(), "%" SCNu64 ":%" SCNu64 "%c", &need, &free, &rest), 2)
                    << r.error();
                // The new photo is the old one plus a packet, so it needs more bytes than before.
                // A new sidecar is just a packet, which alone is longer than 100 bytes.
                EXPECT_GT(need, sidecar ? 100u : before.size()) << r.error();
            } else {
                EXPECT_EQ(r.error(), errors::IoError::os(f.error).text());
            }
            EXPECT_EQ(read_file(photo), before);
            // In the sidecar round nothing existed before, so a failed write must not leave an
            // empty or partial file under the final name.
            EXPECT_FALSE(fs::exists(dir / "IMG_3.xmp"));
            EXPECT_EQ(temporaries(dir.path()), 0u);
        }
    }
}

TEST(XmpJpeg, SymbolicLinkIsFollowed) {
    testsupport::TempDir dir;
    fs::path photo = plain_jpeg(dir / "real.jpg");
    fs::create_symlink(photo, dir / "link.jpg");
    // The write has to resolve the link and replace its target. A rename onto the link's own name
    // would turn the link into a plain file and leave real.jpg without marks.
    ASSERT_TRUE(xmp::write_marks((dir / "link.jpg").string(), {4, std::nullopt}));
    EXPECT_TRUE(fs::is_symlink(dir / "link.jpg"));
    EXPECT_EQ(exiftool_marks(photo), "4\n");
}

// ---------------------------------------------------------------------------
// Sidecars

TEST(XmpSidecar, WritesEditsAndUndoes) {
    // Each maker writes IMG_1.xmp in `dir` (rating 2, label Green, creator Ann), or nothing.
    using Maker = void (*)(const fs::path& dir);
    struct Existing {
        const char* name;
        Maker make;
    };
    // The lambdas capture nothing, which lets them convert to plain function pointers. The nullptr
    // stands for a photo that has no sidecar yet.
    std::vector<Existing> existing = {
        {"none", nullptr},
        {"exiftool elements",
         [](const fs::path& dir) {
             exiftool({"-XMP-xmp:Rating=2", "-XMP-xmp:Label=Green", "-XMP-dc:Creator=Ann", plain_jpeg(dir / "s.jpg").string()});
             // Given -o and a name ending in .xmp, exiftool builds a sidecar from the photo's
             // tags.
             auto r = run({"exiftool", "-q", "-o", (dir / "IMG_1.xmp").string(), (dir / "s.jpg").string()});
             ASSERT_EQ(r.status, 0) << r.out;
         }},
        {"exiftool attributes",
         [](const fs::path& dir) {
             exiftool({"-api", "compact=shorthand", "-XMP-xmp:Rating=2", "-XMP-xmp:Label=Green", "-XMP-dc:Creator=Ann",
                       plain_jpeg(dir / "s.jpg").string()});
             // A packet taken out of a JPEG can stand as a sidecar as it is, which keeps the
             // attribute form.
             write_file(dir / "IMG_1.xmp", packet_of(dir / "s.jpg"));
         }},
        {"exiv2 attributes",
         [](const fs::path& dir) {
             fs::path jpg = plain_jpeg(dir / "s.jpg");
             auto r = run({"exiv2", "-M", "set Xmp.xmp.Rating 2", "-M", "set Xmp.xmp.Label Green", "-M",
                           "set Xmp.dc.creator Ann", jpg.string()});
             ASSERT_EQ(r.status, 0) << r.out;
             r = run({"exiv2", "-f", "-eX", jpg.string()});  // writes s.xmp beside it
             ASSERT_EQ(r.status, 0) << r.out;
             // exiv2 names the sidecar after the JPEG, so it is renamed to belong to the raw
             // photo.
             fs::rename(dir / "s.xmp", dir / "IMG_1.xmp");
         }},
    };
    for (const Existing& e : existing) {
        SCOPED_TRACE(e.name);
        testsupport::TempDir dir;
        fs::path raw = dir / "IMG_1.CR3";
        // Plain text will do: the extension leads to the sidecar, and the photo itself has to stay
        // as it is.
        write_file(raw, "not really a raw file");
        fs::path side = dir / "IMG_1.xmp";
        if (e.make) {
            e.make(dir.path());
            // An assertion that fails inside a maker leaves only that lambda, so its result is
            // checked here before the test goes on.
            ASSERT_EQ(exiftool_marks(side), "2\nGreen\n");
        }
        std::string raw_before = read_file(raw);
        bool had = fs::exists(side);
        std::string before = had ? read_file(side) : "";

        auto undo = xmp::write_marks(raw.string(), {5, "Red"});
        ASSERT_TRUE(undo) << undo.error();
        ASSERT_TRUE(undo->has_value());
        // The undo record names the file that was written, which is the sidecar and not the photo.
        EXPECT_EQ((*undo)->path, side.string());
        EXPECT_EQ(exiftool_marks(side), "5\nRed\n");
        EXPECT_EQ(exiv2_marks(side), "5\nRed\n");
        expect_well_formed(read_file(side), dir / "check.xml");
        if (had) {
            EXPECT_EQ(run({"exiftool", "-s3", "-XMP-dc:Creator", side.string()}).out, "Ann\n");
        }
        EXPECT_EQ(read_file(raw), raw_before);
        EXPECT_FALSE(fs::exists(side.string() + ".tmp"));
        EXPECT_EQ(temporaries(dir.path()), 0u);

        ASSERT_TRUE(xmp::undo_marks(**undo));
        // Undo deletes a sidecar that the write created, and gives one that was there before its
        // old bytes back.
        EXPECT_EQ(fs::exists(side), had);
        if (had) {
            EXPECT_EQ(read_file(side), before);
        }
    }
}

TEST(XmpSidecar, CaseVariantIsTheOneUsed) {
    testsupport::TempDir dir;
    write_file(dir / "IMG_1.NEF", "raw");
    std::string theirs = xmp::new_packet({1, "Yellow"});
    write_file(dir / "IMG_1.XMP", theirs);
    // sidecar_path looks at what is on disk, and the spelling found there wins over the default
    // .xmp. Otherwise a file system that tells case apart would end up with two sidecars for one
    // photo.
    EXPECT_EQ(xmp::sidecar_path((dir / "IMG_1.NEF").string()), (dir / "IMG_1.XMP").string());
    auto undo = xmp::write_marks((dir / "IMG_1.NEF").string(), {3, std::nullopt});
    ASSERT_TRUE(undo) << undo.error();
    EXPECT_FALSE(fs::exists(dir / "IMG_1.xmp"));
    // Only a rating was given, so the label Yellow of the existing sidecar stays.
    EXPECT_EQ(exiftool_marks(dir / "IMG_1.XMP"), "3\nYellow\n");
    ASSERT_TRUE(xmp::undo_marks(**undo));
    EXPECT_EQ(read_file(dir / "IMG_1.XMP"), theirs);
}

// A sidecar that exists but cannot be read fails the photo and is left as it is.
TEST(XmpSidecar, UnreadableSidecarFailsThePhoto) {
    testsupport::TempDir dir;
    write_file(dir / "a.dng", "raw");
    // A folder under this name cannot be read as a file even by root, whom missing permissions
    // would not stop.
    fs::create_directory(dir / "a.xmp");  // reading gives "Is a directory"
    auto r = xmp::write_marks((dir / "a.dng").string(), {2, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), errors::IoError::os(EISDIR).text());
    EXPECT_TRUE(fs::is_directory(dir / "a.xmp"));

    write_file(dir / "b.dng", "raw");
    std::string theirs = "<x:xmpmeta>another program's data</x:xmpmeta>";
    write_file(dir / "b.xmp", theirs);
    {
        // Taking the failed read for a missing sidecar would replace the other program's data with
        // a fresh packet, so the error has to reach the caller.
        seams::ScopedFault fault(seams::FsOp::read, EIO, "b.xmp");
        auto e = xmp::write_marks((dir / "b.dng").string(), {2, std::nullopt});
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error(), errors::IoError::os(EIO).text());
    }
    // The fault ended with the block above, before this comparison reads the file.
    EXPECT_EQ(read_file(dir / "b.xmp"), theirs);
    // none.png does not exist, and the call still succeeds with nothing to undo: the extension
    // settles it before the file is needed.
    EXPECT_FALSE(xmp::write_marks((dir / "none.png").string(), {2, std::nullopt}).value().has_value());
}

// Whatever waits under the old fixed temporary name, a hard link to another file of
// the user's or a FIFO, is neither written through nor waited on.
TEST(XmpSidecar, WritesThroughANewExclusiveTemporaryFile) {
    testsupport::TempDir dir;
    fs::path raw = dir / "IMG_2.CR3";
    write_file(raw, "not really a raw file");
    fs::path side = dir / "IMG_2.xmp";
    fs::path victim = dir / "notes.txt";
    write_file(victim, "the user's notes");
    // A hard link shares its content with notes.txt, so writing through this name would overwrite
    // the notes.
    fs::create_hard_link(victim, side.string() + ".tmp");
    auto undo = xmp::write_marks(raw.string(), {3, "Blue"});
    ASSERT_TRUE(undo) << undo.error();
    EXPECT_EQ(read_file(victim), "the user's notes");
    EXPECT_EQ(exiftool_marks(side), "3\nBlue\n");
    fs::remove(side.string() + ".tmp");
    // Opening a FIFO for writing normally blocks until someone reads from it, so a writer that
    // used this name would hang the test. The link has to be removed first, because mkfifo fails
    // on a name that is taken.
    ASSERT_EQ(mkfifo((side.string() + ".tmp").c_str(), 0600), 0);
    // This second write edits the sidecar left by the first, so reading the existing file has to
    // work beside the FIFO too.
    auto again = xmp::write_marks(raw.string(), {4, "Blue"});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(exiftool_marks(side), "4\nBlue\n");
}

// The same for a JPEG: the name its rewrite once went through, ".<name>.zltmp.jpg",
// may hold a hard link to another file or a FIFO, and neither is touched.
TEST(XmpJpeg, RewritesThroughANewExclusiveTemporaryFile) {
    testsupport::TempDir dir;
    fs::path photo = plain_jpeg(dir / "IMG_4.jpg");
    fs::path fixed = dir / ".IMG_4.jpg.zltmp.jpg";
    fs::path victim = dir / "notes.txt";
    write_file(victim, "the user's notes");
    fs::create_hard_link(victim, fixed);
    ASSERT_TRUE(xmp::write_marks(photo.string(), {3, "Blue"}));
    // Had the rewrite gone through the linked name, the notes would now hold JPEG bytes.
    EXPECT_EQ(read_file(victim), "the user's notes");
    EXPECT_EQ(exiftool_marks(photo), "3\nBlue\n");
    fs::remove(fixed);
    ASSERT_EQ(mkfifo(fixed.c_str(), 0600), 0);
    ASSERT_TRUE(xmp::write_marks(photo.string(), {4, "Blue"}));
    EXPECT_EQ(exiftool_marks(photo), "4\nBlue\n");
    // The FIFO is still in the folder and the count is 0 all the same, as the fixed name is not of
    // the form that temp_owner recognises.
    EXPECT_EQ(temporaries(dir.path()), 0u);
}

}  // namespace
