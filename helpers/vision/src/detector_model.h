// The model files compiled into the program.
#pragma once

#include <string_view>

namespace vision {

// The bytes of the RFB-640 face detector model (read-only data, never freed); empty when the build had none.
std::string_view detector_model_bytes();

// The bytes of the face mesh model (`face_landmarks.onnx`, whose second output is a face-presence score); empty
// when the build had none.
std::string_view presence_model_bytes();

}  // namespace vision
