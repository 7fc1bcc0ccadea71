// Faces across a shoot: the vision helper's measures of one photo with the picture
// they refer to, and one recognition embedding per usable face, made by aligning
// the face's five landmarks onto the standard 112 x 112 template.
// Nothing here reports an error: what cannot be measured is left out.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "library/pixels.h"
#include "models/onnx.h"

namespace engine {

// The face recogniser (face_recognition_sface_2021dec.onnx) held by the Engine.
struct FaceRecognizer {
    onnx::SessionPool pool;
};

}  // namespace engine

namespace faces {

inline constexpr uint32_t kCropSide = 112;
// Faces whose box height is below this share of the picture's long side are not embedded.
inline constexpr float kMinFaceShare = 0.06f;

// The box (x, y, width, height) and the five landmarks (eyes, nose tip, mouth corners)
// as fractions of the picture.
using FaceMarks = std::array<float, 14>;

// The alignment template in crop pixels, in landmark order, and its centre.
inline constexpr std::array<std::pair<double, double>, 5> kTemplate = {{
    {38.2946, 51.6963},
    {73.5318, 51.5014},
    {56.0252, 71.7366},
    {41.5493, 92.3655},
    {70.7299, 92.2041},
}};
inline constexpr double kTemplateCx = 56.02616;
inline constexpr double kTemplateCy = 71.90078;

// One embedded face: a unit-length embedding and the face's box as reported.
struct FaceResult {
    std::vector<float> embedding;
    std::array<float, 4> box;
};

// The least-squares similarity (rotation and uniform scale) from picture pixels to the template.
struct Alignment {
    double a = 0, b = 0;    // the map is (a x - b y, b x + a y) about the centres
    double cx = 0, cy = 0;  // the landmarks' centre in picture pixels
};

// The alignment of five landmarks given in picture pixels; nothing when they are
// degenerate (all at one point, or a vanishing scale).
std::optional<Alignment> align(std::span<const std::pair<double, double>, 5> points);

// The aligned 112 x 112 RGB crop sampled bilinearly (edge pixels repeat outside the picture).
pixels::Image aligned_crop(const pixels::Image& rgb, const Alignment& alignment);

// The vision measures of a photo with the picture they refer to: an existing ".a.jpg"
// rendition in the previews folder when there is one, else the photo shrunk to 1,024
// pixels (sent as pixels, or as a temporary rendition that is removed afterwards).
std::optional<std::pair<engine::VisionResult, pixels::Image>> vision_analyze(
    const std::string& photo_path, const std::filesystem::path& previews_folder, engine::VisionPool& pool);

// One face result per face that is large enough, well-formed and embeds, in order.
std::vector<FaceResult> embed_faces(onnx::SessionPool& recognizer, const pixels::Image& picture,
                                    std::span<const FaceMarks> marks);

}  // namespace faces
