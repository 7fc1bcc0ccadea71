// zl-vision's request and reply lines: one JSON object per line; a pixel request is followed by raw 8-bit RGB.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace common {

// One image of a pixel request may hold at most this many pixels.
inline constexpr std::int64_t kVisionMaxImagePixels = 64'000'000;
// A pixel request may carry at most this many images and this many pixels in all, so that the memory one
// request makes the helper hold is bounded before any payload is read.
inline constexpr std::size_t kVisionMaxRequestImages = 256;
inline constexpr std::int64_t kVisionMaxRequestPixels = 64'000'000;

// {"id":N,"path":"..."}: one image file.
struct VisionFileRequest {
    std::int64_t id = 0;
    std::string path;
};

// {"id":N,"imgs":[[w,h],...]}: the sizes of the images whose width x height x 3 bytes follow the line, in order.
struct VisionPixelRequest {
    std::int64_t id = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> sizes;
};

// A request with neither a usable path nor a usable image list: answered with an empty results list.
struct VisionEmptyRequest {
    std::int64_t id = 0;
};

// A line that is not a JSON object: the input can no longer be trusted.
struct VisionBadHeader {};

// An image list whose sizes are wrong or too large: the payloads that follow cannot be framed.
struct VisionBadSizes {};

using VisionRequestLine =
    std::variant<VisionFileRequest, VisionPixelRequest, VisionEmptyRequest, VisionBadHeader, VisionBadSizes>;

// Reads one request line. A missing or non-integer "id" is 0; "path" wins over "imgs".
VisionRequestLine parse_vision_request(std::string_view line);

// The measures of one analysed image, coordinates normalised to the upright image (origin top-left).
struct FaceMeasures {
    std::vector<double> faces;                       // capture quality per face
    std::vector<double> eyes;                        // eye openness per face large enough to judge
    std::vector<std::array<double, 4>> eye_boxes;    // [x, y, w, h] of the same faces
    std::vector<std::array<double, 14>> face_marks;  // box, then eye, eye, nose, mouth left, mouth right
};

// One image's result: {"ok":true,"utility":..,"faces":..,"eyes":..,"eyeBoxes":..,"faceMarks":..}
// or {"ok":false,"error":"..."}.
struct VisionReply {
    bool ok = false;
    std::string error;
    bool utility = false;
    FaceMeasures measures;
};

// The reply line {"id":N,"results":[...]} without its line feed; nothing when a value cannot be written as JSON.
std::optional<std::string> vision_envelope(std::int64_t id, std::span<const VisionReply> results);

}  // namespace common
