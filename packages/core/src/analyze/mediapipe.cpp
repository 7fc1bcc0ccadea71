/*
 * Measures how open the eyes in a photo are by running two models in turn for each face box. A
 * square around the box is cut out, resized and given to the landmark model; its points, kept as
 * fractions of the whole image, are turned back into pixels for the blendshape model, and the
 * larger blink score becomes an openness. The least open face decides the answer. A step that
 * fails drops that one face and the loop goes on with the next. The input tensors only borrow
 * their float vectors, so each vector must stay alive until its run is over.
 */
#include "analyze/mediapipe.h"

#include <algorithm>
#include <cmath>

namespace mediapipe {

// The highest entry is 477, so the check for kLandmarkCount points in blendshapes covers each
// index read through this table. Its order is the order of the model's input rows.
const std::array<uint16_t, kBlendPoints> kBlendSubset = {
    0,   1,   4,   5,   6,   7,   8,   10,  13,  14,  17,  21,  33,  37,  39,  40,  46,  52,  53,  54,  55,
    58,  61,  63,  65,  66,  67,  70,  78,  80,  81,  82,  84,  87,  88,  91,  93,  95,  103, 105, 107, 109,
    127, 132, 133, 136, 144, 145, 146, 148, 149, 150, 152, 153, 154, 155, 157, 158, 159, 160, 161, 162, 163,
    168, 172, 173, 176, 178, 181, 185, 191, 195, 197, 234, 246, 249, 251, 263, 267, 269, 270, 276, 282, 283,
    284, 285, 288, 291, 293, 295, 296, 297, 300, 308, 310, 311, 312, 314, 317, 318, 321, 323, 324, 332, 334,
    336, 338, 356, 361, 362, 365, 373, 374, 375, 377, 378, 379, 380, 381, 382, 384, 385, 386, 387, 388, 389,
    390, 397, 398, 400, 402, 405, 409, 415, 454, 466, 468, 469, 470, 471, 472, 473, 474, 475, 476, 477,
};

namespace {

// Rounds halves away from zero; a value that is not finite reads as 0.
int64_t round_px(double v) {
    // llround has no defined result for NaN or infinity, and the clamp below keeps huge values
    // within the range of int64_t.
    if (!std::isfinite(v)) return 0;
    return static_cast<int64_t>(std::llround(std::clamp(v, -1e15, 1e15)));
}

// The smaller of two values, a NaN ignored when the other is a number.
float min_ignoring_nan(float a, float b) {
    // std::min alone would answer NaN or the number depending on the order of its arguments.
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::min(a, b);
}

// Does no bounds check of its own: the rectangle must lie inside the image, as crop_for
// guarantees, and the image must have three channels.
pixels::Image cut(const pixels::Image& rgb, const Crop& c) {
    pixels::Image out = pixels::make(c.width, c.height, 3);
    for (uint32_t y = 0; y < c.height; ++y) {
        const uint8_t* src = rgb.data.data() + (size_t{c.y} + y) * rgb.stride() + size_t{c.x} * 3;
        std::copy(src, src + size_t{c.width} * 3, out.data.data() + size_t{y} * out.stride());
    }
    return out;
}

}  // namespace

std::string poisoned_error() {
    return std::string(onnx::kPoisoned);
}

// The square is square in fractions, not in pixels. A box at 0.4, 0.3 of size 0.2 x 0.1 in a 1000
// x 500 image gives side 0.3, left 0.35 and top 0.2, so the crop is 300 x 150 pixels at 350, 100.
// The image must be at least 1 x 1, which landmarks checks first.
Crop crop_for(const FaceBox& box, uint32_t width, uint32_t height) {
    const auto [x, y, w, h] = box;
    // fmax drops a NaN side, fmin a NaN product: a box without any size covers the image.
    const float side = std::fmin(1.5f * std::fmax(w, h), 1.0f);
    auto place = [&](float start, float extent) {
        // A NaN extent does not move the centre; a NaN start puts the crop at the edge.
        const float v = start + (std::isnan(extent) ? 0.0f : extent / 2) - side / 2;
        if (std::isnan(v)) return 0.0f;
        // Shifts the square back instead of shrinking it: with start 0.9, extent 0.1 and side 0.15
        // it would begin at 0.875 and is moved to 0.85.
        return std::clamp(v, 0.0f, std::max(1.0f - side, 0.0f));
    };
    const float left = place(x, w);
    const float top = place(y, h);
    const int64_t W = width, H = height;
    Crop c;
    // Stopping at W - 1 leaves at least one pixel to the right, so the limits 1 and W - c.x for
    // the width below cannot contradict each other.
    c.x = static_cast<uint32_t>(std::min(std::max(round_px(double{left} * W), int64_t{0}), W - 1));
    c.y = static_cast<uint32_t>(std::min(std::max(round_px(double{top} * H), int64_t{0}), H - 1));
    c.width = static_cast<uint32_t>(std::min(std::max(round_px(double{side} * W), int64_t{1}), W - c.x));
    c.height = static_cast<uint32_t>(std::min(std::max(round_px(double{side} * H), int64_t{1}), H - c.y));
    return c;
}

Result<Ort::Value> float_tensor(std::span<float> values, std::span<const int64_t> shape) {
    try {
        // Only describes CPU memory, so one object serves all calls. It is created inside the try
        // because its creation can throw as well.
        static const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        return Ort::Value::CreateTensor<float>(mem, values.data(), values.size(), shape.data(), shape.size());
    } catch (const Ort::Exception& e) {
        return fail(e.what());
    }
}

// Asks for the outputs in the model's own order, not in that of `outputs`, which is why the answer
// is keyed by name.
Result<std::map<std::string, std::vector<float>>> run_named(onnx::Session& session, const char* input_name,
                                                            Ort::Value& input,
                                                            std::span<const std::string_view> outputs) {
    try {
        Ort::AllocatorWithDefaultOptions alloc;
        // Holds the name texts for as long as the raw pointers in `names` are used; growing this
        // vector moves the owners but not the characters.
        std::vector<Ort::AllocatedStringPtr> owned;
        std::vector<const char*> names;
        for (size_t i = 0; i < session.GetOutputCount(); ++i) {
            owned.push_back(session.GetOutputNameAllocated(i, alloc));
            if (std::ranges::find(outputs, std::string_view(owned.back().get())) != outputs.end()) {
                names.push_back(owned.back().get());
            }
        }
        // Checked before the run, so a wrong model file is reported by the name it lacks.
        for (auto want : outputs) {
            if (std::ranges::find(names, want) == names.end())
                return fail("no output named `" + std::string(want) + "`");
        }
        auto values = session.Run(Ort::RunOptions{nullptr}, &input_name, &input, 1, names.data(), names.size());
        std::map<std::string, std::vector<float>> out;
        for (size_t i = 0; i < names.size(); ++i) {
            auto info = values[i].GetTensorTypeAndShapeInfo();
            // The type has to be checked first, because GetTensorData hands out the memory as
            // floats without converting it.
            if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
                return fail("the output `" + std::string(names[i]) + "` is not a tensor of 32-bit floats");
            }
            const float* p = values[i].GetTensorData<float>();
            // Copies the numbers, since the memory behind `p` goes away with `values` on return.
            out.emplace(names[i], std::vector<float>(p, p + info.GetElementCount()));
        }
        return out;
    } catch (const Ort::Exception& e) {
        return fail(e.what());
    }
}

std::optional<std::pair<std::vector<float>, float>> run_landmarks(onnx::Session& session, Ort::Value& input) {
    static constexpr std::string_view kOutputs[] = {"Identity", "Identity_1"};
    auto r = run_named(session, "input_12", input, kOutputs);
    if (!r) return std::nullopt;
    // Looking up by key cannot create an empty entry here: run_named succeeds only when both names
    // were answered.
    auto& logit = (*r)["Identity_1"];
    if (logit.empty()) return std::nullopt;
    return std::pair{std::move((*r)["Identity"]), logit.front()};
}

std::optional<std::vector<float>> run_blendshapes(onnx::Session& session, Ort::Value& input) {
    static constexpr std::string_view kOutputs[] = {"StatefulPartitionedCall:0"};
    auto r = run_named(session, "serving_default_input_points:0", input, kOutputs);
    if (!r) return std::nullopt;
    auto& scores = (*r)["StatefulPartitionedCall:0"];
    // blendshapes reads scores 9 and 10 without a check of its own and relies on this one.
    if (scores.size() <= kBlinkRight) return std::nullopt;
    return std::move(scores);
}

std::optional<FaceLandmarks> landmarks(EyeModels& models, const pixels::Image& image, const FaceBox& box) {
    if (image.width == 0 || image.height == 0) return std::nullopt;
    const pixels::Image rgb = pixels::to_rgb8(image);
    const Crop c = crop_for(box, rgb.width, rgb.height);
    auto resized = pixels::resize(cut(rgb, c), kCropSide, kCropSide, pixels::Filter::TRIANGLE);
    if (!resized) return std::nullopt;
    std::vector<float> values(resized->data.size());
    // Bytes become 0 to 1 with the channels still interleaved, matching the shape 1 x 256 x 256 x
    // 3.
    std::ranges::transform(resized->data, values.begin(), [](uint8_t v) { return float(v) / 255.0f; });
    static constexpr int64_t kShape[] = {1, kCropSide, kCropSide, 3};
    auto tensor = float_tensor(values, kShape);
    if (!tensor) return std::nullopt;
    auto run = models.landmarks.with_session(
        [&](onnx::Session& s, size_t) -> Result<std::optional<std::pair<std::vector<float>, float>>> {
            return run_landmarks(s, *tensor);
        });
    // Two layers can fail: the pool's own Result, and the optional inside it for a run without
    // usable output.
    if (!run || !*run) return std::nullopt;
    const auto& [points, logit] = **run;
    const float presence = 1.0f / (1.0f + std::exp(-logit));
    // A logit of 0 gives exactly 0.5 and still passes. The negated comparison also turns away a
    // NaN presence.
    if (!(presence >= 0.5f) || points.size() < kLandmarkCount * 3) return std::nullopt;
    FaceLandmarks face;
    face.width = float(rgb.width);
    face.height = float(rgb.height);
    face.presence = presence;
    face.points.reserve(kLandmarkCount);
    // The model answers in pixels of its 256 x 256 input: a fraction of the crop once divided
    // by that side, then placed where the crop lies in the image.
    constexpr float kSide = float(kCropSide);
    for (size_t i = 0; i < kLandmarkCount; ++i) {
        // Each point takes three values, of which the first two are used. With a crop at x = 350,
        // 300 wide, in an image of width 1000, a model x of 128 becomes 0.5 * 300 + 350 = 500
        // pixels, stored as 0.5.
        face.points.emplace_back((points[3 * i] / kSide * float(c.width) + float(c.x)) / face.width,
                                 (points[3 * i + 1] / kSide * float(c.height) + float(c.y)) / face.height);
    }
    return face;
}

std::optional<float> blendshapes(EyeModels& models, const FaceLandmarks& face) {
    if (face.points.size() < kLandmarkCount) return std::nullopt;
    std::vector<float> values;
    values.reserve(kBlendPoints * 2);
    for (uint16_t k : kBlendSubset) {
        // Back to pixels, because fractions would distort the face's proportions in an image that
        // is not square.
        values.push_back(face.points[k].first * face.width);
        values.push_back(face.points[k].second * face.height);
    }
    static constexpr int64_t kShape[] = {1, kBlendPoints, 2};
    auto tensor = float_tensor(values, kShape);
    if (!tensor) return std::nullopt;
    auto run =
        models.blendshapes.with_session([&](onnx::Session& s, size_t) -> Result<std::optional<std::vector<float>>> {
            return run_blendshapes(s, *tensor);
        });
    if (!run || !*run) return std::nullopt;
    const auto& scores = **run;
    const float l = scores[kBlinkLeft], r = scores[kBlinkRight];
    // One unreadable eye leaves the decision to the other; only when both are NaN is the answer
    // NaN.
    if (std::isnan(l)) return r;
    if (std::isnan(r)) return l;
    return std::max(l, r);
}

std::optional<float> eyes_open(EyeModels& models, const pixels::Image& image, std::span<const FaceBox> boxes) {
    std::optional<float> least;
    for (const FaceBox& box : boxes) {
        auto face = landmarks(models, image, box);
        if (!face) continue;
        auto blink = blendshapes(models, *face);
        if (!blink) continue;
        const float open = std::isnan(*blink) ? *blink : std::clamp(1.0f - *blink, 0.0f, 1.0f);
        // A blink of 0.2 on one face and 0.9 on another gives 0.8 and then 0.1, so 0.1 stays. NaN
        // remains only if no face gave a number.
        least = least ? min_ignoring_nan(*least, open) : open;
    }
    return least;
}

}  // namespace mediapipe
