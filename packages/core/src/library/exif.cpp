/*
 * Reads a TIFF-structured block into a flat list of fields and turns fields into display text.
 * parse checks the header and hands the first two directories of the chain to one Parser, whose
 * read_ifd copies values out and recurses into the directories that pointer tags name. Visited
 * offsets and copied bytes are shared by those calls, so the limits hold for the whole block. A
 * Value keeps raw bytes with their byte order and decodes elements on request. display chooses a
 * format by type, directory and tag, and may look up a second field for the unit.
 */
#include "library/exif.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_set>

namespace exif {

namespace {

// Bounds for hostile blocks: how deep directories may nest, how many entries a
// block may contribute in all, and how many value bytes may be copied out of it.
constexpr int MAX_DEPTH = 4;
constexpr size_t MAX_FIELDS = 1 << 16;
constexpr uint64_t MAX_COPIED = 16u << 20;  // and never more than twice the block

constexpr uint16_t EXIF_IFD = 0x8769;
constexpr uint16_t GPS_IFD = 0x8825;
constexpr uint16_t INTEROP_IFD = 0xA005;

// Bytes per element of a stored type number. Zero marks an unknown type, which read_ifd takes as a
// sign to skip the entry.
uint32_t type_size(uint16_t t) {
    switch (t) {
        case 1:
        case 2:
        case 6:
        case 7:
            return 1;
        case 3:
        case 8:
            return 2;
        case 4:
        case 9:
        case 11:
        case 13:
            return 4;
        case 5:
        case 10:
        case 12:
            return 8;
        default:
            return 0;
    }
}

// The bytes 0x12 0x34 read as 0x3412 when le is set and as 0x1234 otherwise. The load functions
// check no bounds; callers do that beforehand.
uint16_t load16(const uint8_t* p, bool le) {
    return le ? static_cast<uint16_t>(p[0] | p[1] << 8) : static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t load32(const uint8_t* p, bool le) {
    // Each byte is widened to uint32_t before shifting, because a plain int shifted by 24 could
    // run into the sign bit.
    return le ? (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24)
              : (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]});
}

uint64_t load64(const uint8_t* p, bool le) {
    uint64_t a = load32(p, le), b = load32(p + 4, le);
    // Little-endian data stores the low half first, so the second word becomes the high half.
    return le ? (b << 32 | a) : (a << 32 | b);
}

// Holds a view of the block and a reference to the result, so both must outlive it. One instance
// serves one block: a new one would start with empty limits and forget the offsets already read.
class Parser {
public:
    Parser(std::span<const uint8_t> block, bool le, Exif& out)
        : b_(block), le_(le), out_(out), copy_limit_(std::min<uint64_t>(MAX_COPIED, 2 * uint64_t{block.size()})) {}

    // Reads one directory and what it points to; answers the offset of the next
    // directory in the chain (0 for none), or an error for a malformed table.
    Result<uint32_t> read_ifd(uint32_t offset, In in, Context ctx, int depth) {
        if (depth > MAX_DEPTH) return fail("exif: directories nest too deep");
        // An offset is accepted once per block, whichever route leads to it, so a directory shared
        // by two pointers is read for the first of them and refused for the second.
        if (!visited_.insert(offset).second) return fail("exif: directory loop");
        // Sums are done in 64 bits: in 32 bits an offset of 0xFFFFFFFF plus 2 would wrap to 1 and
        // pass the check.
        if (uint64_t{offset} + 2 > b_.size()) return fail("exif: directory offset past the end");
        uint16_t n = load16(b_.data() + offset, le_);
        uint64_t table = uint64_t{offset} + 2;
        // Table entries are 12 bytes long. This is the last check that can fail the call, so a
        // directory that returns an error has added no fields of its own.
        if (table + uint64_t{n} * 12 > b_.size()) return fail("exif: directory runs past the end");
        // Pointers are collected and followed after the loop, which keeps this directory's fields
        // together and ahead of those of its sub-directories.
        std::vector<std::pair<uint16_t, uint32_t>> subs;
        for (uint16_t i = 0; i < n; ++i) {
            const uint8_t* e = b_.data() + table + uint64_t{i} * 12;
            // Stops reading entries but is no error: the fields so far stay, and the chain offset
            // is still returned.
            if (out_.fields.size() >= MAX_FIELDS) break;
            uint16_t tag = load16(e, le_);
            uint16_t type = load16(e + 2, le_);
            uint32_t count = load32(e + 4, le_);
            uint32_t size = type_size(type);
            if (size == 0) continue;
            // Cannot overflow: a 32-bit count times at most 8 fits easily in 64 bits.
            uint64_t bytes = uint64_t{count} * size;
            const uint8_t* src;
            // Values of up to four bytes sit in the entry itself, larger ones at an offset stored
            // there. Two SHORTs take 4 bytes and are read in place; three take 6 and are fetched
            // from elsewhere. A count of zero gives a field with no bytes.
            if (bytes <= 4) {
                src = e + 8;
            } else {
                uint32_t at = load32(e + 8, le_);
                if (uint64_t{at} + bytes > b_.size()) continue;
                // Many entries may point at the same bytes, so the offset check alone would not
                // bound memory. For a block of 1000 bytes the limit is 2000. A value that does not
                // fit is skipped without being counted, so a smaller one later can still be taken.
                if (copied_ + bytes > copy_limit_) continue;
                copied_ += bytes;
                src = b_.data() + at;
            }
            Field f;
            f.tag = tag;
            f.ifd = in;
            f.context = ctx;
            f.value.type = static_cast<Type>(type);
            f.value.count = count;
            f.value.little_endian = le_;
            // Exactly count times the element size is stored; the Value accessors rely on this, as
            // they check the index against count and not against the length of bytes.
            f.value.bytes.assign(src, src + bytes);
            // Only a LONG or IFD value with at least one element is followed, and only from the
            // directory kind where that pointer belongs. The pointer also remains in the list as
            // an ordinary field.
            if (auto sub = f.value.uint_at(0); sub && (type == 4 || type == 13)) {
                if (ctx == Context::TIFF && tag == EXIF_IFD) subs.emplace_back(EXIF_IFD, *sub);
                if (ctx == Context::TIFF && tag == GPS_IFD) subs.emplace_back(GPS_IFD, *sub);
                if (ctx == Context::EXIF && tag == INTEROP_IFD) subs.emplace_back(INTEROP_IFD, *sub);
            }
            out_.fields.push_back(std::move(f));
        }
        // Damaged sub-directories are dropped; the directory that points to them stays.
        for (auto [tag, at] : subs) {
            // The image passes down unchanged, so a sub-directory of the thumbnail is recorded
            // under the thumbnail too.
            Context sub_ctx = tag == EXIF_IFD ? Context::EXIF : tag == GPS_IFD ? Context::GPS : Context::INTEROP;
            (void)read_ifd(at, in, sub_ctx, depth + 1);
        }
        uint64_t next_at = table + uint64_t{n} * 12;
        // A block that ends right after the table has no room for the next offset; that counts as
        // the end of the chain.
        if (next_at + 4 > b_.size()) return 0u;
        return load32(b_.data() + next_at, le_);
    }

private:
    std::span<const uint8_t> b_;
    bool le_;
    Exif& out_;
    std::unordered_set<uint32_t> visited_;
    uint64_t copy_limit_;
    uint64_t copied_ = 0;
};

// Formats with at most max_decimals decimals and drops trailing zeros: 50 with one decimal goes
// from "50.0" to "50".
std::string decimal(double v, int max_decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", max_decimals, v);
    std::string s = buf;
    // Without a point the zeros belong to the integer part; trimming them would turn "250" into
    // "2" followed by "5" alone.
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
    }
    // Small negative values round to "-0.00", which the trimming reduces to "-0".
    if (s == "-0") s = "0";
    return s;
}

struct TagInfo {
    uint16_t tag;
    Context context;
    const char* name;
};

// Looked up by number and context together, because directories reuse numbers: 0x0001 is
// GPSLatitudeRef in one and InteroperabilityIndex in another.
constexpr TagInfo TAGS[] = {
    {0x0100, Context::TIFF, "ImageWidth"},
    {0x0101, Context::TIFF, "ImageLength"},
    {0x0102, Context::TIFF, "BitsPerSample"},
    {0x0103, Context::TIFF, "Compression"},
    {0x0106, Context::TIFF, "PhotometricInterpretation"},
    {0x010E, Context::TIFF, "ImageDescription"},
    {0x010F, Context::TIFF, "Make"},
    {0x0110, Context::TIFF, "Model"},
    {0x0112, Context::TIFF, "Orientation"},
    {0x0115, Context::TIFF, "SamplesPerPixel"},
    {0x011A, Context::TIFF, "XResolution"},
    {0x011B, Context::TIFF, "YResolution"},
    {0x0128, Context::TIFF, "ResolutionUnit"},
    {0x0131, Context::TIFF, "Software"},
    {0x0132, Context::TIFF, "DateTime"},
    {0x013B, Context::TIFF, "Artist"},
    {0x0201, Context::TIFF, "JPEGInterchangeFormat"},
    {0x0202, Context::TIFF, "JPEGInterchangeFormatLength"},
    {0x8298, Context::TIFF, "Copyright"},
    {0x8769, Context::TIFF, "ExifIFDPointer"},
    {0x8825, Context::TIFF, "GPSInfoIFDPointer"},
    {0x829A, Context::EXIF, "ExposureTime"},
    {0x829D, Context::EXIF, "FNumber"},
    {0x8822, Context::EXIF, "ExposureProgram"},
    {0x8827, Context::EXIF, "PhotographicSensitivity"},
    {0x9000, Context::EXIF, "ExifVersion"},
    {0x9003, Context::EXIF, "DateTimeOriginal"},
    {0x9004, Context::EXIF, "DateTimeDigitized"},
    {0x9010, Context::EXIF, "OffsetTime"},
    {0x9011, Context::EXIF, "OffsetTimeOriginal"},
    {0x9201, Context::EXIF, "ShutterSpeedValue"},
    {0x9202, Context::EXIF, "ApertureValue"},
    {0x9203, Context::EXIF, "BrightnessValue"},
    {0x9204, Context::EXIF, "ExposureBiasValue"},
    {0x9205, Context::EXIF, "MaxApertureValue"},
    {0x9206, Context::EXIF, "SubjectDistance"},
    {0x9207, Context::EXIF, "MeteringMode"},
    {0x9209, Context::EXIF, "Flash"},
    {0x920A, Context::EXIF, "FocalLength"},
    {0x927C, Context::EXIF, "MakerNote"},
    {0x9286, Context::EXIF, "UserComment"},
    {0x9290, Context::EXIF, "SubSecTime"},
    {0x9291, Context::EXIF, "SubSecTimeOriginal"},
    {0xA000, Context::EXIF, "FlashpixVersion"},
    {0xA001, Context::EXIF, "ColorSpace"},
    {0xA002, Context::EXIF, "PixelXDimension"},
    {0xA003, Context::EXIF, "PixelYDimension"},
    {0xA005, Context::EXIF, "InteroperabilityIFDPointer"},
    {0xA20E, Context::EXIF, "FocalPlaneXResolution"},
    {0xA20F, Context::EXIF, "FocalPlaneYResolution"},
    {0xA210, Context::EXIF, "FocalPlaneResolutionUnit"},
    {0xA402, Context::EXIF, "ExposureMode"},
    {0xA403, Context::EXIF, "WhiteBalance"},
    {0xA405, Context::EXIF, "FocalLengthIn35mmFilm"},
    {0xA406, Context::EXIF, "SceneCaptureType"},
    {0xA431, Context::EXIF, "BodySerialNumber"},
    {0xA432, Context::EXIF, "LensSpecification"},
    {0xA433, Context::EXIF, "LensMake"},
    {0xA434, Context::EXIF, "LensModel"},
    {0x0000, Context::GPS, "GPSVersionID"},
    {0x0001, Context::GPS, "GPSLatitudeRef"},
    {0x0002, Context::GPS, "GPSLatitude"},
    {0x0003, Context::GPS, "GPSLongitudeRef"},
    {0x0004, Context::GPS, "GPSLongitude"},
    {0x0005, Context::GPS, "GPSAltitudeRef"},
    {0x0006, Context::GPS, "GPSAltitude"},
    {0x0001, Context::INTEROP, "InteroperabilityIndex"},
};

// The unit text of a value whose unit is named by another tag's value.
std::string unit_from(const Exif& exif, const Field& field, uint16_t unit_tag, Context unit_ctx,
                      std::initializer_list<std::pair<uint32_t, const char*>> names) {
    // Searches the image the field came from, so a thumbnail's resolution does not borrow the
    // primary image's unit.
    const Field* u = exif.get(unit_tag, unit_ctx, field.ifd);
    if (!u) {
        std::string missing = "[";
        missing += tag_name(unit_tag, unit_ctx);
        missing += " missing]";
        return missing;
    }
    auto v = u->value.uint_at(0);
    // A unit tag that is present but unreadable, or has a value outside names, gives an empty
    // text, and with_unit then shows the number alone. Only an absent tag yields the bracketed
    // note.
    if (!v) return "";
    for (auto [k, text] : names)
        if (k == *v) return text;
    return "";
}

std::string join_numbers(const Value& v, int decimals) {
    std::string out;
    for (uint32_t i = 0; i < v.count; ++i) {
        std::string one;
        // number_at gives nothing for a zero denominator, so this case is caught first and shown
        // as stored, for example "1/0". Elements that are not numbers are left out.
        if (auto r = v.rational_at(i); r && r->second == 0) {
            one = std::to_string(r->first) + "/0";
        } else if (auto n = v.number_at(i)) {
            one = decimal(*n, decimals);
        } else {
            continue;
        }
        if (!out.empty()) out += ", ";
        out += one;
    }
    return out;
}

std::string with_unit(std::string value, const std::string& unit) {
    // An empty value stays empty, so a field without readable numbers does not show up as a bare
    // unit.
    if (value.empty() || unit.empty()) return value;
    return value + " " + unit;
}

}  // namespace

// Accepts IFD as well as BYTE, SHORT and LONG, which lets read_ifd use it for directory pointers.
// Signed and other types give nothing even when the value would fit.
std::optional<uint32_t> Value::uint_at(uint32_t i) const {
    if (i >= count) return std::nullopt;
    switch (type) {
        case Type::BYTE:
            return bytes[i];
        case Type::SHORT:
            // The index is widened before multiplying, so the byte offset is computed in size_t
            // rather than in 32 bits.
            return load16(bytes.data() + 2 * size_t{i}, little_endian);
        case Type::LONG:
        case Type::IFD:
            return load32(bytes.data() + 4 * size_t{i}, little_endian);
        default:
            return std::nullopt;
    }
}

// The int64_t pair holds both the full unsigned 32-bit range and negative numbers.
std::optional<std::pair<int64_t, int64_t>> Value::rational_at(uint32_t i) const {
    if (i >= count) return std::nullopt;
    const uint8_t* p = bytes.data() + 8 * size_t{i};
    if (type == Type::RATIONAL)
        return std::pair<int64_t, int64_t>{load32(p, little_endian), load32(p + 4, little_endian)};
    // The stored words are reinterpreted as signed: 0xFFFFFFFF becomes -1.
    if (type == Type::SRATIONAL)
        return std::pair<int64_t, int64_t>{static_cast<int32_t>(load32(p, little_endian)),
                                           static_cast<int32_t>(load32(p + 4, little_endian))};
    return std::nullopt;
}

std::optional<double> Value::number_at(uint32_t i) const {
    if (i >= count) return std::nullopt;
    const uint8_t* p = bytes.data();
    switch (type) {
        case Type::BYTE:
        case Type::SHORT:
        case Type::LONG:
            // The dereference needs no test: the index was checked above, and uint_at handles
            // these three types.
            return static_cast<double>(*uint_at(i));
        case Type::SBYTE:
            return static_cast<double>(static_cast<int8_t>(p[i]));
        case Type::SSHORT:
            return static_cast<double>(static_cast<int16_t>(load16(p + 2 * size_t{i}, little_endian)));
        case Type::SLONG:
            return static_cast<double>(static_cast<int32_t>(load32(p + 4 * size_t{i}, little_endian)));
        case Type::RATIONAL:
        case Type::SRATIONAL: {
            auto r = rational_at(i);
            // Nothing is returned instead of an infinity, so callers that want to show the raw
            // pair must ask rational_at.
            if (r->second == 0) return std::nullopt;
            return static_cast<double>(r->first) / static_cast<double>(r->second);
        }
        case Type::FLOAT: {
            uint32_t bits = load32(p + 4 * size_t{i}, little_endian);
            float f;
            // Copies the bit pattern once the byte order is settled; reading through a cast
            // pointer would break the aliasing rules.
            std::memcpy(&f, &bits, 4);
            return f;
        }
        case Type::DOUBLE: {
            uint64_t bits = load64(p + 8 * size_t{i}, little_endian);
            double d;
            std::memcpy(&d, &bits, 8);
            return d;
        }
        default:
            return std::nullopt;
    }
}

// Splits at NUL bytes: "A", NUL, "B", NUL gives two strings, and two NULs in a row give an empty
// one between them.
std::vector<std::string> Value::ascii_strings() const {
    std::vector<std::string> out;
    if (type != Type::ASCII) return out;
    std::string cur;
    for (uint8_t c : bytes) {
        if (c == 0) {
            out.push_back(std::move(cur));
            // A moved-from string has an unspecified content, so it is cleared before reuse.
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(c));
        }
    }
    // Text whose final NUL is absent still counts as a string.
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

const Field* Exif::get(uint16_t tag, In ifd) const {
    if (const Field* f = get(tag, Context::TIFF, ifd)) return f;
    return get(tag, Context::EXIF, ifd);
}

// A linear search in which the first of several duplicates wins. The pointer refers into fields
// and becomes invalid when that vector reallocates or is destroyed.
const Field* Exif::get(uint16_t tag, Context context, In ifd) const {
    for (const Field& f : fields)
        if (f.tag == tag && f.context == context && f.ifd == ifd) return &f;
    return nullptr;
}

Result<Exif> parse(std::span<const uint8_t> block) {
    // The header takes 8 bytes: two for the byte order, two for the number 42 and four for the
    // offset of the first directory.
    if (block.size() < 8) return fail("exif: block too short");
    bool le;
    if (block[0] == 'I' && block[1] == 'I') {
        le = true;
    } else if (block[0] == 'M' && block[1] == 'M') {
        le = false;
    } else {
        return fail("exif: not a TIFF header");
    }
    // Read in the order just chosen, so "II" must be followed by 2A 00 and "MM" by 00 2A.
    if (load16(block.data() + 2, le) != 42) return fail("exif: not a TIFF header");
    Exif out;
    out.little_endian = le;
    Parser p(block, le, out);
    // An error here ends the whole parse, unlike one in a later directory, because without the
    // first directory there is nothing to return.
    uint32_t next = TRY(p.read_ifd(load32(block.data() + 4, le), In::PRIMARY, Context::TIFF, 0));
    // The returned offset is ignored, so the chain is followed no further than its second
    // directory. The same Parser is used, so a link back to the first directory is refused.
    if (next != 0) (void)p.read_ifd(next, In::THUMBNAIL, Context::TIFF, 0);
    return out;
}

// The number is passed on without a range check; rotation_of maps values outside 3 to 8 to no
// turn.
std::optional<uint32_t> orientation(const Exif& exif) {
    const Field* f = exif.get(ORIENTATION, Context::TIFF, In::PRIMARY);
    if (!f) return std::nullopt;
    return f->value.uint_at(0);
}

// Each pair joins a plain orientation with its mirrored counterpart. Orientation 2 is mirrored
// without a turn and falls to the default along with 1.
uint16_t rotation_of(uint32_t orientation) {
    switch (orientation) {
        case 3:
        case 4:
            return 180;
        case 5:
        case 6:
            return 90;
        case 7:
        case 8:
            return 270;
        default:
            return 0;
    }
}

std::string tag_name(uint16_t tag, Context context) {
    for (const TagInfo& t : TAGS)
        if (t.tag == tag && t.context == context) return t.name;
    char buf[16];
    std::snprintf(buf, sizeof buf, "Tag 0x%04X", tag);
    return buf;
}

// Text and UNDEFINED values return early; the rest are treated as numbers. Tags with a unit have
// their own branch, and whatever is left, including a break out of the switch, reaches the plain
// list at the end.
std::string display(const Exif& exif, const Field& field) {
    const Value& v = field.value;
    if (v.type == Type::ASCII) {
        auto parts = v.ascii_strings();
        return parts.empty() ? std::string() : parts.front();
    }
    if (v.type == Type::UNDEFINED) {
        // Version fields hold four digits ("0232" reads 2.32).
        if ((field.tag == 0x9000 || field.tag == 0xA000) && v.bytes.size() == 4) {
            std::string s(v.bytes.begin(), v.bytes.end());
            // atoi drops the leading zero of the major part, while the minor part stays text and
            // keeps its zeros: "0220" gives "2.20".
            int major = std::atoi(s.substr(0, 2).c_str());
            return std::to_string(major) + "." + s.substr(2, 2);
        }
        bool printable = !v.bytes.empty();
        // NUL passes as printable because such values are often padded with it; the padding is cut
        // below. A value made up of NULs alone ends up as an empty text.
        for (uint8_t c : v.bytes) printable = printable && ((c >= 0x20 && c < 0x7F) || c == 0);
        if (printable) {
            std::string s(v.bytes.begin(), v.bytes.end());
            while (!s.empty() && s.back() == '\0') s.pop_back();
            return s;
        }
        return std::to_string(v.bytes.size()) + " bytes";
    }
    auto first = v.number_at(0);
    if (field.context == Context::EXIF) {
        switch (field.tag) {
            case 0x829A:  // ExposureTime
                // A zero denominator leaves first empty; the general list at the end then shows
                // the raw "n/0".
                if (!first) break;
                // Short times are shown as a fraction: 0.004 gives 1 / 0.004 = 250 and so "1/250
                // s". From 0.25 up the seconds are written directly, as in "0.3 s".
                if (*first > 0 && *first < 0.25) return "1/" + decimal(std::round(1.0 / *first), 0) + " s";
                return decimal(*first, 4) + " s";
            case 0x829D:  // FNumber
                if (!first) break;
                return "f/" + decimal(*first, 1);
            case 0x920A:  // FocalLength
            case 0xA405:  // FocalLengthIn35mmFilm
                return with_unit(join_numbers(v, 1), "mm");
            case 0x9201:
            case 0x9202:
            case 0x9203:
            case 0x9204:
            case 0x9205:
                return with_unit(join_numbers(v, 2), "EV");
            case 0x9206:
                return with_unit(join_numbers(v, 2), "m");
            case 0xA20E:
            case 0xA20F:
                return with_unit(join_numbers(v, 2), unit_from(exif, field, 0xA210, Context::EXIF,
                                                               {{2, "pixels per inch"}, {3, "pixels per centimeter"}}));
            default:
                break;
        }
    } else if (field.context == Context::TIFF && (field.tag == 0x011A || field.tag == 0x011B)) {
        return with_unit(join_numbers(v, 2), unit_from(exif, field, 0x0128, Context::TIFF,
                                                       {{2, "pixels per inch"}, {3, "pixels per centimeter"}}));
    } else if (field.context == Context::GPS && field.tag == 0x0006) {
        // The height is stored without a sign and the reference tag tells the direction: 120.5
        // with reference 1 reads "120.5 meters below sea level".
        return with_unit(join_numbers(v, 2), unit_from(exif, field, 0x0005, Context::GPS,
                                                       {{0, "meters above sea level"}, {1, "meters below sea level"}}));
    }
    // The general form, with up to four decimals per element; three SHORTs of 8 read "8, 8, 8".
    return join_numbers(v, 4);
}

}  // namespace exif
