/*
 * Checks the path from five face landmarks to an embedding, and the choice of picture handed to
 * the vision check. Landmarks go through align to a similarity, aligned_crop samples a 112 x 112
 * picture with it, and embed_faces runs the recogniser on that crop and normalises the answer.
 * Ramp pictures and generated models make the expected values computable by hand. The vision tests
 * use a fake pool that records what it was given, and real files in a temporary directory, because
 * the presence of a rendition on disk decides the route.
 */
#include "analyze/faces.h"

#include <gtest/gtest.h>

#include <cmath>

#include "analyze/eye_models_fixture.h"
#include "fakes.h"
#include "library/media.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

using Points = std::array<std::pair<double, double>, 5>;

Points template_scaled(double scale, double dx = 0, double dy = 0) {
    Points p;
    for (size_t k = 0; k < 5; ++k) {
        p[k] = {faces::kTemplateCx + scale * (faces::kTemplate[k].first - faces::kTemplateCx) + dx,
                faces::kTemplateCy + scale * (faces::kTemplate[k].second - faces::kTemplateCy) + dy};
    }
    return p;
}

// A picture whose pixel (x, y) is (x, y, x + y) modulo 256.
pixels::Image ramp(uint32_t w, uint32_t h) {
    // A crop pixel's red and green values tell which picture position it was sampled from, as long
    // as expectations above 255 are wrapped in the same way.
    pixels::Image img = pixels::make(w, h, 3);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = img.data.data() + (size_t(y) * w + x) * 3;
            p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t(x + y);
        }
    }
    return img;
}

TEST(FaceAlignment, SimilarityFromLandmarks) {
    struct Case {
        const char* what;
        Points points;
        // Empty means that align has to refuse: landmarks that all coincide have no size to scale
        // by.
        std::optional<std::pair<double, double>> ab;
    };
    const Case cases[] = {
        {"the template itself", template_scaled(1), std::pair{1.0, 0.0}},
        {"twice the template", template_scaled(2), std::pair{0.5, 0.0}},
        {"twice the template, moved", template_scaled(2, 100, -20), std::pair{0.5, 0.0}},
        {"all at one point", Points{{{5, 5}, {5, 5}, {5, 5}, {5, 5}, {5, 5}}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto al = faces::align(c.points);
        // Both sides must agree on success before al is dereferenced, and the refused case then
        // skips the number checks.
        ASSERT_EQ(al.has_value(), c.ab.has_value());
        if (!al) continue;
        EXPECT_NEAR(al->a, c.ab->first, 1e-9);
        EXPECT_NEAR(al->b, c.ab->second, 1e-9);
    }
    // A quarter turn: b carries the rotation, a vanishes.
    Points turned;
    // (x, y) becomes (-y, x) plus a shift of 200, a turn without a change of size, so the length
    // of (a, b) stays 1. The sign of b is left open by the std::abs below.
    for (size_t k = 0; k < 5; ++k) {
        const double x = faces::kTemplate[k].first - faces::kTemplateCx,
                     y = faces::kTemplate[k].second - faces::kTemplateCy;
        turned[k] = {200 - y, 200 + x};
    }
    auto al = faces::align(turned);
    ASSERT_TRUE(al);
    EXPECT_NEAR(al->a, 0, 1e-9);
    EXPECT_NEAR(std::abs(al->b), 1, 1e-9);
}

TEST(FaceAlignment, CropSamplesTheAlignedRegion) {
    const pixels::Image pic = ramp(300, 300);
    {
        // The template at scale 1 and offset (40, 30): crop pixel (u, v) is picture (u + 40, v + 30).
        auto al = faces::align(template_scaled(1, 40, 30));
        ASSERT_TRUE(al);
        const pixels::Image crop = faces::aligned_crop(pic, *al);
        ASSERT_EQ(crop.width, 112u);
        // The largest values are 111 + 40 = 151 and 111 + 30 = 141, below 256, so the ramp does
        // not wrap and the comparison needs no cast.
        for (auto [u, v] : {std::pair{0u, 0u}, std::pair{111u, 57u}, std::pair{56u, 111u}}) {
            const uint8_t* p = crop.data.data() + (size_t(v) * 112 + u) * 3;
            EXPECT_EQ(p[0], u + 40) << u << "," << v;
            EXPECT_EQ(p[1], v + 30) << u << "," << v;
        }
    }
    {
        // Twice the template about its centre: a = 0.5, the crop covers twice the region.
        auto al = faces::align(template_scaled(2, 60, 60));
        ASSERT_TRUE(al);
        const pixels::Image crop = faces::aligned_crop(pic, *al);
        const uint8_t* p = crop.data.data() + (size_t(10) * 112 + 20) * 3;
        // Inverts the alignment by hand: the distance of crop column 20 from the centre is
        // doubled, then the shift of 60 is added. The cast wraps the position as the ramp does.
        EXPECT_EQ(p[0], uint8_t(std::lround(faces::kTemplateCx + 60 + 2 * (20 - faces::kTemplateCx))));
        EXPECT_EQ(p[1], uint8_t(std::lround(faces::kTemplateCy + 60 + 2 * (10 - faces::kTemplateCy))));
    }
    {
        // Near the picture's top-left corner: the outside repeats the edge pixels.
        auto al = faces::align(template_scaled(1, -50, -60));
        ASSERT_TRUE(al);
        const pixels::Image crop = faces::aligned_crop(pic, *al);
        // Crop pixel (0, 0) falls on (-50, -60) and is clamped to the picture's corner, while
        // (111, 111) falls on (61, 51), back inside, and has to be exact.
        EXPECT_EQ(crop.data[0], 0);
        EXPECT_EQ(crop.data[1], 0);
        const uint8_t* p = crop.data.data() + (size_t(111) * 112 + 111) * 3;
        EXPECT_EQ(p[0], 61);
        EXPECT_EQ(p[1], 51);
    }
}

// Values are fractions of the picture: the box as x, y, width and height, then five landmarks as
// x, y pairs from index 4. The box height is separate from the spread, so the size test can be
// varied without moving the landmarks, and a spread of 0 puts all five on one point.
faces::FaceMarks marks(float box_h, float cx = 0.5f, float cy = 0.5f, float spread = 0.1f) {
    return {cx - spread,     cy - spread,     2 * spread, box_h, cx - spread / 2, cy - spread / 3,
            cx + spread / 2, cy - spread / 3, cx,         cy,    cx - spread / 3, cy + spread / 2,
            cx + spread / 3, cy + spread / 2};
}

TEST(FaceEmbeddings, SizeTestDegenerateFacesAndUnitLength) {
    // Two copies of the model share the faces, so the checks below also pin that results come back
    // in the order of the input.
    onnx::SessionPool recognizer = eyefixture::pool(eyefixture::recognizer_spec(16), 2);
    const pixels::Image pic = ramp(400, 400);
    std::vector<faces::FaceMarks> faces = {
        marks(0.06f),                     // 6 % of the side: kept
        marks(0.05f),                     // 5 %: left out
        marks(0.3f, 0.5f, 0.5f, 0.0f),    // all landmarks at one point: left out
        marks(0.3f, 0.2f, 0.7f, 0.15f),   // kept
        marks(0.3f, 0.98f, 0.02f, 0.2f),  // near the corner: kept, edge pixels repeat
    };
    auto got = faces::embed_faces(recognizer, pic, faces);
    ASSERT_EQ(got.size(), 3u);
    // Input indices of the faces that survive; faces 1 and 2 are dropped without leaving a gap in
    // the result.
    const size_t kept[] = {0, 3, 4};
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].box,
                  (std::array<float, 4>{faces[kept[i]][0], faces[kept[i]][1], faces[kept[i]][2], faces[kept[i]][3]}));
        ASSERT_EQ(got[i].embedding.size(), 16u);
        double len = 0;
        for (float v : got[i].embedding) len += double(v) * v;
        EXPECT_NEAR(std::sqrt(len), 1.0, 1e-5);
    }
    // Different landmarks have to give different vectors, which a crop or result reused between
    // faces would break.
    EXPECT_NE(got[0].embedding, got[1].embedding);
    EXPECT_TRUE(faces::embed_faces(recognizer, pic, {}).empty());

    // The model sees the aligned crop as red, green and blue planes of unscaled values: an
    // identity model answers the first row of the red plane, normalised.
    onnx::SessionPool identity =
        eyefixture::pool(R"({"kind":"identity","inputs":[{"name":"data","shape":[1,3,112,112]}],)"
                         R"("outputs":[{"name":"fc1","shape":[1,16]}]})");
    auto echoed = faces::embed_faces(identity, pic, std::span(faces.data(), 1));
    ASSERT_EQ(echoed.size(), 1u);
    std::array<std::pair<double, double>, 5> pts;
    // Rebuilds what embed_faces does with the first face: fractions times the side of 400 give
    // pixels, for x and y alike as the picture is square.
    for (size_t k = 0; k < 5; ++k) pts[k] = {faces[0][4 + 2 * k] * 400.0, faces[0][5 + 2 * k] * 400.0};
    const pixels::Image crop = faces::aligned_crop(pic, *faces::align(pts));
    // The length is taken over the 16 values the model answers, not the whole crop; it must not be
    // 0, as it divides below.
    double wl = 0;
    for (size_t u = 0; u < 16; ++u) wl += double(crop.data[u * 3]) * crop.data[u * 3];
    ASSERT_GT(wl, 0);
    for (size_t u = 0; u < 16; ++u) EXPECT_NEAR(echoed[0].embedding[u], crop.data[u * 3] / std::sqrt(wl), 1e-5);
}

// Records the paths it is asked about and whether the file existed at that moment.
class RecordingPool : public engine::VisionPool {
public:
    std::optional<engine::VisionResult> analyze_path(const std::string& path) override {
        paths.push_back(path);
        // Has to be noted during the call, because a temporary rendition is gone again by the time
        // the test can look.
        existed.push_back(fs::exists(path));
        return answer;
    }
    // Decides the route when there is no rendition: true leads to analyze_image with pixels, false
    // to analyze_path with a file.
    bool ready() override { return wants_pixels; }
    std::optional<engine::VisionResult> analyze_image(const engine::RgbImage& image) override {
        sizes.emplace_back(image.width, image.height);
        return answer;
    }
    bool skips_eye_models() override { return false; }
    // Starts as a present but empty result; a test resets it to act as a check that gives no
    // answer.
    std::optional<engine::VisionResult> answer = engine::VisionResult{};
    bool wants_pixels = true;
    std::vector<std::string> paths;
    std::vector<bool> existed;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
};

TEST(FaceVision, PrefersAnExistingRendition) {
    TempDir dir;
    const fs::path previews = dir / "thumbs";
    const std::string photo = (dir / "gone.jpg").string();  // never decoded: it does not exist
    // The name is derived from the photo's path, so the file has to be written under exactly this
    // name to be found.
    const fs::path rendition = media::hashed_path(previews, photo, ".a.jpg");
    fs::create_directories(previews);
    testsupport::photo(rendition, {"jpeg", "--size", "320x240"});
    RecordingPool pool;
    auto got = faces::vision_analyze(photo, previews, pool);
    ASSERT_TRUE(got);
    // The pool is ready for pixels here and still gets the path, so an existing rendition comes
    // before the pixel route.
    EXPECT_EQ(pool.paths, std::vector<std::string>{rendition.string()});
    EXPECT_EQ(got->second.width, 320u);
    EXPECT_TRUE(fs::exists(rendition));  // left in place
    pool.answer.reset();
    EXPECT_FALSE(faces::vision_analyze(photo, previews, pool));
}

TEST(FaceVision, PixelsOrATemporaryRendition) {
    TempDir dir;
    // Not created by this test, so the call itself has to make the directory before it can write a
    // rendition there.
    const fs::path previews = dir / "thumbs";
    const std::string photo = testsupport::photo(dir / "p.jpg", {"jpeg", "--size", "2048x1024"}).string();
    const fs::path rendition = media::hashed_path(previews, photo, ".a.jpg");
    {
        RecordingPool pool;
        auto got = faces::vision_analyze(photo, previews, pool);
        ASSERT_TRUE(got);
        // The 2048 x 1024 photo is halved to a longer side of 1024 before the pool sees it.
        EXPECT_EQ(pool.sizes, (std::vector<std::pair<uint32_t, uint32_t>>{{1024, 512}}));
        EXPECT_TRUE(pool.paths.empty());
        EXPECT_FALSE(fs::exists(rendition));
    }
    for (bool answers : {true, false}) {
        SCOPED_TRACE(answers);
        RecordingPool pool;
        pool.wants_pixels = false;
        if (!answers) pool.answer.reset();
        auto got = faces::vision_analyze(photo, previews, pool);
        EXPECT_EQ(got.has_value(), answers);
        EXPECT_EQ(pool.paths, std::vector<std::string>{rendition.string()});
        // Together with the check below this pins the order: write the rendition, ask the pool,
        // remove the file.
        EXPECT_EQ(pool.existed, std::vector<bool>{true});
        EXPECT_FALSE(fs::exists(rendition));  // removed again, answer or not
        if (got) {
            EXPECT_EQ(got->second.width, 1024u);
        }
    }
    RecordingPool pool;
    // The pool would answer, but with neither a rendition nor a readable photo there is nothing to
    // show it.
    EXPECT_FALSE(faces::vision_analyze((dir / "missing.jpg").string(), previews, pool));
}

}  // namespace
