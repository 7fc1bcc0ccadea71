// From one face's box and landmark points to the measures of an analysis result:
// capture quality, the eye-openness measure with its box, and the five face marks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/vision_messages.h"

namespace vision {

struct Point {
    double x = 0;
    double y = 0;
};

// A box in pixels of the upright image, origin top-left, y downwards.
struct Box {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
};

// One detected face: its box and its landmark regions in image pixels (origin top-left).
// A region may be empty when the landmark model did not give it.
struct FaceObservation {
    Box box;
    std::vector<Point> left_eye;   // the eye region listed first by the landmark model
    std::vector<Point> right_eye;  // the other eye
    std::vector<Point> nose;       // the point that stands for the nose (its tip)
    std::vector<Point> outer_lips;
    std::optional<double> capture_quality;
    std::optional<double> eye_detail;  // eye_detail() of the eye regions; unknown counts as detailed enough
};

using common::FaceMeasures;

// The mean point; (0, 0) for no points.
Point centroid(std::span<const Point> points);

// Height over width of an eye's points (normalised to the face box) in pixels of a faceW x faceH face;
// 0 when the points have no width. An open eye gives a larger value than a closed one.
double eye_openness(std::span<const Point> points, double face_w, double face_h);

// Builds the measures of an image of `width` x `height` pixels from its faces, in their order; a face too small in
// the image, or whose eyes are too small or too soft to judge, gives no eye value.
FaceMeasures face_measures(std::span<const FaceObservation> faces, int width, int height);

// Eyes narrower than this (in pixels) or of less detail than this are too small or too soft to judge: their
// openness is then not measured.
inline constexpr double kMinEyeWidth = 8;
inline constexpr double kLeastEyeDetail = 0.18;

// The fine detail of the two eye regions of an 8-bit grey image (row-major, `stride` bytes a row): each region
// (centred on its points, 1.6 times their mean width across and once down) brought to 32 x 20 pixels, the root
// mean square of its Laplacian over its standard deviation + 4, the mean of the two. A sharp eye gives about 0.5,
// one blurred by a tenth of its width 0.15; 0 without points.
double eye_detail(const std::uint8_t* grey, int width, int height, std::size_t stride, std::span<const Point> left,
                  std::span<const Point> right);

// Capture quality in [0, 1] of the face inside `box` of an 8-bit grey image (row-major, `stride` bytes a row).
double capture_quality(const std::uint8_t* grey, int width, int height, std::size_t stride, const Box& box);

}  // namespace vision
