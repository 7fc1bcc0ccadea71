/*
 * Measures one photo through the vision pool and turns its marked faces into embeddings that can
 * be compared. vision_analyze returns the measures together with the very picture they were taken
 * from, because the face marks are fractions of that picture. embed_faces scales them back to
 * pixels, and for each face align finds the map onto the template, aligned_crop samples through
 * its inverse and the recogniser runs on the result. A face that fails at one of these steps is
 * skipped without stopping the others.
 */
#include "analyze/faces.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "analyze/mediapipe.h"
#include "library/media.h"
#include "library/tempjpeg.h"

namespace faces {

namespace {

engine::RgbImage as_rgb_image(const pixels::Image& img) {
    pixels::Image rgb = pixels::to_rgb8(img);
    return engine::RgbImage{rgb.width, rgb.height, std::move(rgb.data)};
}

// The raw embedding of one crop from the pool's first input and first output.
Result<std::vector<float>> run_recognizer(onnx::SessionPool& pool, std::vector<float>& planes) {
    static constexpr int64_t kShape[] = {1, 3, kCropSide, kCropSide};
    auto tensor = TRY(mediapipe::float_tensor(planes, kShape));
    return pool.with_session([&](onnx::Session& s, size_t) -> Result<std::vector<float>> {
        try {
            Ort::AllocatorWithDefaultOptions alloc;
            if (s.GetInputCount() == 0 || s.GetOutputCount() == 0) return fail("the model has no input or output");
            auto in = s.GetInputNameAllocated(0, alloc);
            auto out = s.GetOutputNameAllocated(0, alloc);
            // This is a view of the string owned by out, so out has to stay alive until the run is
            // over.
            const std::string_view names[] = {out.get()};
            auto values = TRY(mediapipe::run_named(s, in.get(), tensor, names));
            return std::move(values.begin()->second);
        } catch (const Ort::Exception& e) {
            return fail(e.what());
        }
    });
}

}  // namespace

// With both point sets centred, the best a is the sum of dot products over the sum of squared
// lengths, and b the same with cross products. Upright landmarks spread twice as wide as the
// template give a = 0.5 and b = 0.
std::optional<Alignment> align(std::span<const std::pair<double, double>, 5> points) {
    double cx = 0, cy = 0;
    for (auto [x, y] : points) cx += x, cy += y;
    cx /= 5, cy /= 5;
    double s2 = 0, sa = 0, sb = 0;
    for (size_t k = 0; k < 5; ++k) {
        const double px = points[k].first - cx, py = points[k].second - cy;
        const double tx = kTemplate[k].first - kTemplateCx, ty = kTemplate[k].second - kTemplateCy;
        s2 += px * px + py * py;
        sa += px * tx + py * ty;
        sb += px * ty - py * tx;
    }
    // The negated form also turns away not-a-number coordinates. Landmarks all on one spot give s2
    // = 0, which could not be divided by.
    if (!(s2 >= 0.001)) return std::nullopt;
    Alignment al{sa / s2, sb / s2, cx, cy};
    // This sum is the square of the scale, and aligned_crop divides by it.
    if (!(al.a * al.a + al.b * al.b >= 1e-9)) return std::nullopt;
    return al;
}

// Walks the crop's pixels and maps each back into the picture, so no crop pixel stays unfilled.
// With a = 0.5 and b = 0, q is 0.25 and a step of 10 crop pixels covers 5 / 0.25 = 20 picture
// pixels. The picture must be RGB and not empty.
pixels::Image aligned_crop(const pixels::Image& rgb, const Alignment& al) {
    pixels::Image out = pixels::make(kCropSide, kCropSide, 3);
    const double q = al.a * al.a + al.b * al.b;
    const int64_t W = rgb.width, H = rgb.height;
    auto at = [&](int64_t x, int64_t y, int ch) {
        x = std::clamp<int64_t>(x, 0, W - 1);
        y = std::clamp<int64_t>(y, 0, H - 1);
        return double(rgb.data[size_t(y) * rgb.stride() + size_t(x) * 3 + ch]);
    };
    for (uint32_t v = 0; v < kCropSide; ++v) {
        for (uint32_t u = 0; u < kCropSide; ++u) {
            const double du = u - kTemplateCx, dv = v - kTemplateCy;
            const double sx = (al.a * du + al.b * dv) / q + al.cx;
            const double sy = (al.a * dv - al.b * du) / q + al.cy;
            const double fx0 = std::floor(sx), fy0 = std::floor(sy);
            // Far-off points (a crazy landmark) only ever read the edge.
            const auto x0 = static_cast<int64_t>(std::clamp(fx0, -1.0, double(W)));
            // Limiting the value before the cast matters because converting a double beyond the
            // integer's range is undefined. The weights below come from the unlimited floor and so
            // stay between 0 and 1.
            const auto y0 = static_cast<int64_t>(std::clamp(fy0, -1.0, double(H)));
            const double fx = sx - fx0, fy = sy - fy0;
            for (int ch = 0; ch < 3; ++ch) {
                const double value = (1 - fy) * ((1 - fx) * at(x0, y0, ch) + fx * at(x0 + 1, y0, ch)) +
                                     fy * ((1 - fx) * at(x0, y0 + 1, ch) + fx * at(x0 + 1, y0 + 1, ch));
                const double r = std::isfinite(value) ? std::clamp(std::round(value), 0.0, 255.0) : 0.0;
                out.data[size_t(v) * out.stride() + size_t(u) * 3 + ch] = static_cast<uint8_t>(r);
            }
        }
    }
    return out;
}

std::optional<std::pair<engine::VisionResult, pixels::Image>> vision_analyze(
    const std::string& photo_path, const std::filesystem::path& previews_folder, engine::VisionPool& pool) {
    const std::filesystem::path rendition = media::hashed_path(previews_folder, photo_path, ".a.jpg");
    std::error_code ec;
    // With an error code the check does not throw, and a failed check counts as no rendition. Once
    // a rendition exists, a failure to analyse or decode it ends the call; the original is not
    // tried instead.
    if (std::filesystem::exists(rendition, ec)) {
        auto result = pool.analyze_path(rendition.string());
        if (!result) return std::nullopt;
        auto picture = media::decode_native(rendition.string());
        if (!picture) return std::nullopt;
        return std::pair{std::move(*result), std::move(*picture)};
    }
    auto decoded = media::decode_any(photo_path);
    if (!decoded) return std::nullopt;
    pixels::Image picture = media::shrink_to_fit(decoded->image, media::ANALYSIS_EDGE);
    if (pool.ready()) {
        auto result = pool.analyze_image(as_rgb_image(picture));
        if (!result) return std::nullopt;
        return std::pair{std::move(*result), std::move(picture)};
    }
    auto path = tempjpeg::write_rendition(picture, photo_path, previews_folder);
    if (!path) return std::nullopt;
    auto result = pool.analyze_path(path->string());
    // Removed before the result is looked at, so a failed analysis leaves no temporary file behind
    // either. An error in removing it is ignored.
    std::filesystem::remove(*path, ec);
    if (!result) return std::nullopt;
    return std::pair{std::move(*result), std::move(picture)};
}

std::vector<FaceResult> embed_faces(onnx::SessionPool& recognizer, const pixels::Image& picture,
                                    std::span<const FaceMarks> marks) {
    std::vector<FaceResult> results;
    if (picture.width == 0 || picture.height == 0) return results;
    const pixels::Image rgb = pixels::to_rgb8(picture);
    const double W = rgb.width, H = rgb.height;
    for (const FaceMarks& m : marks) {
        // The box height is a fraction of the picture's height, while the limit goes by the long
        // side. In a 1024 x 683 picture the limit is about 61 pixels: a height of 0.08 (55 pixels)
        // is skipped, 0.10 (68 pixels) passes.
        if (!(double(m[3]) * H >= kMinFaceShare * std::max(W, H))) continue;
        std::array<std::pair<double, double>, 5> points;
        for (size_t k = 0; k < 5; ++k) points[k] = {double(m[4 + 2 * k]) * W, double(m[5 + 2 * k]) * H};
        auto al = align(points);
        if (!al) continue;
        const pixels::Image crop = aligned_crop(rgb, *al);
        const size_t plane = size_t{kCropSide} * kCropSide;
        std::vector<float> planes(3 * plane);
        for (size_t i = 0; i < plane; ++i) {
            // Turns interleaved RGB into three planes and leaves the values at 0 to 255. The flat
            // index counts on the crop's rows lying back to back, 336 bytes each.
            for (size_t ch = 0; ch < 3; ++ch) planes[ch * plane + i] = crop.data[i * 3 + ch];
        }
        auto raw = run_recognizer(recognizer, planes);
        if (!raw || raw->empty()) continue;
        double length = 0;
        bool finite = true;
        for (float v : *raw) {
            finite = finite && std::isfinite(v);
            length += double(v) * v;
        }
        length = std::sqrt(length);
        // A vector of nearly no length has no direction to normalise, and one non-finite value
        // would spread to all the others.
        if (!finite || !(length > 1e-6)) continue;
        for (float& v : *raw) v = float(v / length);
        // Skipped faces leave no gap, so a result's position may differ from that of its marks;
        // the box tells which face it is.
        results.push_back(FaceResult{std::move(*raw), {m[0], m[1], m[2], m[3]}});
    }
    return results;
}

}  // namespace faces
