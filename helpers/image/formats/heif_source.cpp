// HEIC, HEIF and AVIF adapter over libheif; libheif applies the rotation and mirror transforms itself.
#include <libheif/heif.h>

#include <cstring>
#include <string_view>

#include "../image_source.h"

namespace image {

namespace {

// open() keeps the context and the primary image handle alive for decode(). Both are null until
// obtained, so the destructor also cleans up after an open() that failed halfway.
class HeifSource final : public ImageSource {
public:
    explicit HeifSource(MappedFile map) : map_(std::move(map)) {}
    ~HeifSource() override {
        // Released here in the destructor body, and so before map_ is destroyed, whose bytes the
        // context still refers to.
        if (handle_) heif_image_handle_release(handle_);
        if (ctx_) heif_context_free(ctx_);
    }

    bool open() {
        ctx_ = heif_context_alloc();
        if (!ctx_) return false;
        auto b = map_.bytes();
        // libheif keeps pointing into these bytes instead of copying them, so the mapping must
        // last as long as ctx_.
        if (heif_context_read_from_memory_without_copy(ctx_, b.data(), b.size(), nullptr).code != heif_error_Ok)
            return false;
        if (heif_context_get_primary_image_handle(ctx_, &handle_).code != heif_error_Ok) return false;
        info_.width = heif_image_handle_get_width(handle_);
        info_.height = heif_image_handle_get_height(handle_);
        heif_color_profile_nclx* nclx = nullptr;
        // A picture without an nclx profile is no failure; hdr_transfer then simply keeps its
        // default.
        if (heif_image_handle_get_nclx_color_profile(handle_, &nclx).code == heif_error_Ok && nclx) {
            info_.hdr_transfer = nclx->transfer_characteristics == heif_transfer_characteristic_ITU_R_BT_2100_0_PQ ||
                                 nclx->transfer_characteristics == heif_transfer_characteristic_ITU_R_BT_2100_0_HLG;
            heif_nclx_color_profile_free(nclx);
        }
        // The filter 0 leaves no kind of auxiliary image out, so depth and alpha images are
        // counted too and the type string has to tell them apart.
        int aux = heif_image_handle_get_number_of_auxiliary_images(handle_, 0);
        // The count comes from the file, so 64 or more auxiliary images are not searched, and such
        // a picture opens without the gain map flag.
        if (aux > 0 && aux < 64) {
            std::vector<heif_item_id> ids(static_cast<std::size_t>(aux));
            // The call returns how many ids it wrote, and the loop must use that number rather
            // than the first count.
            aux = heif_image_handle_get_list_of_auxiliary_image_IDs(handle_, 0, ids.data(), aux);
            for (int i = 0; i < aux; ++i) {
                heif_image_handle* a = nullptr;
                // An auxiliary image that cannot be opened is passed over, since it only matters
                // for the flag and the main picture may still decode.
                if (heif_image_handle_get_auxiliary_image_handle(handle_, ids[i], &a).code != heif_error_Ok) continue;
                const char* type = nullptr;
                if (heif_image_handle_get_auxiliary_type(a, &type).code == heif_error_Ok && type) {
                    if (std::string_view(type).find("hdrgainmap") != std::string_view::npos) info_.gain_map = true;
                    // The type string belongs to libheif and must be given back through its own
                    // call, after the search and before the handle is released.
                    heif_image_handle_free_auxiliary_types(a, &type);
                }
                heif_image_handle_release(a);
            }
        }
        return info_.width > 0 && info_.height > 0;
    }

    std::optional<Decoded> decode(int, int) override {
        // libheif allocates the decoded picture itself, so the limit has to be applied before the
        // call. The product is made in 64 bits because two int sizes can overflow an int.
        if (static_cast<std::int64_t>(info_.width) * info_.height > kMaxDecodePixels) return std::nullopt;
        heif_image* img = nullptr;
        if (heif_decode_image(handle_, &img, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code !=
            heif_error_Ok)
            return std::nullopt;
        int stride = 0;
        const std::uint8_t* data = heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
        // The size is taken from the decoded image rather than from info_, so the conversion below
        // matches the buffer really returned.
        const int w = heif_image_get_width(img, heif_channel_interleaved);
        const int h = heif_image_get_height(img, heif_channel_interleaved);
        std::optional<Decoded> out;
        // A row needs at least w * 4 bytes of RGBA; the stride may be larger because of padding,
        // so it is passed on instead of being derived from w.
        if (data && w > 0 && h > 0 && stride >= w * 4) {
            out.emplace();
            out->pixels = rgba_over_black(data, w, h, static_cast<std::size_t>(stride));
            std::size_t n = heif_image_handle_get_raw_color_profile_size(handle_);
            // Profiles of 4 MiB or more are ignored, and one that cannot be read is dropped;
            // either way the pixels are still returned.
            if (n > 0 && n < (4u << 20)) {
                out->icc.resize(n);
                if (heif_image_handle_get_raw_color_profile(handle_, out->icc.data()).code != heif_error_Ok)
                    out->icc.clear();
            }
        }
        // Reached with or without a result, so img is released on both paths.
        heif_image_release(img);
        return out;
    }

private:
    MappedFile map_;
    heif_context* ctx_ = nullptr;
    heif_image_handle* handle_ = nullptr;
};

}  // namespace

std::unique_ptr<ImageSource> open_heif(MappedFile map) { return open_adapter<HeifSource>(std::move(map)); }

}  // namespace image
