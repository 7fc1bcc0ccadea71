// What the HDR photo view shows and how it answers the user, without any toolkit: the
// page's geometry, zoom about an anchor, the pan limits, the gestures, the navigator,
// the zoom animation and the throttled view-change callback. The toolkit's widget
// draws `layout()` and feeds input and clock ticks in; everything here runs on the main
// thread. All rectangles and points are in page space (the window's content area,
// origin top-left, y downwards, in points).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace overlay {

struct Rect {
    double x = 0, y = 0, w = 0, h = 0;
    double max_x() const { return x + w; }
    double max_y() const { return y + h; }
    double mid_x() const { return x + w / 2; }
    double mid_y() const { return y + h / 2; }
    bool contains(double px, double py) const { return px >= x && px < x + w && py >= y && py < y + h; }
    bool operator==(const Rect&) const = default;
};

struct Size {
    double w = 0, h = 0;
    bool operator==(const Size&) const = default;
};

// The 15 numbers the page's geometry travels in.
inline constexpr int kViewParams = 15;

// zoom, pan x, pan y, the page's sequence number, kind (0 view change, 1 mouse press).
using ViewCallback = void (*)(double zoom, double pan_x, double pan_y, int64_t seq, int32_t kind);

enum class Cursor { arrow, open_hand, closed_hand, crosshair };

// Zoomed means above this: the navigator, dragging and the zoom-back double click
// belong to the zoomed state.
inline constexpr double kZoomed = 1.02;

class View {
public:
    // Seconds on a monotonic clock; tests hand in their own.
    using Clock = std::function<double()>;
    explicit View(Clock clock = {});

    void set_callback(ViewCallback callback) { callback_ = callback; }

    // Show: takes the whole geometry (zoom and pan always) and enters showing; true when
    // the path differs from the one shown, so the widget fades the new photo in.
    bool show(const std::string& path, const double* params);
    // Move: new geometry while showing (zoom and pan only with a new sequence number);
    // nothing at all while hidden.
    void move(const double* params);
    // Back to hidden at zoom 1, pan 0; the sequence number stays.
    void hide();
    bool showing() const { return shown_.has_value(); }
    const std::optional<std::string>& shown() const { return shown_; }

    // The detail patch, as fractions of the photo (origin top-left). Showing it only
    // works while a photo is shown.
    bool show_detail(Rect fraction);
    void hide_detail() { detail_frac_.reset(); }
    const std::optional<Rect>& detail_fraction() const { return detail_frac_; }

    // Input, with the pointer in page space.
    void scroll(double delta_y, bool precise, double px, double py);
    void magnify(double magnification, double px, double py);
    void mouse_down(double px, double py, int click_count);
    void mouse_drag(double px, double py);
    void mouse_up();
    // The double click: zoom 3 about the point, or back to 1 when zoomed.
    void smart_zoom(double px, double py);
    // Zoom z about (ax, ay) (or the box centre), clamped, laid out, reported.
    void zoom_at(double ax, double ay, bool use_centre, double z);

    // Runs the animation step and the pending final report that are due by now.
    void advance();
    // True while an animation runs or a final report waits: the widget keeps ticking.
    bool needs_ticks() const { return anim_.has_value() || final_at_.has_value(); }
    bool animating() const { return anim_.has_value(); }

    // Geometry of the last layout.
    const Rect& box() const { return box_; }
    const Rect& clip() const { return clip_; }
    const Rect& image_rect() const { return img_; }
    std::optional<Rect> detail_rect() const;
    const std::optional<Rect>& nav_rect() const { return nav_rect_; }
    // The part of the photo inside the box, as fractions (origin top-left).
    Rect visible_fraction() const;
    double scale() const { return scale_; }
    double pan_x() const { return pan_x_; }
    double pan_y() const { return pan_y_; }
    int64_t seq() const { return seq_; }
    bool zoomed() const { return scale_ > kZoomed; }
    bool dragging() const { return drag_.has_value() || drag_nav_; }

    // The pointer's cursor at a point of the view.
    Cursor cursor_at(double px, double py) const;
    // Raised by a layout that changed what the cursor depends on; the widget clears it.
    bool take_cursor_change();

private:
    struct Drag {
        double x, y, pan_x, pan_y;
    };
    struct Anim {
        double t0, z0, x0, y0, z1, x1, y1;
    };
    void apply(const double* params, bool force);
    void clamp();
    void layout();
    void update_navigator();
    void emit(bool final);
    void report(int32_t kind);
    void animate(double z1, double x1, double y1);
    void step_animation(double now);
    void jump_from_navigator(double px, double py);
    double now() const { return clock_(); }

    Clock clock_;
    ViewCallback callback_ = nullptr;
    std::optional<std::string> shown_;
    Rect box_, clip_, img_;
    double scale_ = 1, pan_x_ = 0, pan_y_ = 0;
    int64_t seq_ = 0;
    std::optional<Size> nav_size_;
    std::optional<Rect> nav_rect_;
    std::optional<Rect> detail_frac_;
    std::optional<Drag> drag_;
    bool drag_nav_ = false;
    double last_emit_ = 0;
    std::optional<double> final_at_;
    std::optional<Anim> anim_;
    std::string cursor_key_;
    bool cursor_changed_ = false;
};

}  // namespace overlay
