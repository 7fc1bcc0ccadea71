// The facts of one photo file as the inspector shows them: its format, its size and
// the sizes of its RAW companions, and the main shooting data of its EXIF block, each
// already turned into its short display text. Read from disk on every call; nothing
// here fails: what cannot be read is absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/exif.h"
#include "library/media_facts.h"

namespace json {
class Value;
}

namespace photoinfo {

struct PhotoInfo {
    std::optional<std::string> format;
    uint64_t bytes = 0;
    std::optional<std::string> color_space, bit_depth, camera, lens, focal, aperture, shutter, iso, software, taken,
        exposure_bias, white_balance, flash, metering, exposure_program, focal_35;
    std::vector<media::FileEntry> files;  // the photo, then its companions
};

// The facts of the photo and its companions (a companion fills only what the photo lacks).
PhotoInfo photo_info(const std::string& path);

// The reply object, keys in the inspector's order (format, bytes, ... focal_35, files).
json::Value to_json(const PhotoInfo& info);

// The format's upper-case name from the file's first bytes (PNG, JPEG, GIF, WEBP, PNM,
// TIFF, DDS, BMP, ICO, HDR, OPENEXR, FARBFELD, AVIF, QOI, PCX), else from a known
// extension (TGA among them), else the file's own extension in upper case; nothing
// without an extension. A file that cannot be opened is named by its extension alone.
std::optional<std::string> format_name(const std::string& path);

// The fields one parsed EXIF block gives; absent where it has no usable value.
PhotoInfo fields_of(const exif::Exif& exif);

// Display texts of single values, as the inspector writes them.
std::string shutter_text(double seconds);        // 0.004 -> "1/250 s", 0.3 -> "0.3 s"
std::string exposure_bias_text(double ev);       // 0.3333 -> "+0.3 EV", 0.04 -> "0 EV"
std::string flash_text(uint32_t value);          // 0x19 -> "Fired", 0x10 -> "Off"
std::string taken_text(std::string text);        // "2024:05:01 12:34:56" -> "2024-05-01 12:34"
std::optional<std::string> camera_text(std::optional<std::string> make, std::optional<std::string> model);

}  // namespace photoinfo
