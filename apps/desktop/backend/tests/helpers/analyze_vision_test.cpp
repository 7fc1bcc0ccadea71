// The per-photo analysis with the real zl-vision children and the real zl-image
// decoder: the faces, face boxes and eye values of a real portrait, none on a
// picture without a face, and the eye method each setting ends with.
#include <gtest/gtest.h>

#include "analyze/analyze.h"
#include "analyze/eye_models_fixture.h"
#include "helpers/image_client.h"
#include "helpers/vision.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;

const std::string kAstronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";  // one frontal face
// The astronaut's face box as fractions, from the hairline to the chin: x, y, width, height.
const photo::FaceBox kAstronautBox{0.346f, 0.111f, 0.185f, 0.234f};

class AnalyzeWithRealVision : public ::testing::Test {
protected:
    void SetUp() override {
        vision::VisionClientLauncher launcher(testsupport::bin_dir() / "zl-vision",
                                              vision::VisionLimits{testsupport::kRealHelperRequest});
        pool_ = launcher.start(dir_.path(), 2, engine::Compute::cpu_only);
        ASSERT_TRUE(pool_);
        plain_ = testsupport::photo(dir_ / "plain.jpg", {"jpeg", "--pattern", "gradient", "--size", "640x480"});
    }

    Result<photo::Photo> run(const fs::path& p, const analyze::Inputs& in) {
        analyze::StageTimer timer(nullptr);
        analyze::StageContext ctx{&timer, true, nullptr, p.string()};
        return analyze::analyze_photo(p.string(), dir_ / "thumbs", in, ctx);
    }

    testsupport::TempDir dir_;
    ScopedEnv procs_{"ZL_VISION_PROCS", "1"};
    engine::ScopedRegistration<engine::ImageHelper> decoder_{
        engine::IMAGE_HELPER, std::make_unique<lib::ImageHelperClient>(
                                  (testsupport::bin_dir() / "zl-image").string(),
                                  lib::ImageClientLimits{testsupport::kRealHelperRequest, testsupport::kRealHelperRequest})};
    std::unique_ptr<engine::VisionPool> pool_;
    fs::path plain_;
};

TEST_F(AnalyzeWithRealVision, FacesEyesAndTheEyeMethod) {
    // Blink scores 0.9 and 0.2 on whatever crop the helper's eye boxes give: 0.1 open.
    auto models =
        eyefixture::eye_models(eyefixture::landmark_spec(128.0f, 128.0f, 3.0f), eyefixture::blendshape_spec(0.9f, 0.2f));
    onnx::SessionPool recognizer = eyefixture::pool(eyefixture::recognizer_spec());

    struct Case {
        const char* what;
        bool portrait;
        analyze::EyeMethod method;
        engine::EyeModels* models;
        std::string want_method;
        std::optional<float> want_open;  // nothing: the helper's own value, open eyes
    };
    const Case cases[] = {
        {"portrait, helper's eyes", true, analyze::EyeMethod::VISION, models.get(), "vision", std::nullopt},
        {"portrait, eye models", true, analyze::EyeMethod::MEDIAPIPE, models.get(), "mediapipe", 0.1f},
        {"portrait, no eye models", true, analyze::EyeMethod::MEDIAPIPE, nullptr, "mediapipe-fallback", std::nullopt},
        {"no face, helper's eyes", false, analyze::EyeMethod::VISION, nullptr, "vision", 1.0f},
        {"no face, eye models", false, analyze::EyeMethod::MEDIAPIPE, models.get(), "mediapipe-fallback", 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        analyze::Inputs in;
        in.vision = pool_.get();
        in.eye_method = c.method;
        in.eye_models = c.models;
        in.recognizer = &recognizer;
        auto r = run(c.portrait ? fs::path(kAstronaut) : plain_, in);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->eye_method, c.want_method);
        EXPECT_FALSE(r->utility);
        EXPECT_FALSE(r->sys_score);  // the helper gives no aesthetic score on this platform
        EXPECT_TRUE(r->faces_done);
        ASSERT_TRUE(r->eyes_open);
        if (c.want_open) {
            EXPECT_NEAR(*r->eyes_open, *c.want_open, 1e-6);
        } else {
            EXPECT_GT(*r->eyes_open, 0.2f);  // the astronaut's eyes are open
            EXPECT_LE(*r->eyes_open, 1.0f);
        }
        if (c.portrait) {
            EXPECT_EQ(r->face_count, 1u);
            ASSERT_TRUE(r->face_min);
            EXPECT_GT(*r->face_min, 0.5f);
            ASSERT_EQ(r->face_boxes.size(), 1u);
            for (int i = 0; i < 4; ++i) EXPECT_NEAR(r->face_boxes[0][i], kAstronautBox[i], 0.02) << "box " << i;
            ASSERT_EQ(r->fe.size(), 1u);
            EXPECT_EQ(r->fe[0].size(), 8u);
            EXPECT_EQ(r->width, 512u);
        } else {
            EXPECT_EQ(r->face_count, 0u);
            EXPECT_FALSE(r->face_min);
            EXPECT_TRUE(r->face_boxes.empty());
            EXPECT_TRUE(r->fe.empty());
            EXPECT_EQ(r->width, 640u);
        }
    }
}

}  // namespace
