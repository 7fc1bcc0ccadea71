#include "face_detector.h"

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_transforms.h>
#include <dlib/serialize.h>

#include <time.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "face_check.h"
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
    dlib::shape_predictor predictor;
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

// A face as the HOG detector found it: the box it reports, and the rectangle the landmark model starts from.
struct Found {
    Box box;
    dlib::rectangle landmark_start;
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
                       r});
    }
    return out;
}

// The landmark model was trained on the HOG detector's boxes: a square from the brows to the chin. The CNN's
// box reaches from the hairline to the chin and is narrower, so the square the landmark model starts from is
// made from it by these shares of its width and height.
constexpr double kStartSide = 0.94;     // of the mean of the box's width and height
constexpr double kStartCentreY = 0.555;  // from the box's top, of its height

dlib::rectangle landmark_start(const Box& b) {
    const double side = kStartSide * (b.w + b.h) / 2;
    const double cx = b.x + b.w / 2;
    const double cy = b.y + kStartCentreY * b.h;
    const long left = std::lround(cx - side / 2), top = std::lround(cy - side / 2);
    const long n = std::max(1L, std::lround(side));
    return dlib::rectangle(left, top, left + n - 1, top + n - 1);
}

// The moves of the fit's start square by which its drift is measured: across and down by a share of its side, and
// larger and smaller by that share.
constexpr double kMove = 0.12;

}  // namespace

double fit_drift(const GreyImage& grey, const Box& box) {
    const dlib::shape_predictor& predictor = model().predictor;
    const double side = kStartSide * (box.w + box.h) / 2;
    const double cx = box.x + box.w / 2;
    const double cy = box.y + kStartCentreY * box.h;
    auto start = [&](double dx, double dy, double scale) {
        const double s = side * scale;
        const long left = std::lround(cx + dx * side - s / 2), top = std::lround(cy + dy * side - s / 2);
        const long n = std::max(1L, std::lround(s));
        return dlib::rectangle(left, top, left + n - 1, top + n - 1);
    };
    const dlib::full_object_detection base = predictor(grey, start(0, 0, 1));
    const dlib::dpoint centre(cx, cy);
    constexpr double kMoves[][3] = {{kMove, 0, 1}, {-kMove, 0, 1}, {0, kMove, 1},
                                    {0, -kMove, 1}, {0, 0, 1 + kMove}, {0, 0, 1 - kMove}};
    double drift = 0;
    for (const auto& m : kMoves) {
        const dlib::full_object_detection moved = predictor(grey, start(m[0], m[1], m[2]));
        double went = 0, with_square = 0;
        for (unsigned i = 0; i < base.num_parts() && i < moved.num_parts(); ++i) {
            const dlib::dpoint p = base.part(i);
            went += (dlib::dpoint(moved.part(i)) - p).length();
            const dlib::dpoint carried = centre + (p - centre) * m[2] + dlib::dpoint(m[0] * side, m[1] * side);
            with_square += (carried - p).length();
        }
        drift += with_square > 0 ? went / with_square : 0;
    }
    return drift / std::size(kMoves);
}

std::expected<void, std::string> load_landmark_model() {
    LandmarkModel& m = model();
    std::call_once(m.once, [&m] {
        try {
            dlib::deserialize(kLandmarkModelPath) >> m.predictor;
        } catch (const std::exception& e) {
            m.error = std::string("cannot load the face landmark model: ") + e.what();
        }
        if (m.error.empty() && m.predictor.num_parts() != 68)
            m.error = "cannot load the face landmark model: not a 68-point model";
    });
    if (!m.error.empty()) return std::unexpected(m.error);
    return {};
}

std::expected<bool, std::string> is_face(RgbView picture, const GreyImage& grey, const ScoredBox& candidate) {
    // The presence score first: it settles most faces at the cost of one run, where the fit's drift costs seven.
    if (const PresenceModel* presence = compiled_in_presence_model()) {
        auto logit = presence->presence(picture, candidate.box);
        if (!logit) return std::unexpected(logit.error());
        if (*logit >= kLeastPresence) return true;
    }
    return candidate.score >= kSureScore && fit_drift(grey, candidate.box) < kMostDrift;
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
            if (!grey) grey = grey_of(picture);
            auto confirmed = is_face(picture, *grey, b);
            if (!confirmed) return std::unexpected(confirmed.error());
            if (*confirmed) found.push_back({b.box, landmark_start(b.box)});
        }
    } else {
        grey = grey_of(picture);
        found = hog_faces(*grey);
    }
    const double detected = thread_ms();

    std::vector<FaceObservation> faces;
    if (!found.empty() && !grey) grey = grey_of(picture);
    for (const Found& d : found) {
        dlib::full_object_detection shape = model().predictor(*grey, d.landmark_start);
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
