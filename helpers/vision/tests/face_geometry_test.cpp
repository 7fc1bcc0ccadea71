/*
 * Checks how face observations in image pixels become normalised measures, and how eye detail and
 * capture quality are judged from grey pixels. Synthetic eyes, faces and pictures are built from
 * known numbers, so the expected values can be worked out by hand. Most cases start from one
 * complete face and change a single property, which shows what each output list depends on. The
 * pixel tests compare degraded pictures with a sharp one rather than with exact scores.
 */
#include "face_geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace vision {
namespace {

// Width and height differ so that dividing by the wrong one shows up in the normalised values.
constexpr int kW = 1000;
constexpr int kH = 800;

// An eye of 6 points, `w` wide and `h` high, centred on (cx, cy), in image pixels.
std::vector<Point> eye(double cx, double cy, double w, double h) {
    // The points run from the left corner over the top to the right corner and back along the
    // bottom. Height over width is the openness: 10 / 40 = 0.25.
    return {{cx - w / 2, cy}, {cx - w / 6, cy - h / 2}, {cx + w / 6, cy - h / 2},
            {cx + w / 2, cy}, {cx + w / 6, cy + h / 2}, {cx - w / 6, cy + h / 2}};
}

// A frontal face filling `box`: eyes 40 x 10 pixels (openness 0.25), nose tip, a 12-point mouth.
FaceObservation face(Box box) {
    FaceObservation f;
    f.box = box;
    double cx = box.x + box.w / 2;
    // The eyes keep their 40 pixels whatever the box, so a smaller box shrinks the face but not
    // its eyes. For the box {200, 400, 300, 240}, cx is 350 and the eyes are centred at x = 290
    // and 410, y = 484.
    f.left_eye = eye(cx - box.w / 5, box.y + box.h * 0.35, 40, 10);
    f.right_eye = eye(cx + box.w / 5, box.y + box.h * 0.35, 40, 10);
    f.nose = {{cx, box.y + box.h * 0.6}};
    for (int i = 0; i < 12; ++i) {
        // Points are 30 degrees apart, starting at the right corner (i = 0); the left corner is i
        // = 6. The corners therefore lie 50 pixels either side of cx.
        double a = 2 * M_PI * i / 12;
        f.outer_lips.push_back({cx + 50 * std::cos(a), box.y + box.h * 0.8 + 15 * std::sin(a)});
    }
    f.capture_quality = 0.75;
    return f;
}

TEST(FaceGeometry, CentroidAndEyeOpenness) {
    EXPECT_DOUBLE_EQ(centroid(std::vector<Point>{{1, 2}, {3, 6}}).x, 2);
    EXPECT_DOUBLE_EQ(centroid(std::vector<Point>{{1, 2}, {3, 6}}).y, 4);
    EXPECT_DOUBLE_EQ(centroid(std::vector<Point>{}).x, 0);
    // Points here are fractions of the face's box, so they must be scaled by its size before
    // height is divided by width. Without that, the first case would give 0.05 / 0.1 = 0.5 instead
    // of 5 / 20.
    struct Case {
        std::vector<Point> points;
        double face_w, face_h, want;
    } cases[] = {
        {{{0.1, 0.3}, {0.2, 0.35}, {0.15, 0.325}}, 200, 100, 0.25},  // 20 px wide, 5 px high
        {{{0.1, 0.3}, {0.2, 0.35}}, 100, 100, 0.5},                 // the face's aspect counts
        {{{0.1, 0.3}, {0.1, 0.4}}, 100, 100, 0},                    // no width
        {{}, 100, 100, 0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(eye_openness(c.points, c.face_w, c.face_h), c.want);
}

TEST(FaceGeometry, WhichFacesGiveEyesAndMarks) {
    // Box top at half the height: its "eyeBoxes" y is 0.5.
    const Box big{200, 400, 300, 240};
    FaceObservation three_point_eye = face(big);
    three_point_eye.right_eye.resize(3);
    FaceObservation no_nose = face(big);
    no_nose.nose.clear();
    FaceObservation one_lip_point = face(big);
    one_lip_point.outer_lips.resize(1);
    FaceObservation no_quality = face(big);
    no_quality.capture_quality.reset();
    FaceObservation soft_eyes = face(big);
    // Just under the limit, while the next observation sits exactly on it: the limit itself still
    // counts as enough detail.
    soft_eyes.eye_detail = kLeastEyeDetail - 0.01;
    FaceObservation detailed_eyes = face(big);
    detailed_eyes.eye_detail = kLeastEyeDetail;
    FaceObservation small_eyes = face(big);  // 7 pixels wide, in a face large enough
    const Box b = small_eyes.box;
    small_eyes.left_eye = eye(b.x + b.w * 0.3, b.y + b.h * 0.35, 7, 2);
    small_eyes.right_eye = eye(b.x + b.w * 0.7, b.y + b.h * 0.35, 7, 2);
    // Sizes are measured against the longer side of the picture, 1000 pixels, so a 110 pixel face
    // is 11%. The three lists are filled independently: a face without capture quality still gives
    // eyes and marks, so an index in one list need not mean the same face in another.
    struct Case {
        const char* name;
        FaceObservation f;
        std::size_t faces, eyes, marks;
    } cases[] = {
        {"large face", face(big), 1, 1, 1},
        {"face 10% of the longer side", face({100, 100, 100, 100}), 1, 0, 1},
        {"face 11% of the longer side", face({100, 100, 110, 110}), 1, 1, 1},
        {"eye of 3 points", three_point_eye, 1, 0, 1},
        {"no nose", no_nose, 1, 1, 0},
        {"one lip point", one_lip_point, 1, 1, 0},
        {"no capture quality", no_quality, 0, 1, 1},
        {"eyes too soft to judge", soft_eyes, 1, 0, 1},
        {"eyes just detailed enough", detailed_eyes, 1, 1, 1},
        {"eyes too small to judge", small_eyes, 1, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FaceObservation> faces{c.f};
        FaceMeasures m = face_measures(faces, kW, kH);
        EXPECT_EQ(m.faces.size(), c.faces);
        EXPECT_EQ(m.eyes.size(), c.eyes);
        // Eye boxes go in step with the eyes, one for each openness value.
        EXPECT_EQ(m.eye_boxes.size(), c.eyes);
        EXPECT_EQ(m.face_marks.size(), c.marks);
    }
}

// A grey picture of two drawn eyes on skin, blurred by a Gaussian of `sigma` pixels, and their landmark points.
struct DrawnEyes {
    static constexpr int kSide = 200;
    std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(kSide * kSide);
    // These outlines must match the ellipses drawn in the constructor, with half axes of 20 and 7
    // pixels around (60, 100) and (140, 100).
    std::vector<Point> left = eye(60, 100, 40, 14), right = eye(140, 100, 40, 14);

    explicit DrawnEyes(double sigma) {
        std::vector<double> v(kSide * kSide, 170);  // skin
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x)
                for (int cx : {60, 140}) {
                    const double dx = (x - cx) / 20.0, dy = (y - 100) / 7.0;
                    if (dx * dx + dy * dy <= 1) v[y * kSide + x] = 235;                     // the white
                    // Drawn after the white so that it overwrites it; 36 is the square of a radius
                    // of 6 pixels.
                    if ((x - cx) * (x - cx) + (y - 100) * (y - 100) <= 36) v[y * kSide + x] = 40;  // iris
                }
        if (sigma > 0) {
            // Beyond three sigmas the Gaussian's weights are negligible, so the kernel stops
            // there. Sigma 8 gives 24 pixels each way, 49 weights.
            const int reach = static_cast<int>(std::ceil(3 * sigma));
            std::vector<double> w;
            double sum = 0;
            for (int k = -reach; k <= reach; ++k) sum += w.emplace_back(std::exp(-k * k / (2 * sigma * sigma)));
            // A Gaussian separates into a pass along x and one along y, which costs far less than
            // a full square kernel.
            for (int pass = 0; pass < 2; ++pass) {
                // Each pass reads from a copy, otherwise pixels already blurred would feed into
                // their neighbours.
                const std::vector<double> in = v;
                for (int y = 0; y < kSide; ++y)
                    for (int x = 0; x < kSide; ++x) {
                        double acc = 0;
                        for (int k = -reach; k <= reach; ++k) {
                            // Samples past an edge repeat the edge pixel, so all the weights are
                            // used everywhere and one sum normalises every pixel.
                            const int sx = pass ? x : std::clamp(x + k, 0, kSide - 1);
                            const int sy = pass ? std::clamp(y + k, 0, kSide - 1) : y;
                            acc += w[k + reach] * in[sy * kSide + sx];
                        }
                        v[y * kSide + x] = acc / sum;
                    }
            }
        }
        for (std::size_t i = 0; i < v.size(); ++i) pixels[i] = static_cast<std::uint8_t>(std::lround(v[i]));
    }
    double detail() const { return eye_detail(pixels.data(), kSide, kSide, kSide, left, right); }
};

TEST(FaceGeometry, EyeDetailFallsAsTheEyesBlur) {
    // A drawn eye's hard edges keep more detail than a photographed eye's: blurred by a fifth of its width, it is too
    // soft to judge.
    struct Case {
        double sigma;
        bool judged;
    } cases[] = {{0, true}, {1, true}, {4, true}, {8, false}, {10, false}};
    // Larger than the first detail, so that the first comparison passes. The cases must stay in
    // order of rising sigma, as each detail has to be strictly below the one before.
    double last = 1e9;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sigma);
        const double d = DrawnEyes(c.sigma).detail();
        EXPECT_EQ(d >= kLeastEyeDetail, c.judged) << d;
        EXPECT_LT(d, last);
        last = d;
    }
    // Without landmark points there is no eye to measure, and the detail is 0.
    EXPECT_EQ(eye_detail(DrawnEyes(0).pixels.data(), 200, 200, 200, {}, {}), 0);
}

TEST(FaceGeometry, ValuesOfEyesBoxesAndMarks) {
    FaceObservation f = face({200, 400, 300, 240});
    FaceObservation swapped = f;  // the eye regions given the other way round
    // The result must not depend on which region is called left: the eye at x = 290 comes first in
    // the marks both times.
    std::swap(swapped.left_eye, swapped.right_eye);
    for (const FaceObservation& obs : {f, swapped}) {
        std::vector<FaceObservation> faces{obs};
        FaceMeasures m = face_measures(faces, kW, kH);
        // Stops here on a wrong count, since the lines below index the first element.
        ASSERT_EQ(m.eyes.size(), 1u);
        EXPECT_NEAR(m.eyes[0], 0.25, 1e-12);
        EXPECT_EQ(m.faces, std::vector<double>{0.75});
        std::array<double, 4> box{0.2, 0.5, 0.3, 0.3};
        EXPECT_EQ(m.eye_boxes[0], box);
        // Four box values come first, then x and y of the image-left eye, the other eye, the nose
        // tip, and the left and right mouth corners. For instance, the eyes' y is (400 + 84) / 800
        // = 0.605 and the nose tip's is (400 + 144) / 800 = 0.68.
        const auto& mk = m.face_marks[0];
        std::array<double, 14> want{0.2,   0.5,           0.3,   0.3,   0.29, 400 / 800. + 0.105, 0.41,
                                    0.605, 350 / 1000.,   0.68,  0.30,  0.74, 0.40,               0.74};
        for (int i = 0; i < 14; ++i) EXPECT_NEAR(mk[i], want[i], 1e-9) << "index " << i;
    }
}

TEST(FaceGeometry, MouthCornersAreTheFirstExtremePoints) {
    FaceObservation f = face({200, 400, 300, 240});
    // Two points share the smallest x and two the greatest. The earlier of each pair must win:
    // (300, 700) over (300, 710), and (400, 690) over (400, 720).
    f.outer_lips = {{300, 700}, {300, 710}, {360, 705}, {400, 690}, {400, 720}};
    std::vector<FaceObservation> faces{f};
    FaceMeasures m = face_measures(faces, kW, kH);
    const auto& mk = m.face_marks.at(0);
    EXPECT_DOUBLE_EQ(mk[10], 0.3);
    EXPECT_DOUBLE_EQ(mk[11], 700 / 800.);
    EXPECT_DOUBLE_EQ(mk[12], 0.4);
    EXPECT_DOUBLE_EQ(mk[13], 690 / 800.);
}

// A 200 x 200 grey picture: mid-grey noise of the given spread, then blurred `blur` times, scaled by `gain`.
std::vector<std::uint8_t> picture(double spread, int blur, double gain, double offset = 128) {
    // A fixed seed gives the same noise on each call, so the pictures differ only by the
    // arguments.
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0, spread);
    std::vector<double> v(200 * 200);
    for (auto& x : v) x = offset + noise(rng);
    for (int b = 0; b < blur; ++b) {
        // Means are written to a copy so that each reads unblurred neighbours. The outermost
        // pixels keep their noise, but the box tested below starts 20 pixels in, out of their
        // reach after six blurs.
        std::vector<double> out = v;
        for (int y = 1; y < 199; ++y)
            for (int x = 1; x < 199; ++x) {
                double s = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) s += v[(y + dy) * 200 + x + dx];
                out[y * 200 + x] = s / 9;
            }
        v = out;
    }
    std::vector<std::uint8_t> px(v.size());
    // The gain scales brightness and contrast together: 0.15 takes the mean of 128 down to about
    // 19. With an offset of 250, the brighter noise is cut off at 255.
    for (std::size_t i = 0; i < v.size(); ++i) px[i] = static_cast<std::uint8_t>(std::clamp(v[i] * gain, 0.0, 255.0));
    return px;
}

TEST(FaceGeometry, CaptureQualityFollowsSharpnessAndExposure) {
    const Box box{20, 20, 160, 160};
    auto q = [&](const std::vector<std::uint8_t>& px, Box b) { return capture_quality(px.data(), 200, 200, 200, b); };
    // The reference for the cases below. As it must exceed 0.8, a limit of sharp - 0.3 still lies
    // above 0.5.
    double sharp = q(picture(30, 0, 1), box);
    EXPECT_GT(sharp, 0.8);
    EXPECT_LE(sharp, 1.0);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> px;
        Box box;
        double at_most;
    } cases[] = {
        {"blurred", picture(30, 6, 1), box, sharp - 0.3},
        {"dark", picture(30, 0, 0.15), box, sharp - 0.3},
        {"washed out", picture(30, 0, 1, 250), box, sharp - 0.3},
        {"flat", picture(0, 0, 1), box, 0},
        {"outside the picture", picture(30, 0, 1), {300, 300, 50, 50}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        double v = q(c.px, c.box);
        // Together with a limit of 0, this pins the flat picture and the box outside the picture
        // to exactly 0.
        EXPECT_GE(v, 0);
        EXPECT_LE(v, c.at_most);
    }
}

}  // namespace
}  // namespace vision
