// Camera RAW adapter over LibRaw: half-size decoding when half the sensor still covers the target.
#include <libraw/libraw.h>

#include <cstring>

#include "../image_source.h"

namespace image {

namespace {

// LibRaw's flip bits (4 transpose, 2 vertical, 1 horizontal) as EXIF orientations.
int orientation_of_flip(int flip) {
    static constexpr int kMap[8] = {1, 2, 4, 3, 5, 8, 6, 7};
    return flip >= 0 && flip < 8 ? kMap[flip] : 1;
}

class RawSource final : public ImageSource {
public:
    explicit RawSource(MappedFile map) : map_(std::move(map)) {}

    bool open() {
        raw_ = std::make_unique<LibRaw>();
        // The bytes already mapped (from a regular file): opening the name again could
        // meet a FIFO or a device put there since.
        const auto bytes = map_.bytes();
        // LibRaw only reads the buffer; its signature lacks the const.
        void* data = const_cast<std::uint8_t*>(bytes.data());
        if (raw_->open_buffer(data, bytes.size()) != LIBRAW_SUCCESS) return false;
        info_.camera_raw = true;
        info_.width = raw_->imgdata.sizes.width;
        info_.height = raw_->imgdata.sizes.height;
        info_.orientation = orientation_of_flip(raw_->imgdata.sizes.flip);
        return info_.width > 0 && info_.height > 0;
    }

    std::optional<Decoded> decode(int min_w, int min_h) override {
        if (auto preview = embedded_preview(min_w, min_h)) return preview;
        if (static_cast<std::int64_t>(info_.width) * info_.height > kMaxDecodePixels) return std::nullopt;
        auto& p = raw_->imgdata.params;
        p.half_size = info_.width / 2 >= min_w && info_.height / 2 >= min_h ? 1 : 0;
        p.user_flip = 0;  // we turn the picture ourselves, from the same flip value
        p.output_bps = 8;
        p.use_camera_wb = 1;
        p.output_color = 1;  // sRGB
        if (raw_->unpack() != LIBRAW_SUCCESS || raw_->dcraw_process() != LIBRAW_SUCCESS) return std::nullopt;
        int err = 0;
        libraw_processed_image_t* img = raw_->dcraw_make_mem_image(&err);
        if (!img) return std::nullopt;
        std::optional<Decoded> out;
        if (img->type == LIBRAW_IMAGE_BITMAP && img->colors == 3 && img->bits == 8) {
            if (auto px = make_pixels(img->width, img->height, 3)) {
                if (px->data.size() <= img->data_size) {
                    std::memcpy(px->data.data(), img->data, px->data.size());
                    out.emplace();
                    out->pixels = std::move(*px);
                }
            }
        }
        LibRaw::dcraw_clear_mem(img);
        return out;
    }

private:
    // The camera's own preview, when it covers the target and lies the same way as the sensor picture;
    // it is turned by the same flip. Decoding it costs a fraction of developing the raw data.
    std::optional<Decoded> embedded_preview(int min_w, int min_h) {
        const auto& t = raw_->imgdata.thumbnail;
        if (t.twidth < min_w || t.theight < min_h) return std::nullopt;
        if ((t.twidth >= t.theight) != (info_.width >= info_.height)) return std::nullopt;
        if (raw_->unpack_thumb() != LIBRAW_SUCCESS) return std::nullopt;
        int err = 0;
        libraw_processed_image_t* img = raw_->dcraw_make_mem_thumb(&err);
        if (!img) return std::nullopt;
        std::optional<Decoded> out;
        if (img->type == LIBRAW_IMAGE_JPEG) {
            auto jpeg = open_jpeg_bytes(std::vector<std::uint8_t>(img->data, img->data + img->data_size));
            if (jpeg && jpeg->info().width >= min_w && jpeg->info().height >= min_h) out = jpeg->decode(min_w, min_h);
        } else if (img->type == LIBRAW_IMAGE_BITMAP && img->colors == 3 && img->bits == 8 && img->width >= min_w &&
                   img->height >= min_h) {
            if (auto px = make_pixels(img->width, img->height, 3); px && px->data.size() <= img->data_size) {
                std::memcpy(px->data.data(), img->data, px->data.size());
                out.emplace();
                out->pixels = std::move(*px);
            }
        }
        LibRaw::dcraw_clear_mem(img);
        return out;
    }

    MappedFile map_;  // outlives raw_, which reads from it
    std::unique_ptr<LibRaw> raw_;
};

}  // namespace

std::unique_ptr<ImageSource> open_raw(MappedFile map) { return open_adapter<RawSource>(std::move(map)); }

}  // namespace image
