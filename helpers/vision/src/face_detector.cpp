#include "face_detector.h"

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_transforms.h>
#include <dlib/serialize.h>

#include <algorithm>
#include <mutex>

#include "grey_image_dlib.h"

namespace vision {

namespace {

// The detector finds faces from about 80 pixels up: small pictures are enlarged until their longer side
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

}  // namespace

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

std::expected<std::vector<FaceObservation>, std::string> detect_faces(const GreyImage& image) {
    if (auto loaded = load_landmark_model(); !loaded) return std::unexpected(loaded.error());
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

    const dlib::rectangle whole(0, 0, image.width - 1, image.height - 1);
    std::vector<FaceObservation> faces;
    for (const dlib::rectangle& r : found) {
        dlib::rectangle box(std::lround(r.left() / scale), std::lround(r.top() / scale),
                            std::lround((r.right() + 1) / scale) - 1, std::lround((r.bottom() + 1) / scale) - 1);
        dlib::full_object_detection shape = model().predictor(image, box);
        dlib::rectangle clipped = box.intersect(whole);
        if (clipped.is_empty()) continue;
        FaceObservation f;
        f.box = {static_cast<double>(clipped.left()), static_cast<double>(clipped.top()),
                 static_cast<double>(clipped.width()), static_cast<double>(clipped.height())};
        f.left_eye = parts(shape, 36, 41);
        f.right_eye = parts(shape, 42, 47);
        f.nose = parts(shape, 30, 30);
        f.outer_lips = parts(shape, 48, 59);
        f.capture_quality = capture_quality(image.pixels.data(), static_cast<int>(image.width),
                                            static_cast<int>(image.height), static_cast<std::size_t>(image.width),
                                            f.box);
        faces.push_back(std::move(f));
    }
    return faces;
}

}  // namespace vision
