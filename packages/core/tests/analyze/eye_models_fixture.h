// Generated models with the exact tensor names and shapes of the eye check and the
// face recogniser, answering chosen values, for the tests of several modules.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "analyze/faces.h"
#include "analyze/mediapipe.h"
#include "models/onnx.h"
#include "testsupport.h"

namespace eyefixture {

inline std::string numbers(const std::vector<float>& v) {
    std::ostringstream o;
    o << "[";
    for (size_t i = 0; i < v.size(); ++i) {
        o << (i ? "," : "");
        if (std::isnan(v[i])) {
            o << "NaN";
        } else {
            o << v[i];
        }
    }
    o << "]";
    return o.str();
}

// A landmark model whose 478 points all sit at (px, py), with this presence logit. Like the
// real model, it answers in pixels of its 256 x 256 input (0..256), not in fractions of the crop.
inline std::string landmark_spec(float px, float py, float logit, const char* points_name = "Identity") {
    return std::string(R"({"kind":"constant","inputs":[{"name":"input_12","shape":[1,256,256,3]}],)") +
           R"("outputs":[{"name":")" + points_name + R"(","shape":[1,1,1,1434],"values":)" + numbers({px, py, 0.0f}) +
           R"(},{"name":"Identity_1","shape":[1,1,1,1],"values":)" + numbers({logit}) + "}]}";
}

// A blendshape model answering 52 scores, eyeBlinkLeft and eyeBlinkRight as given.
inline std::string blendshape_spec(float left, float right, int count = 52) {
    std::vector<float> scores(count, 0.05f);
    if (count > 9) scores[9] = left;
    if (count > 10) scores[10] = right;
    return std::string(
               R"({"kind":"constant","inputs":[{"name":"serving_default_input_points:0","shape":[1,146,2]}],)") +
           R"("outputs":[{"name":"StatefulPartitionedCall:0","shape":[1,)" + std::to_string(count) + R"(],"values":)" +
           numbers(scores) + "}]}";
}

// A face recogniser: a linear map of the [1,3,112,112] crop to `dim` values.
inline std::string recognizer_spec(int dim = 8) {
    return R"({"kind":"linear","seed":7,"inputs":[{"name":"data","shape":[1,3,112,112]}],)"
           R"("outputs":[{"name":"fc1","shape":[1,)" +
           std::to_string(dim) + "]}]}";
}

inline onnx::SessionPool pool(const std::string& spec, size_t copies = 1) {
    auto p = onnx::load_parallel(testsupport::model(spec), copies);
    if (!p) {
        ADD_FAILURE() << p.error();
        std::abort();
    }
    return std::move(*p);
}

inline std::unique_ptr<engine::EyeModels> eye_models(const std::string& landmarks, const std::string& blendshapes) {
    return std::make_unique<engine::EyeModels>(engine::EyeModels{pool(landmarks), pool(blendshapes)});
}

}  // namespace eyefixture
