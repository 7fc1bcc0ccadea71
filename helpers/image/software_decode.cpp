/*
 * Works out the upright target size first, asks the decoder for that size in stored orientation,
 * then resizes, converts colour and turns, in that order.
 */
#include "software_decode.h"

#include "colour.h"

namespace image {

std::optional<DecodedPicture> decode_source(ImageSource& src, std::int64_t max, Colour colour,
                                            std::vector<std::uint8_t>* icc_out) {
    const auto [uw, uh] = pixel_size(src);
    if (max <= 0) return std::nullopt;
    const auto [w, h] = fit_size(uw, uh, max);
    if (w <= 0 || h <= 0) return std::nullopt;
    const int o = src.info().orientation;
    // Orientations 5 to 8 exchange the axes: for an upright target of 48 by 64 the decoder is
    // asked for 64 by 48.
    const bool swap = o >= 5 && o <= 8;
    const int sw = swap ? h : w, sh = swap ? w : h;  // the target before turning
    auto decoded = src.decode(sw, sh);
    if (!decoded || decoded->pixels.w <= 0 || decoded->pixels.h <= 0) return std::nullopt;
    Pixels px = resize_tent(decoded->pixels, sw, sh);
    decoded->pixels = Pixels{};
    if (colour == Colour::managed) convert_to_srgb(px, decoded->icc);
    // Once converted to sRGB the pixels no longer match the source profile, so managed output
    // hands back an empty one.
    if (icc_out) *icc_out = colour == Colour::managed ? std::vector<std::uint8_t>{} : std::move(decoded->icc);
    DecodedPicture out;
    out.rgb = orient(std::move(px), o);
    out.ow = uw;
    out.oh = uh;
    return out;
}

std::optional<DecodedPicture> software_decode(const std::string& path, std::int64_t max, Colour colour) {
    auto src = open_source(path);
    if (!src) return std::nullopt;
    return decode_source(*src, max, colour);
}

}  // namespace image
