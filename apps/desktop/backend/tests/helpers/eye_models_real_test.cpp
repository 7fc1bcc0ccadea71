// The closed-eye check's real models, as every build carries them, on a real portrait
// (python3-skimage's astronaut) with the face box the real zl-vision finds: the landmark
// points land on her eyes, and the blendshapes see them open; blurred until her eyes
// are too soft to judge, they are not called closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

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

// A Gaussian blur of `sigma` pixels, run across and down (edges repeated).
pixels::Image blurred(const pixels::Image& rgb, double sigma) {
    const int reach = static_cast<int>(std::ceil(3 * sigma));
    std::vector<double> weights;
    double sum = 0;
    for (int k = -reach; k <= reach; ++k) sum += weights.emplace_back(std::exp(-k * k / (2 * sigma * sigma)));
    for (double& w : weights) w /= sum;
    pixels::Image out = rgb;
    for (int pass = 0; pass < 2; ++pass) {
        const pixels::Image in = out;
        const long w = in.width, h = in.height;
        for (long y = 0; y < h; ++y)
            for (long x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) {
                    double v = 0;
                    for (int k = -reach; k <= reach; ++k) {
                        const long sx = pass ? x : std::clamp(x + k, 0L, w - 1);
                        const long sy = pass ? std::clamp(y + k, 0L, h - 1) : y;
                        v += weights[k + reach] * in.data[(sy * w + sx) * 3 + c];
                    }
                    out.data[(y * w + x) * 3 + c] = static_cast<uint8_t>(std::lround(v));
                }
    }
    return out;
}

engine::RgbImage rgb_of(const pixels::Image& image) {
    return {image.width, image.height, image.data};
}

float distance(std::pair<float, float> a, std::pair<float, float> b) {
    return std::hypot(a.first - b.first, a.second - b.second);
}

// The compiled-in eye models and one real zl-vision child.
class RealEyeModels : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(modelfiles::embedded("face_landmarks.onnx")) << "every build carries the eye models";
        // No models folder files: the compiled-in copies are used.
        auto landmarks = onnx::load_parallel(empty_ / "face_landmarks.onnx", 1);
        ASSERT_TRUE(landmarks) << landmarks.error();
        auto blendshapes = onnx::load_parallel(empty_ / "face_blendshapes.onnx", 1);
        ASSERT_TRUE(blendshapes) << blendshapes.error();
        models_ = std::make_unique<engine::EyeModels>(std::move(*landmarks), std::move(*blendshapes));
        vision::VisionClientLauncher launcher(testsupport::bin_dir() / "zl-vision",
                                              vision::VisionLimits{testsupport::kRealHelperRequest});
        pool_ = launcher.start(empty_.path(), 1, engine::Compute::cpu_only);
        ASSERT_TRUE(pool_);
    }

    testsupport::TempDir empty_;
    std::unique_ptr<engine::EyeModels> models_;
    std::unique_ptr<engine::VisionPool> pool_;
};

TEST_F(RealEyeModels, TheCompiledInModelsFindTheAstronautsOpenEyes) {
    engine::EyeModels& models = *models_;
    auto seen = pool_->analyze_path(kAstronaut);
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

TEST_F(RealEyeModels, EyesTooSoftToJudgeAreNotCalledClosed) {

    auto large = pixels::resize(decode(kAstronaut), 1024, 1024, pixels::Filter::TRIANGLE);
    ASSERT_TRUE(large);
    struct Case {
        double sigma;  // of the blur at 1024 pixels
        bool judged;
    } cases[] = {{0, true}, {3, false}, {6, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sigma);
        const pixels::Image image = c.sigma > 0 ? blurred(*large, c.sigma) : *large;
        auto seen = pool_->analyze_image(rgb_of(image));
        ASSERT_TRUE(seen);
        ASSERT_EQ(seen->faces.size(), 1u) << "her face is still found";
        auto open = mediapipe::eyes_open(*models_, image, seen->eye_boxes);
        std::printf("blur %.0f px: helper eyes %zu, eye models %s\n", c.sigma, seen->eyes.size(),
                    open ? std::to_string(*open).c_str() : "none");
        if (c.judged) {
            ASSERT_EQ(seen->eyes.size(), 1u);
            EXPECT_GT(seen->eyes[0], 0.2f);
            ASSERT_TRUE(open);
            EXPECT_GE(*open, 0.5f);
        } else {
            // No value at all: the analysis then takes the eyes as open and the group pass flags nothing.
            EXPECT_TRUE(seen->eyes.empty());
            EXPECT_TRUE(seen->eye_boxes.empty());
            EXPECT_FALSE(open);
        }
    }
}

}  // namespace
