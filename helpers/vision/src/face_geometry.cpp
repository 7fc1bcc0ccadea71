/*
 * Turns the landmark points and box of each face, together with the picture's grey values, into
 * the numbers by which a picture's faces are judged. `capture_quality` and `eye_detail` read
 * pixels; `face_measures` reads none and takes their results from the observations, so they must
 * be filled in before it runs. Coordinates come in as picture pixels and leave `face_measures` as
 * shares of the picture's size. The functions share no state beyond constants, so each result
 * depends on the arguments alone.
 */
#include "face_geometry.h"

#include <algorithm>
#include <cmath>

namespace vision {

namespace {

// Faces shorter than this share of the longer image side are too small to judge their eyes.
constexpr double kEyeFaceShare = 0.11;
// An eye region has six points at most, and points the landmark model marks as absent are left
// out, so up to two may be missing.
constexpr std::size_t kMinEyePoints = 4;

// A box without width or height gives 0 instead of a division by zero. The result is not clamped:
// a landmark outside the box falls below 0 or above 1.
Point normalised_to_box(const Point& p, const Box& box) {
    return {box.w > 0 ? (p.x - box.x) / box.w : 0.0, box.h > 0 ? (p.y - box.y) / box.h : 0.0};
}

std::vector<Point> normalised_to_box(std::span<const Point> points, const Box& box) {
    std::vector<Point> out;
    out.reserve(points.size());
    for (const Point& p : points) out.push_back(normalised_to_box(p, box));
    return out;
}

// Divides without a check, so the picture's width and height must be above zero.
std::array<double, 4> normalised_box(const Box& box, double width, double height) {
    return {box.x / width, box.y / height, box.w / width, box.h / height};
}

struct Extent {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Needs at least one point, as it starts from the first; callers rule out empty regions
// beforehand.
Extent extent(std::span<const Point> points) {
    Extent e{points.front().x, points.front().y, points.front().x, points.front().y};
    for (const Point& p : points) {
        e.x0 = std::min(e.x0, p.x);
        e.x1 = std::max(e.x1, p.x);
        e.y0 = std::min(e.y0, p.y);
        e.y1 = std::max(e.y1, p.y);
    }
    return e;
}

// An eye's width in pixels, as the mean of the two.
double eye_width(std::span<const Point> left, std::span<const Point> right) {
    // The 0 also tells `eye_detail` to stop before it asks for the extent of an empty region.
    if (left.empty() || right.empty()) return 0;
    const Extent a = extent(left), b = extent(right);
    return ((a.x1 - a.x0) + (b.x1 - b.x0)) / 2;
}

}  // namespace

// No points give a default `Point`, which can't be told from a real position, so `face_measures`
// checks for empty regions first.
Point centroid(std::span<const Point> points) {
    if (points.empty()) return {};
    Point sum;
    for (const Point& p : points) {
        sum.x += p.x;
        sum.y += p.y;
    }
    auto n = static_cast<double>(points.size());
    return {sum.x / n, sum.y / n};
}

// Height over width of the points' extent. The points are shares of the face's box, and scaling by
// its size restores pixel proportions: 0.2 of a width of 100 and 0.05 of a height of 120 give 20
// and 6, so 0.3. Points without horizontal spread give 0.
double eye_openness(std::span<const Point> points, double face_w, double face_h) {
    if (points.empty()) return 0;
    auto [min_x, max_x] = std::minmax_element(points.begin(), points.end(),
                                              [](const Point& a, const Point& b) { return a.x < b.x; });
    auto [min_y, max_y] = std::minmax_element(points.begin(), points.end(),
                                              [](const Point& a, const Point& b) { return a.y < b.y; });
    double width = (max_x->x - min_x->x) * face_w;
    double height = (max_y->y - min_y->y) * face_h;
    return width > 0 ? height / width : 0;
}

// Three passes with separate conditions: a face can be missing from one list and present in
// another, so an index in `faces`, `eyes` or `face_marks` does not identify the same face in the
// others.
FaceMeasures face_measures(std::span<const FaceObservation> faces, int width, int height) {
    FaceMeasures m;
    const double w = width;
    const double h = height;
    for (const FaceObservation& f : faces)
        if (f.capture_quality) m.faces.push_back(*f.capture_quality);

    for (const FaceObservation& f : faces) {
        if (f.left_eye.size() < kMinEyePoints || f.right_eye.size() < kMinEyePoints) continue;
        double face_w = f.box.w;
        double face_h = f.box.h;
        // In a 1600 x 1200 picture a face must be at least 176 pixels tall.
        if (face_h < kEyeFaceShare * std::max(w, h)) continue;
        // An eye of a few pixels, or one blurred past its lids' edges, gives the landmark model nothing to hold: its
        // points then read as a narrow eye, and a soft open eye would be called closed.
        if (eye_width(f.left_eye, f.right_eye) < kMinEyeWidth) continue;
        // A face whose detail was not measured is kept; only a measured low value excludes it.
        if (f.eye_detail && *f.eye_detail < kLeastEyeDetail) continue;
        double left = eye_openness(normalised_to_box(f.left_eye, f.box), face_w, face_h);
        double right = eye_openness(normalised_to_box(f.right_eye, f.box), face_w, face_h);
        // Pushed together with the box below, so that `eyes` and `eye_boxes` stay index for index
        // in step.
        m.eyes.push_back((left + right) * 0.5);
        m.eye_boxes.push_back(normalised_box(f.box, w, h));
    }

    for (const FaceObservation& f : faces) {
        if (f.left_eye.empty() || f.right_eye.empty() || f.nose.empty() || f.outer_lips.size() < 2) continue;
        Point first = centroid(f.left_eye);
        Point second = centroid(f.right_eye);
        // Orders the eyes by their place in the picture, whichever region each came from.
        if (second.x < first.x) std::swap(first, second);
        Point nose = centroid(f.nose);
        // The first point with the smallest x and the first with the largest x are the mouth corners.
        Point mouth_left = f.outer_lips.front();
        Point mouth_right = f.outer_lips.front();
        for (const Point& p : f.outer_lips) {
            if (p.x < mouth_left.x) mouth_left = p;
            if (p.x > mouth_right.x) mouth_right = p;
        }
        // Box x, y, width and height fill slots 0 to 3; five points as x, y pairs fill 4 to 13.
        std::array<double, 14> marks{};
        auto box = normalised_box(f.box, w, h);
        std::copy(box.begin(), box.end(), marks.begin());
        std::size_t i = 4;
        for (const Point& p : {first, second, nose, mouth_left, mouth_right}) {
            marks[i++] = p.x / w;
            marks[i++] = p.y / h;
        }
        m.face_marks.push_back(marks);
    }
    return m;
}

// Resamples both eyes to a common size, so that the measure depends little on the eye's size, and
// returns the mean over the two of the Laplacian's root mean square divided by the region's
// contrast.
double eye_detail(const std::uint8_t* grey, int width, int height, std::size_t stride, std::span<const Point> left,
                  std::span<const Point> right) {
    constexpr int kW = 32, kH = 20;
    constexpr double kEyeSide = 20;  // the eye's width in the region's pixels
    const double w = eye_width(left, right);
    if (w <= 0 || width < 1 || height < 1) return 0;
    // Picture pixels per region pixel: an eye 40 pixels wide gives a step of 2, and so 2 x 2
    // samples for each region pixel. Averaging them keeps fine texture from aliasing when
    // shrinking; the cap of 8 bounds the cost for eyes wider than 160 pixels.
    const double step = w / kEyeSide;
    const int n = std::clamp(static_cast<int>(std::ceil(step)), 1, 8);
    // Positions beyond the picture repeat its edge pixels, so an eye near the border still fills
    // its region.
    auto at = [&](long x, long y) -> double {
        x = std::clamp(x, 0L, static_cast<long>(width) - 1);
        y = std::clamp(y, 0L, static_cast<long>(height) - 1);
        return grey[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x)];
    };
    double detail = 0;
    for (std::span<const Point> eye : {left, right}) {
        const Extent e = extent(eye);
        const double cx = (e.x0 + e.x1) / 2, cy = (e.y0 + e.y1) / 2;
        std::vector<double> region(kW * kH);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                double sum = 0;
                for (int j = 0; j < n; ++j)
                    for (int i = 0; i < n; ++i) {
                        // The offsets lie evenly about the eye's centre: with one sample they run
                        // from -15.5 to 15.5 steps across.
                        const double sx = cx + (x + (i + 0.5) / n - kW / 2.0) * step - 0.5;
                        const double sy = cy + (y + (j + 0.5) / n - kH / 2.0) * step - 0.5;
                        // `floor` rather than a plain cast, which would round negative positions
                        // towards zero: -0.3 must give index -1 and weight 0.7.
                        const long ix = static_cast<long>(std::floor(sx)), iy = static_cast<long>(std::floor(sy));
                        const double fx = sx - ix, fy = sy - iy;
                        sum += (at(ix, iy) * (1 - fx) + at(ix + 1, iy) * fx) * (1 - fy) +
                               (at(ix, iy + 1) * (1 - fx) + at(ix + 1, iy + 1) * fx) * fy;
                    }
                region[y * kW + x] = sum / (n * n);
            }
        double mean = 0, square = 0;
        for (double v : region) {
            mean += v;
            square += v * v;
        }
        mean /= region.size();
        // Rounding can bring the variance of a flat region just below zero, which would make the
        // root NaN.
        const double deviation = std::sqrt(std::max(0.0, square / region.size() - mean * mean));
        double lap = 0;
        for (int y = 1; y < kH - 1; ++y)
            for (int x = 1; x < kW - 1; ++x) {
                const double l = region[(y - 1) * kW + x] + region[(y + 1) * kW + x] + region[y * kW + x - 1] +
                                 region[y * kW + x + 1] - 4 * region[y * kW + x];
                lap += l * l;
            }
        // The added 4 keeps a flat region from dividing by zero and stops faint noise in a nearly
        // flat one from counting as strong detail.
        detail += std::sqrt(lap / ((kW - 2) * (kH - 2))) / (deviation + 4);
    }
    return detail / 2;
}

// Capture quality of a face crop: the crop is brought to a fixed size (area average when shrinking,
// bilinear when enlarging) so that the measure does not depend on the face's size, then
//   sharpness s = v / (v + 60), v = variance of the 4-neighbour Laplacian of the grey values (0..255);
//   exposure  e = max(0, 1 - ((mean - 0.5) / 0.5)^2) * (1 - share of pixels at or below 5 or at or above 250),
//                 mean = mean grey value scaled to [0, 1];
//   quality   = sqrt(s * e), in [0, 1]: a sharp, well exposed face scores high, a blurred, dark,
//               washed-out or clipped face low.
double capture_quality(const std::uint8_t* grey, int width, int height, std::size_t stride, const Box& box) {
    constexpr int kSide = 96;
    double x0 = std::clamp(box.x, 0.0, static_cast<double>(width));
    double y0 = std::clamp(box.y, 0.0, static_cast<double>(height));
    double x1 = std::clamp(box.x + box.w, 0.0, static_cast<double>(width));
    double y1 = std::clamp(box.y + box.h, 0.0, static_cast<double>(height));
    // Also ends the call for a box wholly outside the picture or an empty picture, before `at`
    // would clamp to an empty range.
    if (x1 - x0 < 4 || y1 - y0 < 4) return 0;

    auto at = [&](int x, int y) -> double {
        x = std::clamp(x, 0, width - 1);
        y = std::clamp(y, 0, height - 1);
        return grey[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x)];
    };
    // Separate scales for the two directions: the crop is stretched to a square, not kept in
    // proportion.
    const double sx = (x1 - x0) / kSide;
    const double sy = (y1 - y0) / kSide;
    std::vector<double> crop(kSide * kSide);
    for (int j = 0; j < kSide; ++j) {
        for (int i = 0; i < kSide; ++i) {
            double fx0 = x0 + i * sx;
            double fy0 = y0 + j * sy;
            double v;
            // Averages only when neither direction is enlarged. Cells are whole pixels: with `sy`
            // 1.5 and `y0` 0, row 0 takes picture row 0 and row 1 takes rows 1 and 2. The `max`
            // guarantees at least one pixel, so the divisor is never zero.
            if (sx >= 1 && sy >= 1) {
                int ax = static_cast<int>(fx0), bx = std::max(ax + 1, static_cast<int>(fx0 + sx));
                int ay = static_cast<int>(fy0), by = std::max(ay + 1, static_cast<int>(fy0 + sy));
                double sum = 0;
                for (int y = ay; y < by; ++y)
                    for (int x = ax; x < bx; ++x) sum += at(x, y);
                v = sum / ((bx - ax) * (by - ay));
            } else {
                // The cell's centre as a pixel index. At a scale of 0.5 from the picture's edge
                // the first is -0.25, which blends index -1, clamped to 0, with index 0.
                double cx = fx0 + sx * 0.5 - 0.5, cy = fy0 + sy * 0.5 - 0.5;
                int ix = static_cast<int>(std::floor(cx)), iy = static_cast<int>(std::floor(cy));
                double fx = cx - ix, fy = cy - iy;
                v = (at(ix, iy) * (1 - fx) + at(ix + 1, iy) * fx) * (1 - fy) +
                    (at(ix, iy + 1) * (1 - fx) + at(ix + 1, iy + 1) * fx) * fy;
            }
            crop[j * kSide + i] = v;
        }
    }

    double sum = 0;
    int clipped = 0;
    for (double v : crop) {
        sum += v;
        // Counted on the resampled crop, where averaging may already have evened out single
        // extreme pixels.
        if (v <= 5 || v >= 250) ++clipped;
    }
    double mean = sum / crop.size() / 255.0;
    double lap_sum = 0, lap_sq = 0;
    int n = 0;
    for (int j = 1; j < kSide - 1; ++j) {
        for (int i = 1; i < kSide - 1; ++i) {
            double l = crop[(j - 1) * kSide + i] + crop[(j + 1) * kSide + i] + crop[j * kSide + i - 1] +
                       crop[j * kSide + i + 1] - 4 * crop[j * kSide + i];
            lap_sum += l;
            lap_sq += l * l;
            ++n;
        }
    }
    double lap_mean = lap_sum / n;
    double variance = std::max(0.0, lap_sq / n - lap_mean * lap_mean);
    double sharpness = variance / (variance + 60.0);
    double d = (mean - 0.5) / 0.5;
    // For a mean of 0.25 with a tenth of the pixels clipped, exposure is 0.75 * 0.9 = 0.675; with
    // a variance of 180, sharpness is 0.75 and the quality about 0.71. As the two are multiplied,
    // a zero in either gives zero.
    double exposure = std::max(0.0, 1 - d * d) * (1 - static_cast<double>(clipped) / crop.size());
    return std::clamp(std::sqrt(sharpness * exposure), 0.0, 1.0);
}

}  // namespace vision
