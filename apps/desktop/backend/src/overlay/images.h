// The pictures of the HDR photo view: the thumbnails of the last two prepared photos,
// the one full-resolution image that detail patches are cut from, and the patch that
// waits to be shown. Any thread may call; the lock is never held while a file decodes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "library/pixels.h"

namespace overlay {

using Picture = std::shared_ptr<const pixels::Image>;

// How pictures are read from files; tests hand in their own.
struct Decoder {
    // Width x height of the file without decoding it; 0 when unknown.
    std::function<uint64_t(const std::string& path)> pixel_count;
    // The upright picture with its long side at most `max`; none when it cannot be read.
    std::function<Picture(const std::string& path, uint32_t max)> thumbnail;
    // The upright picture at full resolution; none when it cannot be read.
    std::function<Picture(const std::string& path)> full;
    // The headroom above standard white of a thumbnail; our decoders only give standard range.
    std::function<double(const pixels::Image&)> headroom = [](const pixels::Image&) { return 1.0; };
};

// The decoders of the photo library.
Decoder library_decoder();

// From this many pixels a photo is "large": smaller thumbnails, and the full image is
// loaded ahead of the first detail.
inline constexpr uint64_t kLargePhoto = 60'000'000;

class Images {
public:
    explicit Images(Decoder decoder);
    ~Images();

    // True when a thumbnail of the file is cached (made now or earlier); false when it
    // cannot be decoded, or when `require_hdr` is set and the photo has no headroom and
    // is not large.
    bool prepare(const std::string& path, bool require_hdr);
    // The cached thumbnail of the path.
    Picture thumbnail(const std::string& path) const;
    // The paths cached, oldest first.
    std::vector<std::string> order() const;
    // Empties the thumbnails and the full-resolution image.
    void release();

    // Renders the region (fractions of the photo, origin top-left) of the full image into
    // the pending patch, at most `max_px` wide; false when the file cannot be decoded or
    // the region is empty.
    bool render_detail(const std::string& path, double x, double y, double w, double h, int32_t max_px);
    // Takes the pending patch out.
    Picture take_pending();
    // Drops the pending patch.
    void drop_pending();
    // True while a full image is cached for the path.
    bool has_full(const std::string& path) const;

private:
    Picture full_image(const std::string& path);
    struct Shared;
    std::shared_ptr<Shared> shared_;  // shared with a warm-up still running
};

}  // namespace overlay
