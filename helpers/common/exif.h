// The EXIF orientation reader: bounds-checked walks over untrusted TIFF and APP1 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace common {

// Orientation 1..8 from tag 274 of IFD0 of a TIFF structure that starts at `tiff[0]` ("II" or "MM").
// Nothing when there is no such entry, or its value lies outside 1..8 (the search stops at the first tag 274).
std::optional<int> exif_orientation_tiff(std::span<const std::uint8_t> tiff);

// The same for a JPEG APP1 payload that begins with "Exif" and two more bytes before the TIFF header.
std::optional<int> exif_orientation_app1(std::span<const std::uint8_t> payload);

// EXIF bytes as PNG's eXIf and WebP's EXIF chunks hold them: a bare TIFF structure, or one after "Exif\0\0".
std::optional<int> exif_orientation_blob(std::span<const std::uint8_t> blob);

}  // namespace common
