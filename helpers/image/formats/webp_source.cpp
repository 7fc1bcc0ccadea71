// WebP adapter over libwebp and its demuxer (for the EXIF and ICCP chunks).
#include <webp/decode.h>
#include <webp/demux.h>

#include "common/exif.h"
#include "../image_source.h"

namespace image {

namespace {

// Keeps the mapping for the object's whole life, because decode reads the file bytes again. open
// must succeed first: decode sizes its buffer from the width and height stored there.
class WebpSource final : public ImageSource {
public:
    explicit WebpSource(MappedFile map) : map_(std::move(map)) {}

    bool open() {
        auto b = map_.bytes();
        int w = 0, h = 0;
        if (!WebPGetInfo(b.data(), b.size(), &w, &h)) return false;
        info_.width = w;
        info_.height = h;
        WebPData data{b.data(), b.size()};
        // A file the demuxer refuses still opens by the size found above; it just keeps
        // orientation 1 and an empty profile.
        if (WebPDemuxer* demux = WebPDemux(&data)) {
            WebPChunkIterator it;
            if (WebPDemuxGetChunk(demux, "EXIF", 1, &it)) {
                if (auto o = common::exif_orientation_blob({it.chunk.bytes, it.chunk.size})) info_.orientation = *o;
                WebPDemuxReleaseChunkIterator(&it);
            }
            if (WebPDemuxGetChunk(demux, "ICCP", 1, &it)) {
                // Copied out because the chunk bytes are only borrowed, while the profile is
                // needed later by decode.
                icc_.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
                WebPDemuxReleaseChunkIterator(&it);
            }
            WebPDemuxDelete(demux);
        }
        return w > 0 && h > 0;
    }

    std::optional<Decoded> decode(int, int) override {
        auto px = make_pixels(info_.width, info_.height, 4);
        if (!px) return std::nullopt;
        auto b = map_.bytes();
        // Rows are packed at four bytes a pixel, so a width of 100 gives 400. The decoder and the
        // compositing step must be given the same stride.
        const std::size_t stride = static_cast<std::size_t>(px->w) * 4;
        if (!WebPDecodeRGBAInto(b.data(), b.size(), px->data.data(), px->data.size(), static_cast<int>(stride)))
            return std::nullopt;
        Decoded out;
        out.pixels = rgba_over_black(px->data.data(), px->w, px->h, stride);
        out.icc = icc_;
        return out;
    }

private:
    MappedFile map_;
    std::vector<std::uint8_t> icc_;
};

}  // namespace

std::unique_ptr<ImageSource> open_webp(MappedFile map) { return open_adapter<WebpSource>(std::move(map)); }

}  // namespace image
