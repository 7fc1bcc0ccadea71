// Faces and their landmarks on a grey picture: the frontal face detector and the 68-point landmark model.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "face_geometry.h"
#include "grey_image.h"

namespace vision {

// Where the 68-point landmark model is read from.
inline constexpr const char* kLandmarkModelPath = "/usr/share/dlib/shape_predictor_68_face_landmarks.dat";

// Loads the landmark model the first time it is called (once per process); the error text again
// on every later call when that load failed.
std::expected<void, std::string> load_landmark_model();

// The faces of an upright picture in the detector's order, each with its box, landmark regions and capture
// quality. Safe to call from many threads at once: each thread has its own detector, the model is shared.
std::expected<std::vector<FaceObservation>, std::string> detect_faces(const GreyImage& image);

}  // namespace vision
