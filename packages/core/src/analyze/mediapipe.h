// The closed-eye check on the machine: a face landmark model finds 478 points in
// a crop around each face box, a blendshape model turns 146 of them into
// expression scores, and the two blink scores give each face's eye openness.
// Nothing here logs or fails: a face that cannot be measured gives no value.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "library/pixels.h"
#include "models/onnx.h"

namespace engine {

// The two models of the eye check, shared read-only by all scan threads.
struct EyeModels {
    onnx::SessionPool landmarks;    // face_landmarks.onnx
    onnx::SessionPool blendshapes;  // face_blendshapes.onnx
};

}  // namespace engine

namespace mediapipe {

using EyeModels = engine::EyeModels;

// x, y, width, height as fractions of the image, origin top left.
using FaceBox = std::array<float, 4>;

inline constexpr uint32_t kCropSide = 256;
inline constexpr size_t kLandmarkCount = 478;
inline constexpr size_t kBlendPoints = 146;
inline constexpr size_t kBlinkLeft = 9;
inline constexpr size_t kBlinkRight = 10;

// The landmark numbers that feed the blendshape model, in its input order.
extern const std::array<uint16_t, kBlendPoints> kBlendSubset;

// The points of one face.
struct FaceLandmarks {
    std::vector<std::pair<float, float>> points;  // 478 points as fractions of the image
    float width = 0;                              // image width in pixels
    float height = 0;                             // image height in pixels
    float presence = 0;                           // face-presence probability
};

// The pixel rectangle cut around a face box.
struct Crop {
    uint32_t x = 0, y = 0, width = 1, height = 1;
    bool operator==(const Crop&) const = default;
};

// The square (as a fraction of the image) 1.5 times the box's larger side, centred on
// it and shifted inside the image, in pixels of a width x height image (at least 1 x 1).
Crop crop_for(const FaceBox& box, uint32_t width, uint32_t height);

// The eye openness of the least open face that gave a value; nothing when none did.
std::optional<float> eyes_open(EyeModels& models, const pixels::Image& image, std::span<const FaceBox> boxes);

// The 478 points of the face in the box; nothing when the model fails or sees no face.
std::optional<FaceLandmarks> landmarks(EyeModels& models, const pixels::Image& image, const FaceBox& box);

// The face's blink score, max(eyeBlinkLeft, eyeBlinkRight); nothing when the model fails.
std::optional<float> blendshapes(EyeModels& models, const FaceLandmarks& face);

// The "Identity" values and the first "Identity_1" value of one landmark run.
std::optional<std::pair<std::vector<float>, float>> run_landmarks(onnx::Session& session, Ort::Value& input);

// The blendshape scores of one run (at least 11 of them), or nothing.
std::optional<std::vector<float>> run_blendshapes(onnx::Session& session, Ort::Value& input);

// The text of a run whose model copy was left poisoned.
std::string poisoned_error();

// Runs a session on one input and answers the named outputs as 32-bit floats; fails
// when a name is missing or an output is not a float tensor.
Result<std::map<std::string, std::vector<float>>> run_named(onnx::Session& session, const char* input_name,
                                                            Ort::Value& input,
                                                            std::span<const std::string_view> outputs);

// A float tensor over caller-owned values (which must outlive it).
Result<Ort::Value> float_tensor(std::span<float> values, std::span<const int64_t> shape);

}  // namespace mediapipe
