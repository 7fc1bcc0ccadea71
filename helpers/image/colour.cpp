/*
 * Converts 8-bit RGB pixels in place between colour profiles and exports the Display P3 profile as
 * bytes. Both converters open the picture's own profile, run one transform and close each profile
 * they opened. They differ when no usable profile is given: the sRGB path leaves the pixels alone,
 * while the P3 path assumes an sRGB source and still converts.
 */
#include "colour.h"

#include <lcms2.h>

namespace image {

namespace {

cmsHPROFILE make_display_p3() {
    cmsCIExyY white = {0.3127, 0.3290, 1.0};
    cmsCIExyYTRIPLE primaries = {{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
    // Order g, a, b, c, d: (a * x + b)^g from d upwards and c * x below it. At x = 1, a + b is 1,
    // so full white stays 1.
    const cmsFloat64Number srgb_curve[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgb_curve);
    if (!curve) return nullptr;
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
    // The profile holds its own copy of the curve, so this one is freed whether or not creation
    // succeeded.
    cmsFreeToneCurve(curve);
    if (p) {
        cmsMLU* desc = cmsMLUalloc(nullptr, 1);
        cmsMLUsetASCII(desc, "en", "US", "Display P3");
        cmsWriteTag(p, cmsSigProfileDescriptionTag, desc);
        cmsMLUfree(desc);
    }
    return p;
}

// Opens `icc` when it describes RGB; nothing otherwise.
cmsHPROFILE open_rgb(std::span<const std::uint8_t> icc) {
    if (icc.empty()) return nullptr;
    cmsHPROFILE p = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
    // The transform reads three channels per pixel, which a CMYK or grey profile would not match.
    if (p && cmsGetColorSpace(p) != cmsSigRgbData) {
        cmsCloseProfile(p);
        return nullptr;
    }
    return p;
}

bool transform(Pixels& rgb, cmsHPROFILE from, cmsHPROFILE to) {
    cmsHTRANSFORM t = cmsCreateTransform(from, TYPE_RGB_8, to, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
    if (!t) return false;
    // Input and output can share the buffer because both formats take three bytes per pixel. The
    // count is in pixels, not bytes: 4000 x 3000 gives 12000000.
    cmsDoTransform(t, rgb.data.data(), rgb.data.data(), static_cast<cmsUInt32Number>(rgb.w) * rgb.h);
    cmsDeleteTransform(t);
    return true;
}

}  // namespace

void convert_to_srgb(Pixels& rgb, std::span<const std::uint8_t> icc) {
    cmsHPROFILE from = open_rgb(icc);
    if (!from) return;
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    transform(rgb, from, srgb);
    cmsCloseProfile(srgb);
    cmsCloseProfile(from);
}

bool convert_to_display_p3(Pixels& rgb, std::span<const std::uint8_t> icc) {
    cmsHPROFILE from = open_rgb(icc);
    // Returning early would be wrong here, since the same numbers mean different colours in
    // Display P3.
    if (!from) from = cmsCreate_sRGBProfile();
    cmsHPROFILE p3 = make_display_p3();
    bool ok = from && p3 && transform(rgb, from, p3);
    if (p3) cmsCloseProfile(p3);
    if (from) cmsCloseProfile(from);
    return ok;
}

std::vector<std::uint8_t> display_p3_icc() {
    cmsHPROFILE p = make_display_p3();
    if (!p) return {};
    cmsUInt32Number n = 0;
    std::vector<std::uint8_t> out;
    // The call without a buffer only reports the size; the second one fills the bytes.
    if (cmsSaveProfileToMem(p, nullptr, &n) && n > 0) {
        out.resize(n);
        if (!cmsSaveProfileToMem(p, out.data(), &n)) out.clear();
    }
    cmsCloseProfile(p);
    return out;
}

}  // namespace image
