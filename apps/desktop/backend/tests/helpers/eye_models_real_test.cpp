// The closed-eye check's real models, as every build carries them, on a real portrait
// (python3-skimage's astronaut) with the face box the real zl-vision finds: the landmark
// points land on her eyes, and the blendshapes see them open.
#include <gtest/gtest.h>

#include <cmath>

#include "analyze/mediapipe.h"
#include "codecs/codecs.h"
#include "helpers/vision.h"
#include "models/modelfiles.h"
#include "models/onnx.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

const std::string kAstronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";  // 512 x 512
// Where her pupils are, in pixels, read off the photo by eye.
constexpr std::pair<float, float> kPupils[] = {{204, 101}, {246, 104}};
// Iris centres of the landmark model; eye corners of each eye.
constexpr size_t kIrisCentres[] = {468, 473};
constexpr size_t kEyeCorners[][2] = {{33, 133}, {362, 263}};

pixels::Image decode(const std::string& path) {
    auto bytes = testsupport::read_file(path);
    auto d = codecs::decode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    if (!d) {
        ADD_FAILURE() << d.error();
        return {};
    }
    return pixels::to_rgb8(std::move(d->image));
}

float distance(std::pair<float, float> a, std::pair<float, float> b) {
    return std::hypot(a.first - b.first, a.second - b.second);
}

TEST(RealEyeModels, TheCompiledInModelsFindTheAstronautsOpenEyes) {
    ASSERT_TRUE(modelfiles::embedded("face_landmarks.onnx")) << "every build carries the eye models";
    testsupport::TempDir empty;  // no models folder files: the compiled-in copies are used
    auto landmarks = onnx::load_parallel(empty / "face_landmarks.onnx", 1);
    ASSERT_TRUE(landmarks) << landmarks.error();
    auto blendshapes = onnx::load_parallel(empty / "face_blendshapes.onnx", 1);
    ASSERT_TRUE(blendshapes) << blendshapes.error();
    engine::EyeModels models{std::move(*landmarks), std::move(*blendshapes)};

    vision::VisionClientLauncher launcher(testsupport::bin_dir() / "zl-vision");
    auto pool = launcher.start(empty.path(), 1, engine::Compute::cpu_only);
    ASSERT_TRUE(pool);
    auto seen = pool->analyze_path(kAstronaut);
    ASSERT_TRUE(seen);
    ASSERT_EQ(seen->eye_boxes.size(), 1u);
    const auto box = seen->eye_boxes[0];

    const pixels::Image image = decode(kAstronaut);
    ASSERT_EQ(image.width, 512u);
    auto face = mediapipe::landmarks(models, image, box);
    ASSERT_TRUE(face) << "no face in the crop of the helper's box";
    EXPECT_GE(face->presence, 0.9f);
    auto px = [&](size_t i) { return std::pair{face->points[i].first * 512, face->points[i].second * 512}; };

    // Each iris centre on one pupil (within a few pixels of a 512-pixel photo), the two on different eyes,
    // and each eye's corners either side of its pupil.
    std::pair<float, float> found[2] = {px(kIrisCentres[0]), px(kIrisCentres[1])};
    if (found[0].first > found[1].first) std::swap(found[0], found[1]);
    for (int e = 0; e < 2; ++e) {
        SCOPED_TRACE(e);
        EXPECT_LT(distance(found[e], kPupils[e]), 6.0f) << found[e].first << ", " << found[e].second;
        // Inside the face box the helper found.
        EXPECT_GT(found[e].first, box[0] * 512);
        EXPECT_LT(found[e].first, (box[0] + box[2]) * 512);
        EXPECT_GT(found[e].second, box[1] * 512);
        EXPECT_LT(found[e].second, (box[1] + box[3]) * 512);
    }
    for (const auto& corners : kEyeCorners) {
        const auto a = px(corners[0]), b = px(corners[1]);
        const std::pair mid{(a.first + b.first) / 2, (a.second + b.second) / 2};
        const float to_pupil = std::min(distance(mid, kPupils[0]), distance(mid, kPupils[1]));
        EXPECT_LT(to_pupil, 8.0f) << "eye corners " << corners[0] << ", " << corners[1];
        EXPECT_GT(std::abs(a.first - b.first), 8.0f);  // an eye's width apart
    }

    // Open eyes: a low blink score, openness above the MediaPipe threshold of 0.5.
    auto blink = mediapipe::blendshapes(models, *face);
    ASSERT_TRUE(blink);
    EXPECT_LT(*blink, 0.5f);
    auto open = mediapipe::eyes_open(models, image, seen->eye_boxes);
    ASSERT_TRUE(open);
    EXPECT_GE(*open, 0.5f);
    EXPECT_LE(*open, 1.0f);
}

}  // namespace
