// JPEG XL adapter over libjxl's decoder; orientation is kept as coded and applied by the caller.
#include <jxl/decode.h>
#include <jxl/decode_cxx.h>

#include "../image_source.h"

namespace image {

namespace {

// No decoder is kept between calls: open() and decode() each make one and run it from the first
// byte, subscribed only to the events they need. Only the mapping and info_ carry over.
class JxlSource final : public ImageSource {
public:
    explicit JxlSource(MappedFile map) : map_(std::move(map)) {}

    bool open() {
        auto dec = JxlDecoderMake(nullptr);
        // Processing stops only at subscribed events. The basic info arrives before the colour
        // encoding, so the loop can finish at the second event without decoding any pixels.
        if (JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING) != JXL_DEC_SUCCESS)
            return false;
        // Without this libjxl would turn the pixels itself, and a caller applying
        // info_.orientation would turn them again. It has to be set before processing starts, here
        // and in decode() alike.
        JxlDecoderSetKeepOrientation(dec.get(), JXL_TRUE);
        auto b = map_.bytes();
        JxlDecoderSetInput(dec.get(), b.data(), b.size());
        // Tells the decoder that no more bytes will follow, so a truncated file ends in a status
        // that the loops treat as failure.
        JxlDecoderCloseInput(dec.get());
        for (;;) {
            JxlDecoderStatus st = JxlDecoderProcessInput(dec.get());
            if (st == JXL_DEC_BASIC_INFO) {
                JxlBasicInfo bi;
                if (JxlDecoderGetBasicInfo(dec.get(), &bi) != JXL_DEC_SUCCESS) return false;
                info_.width = static_cast<int>(bi.xsize);
                info_.height = static_cast<int>(bi.ysize);
                info_.orientation = static_cast<int>(bi.orientation);
                // The coded sizes are unsigned 32-bit numbers; those that do not fit an int are
                // refused.
                if (bi.xsize > 0x7FFFFFFF || bi.ysize > 0x7FFFFFFF) return false;
            } else if (st == JXL_DEC_COLOR_ENCODING) {
                JxlColorEncoding enc;
                // This call fails when the colours are described only by an ICC profile. That is
                // no error here: hdr_transfer then keeps its default.
                if (JxlDecoderGetColorAsEncodedProfile(dec.get(), nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &enc) ==
                    JXL_DEC_SUCCESS)
                    info_.hdr_transfer = enc.transfer_function == JXL_TRANSFER_FUNCTION_PQ ||
                                         enc.transfer_function == JXL_TRANSFER_FUNCTION_HLG;
                return info_.width > 0 && info_.height > 0;
            } else {
                return false;
            }
        }
    }

    std::optional<Decoded> decode(int, int) override {
        // Made before the decoder, so a size that make_pixels refuses costs no decoding work.
        auto px = make_pixels(info_.width, info_.height, 4);
        if (!px) return std::nullopt;
        auto dec = JxlDecoderMake(nullptr);
        if (JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS)
            return std::nullopt;
        JxlDecoderSetKeepOrientation(dec.get(), JXL_TRUE);
        auto b = map_.bytes();
        JxlDecoderSetInput(dec.get(), b.data(), b.size());
        JxlDecoderCloseInput(dec.get());
        // Four 8-bit channels, and alignment 0 for rows without padding. The byte count is then
        // width * height * 4, for example 200 for a 10 × 5 picture, which the size check below
        // relies on.
        JxlPixelFormat fmt{4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
        Decoded out;
        for (;;) {
            JxlDecoderStatus st = JxlDecoderProcessInput(dec.get());
            // This event comes before the pixels. A missing, unreadable or oversized profile,
            // meaning 4 MiB or more, leaves out.icc empty and decoding goes on.
            if (st == JXL_DEC_COLOR_ENCODING) {
                std::size_t n = 0;
                if (JxlDecoderGetICCProfileSize(dec.get(), &fmt, JXL_COLOR_PROFILE_TARGET_DATA, &n) ==
                        JXL_DEC_SUCCESS &&
                    n > 0 && n < (4u << 20)) {
                    out.icc.resize(n);
                    if (JxlDecoderGetColorAsICCProfile(dec.get(), &fmt, JXL_COLOR_PROFILE_TARGET_DATA,
                                                       out.icc.data(), n) != JXL_DEC_SUCCESS)
                        out.icc.clear();
                }
            } else if (st == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
                std::size_t need = 0;
                // libjxl's own idea of the size must match the buffer exactly, because it will
                // write that many bytes into it. A mismatch would mean that the size or layout
                // differs from what open() recorded.
                if (JxlDecoderImageOutBufferSize(dec.get(), &fmt, &need) != JXL_DEC_SUCCESS ||
                    need != px->data.size())
                    return std::nullopt;
                if (JxlDecoderSetImageOutBuffer(dec.get(), &fmt, px->data.data(), need) != JXL_DEC_SUCCESS)
                    return std::nullopt;
            } else if (st == JXL_DEC_FULL_IMAGE) {
                out.pixels = rgba_over_black(px->data.data(), px->w, px->h, static_cast<std::size_t>(px->w) * 4);
                return out;
            } else {
                // Covers errors, input that ends too early, and a stream that finishes without
                // delivering a full image.
                return std::nullopt;
            }
        }
    }

private:
    MappedFile map_;
};

}  // namespace

std::unique_ptr<ImageSource> open_jxl(MappedFile map) { return open_adapter<JxlSource>(std::move(map)); }

}  // namespace image
