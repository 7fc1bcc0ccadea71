/*
 * Checks the path from a face box to a measure of how open the eyes are. crop_for places a crop
 * around the box, landmarks finds points in it and maps them back to fractions of the image,
 * blendshapes turns the points into a blink score, and eyes_open runs the chain over the given
 * faces. The models are built by eyefixture from numbers in the tests, so expected values follow
 * from those numbers and not from the picture.
 */
#include "analyze/mediapipe.h"

#include <gtest/gtest.h>

#include <cmath>

#include "analyze/eye_models_fixture.h"

namespace {

using mediapipe::Crop;
using mediapipe::FaceBox;

pixels::Image grey(uint32_t w, uint32_t h) {
    pixels::Image img = pixels::make(w, h, 3);
    for (size_t i = 0; i < img.data.size(); ++i) img.data[i] = uint8_t(i * 31 % 256);
    return img;
}

TEST(EyeCrop, PlacedInsideTheImage) {
    const float nan = std::nanf("");
    struct Case {
        const char* what;
        FaceBox box;
        uint32_t w, h;
        Crop want;
    };
    // The side is 1.5 times the box size, as a fraction of each image dimension: 0.2 gives 0.3,
    // which is 240 x 120 pixels on 800 x 400. It is at most 1, and the crop is shifted to stay
    // inside. A NaN width counts as 0, so the centre stays at x = 0.4 and the left edge is (0.4 -
    // 0.15) * 400 = 100.
    const Case cases[] = {
        {"whole image", {0, 0, 1, 1}, 400, 300, {0, 0, 400, 300}},
        {"centred face", {0.4f, 0.4f, 0.2f, 0.2f}, 400, 400, {140, 140, 120, 120}},
        // side 0.3: left would be 0.85 + 0.1 - 0.15 = 0.8, clamped to 1 - side = 0.7
        {"near the right edge", {0.85f, 0.4f, 0.2f, 0.2f}, 1000, 1000, {700, 350, 300, 300}},
        {"square fraction on a wide image", {0.4f, 0.4f, 0.2f, 0.2f}, 800, 400, {280, 140, 240, 120}},
        {"tiny box is at least one pixel", {0.5f, 0.5f, 0.0001f, 0.0001f}, 100, 100, {50, 50, 1, 1}},
        {"NaN width ignored", {0.4f, 0.4f, nan, 0.2f}, 400, 400, {100, 140, 120, 120}},
        {"no size at all covers the image", {0.2f, 0.2f, nan, nan}, 100, 50, {0, 0, 100, 50}},
        {"box beyond the image", {3.0f, -2.0f, 0.2f, 0.2f}, 100, 100, {70, 0, 30, 30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Crop got = mediapipe::crop_for(c.box, c.w, c.h);
        EXPECT_EQ(got.x, c.want.x);
        EXPECT_EQ(got.y, c.want.y);
        EXPECT_EQ(got.width, c.want.width);
        EXPECT_EQ(got.height, c.want.height);
    }
}

TEST(EyeModelsRun, LandmarksMapBackFromTheCrop) {
    // Every point at pixel (64, 192) of the model's 256 x 256 input, a quarter and three quarters
    // of the crop of a centred face on a 400 x 400 image: crop (140, 140, 120, 120), so
    // x = (0.25 x 120 + 140) / 400, y = (0.75 x 120 + 140) / 400.
    auto models =
        eyefixture::eye_models(eyefixture::landmark_spec(64.0f, 192.0f, 2.0f), eyefixture::blendshape_spec(0.9f, 0.2f));
    auto face = mediapipe::landmarks(*models, grey(400, 400), {0.4f, 0.4f, 0.2f, 0.2f});
    ASSERT_TRUE(face);
    ASSERT_EQ(face->points.size(), 478u);
    // That is (30 + 140) / 400 = 0.425 for x and (90 + 140) / 400 = 0.575 for y, taken from the
    // first and the last point.
    EXPECT_FLOAT_EQ(face->points[0].first, (0.25f * 120 + 140) / 400);
    EXPECT_FLOAT_EQ(face->points[477].second, (0.75f * 120 + 140) / 400);
    EXPECT_FLOAT_EQ(face->width, 400);
    EXPECT_NEAR(face->presence, 1 / (1 + std::exp(-2.0f)), 1e-6);
    EXPECT_NEAR(*mediapipe::blendshapes(*models, *face), 0.9f, 1e-6);
}

TEST(EyeModelsRun, PresenceThreshold) {
    struct Case {
        float logit;
        bool face;
    };
    // Presence is the logistic of the logit, so 0 gives exactly 0.5, which still counts as a face,
    // while -0.01 gives about 0.4975, which does not.
    for (auto c : {Case{0.0f, true}, Case{-0.01f, false}, Case{5.0f, true}}) {
        SCOPED_TRACE(c.logit);
        auto models = eyefixture::eye_models(eyefixture::landmark_spec(128.0f, 128.0f, c.logit),
                                             eyefixture::blendshape_spec(0.1f, 0.1f));
        EXPECT_EQ(mediapipe::landmarks(*models, grey(64, 64), {0, 0, 1, 1}).has_value(), c.face);
    }
}

TEST(EyeModelsRun, OpennessOfTheLeastOpenFace) {
    struct Case {
        const char* what;
        float left, right;
        size_t faces;
        std::optional<float> want;
    };
    const float nan = std::nanf("");
    // Openness is 1 minus the higher of the two blinks, so one closed eye is enough: 0.9 and 0.2
    // give 0.1. A blink of 1.5 gives 0, not -0.5. No faces must give no value, since 0 would mean
    // closed eyes.
    const Case cases[] = {
        {"blink 0.9 and 0.2", 0.9f, 0.2f, 1, 0.1f},  {"both faces measured", 0.2f, 0.3f, 2, 0.7f},
        {"NaN blink ignored", nan, 0.25f, 1, 0.75f}, {"blink above 1 clamps", 1.5f, 0.0f, 1, 0.0f},
        {"no faces", 0.9f, 0.2f, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto models = eyefixture::eye_models(eyefixture::landmark_spec(128.0f, 128.0f, 1.0f),
                                             eyefixture::blendshape_spec(c.left, c.right));
        std::vector<FaceBox> boxes(c.faces, FaceBox{0.2f, 0.2f, 0.3f, 0.3f});
        auto got = mediapipe::eyes_open(*models, grey(200, 150), boxes);
        // Must stop on a mismatch, because want is dereferenced below whenever got has a value.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_NEAR(*got, *c.want, 1e-6);
        }
    }
}

TEST(EyeModelsRun, UnusableModelsGiveNoValue) {
    struct Case {
        const char* what;
        std::string landmarks, blendshapes;
    };
    // These models can be loaded and fail only when run. The result must then be empty, not a
    // number that could pass for a measurement.
    const Case cases[] = {
        {"landmark output misnamed", eyefixture::landmark_spec(128.0f, 128.0f, 1.0f, "points"),
         eyefixture::blendshape_spec(0.9f, 0.2f)},
        {"too few blendshape scores", eyefixture::landmark_spec(128.0f, 128.0f, 1.0f),
         eyefixture::blendshape_spec(0.9f, 0.2f, 10)},
        // A model swapped for the other: input names do not match.
        {"models swapped", eyefixture::blendshape_spec(0.9f, 0.2f), eyefixture::landmark_spec(128.0f, 128.0f, 1.0f)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto models = eyefixture::eye_models(c.landmarks, c.blendshapes);
        const FaceBox box{0.2f, 0.2f, 0.3f, 0.3f};
        EXPECT_EQ(mediapipe::eyes_open(*models, grey(100, 100), std::span(&box, 1)), std::nullopt);
    }
    EXPECT_EQ(mediapipe::poisoned_error(), "poisoned lock: another task failed inside");
}

TEST(EyeModelsRun, BlendshapeInputIsTheSubsetInPixels) {
    // Distinct subset entries, strictly increasing, ending with the iris points.
    EXPECT_TRUE(std::ranges::is_sorted(mediapipe::kBlendSubset));
    // is_sorted accepts equal neighbours, so this check is what rules out duplicates. With the
    // order and the ends 0 and 477, each index stays within the 478 landmarks.
    EXPECT_EQ(std::ranges::adjacent_find(mediapipe::kBlendSubset), mediapipe::kBlendSubset.end());
    EXPECT_EQ(mediapipe::kBlendSubset.front(), 0);
    EXPECT_EQ(mediapipe::kBlendSubset.back(), 477);
}

}  // namespace
