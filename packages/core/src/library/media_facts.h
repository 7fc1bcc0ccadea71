// Facts about a photo that come from its neighbours and its bytes rather than its
// pixels: the RAW companions of a picture, motion photos (a video appended to a
// JPEG), HDR gain-map JPEGs, and the display texts of EXIF fields. Nothing here
// fails: unreadable folders, files and metadata give empty or false answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/exif.h"

namespace media {

// How much of a file's start the HDR and motion tests read.
inline constexpr size_t HEAD_BYTES = 262'144;

// A file shown in the photo information view.
struct FileEntry {
    std::string path;   // invalid UTF-8 replaced by U+FFFD
    uint64_t size = 0;  // 0 when unreadable
    bool operator==(const FileEntry&) const = default;
};

// The first bytes of a file and its total size.
struct Head {
    std::string bytes;
    uint64_t total = 0;
};

// Where the video of a motion photo lies.
struct MotionLocation {
    uint64_t start = 0;
    uint64_t length = 0;
    bool operator==(const MotionLocation&) const = default;
};

struct MediaFacts {
    bool hdr = false;
    bool motion = false;
};

// The RAW files beside a (non-RAW) photo with the same stem, ignoring case, in path order.
std::vector<std::string> companions(const std::string& photo_path);

// Each path followed by its companions, each text once, in that order.
std::vector<std::string> with_companions(const std::vector<std::string>& paths);

// Appends the path's file entry.
void push_companion(std::vector<FileEntry>& entries, const std::string& path);

// The first 256 KiB of a file (fewer when it is shorter) and its size.
std::optional<Head> read_head(const std::string& path);

// The decimal number right after the first occurrence of `key`; nothing when the key is
// missing, no digit follows it, or the value does not fit 64 bits.
std::optional<uint64_t> number_after(std::string_view bytes, std::string_view key);

// The appended video of a motion photo, trusted only when it starts with an "ftyp" box.
std::optional<MotionLocation> motion_photo(const std::string& path);

// hdr and motion flags of a JPEG; (false, false) for any other file.
MediaFacts probe_media(const std::string& path);

// The display text of an EXIF field of the given image: the first non-blank text of an
// ASCII field (trimmed), else the reader's display text with its unit; nothing when the
// field is missing or the text is empty.
std::optional<std::string> exif_value_text(const exif::Exif& exif, uint16_t tag, exif::In ifd);

// The number with `decimals` digits after the point (ties to even), trailing zeros and
// a trailing point removed: 1.50 reads 1.5, 2.00 reads 2.
std::string format_decimal(double number, unsigned decimals);

}  // namespace media
