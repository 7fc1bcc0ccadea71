// The preview files the photo commands answer, in the preview folder "thumbs": the
// large preview ("large", with rotated copies), the detail crops ("detail") and the
// motion clips. Every file comes into being by a rename of a temporary sibling that
// only its own maker writes, so a reader never sees half a file; a preview remembers
// the size and time of the photo it was made from and is made again once the photo
// has changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace previews {

// The size and modification time of a photo when a preview of it was made.
struct SourceStamp {
    uint64_t size = 0;
    int64_t sec = 0;
    int64_t nsec = 0;
    bool operator==(const SourceStamp&) const = default;
};

// The photo's stamp now (links followed); nothing when it cannot be read.
std::optional<SourceStamp> source_stamp(const std::string& photo);

// Records on the preview file which state of its photo it shows (an extended attribute).
void stamp(const std::filesystem::path& preview, const SourceStamp& source);

// True when the preview exists and still shows the photo: its stamp matches the photo
// (without a stamp: the preview is not older than the photo). A photo that cannot be
// read keeps its existing preview.
bool is_current(const std::filesystem::path& preview, const std::string& photo);

// What the analysis cache holds of the photo: its size as displayed and the user's rotation.
struct Look {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t rotation = 0;
};

inline constexpr uint32_t LARGE_EDGE = 2560;
inline constexpr int LARGE_QUALITY = 88;
inline constexpr int DETAIL_QUALITY = 90;
// A file the page may show itself must be smaller than this.
inline constexpr uint64_t DIRECT_LIMIT = 125'829'120;

// True for the extensions the web view shows itself (jpg ... svg).
bool is_direct_format(std::string_view path);

// The file to show for one photo in the single-photo view: the photo itself when
// `full`, `allowed` (the page may load it), it is not turned and of a directly shown
// format under 120 MiB; otherwise the large preview in <previews>/large (made when
// missing or stale), or its copy turned by the user's rotation.
Result<std::string> large_preview(const std::filesystem::path& previews_folder, const std::string& path, bool full,
                                  bool allowed, const Look& look);

// A crop as fractions of the photo as displayed.
struct Rect {
    double x = 0, y = 0, w = 1, h = 1;
};

// ".d{x}-{y}-{w}-{h}-{outW}[-r{rotation}].jpg", each fraction with three decimals.
std::string detail_suffix(const Rect& rect, uint32_t out_width, uint16_t rotation);

// The crop turned into the photo's upright frame, and the upright crop's width.
struct UprightCrop {
    Rect rect;
    uint32_t out_width = 0;
};
UprightCrop upright_crop(const Rect& rect, uint32_t out_width, const Look& look);

// The crop's file in <previews>/detail, rendered when missing or stale (every 24th new
// crop of the process trims the folder).
Result<std::string> detail_crop(const std::filesystem::path& previews_folder, const std::string& path,
                                const Rect& rect, uint32_t out_width, const Look& look);

// The video of a motion photo copied into <previews>/<hash>.m.mp4 (once); "this photo
// has no motion clip" when it has none, and a video that ends early is not kept.
Result<std::string> motion_clip(const std::filesystem::path& previews_folder, const std::string& path);

}  // namespace previews
