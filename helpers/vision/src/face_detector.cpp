#include "face_detector.h"

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_transforms.h>
#include <dlib/serialize.h>

#include <time.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <optional>

#include "face_check.h"
#include "landmark_predictor.h"
#include "grey_image_dlib.h"

namespace vision {

namespace {

// The HOG detector finds faces from about 80 pixels up: small pictures are enlarged until their longer side
// reaches kMinDetectSide, large ones reduced to kMaxDetectSide, which keeps the cost per picture bounded.
constexpr long kMinDetectSide = 800;
constexpr long kMaxDetectSide = 1600;
constexpr int kMaxUpsampling = 2;
// Detections scoring below this are dropped: at the detector's own threshold of 0, enlarged pictures give
// face-like badges and prints as faces, while real faces score well above it.
constexpr double kDetectionThreshold = 0.25;

struct LandmarkModel {
    std::once_flag once;
    LandmarkPredictor predictor;
    std::string error;
};

LandmarkModel& model() {
    static LandmarkModel m;
    return m;
}

// The detector's built-in filters come base64-encoded and compressed: unpacking them costs
// more than a copy, so it happens once per process and every thread copies the result.
const dlib::frontal_face_detector& unpacked_detector() {
    static const dlib::frontal_face_detector d = dlib::get_frontal_face_detector();
    return d;
}

double thread_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The 68-point layout: eye regions 36-41 and 42-47, the nose tip 30, the outer lips 48-59.
std::vector<Point> parts(const dlib::full_object_detection& shape, unsigned first, unsigned last) {
    std::vector<Point> out;
    for (unsigned i = first; i <= last && i < shape.num_parts(); ++i) {
        const dlib::point& p = shape.part(i);
        if (p == dlib::OBJECT_PART_NOT_PRESENT) continue;
        out.push_back({static_cast<double>(p.x()), static_cast<double>(p.y())});
    }
    return out;
}

// A face as a detector found it: the box it reports, the rectangle the landmark model starts from, and the landmark
// model's fit from it when the box's confirmation already made that.
struct Found {
    Box box;
    dlib::rectangle landmark_start;
    std::optional<dlib::full_object_detection> fit;
};

std::vector<dlib::rectangle> hog_rectangles(const GreyImage& image) {
    // dlib's detector keeps scratch state while it scans, so every thread owns a copy.
    thread_local dlib::frontal_face_detector detector = unpacked_detector();
    const long longer = std::max(image.width, image.height);
    double scale = 1;
    std::vector<dlib::rectangle> found;
    if (longer > kMaxDetectSide) {
        scale = static_cast<double>(kMaxDetectSide) / longer;
        GreyImage small;
        set_image_size(small, std::max(1L, std::lround(image.height * scale)),
                       std::max(1L, std::lround(image.width * scale)));
        dlib::resize_image(image, small, dlib::interpolate_bilinear());
        scale = static_cast<double>(small.width) / image.width;
        found = detector(small, kDetectionThreshold);
    } else if (longer < kMinDetectSide) {
        GreyImage up = image;
        dlib::pyramid_down<2> pyr;
        for (int i = 0; i < kMaxUpsampling && longer * scale < kMinDetectSide; ++i) {
            dlib::pyramid_up(up, pyr);
            scale *= 2;
        }
        found = detector(up, kDetectionThreshold);
    } else {
        found = detector(image, kDetectionThreshold);
    }
    std::vector<dlib::rectangle> out;
    for (const dlib::rectangle& r : found)
        out.emplace_back(std::lround(r.left() / scale), std::lround(r.top() / scale),
                         std::lround((r.right() + 1) / scale) - 1, std::lround((r.bottom() + 1) / scale) - 1);
    return out;
}

std::vector<Found> hog_faces(const GreyImage& image) {
    const dlib::rectangle whole(0, 0, image.width - 1, image.height - 1);
    std::vector<Found> out;
    for (const dlib::rectangle& r : hog_rectangles(image)) {
        dlib::rectangle clipped = r.intersect(whole);
        if (clipped.is_empty()) continue;
        out.push_back({{static_cast<double>(clipped.left()), static_cast<double>(clipped.top()),
                        static_cast<double>(clipped.width()), static_cast<double>(clipped.height())},
                       r,
                       std::nullopt});
    }
    return out;
}

// The landmark model was trained on the HOG detector's boxes: a square from the brows to the chin. The CNN's
// box reaches from the hairline to the chin and is narrower, so the square the landmark model starts from is
// made from it by these shares of its width and height.
constexpr double kStartSide = 0.94;     // of the mean of the box's width and height
constexpr double kStartCentreY = 0.555;  // from the box's top, of its height

// The square the landmark model starts from for the CNN's box `b`, moved across and down by `dx` and `dy` of its side
// and scaled by `scale`.
dlib::rectangle landmark_start(const Box& b, double dx = 0, double dy = 0, double scale = 1) {
    const double side = kStartSide * (b.w + b.h) / 2;
    const double cx = b.x + b.w / 2 + dx * side;
    const double cy = b.y + kStartCentreY * b.h + dy * side;
    const double s = side * scale;
    const long left = std::lround(cx - s / 2), top = std::lround(cy - s / 2);
    const long n = std::max(1L, std::lround(s));
    return dlib::rectangle(left, top, left + n - 1, top + n - 1);
}

// The moves of the fit's start square by which its drift is measured: across and down by a share of its side, and
// larger and smaller by that share.
constexpr double kMove = 0.12;

// Whether the landmark model's points stay on what the CNN's box of `grey` shows when the fit's start square moves
// around the box: on a face they move less than the square (kMostDrift, as a share of how far they would move with
// it, in the mean of the moves), while nothing holds them elsewhere. The fit from the unmoved square goes to `fit`.
bool steady_fit(const GreyImage& grey, const Box& box, dlib::full_object_detection& fit) {
    const LandmarkPredictor& predictor = model().predictor;
    const double side = kStartSide * (box.w + box.h) / 2;
    const dlib::dpoint centre(box.x + box.w / 2, box.y + kStartCentreY * box.h);
    fit = predictor(grey, landmark_start(box));
    constexpr double kMoves[][3] = {{kMove, 0, 1}, {-kMove, 0, 1}, {0, kMove, 1},
                                    {0, -kMove, 1}, {0, 0, 1 + kMove}, {0, 0, 1 - kMove}};
    // No share is negative: once the sum reaches the bound, the mean cannot fall below it.
    const double bound = kMostDrift * static_cast<double>(std::size(kMoves));
    double drift = 0;
    for (const auto& m : kMoves) {
        const dlib::full_object_detection moved = predictor(grey, landmark_start(box, m[0], m[1], m[2]));
        double went = 0, with_square = 0;
        for (unsigned i = 0; i < fit.num_parts() && i < moved.num_parts(); ++i) {
            const dlib::dpoint p = fit.part(i);
            went += (dlib::dpoint(moved.part(i)) - p).length();
            const dlib::dpoint carried = centre + (p - centre) * m[2] + dlib::dpoint(m[0] * side, m[1] * side);
            with_square += (carried - p).length();
        }
        drift += with_square > 0 ? went / with_square : 0;
        if (drift >= bound) return false;
    }
    return true;
}

// Whether a box of the CNN shows a human face (face_check.h), with the landmark fit when the answer made it; the
// reason when the presence model failed to run. The picture's grey copy is made in `grey` when the answer needs it.
std::expected<bool, std::string> is_face(RgbView picture, std::optional<GreyImage>& grey, const ScoredBox& candidate,
                                         std::optional<dlib::full_object_detection>& fit) {
    // The presence score first: it settles most faces at the cost of one run, where the fit's drift costs seven.
    if (const PresenceModel* presence = compiled_in_presence_model()) {
        auto logit = presence->presence(picture, candidate.box);
        if (!logit) return std::unexpected(logit.error());
        if (*logit >= kLeastPresence) return true;
    }
    if (candidate.score < kSureScore) return false;
    if (!grey) grey = grey_of(picture);
    dlib::full_object_detection made;
    if (!steady_fit(*grey, candidate.box, made)) return false;
    fit = std::move(made);
    return true;
}

}  // namespace

std::expected<void, std::string> load_landmark_model() {
    LandmarkModel& m = model();
    std::call_once(m.once, [&m] {
        try {
            std::ifstream in(kLandmarkModelPath, std::ios::binary);
            if (!in) throw std::runtime_error(std::string("cannot open ") + kLandmarkModelPath);
            m.predictor.read(in);
        } catch (const std::exception& e) {
            m.error = std::string("cannot load the face landmark model: ") + e.what();
        }
        if (m.error.empty() && m.predictor.num_parts() != 68)
            m.error = "cannot load the face landmark model: not a 68-point model";
    });
    if (!m.error.empty()) return std::unexpected(m.error);
    return {};
}

std::vector<Box> hog_face_boxes(const GreyImage& image) {
    std::vector<Box> out;
    for (const Found& f : hog_faces(image)) out.push_back(f.box);
    return out;
}

std::expected<std::vector<FaceObservation>, std::string> detect_faces(RgbView picture, const CnnDetector* cnn,
                                                                      StageTimes* times) {
    if (auto loaded = load_landmark_model(); !loaded) return std::unexpected(loaded.error());
    const double start = thread_ms();
    std::optional<GreyImage> grey;
    std::vector<Found> found;
    if (cnn) {
        auto boxes = cnn->detect(picture);
        if (!boxes) return std::unexpected(boxes.error());
        // The CNN also finds faces far smaller than the HOG detector can, mostly blurred ones in the
        // background; they are left out as the people pass leaves them out.
        const double min_height = kMinFaceShare * static_cast<double>(std::max(picture.width, picture.height));
        for (const ScoredBox& b : *boxes) {
            if (b.box.h < min_height) continue;
            std::optional<dlib::full_object_detection> fit;
            auto confirmed = is_face(picture, grey, b, fit);
            if (!confirmed) return std::unexpected(confirmed.error());
            if (*confirmed) found.push_back({b.box, landmark_start(b.box), std::move(fit)});
        }
    } else {
        grey = grey_of(picture);
        found = hog_faces(*grey);
    }
    const double detected = thread_ms();

    std::vector<FaceObservation> faces;
    if (!found.empty() && !grey) grey = grey_of(picture);
    for (const Found& d : found) {
        const dlib::full_object_detection shape = d.fit ? *d.fit : model().predictor(*grey, d.landmark_start);
        FaceObservation f;
        f.box = d.box;
        f.left_eye = parts(shape, 36, 41);
        f.right_eye = parts(shape, 42, 47);
        f.nose = parts(shape, 30, 30);
        f.outer_lips = parts(shape, 48, 59);
        f.capture_quality = capture_quality(grey->pixels.data(), static_cast<int>(grey->width),
                                            static_cast<int>(grey->height), static_cast<std::size_t>(grey->width),
                                            f.box);
        f.eye_detail = eye_detail(grey->pixels.data(), static_cast<int>(grey->width),
                                  static_cast<int>(grey->height), static_cast<std::size_t>(grey->width), f.left_eye,
                                  f.right_eye);
        faces.push_back(std::move(f));
    }
    if (times) {
        times->detection_ms += detected - start;
        times->landmarks_ms += thread_ms() - detected;
    }
    return faces;
}

}  // namespace vision
