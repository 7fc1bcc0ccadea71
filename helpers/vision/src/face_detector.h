// Faces and their landmarks on an upright picture: the CNN face detector (dlib's HOG frontal face detector
// when the CNN is not there) and the 68-point landmark model.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "cnn_detector.h"
#include "face_geometry.h"
#include "grey_image.h"

namespace vision {

// Where the 68-point landmark model is read from.
inline constexpr const char* kLandmarkModelPath = "/usr/share/dlib/shape_predictor_68_face_landmarks.dat";

// Loads the landmark model the first time it is called (once per process); the error text again
// on every later call when that load failed.
std::expected<void, std::string> load_landmark_model();

// The processor time of one picture's face finding, in milliseconds: the detector's (the picture brought to its
// size and the confirmation of its boxes included) and the landmarks' (with the capture quality of each face).
struct StageTimes {
    double detection_ms = 0;
    double landmarks_ms = 0;
};

// The CNN's faces shorter than this share of the picture's longer side are left out: too small to measure or
// recognise.
inline constexpr double kMinFaceShare = 0.06;

// The faces of an upright picture in the detector's order (best first for the CNN), each with its box,
// landmark regions, capture quality and eye detail, found by `cnn` (each box confirmed as a face), or by the HOG
// detector when it is null. Safe to call from many threads at once.
std::expected<std::vector<FaceObservation>, std::string> detect_faces(RgbView picture, const CnnDetector* cnn,
                                                                      StageTimes* times = nullptr);

// The boxes the HOG detector finds on a grey picture, in its pixels.
std::vector<Box> hog_face_boxes(const GreyImage& image);

}  // namespace vision
