/*
 * Keeps the zoom, the pan and the rectangles drawn from them in step while page geometry, gestures
 * and the animation change them. A change is first bounded by clamp(), then layout() derives the
 * image and navigator rectangles and notes whether the cursor may differ. Gestures and animation
 * steps end in emit(), which calls the page back at once or leaves a deadline in final_at_.
 * Nothing here runs by itself: advance() has to be called while needs_ticks() is true, or the
 * animation stands still and the delayed report stays unsent.
 */
#include "overlay/view.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace overlay {

namespace {

constexpr double kMinZoom = 1;
constexpr double kMaxZoom = 10;
constexpr double kThrottle = 0.012;     // at most one report per this many seconds
constexpr double kFinalDelay = 0.05;    // the state after the last change arrives by then
constexpr double kAnimSeconds = 0.28;
constexpr double kNavInset = 14;        // the navigator sits this far inside the box corner
constexpr double kSmartZoom = 3;

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string rect_text(const Rect& r) {
    char out[128];
    std::snprintf(out, sizeof out, "%.17g,%.17g,%.17g,%.17g", r.x, r.y, r.w, r.h);
    return out;
}

// The page's sequence number must be a whole number that a signed 64-bit integer holds.
std::optional<int64_t> whole_number(double v) {
    if (!std::isfinite(v) || v != std::trunc(v)) return std::nullopt;
    // The upper bound is 2^63, which a double holds exactly, while 2^63 - 1 would round up to it;
    // so that end is excluded and -2^63 is allowed. Casting a number outside this range is
    // undefined.
    if (v < -9223372036854775808.0 || v >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(v);
}

}  // namespace

View::View(Clock clock) : clock_(clock ? std::move(clock) : Clock(monotonic_seconds)) {}

bool View::show(const std::string& path, const double* params) {
    bool same = shown_ && *shown_ == path;
    // Set before layout(), since the navigator gets a rectangle only while a photo is shown.
    shown_ = path;
    apply(params, true);
    layout();
    return !same;
}

void View::move(const double* params) {
    if (!shown_) return;
    apply(params, false);
    layout();
}

void View::hide() {
    // With the animation and the deadline both gone, needs_ticks() turns false and no late report
    // follows the hiding.
    anim_.reset();
    final_at_.reset();
    drag_.reset();
    drag_nav_ = false;
    shown_.reset();
    detail_frac_.reset();
    nav_rect_.reset();
    scale_ = 1;
    pan_x_ = pan_y_ = 0;
}

bool View::show_detail(Rect fraction) {
    if (!shown_) return false;
    detail_frac_ = fraction;
    layout();
    return true;
}

// Order of the numbers: box 0-3, clip 4-7, zoom 8, pan 9-10, sequence number 11, navigator size
// 12-13, and 14 above zero to animate. A navigator width of zero or less means no navigator.
void View::apply(const double* p, bool force) {
    auto s = whole_number(p[11]);
    if (!s) return;  // a geometry without a usable sequence number is ignored whole
    box_ = {p[0], p[1], p[2], p[3]};
    clip_ = {p[4], p[5], p[6], p[7]};
    nav_size_ = p[12] > 0 ? std::optional<Size>(Size{p[12], p[13]}) : std::nullopt;
    // With a repeated sequence number only the box, clip and navigator size are taken, so a resize
    // keeps the zoom and pan that gestures have reached.
    if (force || *s != seq_) {
        seq_ = *s;
        anim_.reset();
        if (force || !(p[14] > 0)) {
            scale_ = p[8];
            pan_x_ = p[9];
            pan_y_ = p[10];
        } else {
            // The box may just have changed, so the starting pan is brought inside its new limits
            // before the animation records it.
            clamp();
            animate(p[8], p[9], p[10]);
        }
    }
    clamp();
}

void View::clamp() {
    scale_ = std::min(std::max(scale_, kMinZoom), kMaxZoom);
    if (scale_ <= 1) {
        pan_x_ = pan_y_ = 0;
        return;
    }
    // The pan may go as far as half of what overhangs the box, so no gap opens at an edge. A box
    // 800 wide at zoom 3 gives 800: the image is 2400 wide, and at pan 800 its left edge lies on
    // the box's left edge.
    double gx = (scale_ - 1) * box_.w / 2;
    double gy = (scale_ - 1) * box_.h / 2;
    pan_x_ = std::min(std::max(pan_x_, -gx), gx);
    pan_y_ = std::min(std::max(pan_y_, -gy), gy);
}

void View::layout() {
    img_ = {box_.mid_x() + pan_x_ - box_.w * scale_ / 2, box_.mid_y() + pan_y_ - box_.h * scale_ / 2,
            box_.w * scale_, box_.h * scale_};
    update_navigator();
    // Joins what the cursor depends on into one text, so that the flag rises only on a real
    // difference and not on every layout.
    std::string key = std::string(zoomed() ? "true" : "false") + "|" + (drag_ ? "true" : "false") + "|" +
                      (nav_rect_ ? rect_text(*nav_rect_) : "-") + "|" + rect_text(clip_);
    if (key != cursor_key_) {
        cursor_key_ = std::move(key);
        cursor_changed_ = true;
    }
}

void View::update_navigator() {
    if (nav_size_ && zoomed() && shown_ && box_.w > 0) {
        nav_rect_ = Rect{box_.max_x() - kNavInset - nav_size_->w, box_.max_y() - kNavInset - nav_size_->h,
                         nav_size_->w, nav_size_->h};
    } else {
        nav_rect_.reset();
    }
}

std::optional<Rect> View::detail_rect() const {
    if (!detail_frac_) return std::nullopt;
    const Rect& f = *detail_frac_;
    return Rect{img_.x + f.x * img_.w, img_.y + f.y * img_.h, f.w * img_.w, f.h * img_.h};
}

Rect View::visible_fraction() const {
    // The floor of 1 keeps the divisions below defined while the box has no size.
    double w = std::max(box_.w, 1.0), h = std::max(box_.h, 1.0);
    double x0 = std::max((-w / 2 - pan_x_) / (w * scale_) + 0.5, 0.0);
    double x1 = std::min((w / 2 - pan_x_) / (w * scale_) + 0.5, 1.0);
    double y0 = std::max((-h / 2 - pan_y_) / (h * scale_) + 0.5, 0.0);
    double y1 = std::min((h / 2 - pan_y_) / (h * scale_) + 0.5, 1.0);
    return {x0, y0, std::max(x1 - x0, 0.0), std::max(y1 - y0, 0.0)};
}

void View::report(int32_t kind) {
    if (callback_) callback_(scale_, pan_x_, pan_y_, seq_, kind);
}

void View::emit(bool final) {
    final_at_.reset();
    double t = now();
    if (final || t - last_emit_ >= kThrottle) {
        last_emit_ = t;
        report(0);
        return;
    }
    // A held-back change still arrives. After a report at 1.000 s, a change at 1.005 waits until
    // 1.055; another at 1.013 is reported at once and cancels that wait.
    final_at_ = t + kFinalDelay;
}

void View::zoom_at(double ax, double ay, bool use_centre, double z) {
    z = std::min(std::max(z, kMinZoom), kMaxZoom);
    double mx = box_.mid_x(), my = box_.mid_y();
    if (use_centre) {
        ax = mx;
        ay = my;
    }
    // Keeps the photo point under the anchor in place, and needs the old scale_. For an anchor 100
    // right of the centre, going from zoom 1 to 2 turns pan 0 into 100 - 2 * 100 = -100. The clamp
    // afterwards may still move the point near an edge.
    double k = z / scale_;
    pan_x_ = (ax - mx) - k * (ax - mx - pan_x_);
    pan_y_ = (ay - my) - k * (ay - my - pan_y_);
    scale_ = z;
    clamp();
    layout();
    emit(false);
}

void View::scroll(double delta_y, bool precise, double px, double py) {
    if (!shown_) return;
    double dy = precise ? delta_y : delta_y * 30;
    anim_.reset();
    // The exponential makes equal steps up and down cancel out. A coarse step of 1 counts as 30
    // and zooms by exp(0.066), about 7%.
    if (dy != 0) zoom_at(px, py, false, scale_ * std::exp(dy * 0.0022));
}

void View::magnify(double magnification, double px, double py) {
    if (!shown_) return;
    anim_.reset();
    zoom_at(px, py, false, scale_ * (1 + magnification));
}

void View::smart_zoom(double px, double py) {
    if (zoomed()) {
        animate(1, 0, 0);
        return;
    }
    double mx = box_.mid_x(), my = box_.mid_y();
    double k = kSmartZoom / scale_;
    // The same anchor formula as in zoom_at(), but the target is not clamped here;
    // step_animation() clamps at each step.
    animate(kSmartZoom, (px - mx) - k * (px - mx - pan_x_), (py - my) - k * (py - my - pan_y_));
}

void View::mouse_down(double px, double py, int click_count) {
    if (!shown_) return;
    anim_.reset();
    report(1);  // the page hears of every press, before anything it causes
    // The navigator is asked first, so a double click on it jumps instead of zooming.
    if (nav_rect_ && nav_rect_->contains(px, py)) {
        drag_nav_ = true;
        jump_from_navigator(px, py);
    } else if (click_count == 2) {
        smart_zoom(px, py);
    } else if (zoomed()) {
        drag_ = Drag{px, py, pan_x_, pan_y_};
        layout();
    }
}

void View::mouse_drag(double px, double py) {
    if (drag_nav_) {
        jump_from_navigator(px, py);
    } else if (drag_ && zoomed()) {
        // Measured from the press rather than from the previous event, so a pointer that returns
        // to its start brings back the starting pan, even after hitting a limit.
        pan_x_ = px + drag_->pan_x - drag_->x;
        pan_y_ = py + drag_->pan_y - drag_->y;
        clamp();
        layout();
        emit(false);
    }
}

void View::mouse_up() {
    if (!drag_ && !drag_nav_) return;
    drag_.reset();
    drag_nav_ = false;
    layout();
    emit(true);
}

void View::jump_from_navigator(double px, double py) {
    if (!nav_rect_ || nav_rect_->w <= 0 || nav_rect_->h <= 0) return;
    double fx = std::min(std::max((px - nav_rect_->x) / nav_rect_->w, 0.0), 1.0);
    double fy = std::min(std::max((py - nav_rect_->y) / nav_rect_->h, 0.0), 1.0);
    // The pan runs against the chosen point: at fraction 0.75, width 800 and zoom 2 it is -400,
    // which brings that point to the centre of the box.
    pan_x_ = -(fx - 0.5) * box_.w * scale_;
    pan_y_ = -(fy - 0.5) * box_.h * scale_;
    clamp();
    layout();
    emit(false);
}

void View::animate(double z1, double x1, double y1) {
    anim_ = Anim{now(), scale_, pan_x_, pan_y_, z1, x1, y1};
}

void View::step_animation(double t) {
    const Anim a = *anim_;
    double u = std::min((t - a.t0) / kAnimSeconds, 1.0);
    // Fast at first, then slowing: halfway through the time, 1 - 0.5^3 = 87.5% of the way is done.
    double e = 1 - std::pow(1 - u, 3);
    scale_ = a.z0 + (a.z1 - a.z0) * e;
    pan_x_ = a.x0 + (a.x1 - a.x0) * e;
    pan_y_ = a.y0 + (a.y1 - a.y0) * e;
    clamp();
    layout();
    if (u >= 1) anim_.reset();
    emit(u >= 1);
}

void View::advance() {
    double t = now();
    if (anim_) step_animation(t);
    if (final_at_ && t >= *final_at_) emit(true);
}

Cursor View::cursor_at(double px, double py) const {
    if (!zoomed()) return Cursor::arrow;
    if (nav_rect_ && nav_rect_->contains(px, py)) return Cursor::crosshair;
    return drag_ ? Cursor::closed_hand : Cursor::open_hand;
}

bool View::take_cursor_change() {
    bool changed = cursor_changed_;
    cursor_changed_ = false;
    return changed;
}

}  // namespace overlay
