// A scan as the page starts it, with the real helper programs and the eye models every
// build carries, on real photographs (python3-skimage): a portrait with open eyes and a
// cup of coffee with no face.
#include <gtest/gtest.h>

#include "fixture.h"
#include "helpers/image_client.h"
#include "helpers/vision.h"

namespace {

namespace fs = std::filesystem;
using cmdtest::object;

const fs::path kSkimageData = "/usr/lib/python3/dist-packages/skimage/data";

class RealScan : public cmdtest::Workspace {
protected:
    testsupport::ScopedEnv procs_{"ZL_VISION_PROCS", "1"};
    engine::ScopedRegistration<engine::ImageHelper> decoder_{
        engine::IMAGE_HELPER, std::make_unique<lib::ImageHelperClient>(
                                  (testsupport::bin_dir() / "zl-image").string(),
                                  lib::ImageClientLimits{testsupport::kRealHelperRequest, testsupport::kRealHelperRequest})};
    engine::ScopedRegistration<engine::VisionLauncher> vision_{
        engine::VISION_LAUNCHER, std::make_unique<vision::VisionClientLauncher>(testsupport::bin_dir() / "zl-vision",
                                                   vision::VisionLimits{testsupport::kRealHelperRequest})};
};

TEST_F(RealScan, MediaPipeEyesOnAPortraitAndNoFaceOnCoffee) {
    const fs::path shoot = dir / "shoot";
    fs::create_directories(shoot);
    fs::copy_file(kSkimageData / "astronaut.png", shoot / "astronaut.png");
    fs::copy_file(kSkimageData / "coffee.png", shoot / "coffee.png");
    // Nothing of the eye check in the models folder: the compiled-in models answer.
    ASSERT_FALSE(fs::exists(models / "face_landmarks.onnx"));

    auto r = call("scan_project", scan_args("real", {shoot.string()}, true, {{"eyeMethod", json::Value("mediapipe")}}));
    ASSERT_TRUE(r) << r.error();
    const json::Array& list = *r->get_array();
    ASSERT_EQ(list.size(), 2u);
    for (const auto& p : list) {
        const std::string path = *testsupport::member(p, "path").get_string();
        SCOPED_TRACE(path);
        const uint64_t faces = testsupport::member(p, "face_count").get_u64().value_or(99);
        if (path.ends_with("astronaut.png")) {
            EXPECT_GE(faces, 1u);
            EXPECT_EQ(*p.find("eye_method"), json::Value("mediapipe"));
            ASSERT_TRUE(testsupport::member(p, "eyes_open").get_f64());
            EXPECT_GE(*testsupport::member(p, "eyes_open").get_f64(), 0.5);
        } else {
            EXPECT_EQ(faces, 0u);
        }
    }
}

}  // namespace
