#include "cnn_detector.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vision {
namespace {

TEST(CnnDetector, ThePictureKeepsItsShapeInsideTheInput) {
    struct Case {
        long w, h, fit_w, fit_h;
    } cases[] = {
        {1024, 683, 640, 427}, {683, 1024, 320, 480}, {640, 480, 640, 480}, {512, 512, 480, 480},
        {548, 342, 640, 399},  {6000, 4000, 640, 427}, {1, 1, 480, 480},    {10000, 3, 640, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        Letterbox fit = letterbox_of(c.w, c.h);
        EXPECT_EQ(fit.width, c.fit_w);
        EXPECT_EQ(fit.height, c.fit_h);
    }
}

std::vector<std::uint8_t> solid(long w, long h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::vector<std::uint8_t> px;
    for (long i = 0; i < w * h; ++i) px.insert(px.end(), {r, g, b});
    return px;
}

float at(const std::vector<float>& input, int channel, long x, long y) {
    return input[static_cast<std::size_t>((channel * kCnnInputHeight + y) * kCnnInputWidth + x)];
}

TEST(CnnDetector, TheInputHoldsThePictureInItsPlanesAndGreyAroundIt) {
    std::vector<float> input(3 * kCnnInputWidth * kCnnInputHeight, 9.0f);
    // Reduced, enlarged and as it is: a solid colour stays that colour; the rest is (127 - 127) / 128.
    for (auto [w, h] : {std::pair{1024L, 683L}, {300L, 400L}, {640L, 480L}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        auto px = solid(w, h, 255, 127, 0);
        const Letterbox fit = letterbox_of(w, h);
        fill_input({px.data(), w, h}, fit, input);
        for (auto [x, y] : {std::pair{0L, 0L}, {fit.width - 1, fit.height - 1}, {fit.width / 2, fit.height / 3}}) {
            EXPECT_NEAR(at(input, 0, x, y), 1.0f, 1e-4);
            EXPECT_NEAR(at(input, 1, x, y), 0.0f, 1e-4);
            EXPECT_NEAR(at(input, 2, x, y), -127.0f / 128, 1e-4);
        }
        // The grey: right of the picture, and below it.
        const long right = std::min(fit.width, kCnnInputWidth - 1), below = std::min(fit.height, kCnnInputHeight - 1);
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(at(input, c, right, 0), fit.width < kCnnInputWidth ? 0.0f : at(input, c, right, 0));
            EXPECT_EQ(at(input, c, 0, below), fit.height < kCnnInputHeight ? 0.0f : at(input, c, 0, below));
        }
    }
    // At the input's own size every pixel is taken as it is, channel by channel.
    std::vector<std::uint8_t> px(static_cast<std::size_t>(kCnnInputWidth * kCnnInputHeight * 3));
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7 % 251);
    fill_input({px.data(), kCnnInputWidth, kCnnInputHeight}, letterbox_of(kCnnInputWidth, kCnnInputHeight), input);
    for (long y : {0L, 1L, 239L, 479L})
        for (long x : {0L, 5L, 638L, 639L})
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(at(input, c, x, y), (px[static_cast<std::size_t>((y * kCnnInputWidth + x) * 3 + c)] - 127.0f) / 128,
                            1e-4);
    // Reduced by two, each output pixel is the mean of its 2 x 2 source pixels' neighbourhood: a picture of
    // alternating black and white columns becomes an even grey.
    std::vector<std::uint8_t> stripes;
    for (long y = 0; y < 960; ++y)
        for (long x = 0; x < 1280; ++x) stripes.insert(stripes.end(), 3, x % 2 ? 255 : 0);
    fill_input({stripes.data(), 1280, 960}, letterbox_of(1280, 960), input);
    for (long x : {1L, 100L, 320L, 638L}) EXPECT_NEAR(at(input, 0, x, 200), (127.5f - 127) / 128, 0.01) << x;
}

TEST(CnnDetector, AReusedInputIsTheInputOfAFreshBuffer) {
    // One buffer through pictures of changing sizes (a wide one leaves the most behind, then a narrow one
    // and one of the same width but another height) holds exactly what a new buffer would.
    std::vector<float> reused(3 * kCnnInputWidth * kCnnInputHeight, 9.0f);
    for (auto [w, h] : {std::pair{1024L, 683L}, {683L, 1024L}, {1024L, 700L}, {1024L, 683L}, {640L, 480L},
                        {300L, 400L}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        std::vector<std::uint8_t> px(static_cast<std::size_t>(w * h * 3));
        for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>((i * 13 + w) % 253);
        const Letterbox fit = letterbox_of(w, h);
        std::vector<float> fresh(reused.size(), 0.0f);
        fill_input({px.data(), w, h}, fit, fresh);
        fill_input({px.data(), w, h}, fit, reused);
        EXPECT_EQ(reused, fresh);
    }
}

// The model's outputs with every candidate a clear background, and `faces` set as (probability, corners).
struct Outputs {
    std::vector<float> scores = std::vector<float>(kCnnCandidates * 2);
    std::vector<float> boxes = std::vector<float>(kCnnCandidates * 4);
    Outputs() {
        for (std::size_t i = 0; i < kCnnCandidates; ++i) {
            scores[i * 2] = 0.99f;
            scores[i * 2 + 1] = 0.01f;
        }
    }
    void set(std::size_t i, float p, float x0, float y0, float x1, float y1) {
        scores[i * 2] = 1 - p;
        scores[i * 2 + 1] = p;
        boxes[i * 4] = x0;
        boxes[i * 4 + 1] = y0;
        boxes[i * 4 + 2] = x1;
        boxes[i * 4 + 3] = y1;
    }
};

TEST(CnnDetector, BoxesComeBackInThePicturesPixelsBestFirstWithoutOverlaps) {
    Outputs o;
    // In a 1024 x 683 picture the picture fills 640 x 427 of the input: a box over the input's [64, 320] x
    // [48, 240] pixels is [102.4, 512] x [76.77, 383.85] in the picture.
    o.set(100, 0.80f, 0.1f, 0.1f, 0.5f, 0.5f);
    o.set(101, 0.95f, 0.11f, 0.1f, 0.51f, 0.5f);   // the same face, better: it stays, the other goes
    o.set(5000, 0.75f, 0.6f, 0.2f, 0.7f, 0.4f);    // another face
    o.set(6000, 0.69f, 0.8f, 0.8f, 0.9f, 0.9f);    // below the threshold
    o.set(7000, 0.90f, 0.95f, 0.85f, 1.2f, 1.1f);  // partly outside the picture: clipped
    o.set(8000, 0.90f, 0.5f, 0.95f, 0.6f, 1.0f);   // in the grey below the picture: nothing left
    const Letterbox fit = letterbox_of(1024, 683);
    auto faces = faces_of_outputs(o.scores, o.boxes, fit, 1024, 683, kCnnScoreThreshold);
    ASSERT_EQ(faces.size(), 3u);
    const double sy = 480.0 * 683 / 427;
    EXPECT_FLOAT_EQ(faces[0].score, 0.95f);
    EXPECT_NEAR(faces[0].box.x, 0.11f * 1024, 1e-3);
    EXPECT_NEAR(faces[0].box.y, 0.1f * sy, 1e-3);
    EXPECT_NEAR(faces[0].box.w, (0.51f - 0.11f) * 1024, 1e-3);
    EXPECT_NEAR(faces[0].box.h, (0.5f - 0.1f) * sy, 1e-3);
    EXPECT_FLOAT_EQ(faces[1].score, 0.90f);
    EXPECT_NEAR(faces[1].box.x, 0.95f * 1024, 1e-3);
    EXPECT_NEAR(faces[1].box.x + faces[1].box.w, 1024, 1e-9);
    EXPECT_NEAR(faces[1].box.y + faces[1].box.h, 683, 1e-9);
    EXPECT_FLOAT_EQ(faces[2].score, 0.75f);
    EXPECT_NEAR(faces[2].box.x, 0.6f * 1024, 1e-3);

    // A portrait picture lies in the input's left part: x stretches by the picture's own scale.
    Outputs p;
    p.set(0, 0.9f, 0.25f, 0.5f, 0.5f, 0.75f);
    auto portrait = faces_of_outputs(p.scores, p.boxes, letterbox_of(683, 1024), 683, 1024, kCnnScoreThreshold);
    ASSERT_EQ(portrait.size(), 1u);
    EXPECT_NEAR(portrait[0].box.x, 160.0 * 683 / 320, 1e-3);
    EXPECT_NEAR(portrait[0].box.w, 160.0 * 683 / 320, 1e-3);
    EXPECT_NEAR(portrait[0].box.y, 512, 1e-3);
    EXPECT_NEAR(portrait[0].box.h, 256, 1e-3);
}

// A length-delimited protocol buffer field.
std::string field(int number, const std::string& body) {
    return std::string(1, static_cast<char>(number << 3 | 2)) + static_cast<char>(body.size()) + body;
}

TEST(CnnDetector, WeightsListedAmongTheGraphsInputsAreDroppedFromThemAndNothingElse) {
    // Model: ir_version 4, graph {initializer "w", inputs "x" and "w", output "y", name "g"}.
    const std::string weight = field(5, std::string("\x08\x01", 2) + field(8, "w"));
    const std::string x = field(11, field(1, "x")), w = field(11, field(1, "w")), y = field(12, field(1, "y"));
    const std::string head = std::string("\x08\x04", 2);
    const std::string model = head + field(7, field(2, "g") + weight + x + w + y) + field(8, std::string("\x10\x09", 2));
    EXPECT_EQ(with_constant_weights(model), head + field(7, field(2, "g") + weight + x + y) + field(8, std::string("\x10\x09", 2)));
    // Nothing to drop, no graph, or no message at all: the bytes as they are.
    for (const std::string& same : {head + field(7, weight + x + y), head, std::string("\x0a\x7f", 2), std::string()})
        EXPECT_EQ(with_constant_weights(same), same);
}

TEST(CnnDetector, BytesThatAreNoDetectorModelAreRefused) {
    auto none = CnnDetector::load("");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no model");
    auto junk = CnnDetector::load("not a model at all");
    ASSERT_FALSE(junk);
    EXPECT_FALSE(junk.error().empty());
}

}  // namespace
}  // namespace vision
