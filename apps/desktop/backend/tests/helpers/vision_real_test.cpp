// The vision helper client with the real zl-vision, registered the way start-up does
// it: faces, eyes and face marks of real photos through file and pixel requests, no
// face on pictures without one, several children answering at once.
#include <gtest/gtest.h>

#include <future>

#include "helpers/test_util.h"
#include "helpers/vision.h"
#include "library/media.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;

// The trailing slash matters because file names are appended directly. This constant must stay
// above the two paths built from it, since globals in one file are initialised in order.
const std::string kSkimageData = "/usr/lib/python3/dist-packages/skimage/data/";
const std::string kAstronaut = kSkimageData + "astronaut.png";  // 512 x 512, one frontal face
const std::string kCoffee = kSkimageData + "coffee.png";        // a cup of coffee, no face

// Face box (from the hairline to the chin), eye centres (image-left first), nose tip and mouth
// corners as fractions.
const float kAstronautMarks[14] = {0.346f, 0.111f, 0.185f, 0.234f, 0.396f, 0.198f, 0.481f,
                                   0.203f, 0.439f, 0.248f, 0.393f, 0.271f, 0.479f, 0.275f};

// A failed decode is recorded as a non-fatal failure and gives an empty image, so the calling test
// carries on.
engine::RgbImage load_rgb(const std::string& path) {
    auto img = media::decode_native(path);
    EXPECT_TRUE(img) << (img ? "" : img.error());
    if (!img) return {};
    engine::RgbImage rgb{img->width, img->height, {}};
    rgb.pixels.reserve(size_t{img->width} * img->height * 3);
    // The bound leaves out an incomplete pixel at the end. With three or more channels the first
    // three are copied, so a fourth is dropped; with fewer, the first is repeated, so a grey value
    // of 90 becomes 90, 90, 90.
    for (size_t i = 0; i + img->channels <= img->data.size(); i += img->channels)
        for (int c = 0; c < 3; ++c) rgb.pixels.push_back(img->data[i + (img->channels >= 3 ? c : 0)]);
    return rgb;
}

// The size assertions come before each index into a list. A failed one leaves only this helper,
// and the calling test goes on.
void expect_astronaut(const std::optional<engine::VisionResult>& r) {
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->aesthetic);  // no aesthetics score on this platform
    EXPECT_FALSE(r->utility);
    EXPECT_FALSE(r->eyes_final);
    ASSERT_EQ(r->faces.size(), 1u);
    EXPECT_GT(r->faces[0], 0.5f);
    EXPECT_LE(r->faces[0], 1.0f);
    ASSERT_EQ(r->face_marks.size(), 1u);
    // The tolerance is a fraction of the picture, about 10 pixels on a 512-pixel side.
    for (int i = 0; i < 14; ++i) EXPECT_NEAR(r->face_marks[0][i], kAstronautMarks[i], 0.02) << "mark " << i;
    ASSERT_EQ(r->eyes.size(), 1u);
    EXPECT_GT(r->eyes[0], 0.2f);  // open eyes
    ASSERT_EQ(r->eye_boxes.size(), 1u);
}

// A picture without a face must still give a result, with empty lists; an absent result means that
// the request failed.
void expect_no_face(const std::optional<engine::VisionResult>& r, const std::string& what) {
    ASSERT_TRUE(r) << what;
    EXPECT_TRUE(r->faces.empty()) << what;
    EXPECT_TRUE(r->eyes.empty()) << what;
    EXPECT_TRUE(r->eye_boxes.empty()) << what;
    EXPECT_TRUE(r->face_marks.empty()) << what;
}

// Member order matters: `dir_` is built first because `res_` takes its path. The variables are set
// before SetUp runs, and the launcher looks them up later, in the test body.
class RealVision : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_.path() / "res" / "bin");
        // The launcher expects the program at bin/zl-vision under the resource folder, so a link
        // there leads to the one built beside the tests.
        fs::create_symlink(testsupport::bin_dir() / "zl-vision", dir_.path() / "res" / "bin" / "zl-vision");
    }
    testsupport::TempDir dir_;
    // Unset, so that a value from the caller's shell can't change the number of children.
    ScopedEnv procs_{"ZL_VISION_PROCS", std::nullopt};
    ScopedEnv res_{"ZL_RESOURCE_DIR", (dir_.path() / "res").string()};
    // Registration is refused when a launcher is already present, so the slot starts out empty.
    engine::ScopedRegistration<engine::VisionLauncher> scoped_{engine::VISION_LAUNCHER, nullptr};
};

TEST_F(RealVision, FacesOfRealPhotosThroughTheRegisteredLauncher) {
    ASSERT_TRUE(vision::register_vision_launcher(vision::VisionLimits{testsupport::kRealHelperRequest}));
    auto pool = engine::VISION_LAUNCHER.get()->start(dir_.path(), 2, engine::Compute::any);
    ASSERT_TRUE(pool);
    ASSERT_TRUE(pool->ready());

    // The same photo goes in as a file and then as pixels, and both must meet the same
    // expectations.
    expect_astronaut(pool->analyze_path(kAstronaut));
    const engine::RgbImage astronaut = load_rgb(kAstronaut);
    expect_astronaut(pool->analyze_image(astronaut));

    expect_no_face(pool->analyze_path(kCoffee), "coffee file");
    expect_no_face(pool->analyze_image(load_rgb(kCoffee)), "coffee pixels");
    engine::RgbImage gradient{320, 240, {}};
    // Multiplying before dividing keeps the integer ramp: x = 160 gives 127 and x = 319 gives 255,
    // while 255 / 319 alone would be 0.
    for (uint32_t y = 0; y < 240; ++y)
        for (uint32_t x = 0; x < 320; ++x)
            gradient.pixels.insert(gradient.pixels.end(), {uint8_t(x * 255 / 319), uint8_t(y), uint8_t(80)});
    expect_no_face(pool->analyze_image(gradient), "gradient");

    // A file the helper cannot read is an absent result, and the child goes on.
    EXPECT_FALSE(pool->analyze_path((dir_.path() / "missing.png").string()));
    expect_astronaut(pool->analyze_path(kAstronaut));
    // No restart was counted, so the answer after the missing file came from the original child.
    EXPECT_EQ(static_cast<vision::VisionClientPool&>(*pool).respawns(), 0u);
}

TEST_F(RealVision, SeveralChildrenAnswerAtOnce) {
    ScopedEnv procs("ZL_VISION_PROCS", "2");
    vision::VisionClientLauncher launcher(dir_.path() / "res" / "bin" / "zl-vision",
                                          vision::VisionLimits{testsupport::kRealHelperRequest});
    auto pool = launcher.start_pool(4, engine::Compute::cpu_only);
    ASSERT_TRUE(pool);
    // Four workers shared between two children make two each.
    EXPECT_EQ(pool->par(), 2u);
    const engine::RgbImage astronaut = load_rgb(kAstronaut);
    std::vector<std::future<std::optional<engine::VisionResult>>> answers;
    for (int i = 0; i < 6; ++i)
        answers.push_back(std::async(std::launch::async, [&, i] {
            // Odd requests send pixels and even ones a path, so both kinds are in flight together;
            // `i` is captured by value because the loop changes it.
            return i % 2 ? pool->analyze_image(astronaut) : pool->analyze_path(kAstronaut);
        }));
    for (auto& a : answers) expect_astronaut(a.get());
    // Read before the reset, as the pool can't be asked afterwards. Every answer has been
    // collected by then, so no request still uses the pool.
    const auto pids = pool->slot_pids();
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_NE(pids[0], pids[1]);
    pool.reset();
    for (pid_t p : pids) EXPECT_TRUE(helpertest::reaped_soon(p));
}

}  // namespace
