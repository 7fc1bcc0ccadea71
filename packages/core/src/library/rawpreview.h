// The embedded JPEG previews of RAW camera files and the orientation the
// container records. Everything here reads untrusted bytes: no operation fails,
// damaged structures simply give no preview or no rotation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "library/exif.h"

namespace rawpreview {

// The best embedded preview: its JPEG bytes (FF D8 to FF D9 inclusive), its stored
// width and height, and the clockwise turn (0, 90, 180, 270) that stands it upright.
struct Preview {
    std::vector<uint8_t> jpeg;
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t rotation = 0;
};

// A photo's upright (width, height), when the caller knows it.
using Size = std::pair<uint32_t, uint32_t>;

// Previews whose long side is below this are never taken.
inline constexpr uint32_t MIN_LONG_SIDE = 1600;
// The container metadata search looks at no more than this many leading bytes.
inline constexpr size_t EXIF_SEARCH_LIMIT = 8u << 20;
// No preview is longer than this, from its start marker to its end marker: cameras write a
// few MiB even for full-size ones.
inline constexpr uint64_t MAX_PREVIEW_BYTES = uint64_t{64} << 20;

// The largest colour JPEG preview of a RAW file with its rotation, or nothing (also when
// the best one has no end marker within MAX_PREVIEW_BYTES of its start). The file is read
// in windows, never whole, so many threads may extract at once; the holes of a sparse file
// are passed over unread.
std::optional<Preview> extract(const std::filesystem::path& path, std::optional<Size> upright = std::nullopt);

// The same over bytes already in memory.
std::optional<Preview> extract_bytes(std::span<const uint8_t> file, std::optional<Size> upright = std::nullopt);

// The rotation that the RAW container's own EXIF orientation gives (TIFF-based files,
// ORF, RW2, CR3), from at most the first 8 MiB; nothing for RAF or when none is found.
std::optional<uint16_t> find_exif(std::span<const uint8_t> file);

// True for the JPEG start-of-frame markers C0-C3, C5-C7, C9-CB and CD-CF (not C4, C8, CC).
bool is_frame_marker(uint8_t marker);

// A TIFF-structured block read with the EXIF reader; nothing on any reader error.
std::optional<exif::Exif> parse_exif(std::span<const uint8_t> block);

}  // namespace rawpreview
