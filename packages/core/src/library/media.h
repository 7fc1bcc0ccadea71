// Photos turned into pixels and into the small files the web UI shows: upright
// sizes read cheaply, decodes for analysis (built-in decoders for JPEG, PNG and
// WebP, the image helper for other formats and very large images), shrinking,
// the hash-based names of preview files, thumbnails and their rotated copies.
// Preview files are written to a temporary sibling and renamed, so that a reader
// never sees half a JPEG; missing folders are created.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "library/pixels.h"

namespace media {

// (width, height) in pixels.
using Size = std::pair<uint32_t, uint32_t>;

// Native images with more pixels than this go to the image helper when one is registered.
inline constexpr uint64_t HELPER_PIXELS = 40'000'000;
// Long side of the decodes for analysis, and of thumbnails.
inline constexpr uint32_t ANALYSIS_EDGE = 1024;
inline constexpr uint32_t THUMB_EDGE = 640;
inline constexpr int THUMB_QUALITY = 75;
inline constexpr int ROTATED_QUALITY = 90;

// An upright decoded photo and the upright size of the whole photo before any reduction.
struct DecodedImage {
    pixels::Image image;
    uint32_t full_width = 0;
    uint32_t full_height = 0;
};

// The 16 lower-case hexadecimal digits naming the preview files of a photo: SipHash-1-3
// (keys 0, 0) of the path's component stream, so /a/b, /a//b, /a/./b and /a/b/ agree.
std::string preview_hash(std::string_view photo_path);

// The folder joined with the photo's preview hash followed by the suffix.
std::filesystem::path hashed_path(const std::filesystem::path& folder, std::string_view photo_path,
                                  std::string_view suffix);

// True when the lower-case extension is jpg, jpe, jpeg, png or webp.
bool is_native_format(std::string_view path);

// True when the lower-case extension is jpg, jpe or jpeg.
bool is_jpeg_name(std::string_view path);

// The upright size from a JPEG's frame header and EXIF orientation, reading only the
// header segments; nothing for anything unexpected.
std::optional<Size> jpeg_header(const std::string& path);

// The upright size without decoding pixels (the image helper for other formats); nothing
// when it cannot be read.
std::optional<Size> dimensions(const std::string& path);

// A full-resolution decode with the built-in decoders, turned upright; errors read
// "<path>: <reason>".
Result<pixels::Image> decode_native(const std::string& path);

// The decode used for analysis and thumbnails: the image helper's decode when one is
// registered, else the built-in decoders, else a helper render through a private scratch file.
Result<DecodedImage> decode_any(const std::string& path);

// decode_any followed by shrink_to_fit(max), with the same result, but a built-in JPEG
// decode is reduced while it decodes (the full-size picture is never in memory). For
// analysis and thumbnails.
Result<DecodedImage> decode_any_fit(const std::string& path, uint32_t max);

// The size shrink_to_fit gives: the scale max / longer side in single precision, each
// side rounded (halves away from zero) and at least 1; a size within max stays.
Size fit_size(uint32_t width, uint32_t height, uint32_t max);

// The image as 8-bit RGB with its long side at most `max` (a widened triangle filter);
// a smaller image comes back unchanged.
pixels::Image shrink_to_fit(const pixels::Image& img, uint32_t max);

// Writes the thumbnail of a photo (upright, long side at most 640, JPEG quality 75),
// from a RAW file's embedded preview where there is one.
Result<void> make_thumb(const std::string& photo_path, const std::string& destination);

// Writes the JPEG thumbnail `source` turned clockwise by `degrees` (90, 180, 270) to
// `destination` with the given JPEG quality.
Result<void> rotate_copy(const std::string& source, const std::string& destination, uint32_t degrees, int quality);

// The fields of a photo record that ensure_thumb keeps.
struct ThumbFields {
    std::string thumb;
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t rotation = 0;
};

// Makes the photo's thumbnail (and rotated copy) in `folder` when missing (a rotated copy
// older than its thumbnail is made again); on success the fields name the file to show,
// the size as displayed under the new rotation, and the rotation. On failure they are untouched.
Result<void> ensure_thumb_fields(const std::string& photo_path, ThumbFields& fields, uint16_t rotation,
                                 const std::filesystem::path& folder);

// ensure_thumb_fields on any photo record with path, thumb, width, height and rotation.
template <typename Record>
Result<void> ensure_thumb(Record& photo, uint16_t rotation, const std::filesystem::path& folder) {
    ThumbFields f{photo.thumb, photo.width, photo.height, photo.rotation};
    TRY(ensure_thumb_fields(photo.path, f, rotation, folder));
    photo.thumb = std::move(f.thumb);
    photo.width = f.width;
    photo.height = f.height;
    photo.rotation = f.rotation;
    return {};
}

// Writes a file by way of a fresh temporary sibling (created exclusively, never through
// a link) that is renamed over `destination`; the folder is created when missing. The
// error is the writer's or the file system's reason alone, but a full disk met at any
// step is the coded "space:" text with `needed`, the bytes the file takes.
Result<void> write_via_temp(const std::string& destination, const std::function<Result<void>(int fd)>& write,
                            uint64_t needed = 0);

// `bytes` as the file `destination` through write_via_temp, flushed to the disk first with
// `sync`.
Result<void> write_file_via_temp(const std::string& destination, std::span<const uint8_t> bytes, bool sync = false);

// The image as a JPEG file, encoded before anything is written so that a full disk is told
// with the bytes the file needed.
Result<void> save_jpeg(const pixels::Image& img, const std::string& destination, int quality);

}  // namespace media
