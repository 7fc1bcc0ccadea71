// Marks (a star rating and a colour label) in the photos' own XMP, so that other
// photo software sees them: the XMP packet text (fresh, or an existing packet edited
// so that only the rating and label change), the JPEG header segments, the safe
// rewrite of a JPEG with a new XMP segment, and the per-file write and undo flow
// behind the mark commands (a JPEG carries its packet inside, a RAW or TIFF file in
// an ".xmp" sidecar beside it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fsys.h"
#include "base/result.h"

namespace xmp {

// The marks to write; an absent property is neither written nor touched.
struct XmpMarks {
    std::optional<int32_t> rating;
    std::optional<std::string> label;
};

// One JPEG marker segment: offset of its FF byte, total length with the two marker bytes, marker byte.
struct Segment {
    uint64_t offset = 0;
    uint64_t length = 0;
    uint8_t marker = 0;
    bool operator==(const Segment&) const = default;
};

// The largest packet embed_in_jpeg accepts.
inline constexpr size_t max_jpeg_packet = 65000;

// The namespace name that starts an XMP APP1 payload, with its terminating zero byte.
inline constexpr std::string_view segment_signature{"http://ns.adobe.com/xap/1.0/\0", 29};

// The label escaped for a double-quoted attribute value (& first, then ", <, >).
std::string escape(std::string_view text);

// A fresh seven-line packet holding only the given marks.
std::string new_packet(const XmpMarks& marks);

// The packet with the given marks in its first rdf:Description and every other form
// of those properties removed; everything else stays byte for byte. A text without a
// complete rdf:Description opening tag gives a fresh packet.
std::string update_packet(std::string_view packet, const XmpMarks& marks);

// The marker segments after the start-of-image marker up to and including the start
// of scan; "not a JPEG" or "damaged JPEG header".
Result<std::vector<Segment>> jpeg_segments(std::string_view bytes);

// Index of the first APP1 segment carrying an XMP packet, if any.
std::optional<size_t> xmp_segment(std::string_view bytes, const std::vector<Segment>& segments);

// The packet bytes of the first XMP APP1 segment, if there is one.
std::optional<std::string> jpeg_packet(std::string_view bytes, const std::vector<Segment>& segments);

// Sets the file's modification time to exactly `seconds` when it is 1 or more; never fails.
void set_mtime(const std::string& path, int64_t seconds);

// Rewrites the JPEG with `packet` in its XMP segment (replacing the first one, else
// inserted after the last APP0/APP1 segment, else after the start-of-image marker);
// every other byte stays as it was, the file keeps its mode, owner where allowed, and
// the modification time `mtime`. Nothing is written for an oversized packet, non-JPEG
// data or a damaged header; a failed write leaves the photo untouched.
Result<void> embed_in_jpeg(const std::string& path, std::string_view packet, int64_t mtime);
// The same for the JPEG of a place, which is never followed when it is a link.
Result<void> embed_in_jpeg(const fsys::Place& place, std::string_view packet, int64_t mtime);

// Rewrites the JPEG without any of its XMP segments (unchanged when it has none), as
// safely as embed_in_jpeg, and restores the modification time `mtime`.
Result<void> remove_from_jpeg(const std::string& path, int64_t mtime);
Result<void> remove_from_jpeg(const fsys::Place& place, int64_t mtime);

// Where a photo's marks go, by its lower-case extension.
enum class Carrier { jpeg, sidecar, none };
Carrier carrier_of(std::string_view photo);

// The photo's sidecar: its path with the last extension replaced by "xmp"; when that
// file does not exist but a sibling whose name differs only in ASCII case does
// (IMG_1.XMP), that sibling.
std::string sidecar_path(std::string_view photo);

// What one mark write changed, enough to put it back exactly.
struct MarkUndo {
    Carrier carrier = Carrier::none;
    std::string path;                     // the file that was written: the JPEG or the sidecar
    std::optional<std::string> previous;  // previous packet bytes (JPEG) or sidecar bytes; none when absent
    int64_t mtime = 0;                    // the JPEG's modification time before the write, whole seconds
};

// Writes the marks into the photo's XMP. Nothing (and no change) for a photo whose
// extension carries no marks. A sidecar that exists but cannot be read fails the
// photo; it is never replaced by a fresh packet.
Result<std::optional<MarkUndo>> write_marks(const std::string& photo, const XmpMarks& marks);

// The same for the photo of a place: its JPEG, or its sidecar in the same folder, is
// written there and never followed when it is a link (which fails with ELOOP).
Result<std::optional<MarkUndo>> write_marks(const fsys::Place& photo, const XmpMarks& marks);

// Puts back what write_marks changed: the previous packet or sidecar bytes, or no
// packet and no sidecar when there was none before.
Result<void> undo_marks(const MarkUndo& undo);

// The same for the file of a place (undo.path is not looked at).
Result<void> undo_marks(const MarkUndo& undo, const fsys::Place& file);

}  // namespace xmp
