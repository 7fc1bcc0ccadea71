// `ImageSource`: one picture file opened for its properties and decoded on demand, over one adapter per format.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mapped_file.h"
#include "pixels.h"

namespace image {

struct SourceInfo {
    int width = 0;         // stored size of image 0, before orientation
    int height = 0;
    int orientation = 1;   // EXIF-style 1..8, applied by the caller
    bool camera_raw = false;
    bool gain_map = false;      // the file carries HDR gain-map data
    bool hdr_transfer = false;  // image 0 is coded with an HDR transfer (PQ, HLG)
};

// A decoded picture in its stored orientation, with the ICC profile it was tagged with (empty: none).
struct Decoded {
    Pixels pixels;  // 3 channels, R, G, B
    std::vector<std::uint8_t> icc;
};

class ImageSource {
public:
    virtual ~ImageSource() = default;
    const SourceInfo& info() const { return info_; }
    // Image 0, stored orientation, at least min_w × min_h where the format can decode reduced, else full size.
    virtual std::optional<Decoded> decode(int min_w, int min_h) = 0;

protected:
    SourceInfo info_;
};

// Opens the file as an image source holding at least one image; nothing when it is no picture we can read.
std::unique_ptr<ImageSource> open_source(const std::string& path);

// The text after the last dot of the last path component, lowercased (empty without a dot).
std::string lower_extension(const std::string& path);

// The upright size of image 0 (stored size exchanged for orientations 5 to 8).
std::pair<int, int> pixel_size(const ImageSource& src);

// Adapters, each over its library's binding; `map` stays alive for the source's life.
std::unique_ptr<ImageSource> open_jpeg(MappedFile map);
std::unique_ptr<ImageSource> open_jpeg_bytes(std::vector<std::uint8_t> bytes);  // e.g. a RAW file's preview
std::unique_ptr<ImageSource> open_png(MappedFile map);
std::unique_ptr<ImageSource> open_webp(MappedFile map);
std::unique_ptr<ImageSource> open_tiff(const std::string& path, int orientation);
std::unique_ptr<ImageSource> open_heif(MappedFile map);
std::unique_ptr<ImageSource> open_jxl(MappedFile map);
std::unique_ptr<ImageSource> open_gif(MappedFile map);
std::unique_ptr<ImageSource> open_bmp(MappedFile map);
std::unique_ptr<ImageSource> open_raw(MappedFile map);

// Makes an adapter from its constructor arguments and opens it; nothing when it does not open.
template <typename Source, typename... Args>
std::unique_ptr<ImageSource> open_adapter(Args&&... args) {
    auto src = std::make_unique<Source>(std::forward<Args>(args)...);
    if (!src->open()) return nullptr;
    return src;
}

// Composites 8-bit RGBA over black into packed RGB, the way an opaque bitmap receives a drawing.
Pixels rgba_over_black(const std::uint8_t* rgba, int w, int h, std::size_t stride);

}  // namespace image
