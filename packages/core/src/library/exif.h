// A bounds-checked reader of TIFF-structured metadata blocks (EXIF in JPEG
// APP1 segments, the directories of TIFF-based RAW containers). The input is
// untrusted: every offset and count is checked against the block's length, and
// directory chains that loop or run away are cut.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace exif {

// Which image a directory describes: the primary image (IFD0 and the
// directories it points to) or the thumbnail (IFD1).
enum class In : uint8_t { PRIMARY = 0, THUMBNAIL = 1 };

// Which kind of directory a field was read from.
enum class Context : uint8_t { TIFF = 0, EXIF = 1, GPS = 2, INTEROP = 3 };

// TIFF field types.
enum class Type : uint16_t {
    BYTE = 1,
    ASCII = 2,
    SHORT = 3,
    LONG = 4,
    RATIONAL = 5,
    SBYTE = 6,
    UNDEFINED = 7,
    SSHORT = 8,
    SLONG = 9,
    SRATIONAL = 10,
    FLOAT = 11,
    DOUBLE = 12,
    IFD = 13,
};

inline constexpr uint16_t ORIENTATION = 274;

// One field's value: the stored bytes in the block's byte order.
struct Value {
    Type type = Type::UNDEFINED;
    uint32_t count = 0;
    bool little_endian = true;
    std::vector<uint8_t> bytes;

    // The i-th element as an unsigned integer, for BYTE, SHORT and LONG values only.
    std::optional<uint32_t> uint_at(uint32_t i) const;
    // The i-th element as a number (any numeric type; rationals divided; a zero denominator gives nothing).
    std::optional<double> number_at(uint32_t i) const;
    // The i-th element as (numerator, denominator), for RATIONAL and SRATIONAL values only.
    std::optional<std::pair<int64_t, int64_t>> rational_at(uint32_t i) const;
    // The NUL-separated strings of an ASCII value (raw bytes, not yet decoded).
    std::vector<std::string> ascii_strings() const;
};

struct Field {
    uint16_t tag = 0;
    In ifd = In::PRIMARY;
    Context context = Context::TIFF;
    Value value;
};

// A parsed block: its fields in reading order.
struct Exif {
    bool little_endian = true;
    std::vector<Field> fields;

    // The field with this tag in the TIFF or EXIF directories of that image, TIFF first.
    const Field* get(uint16_t tag, In ifd) const;
    // The field with this tag in one kind of directory of that image.
    const Field* get(uint16_t tag, Context context, In ifd) const;
};

// Parses a TIFF header and its directories. Fails when the header or the first
// directory is malformed; damaged later directories and entries are dropped.
Result<Exif> parse(std::span<const uint8_t> block);

// The first value of the primary image's Orientation tag as an unsigned integer
// (BYTE, SHORT or LONG with at least one element), or nothing.
std::optional<uint32_t> orientation(const Exif& exif);

// The clockwise turn in degrees that an EXIF orientation asks for: 3 and 4 give 180,
// 5 and 6 give 90, 7 and 8 give 270, everything else 0. Mirroring is ignored.
uint16_t rotation_of(uint32_t orientation);

// The display text of a non-text value with its unit, as the photo information shows
// it (for example "1/250 s", "f/2.8", "50 mm", "8, 8, 8"); a unit that depends on a
// tag the block lacks reads "[<tag name> missing]".
std::string display(const Exif& exif, const Field& field);

// The tag's name in the reader's table ("Orientation", "ResolutionUnit"...), or "Tag 0x1234".
std::string tag_name(uint16_t tag, Context context);

}  // namespace exif
