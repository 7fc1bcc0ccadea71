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
};

using common::FaceMeasures;

// The mean point; (0, 0) for no points.
Point centroid(std::span<const Point> points);

// Height over width of an eye's points (normalised to the face box) in pixels of a faceW x faceH face;
// 0 when the points have no width. An open eye gives a larger value than a closed one.
double eye_openness(std::span<const Point> points, double face_w, double face_h);

// Builds the measures of an image of `width` x `height` pixels from its faces, in their order.
FaceMeasures face_measures(std::span<const FaceObservation> faces, int width, int height);

// Capture quality in [0, 1] of the face inside `box` of an 8-bit grey image (row-major, `stride` bytes a row).
double capture_quality(const std::uint8_t* grey, int width, int height, std::size_t stride, const Box& box);

}  // namespace vision
