/*
 * Draws a photo, a sharper patch and a small navigator over the page widget's own drawing, and
 * takes mouse, scroll and pinch input inside the view's clip rectangle before the page gets it.
 * Input handlers pass the event to the shared overlay::View and then call refresh(), which queues
 * a draw, updates the cursor and starts a timer while something moves. Outside code hands over
 * pictures with set_picture and set_detail, then calls changed() to have them drawn. Nothing is
 * drawn or intercepted until attach() succeeds, and forget_window() cuts every tie to the widgets.
 */
#include "hdr_surface.h"

#include <cairo.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace host {

namespace {

constexpr double kFadeSeconds = 0.18;
constexpr guint kTickMs = 8;  // about 1/120 s, the animation's step
constexpr double kNavRadius = 8;

// The steady clock does not jump when the system time is set, so a running fade keeps its pace.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The picture as a cairo surface (xRGB, premultiplied alpha when it has one).
cairo_surface_t* surface_of(const pixels::Image& img) {
    // An empty picture, or one with fewer bytes than its rows need, gives null, and the drawing
    // code then skips it.
    if (img.width == 0 || img.height == 0 || img.data.size() < img.stride() * img.height) return nullptr;
    bool alpha = img.channels == 2 || img.channels == 4;
    cairo_surface_t* s = cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24,
                                                    static_cast<int>(img.width), static_cast<int>(img.height));
    // Cairo reports failure through an error surface, not a null pointer, so it still has to be
    // destroyed.
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    // Cairo must be flushed before its pixels are written directly and told with mark_dirty
    // afterwards; otherwise it may draw from stale contents.
    cairo_surface_flush(s);
    unsigned char* out = cairo_image_surface_get_data(s);
    int out_stride = cairo_image_surface_get_stride(s);
    for (uint32_t y = 0; y < img.height; ++y) {
        const uint8_t* in = img.data.data() + y * img.stride();
        // Cairo picks its own row stride, so source and target rows are each found by their own
        // stride.
        auto* row = reinterpret_cast<uint32_t*>(out + static_cast<size_t>(y) * out_stride);
        for (uint32_t x = 0; x < img.width; ++x, in += img.channels) {
            uint32_t r, g, b, a = 255;
            if (img.channels <= 2) {
                r = g = b = in[0];
                if (img.channels == 2) a = in[1];
            } else {
                r = in[0], g = in[1], b = in[2];
                if (img.channels == 4) a = in[3];
            }
            // Cairo expects colours already multiplied by alpha. The 127 rounds to nearest: red
            // 200 at alpha 128 gives (25600 + 127) / 255 = 100.
            if (a != 255) {
                r = (r * a + 127) / 255;
                g = (g * a + 127) / 255;
                b = (b * a + 127) / 255;
            }
            // One native-endian word per pixel with alpha on top: opaque 16, 32, 48 becomes
            // 0xFF102030. The RGB24 format ignores the top byte.
            row[x] = a << 24 | r << 16 | g << 8 | b;
        }
    }
    cairo_surface_mark_dirty(s);
    return s;
}

// A picture and its cairo surface, made once per picture.
struct Drawn {
    overlay::Picture picture;
    cairo_surface_t* surface = nullptr;
    void set(overlay::Picture p) {
        // Setting the same picture again keeps the converted surface, so the pixel loop runs only
        // for a new one.
        if (p == picture) return;
        if (surface) cairo_surface_destroy(surface);
        surface = nullptr;
        picture = std::move(p);
        if (picture) surface = surface_of(*picture);
    }
    // The surface reference belongs to this object alone. A copy would release it a second time,
    // so a Drawn must stay where it is.
    ~Drawn() {
        if (surface) cairo_surface_destroy(surface);
    }
};

// Paints the surface stretched over the rectangle.
void paint_into(cairo_t* cr, cairo_surface_t* s, const overlay::Rect& r, double alpha) {
    int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    // Guards the divisions below and skips rectangles with no area.
    if (w <= 0 || h <= 0 || r.w <= 0 || r.h <= 0) return;
    cairo_save(cr);
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    cairo_clip(cr);
    cairo_translate(cr, r.x, r.y);
    // After the translate, one image pixel covers r.w / w by r.h / h units: a 4000 by 3000 picture
    // in an 800 by 600 rectangle is scaled by 0.2 both ways.
    cairo_scale(cr, r.w / w, r.h / h);
    cairo_set_source_surface(cr, s, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    // Padding repeats the edge pixels, so the filter does not blend the picture's border with
    // transparency.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    if (alpha >= 1) {
        cairo_paint(cr);
    } else {
        cairo_paint_with_alpha(cr, alpha);
    }
    cairo_restore(cr);
}

// Adds a closed rounded rectangle to the path, leaving fill, stroke or clip to the caller. The
// radius is cut to half the shorter side, so 8 becomes 5 on a rectangle 10 high. The new sub-path
// keeps cairo from drawing a line from an earlier point to the first arc.
void rounded(cairo_t* cr, const overlay::Rect& r, double radius) {
    radius = std::min({radius, r.w / 2, r.h / 2});
    cairo_new_sub_path(cr);
    cairo_arc(cr, r.max_x() - radius, r.y + radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, r.max_x() - radius, r.max_y() - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, r.x + radius, r.max_y() - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, r.x + radius, r.y + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

const char* cursor_name(overlay::Cursor c) {
    switch (c) {
        case overlay::Cursor::open_hand: return "grab";
        case overlay::Cursor::closed_hand: return "grabbing";
        case overlay::Cursor::crosshair: return "crosshair";
        case overlay::Cursor::arrow: break;
    }
    return "default";
}

}  // namespace

// Holds the widgets as plain pointers without a reference, and every signal handler and the timer
// carry a raw pointer to this object. forget_window() must therefore run while the page widget is
// still valid.
struct HdrSurface::Impl {
    GtkWidget* window = nullptr;
    GtkWidget* page = nullptr;  // the web view; page space is its coordinate space
    bool attached = false;
    Drawn photo, patch;
    // Empty when no fade is running. It is cleared by fade_alpha() during a draw once the time is
    // up, or by detach().
    std::optional<double> fade_from;  // when the new photo began to fade in
    guint tick = 0;
    // The pointer in page space, for the cursor; and the last press, for the click count.
    double pointer_x = 0, pointer_y = 0;
    bool pointer_inside = false;
    bool pressed = false;  // a press on the view: its motion and release are the view's
    // The cursor last set on the page's window; empty while the page's own cursor applies.
    std::optional<overlay::Cursor> cursor;
    guint32 last_press_time = 0;
    double last_press_x = -1e9, last_press_y = -1e9;
    int clicks = 0;
    double pinch_scale = 1;
    gulong handlers[6] = {};

    static overlay::View& model() { return overlay::view(); }

    // The view takes the pointer over its clip rectangle while it shows; a hidden view
    // lets everything through to the page.
    bool takes(double px, double py) const { return attached && model().showing() && model().clip().contains(px, py); }

    // Opacity rises linearly from 0 to 1: 0.045 s into the 0.18 s fade gives 0.25. The end of the
    // fade is noticed here, which lets on_tick stop.
    double fade_alpha() {
        if (!fade_from) return 1;
        double u = (now_seconds() - *fade_from) / kFadeSeconds;
        if (u >= 1) {
            fade_from.reset();
            return 1;
        }
        return std::max(u, 0.0);
    }

    // ----- drawing, over the page's own drawing

    static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const overlay::View& v = model();
        if (!self->attached || !v.showing()) return FALSE;
        cairo_save(cr);
        const overlay::Rect& clip = v.clip();
        cairo_rectangle(cr, clip.x, clip.y, clip.w, clip.h);
        cairo_clip(cr);
        // Painted from back to front: the photo, the detail patch over its part of it, then the
        // navigator. Only the photo fades.
        if (self->photo.surface) paint_into(cr, self->photo.surface, v.image_rect(), self->fade_alpha());
        if (auto d = v.detail_rect(); d && self->patch.surface) paint_into(cr, self->patch.surface, *d, 1);
        if (auto n = v.nav_rect()) self->draw_navigator(cr, *n, v.visible_fraction());
        cairo_restore(cr);
        return FALSE;
    }

    // Draws the small whole picture in n; f is the visible part as fractions of it. With n at 100,
    // 50 sized 200 by 100 and f = 0.25, 0.5, 0.5, 0.25, the outline lies at 150, 100 sized 100 by
    // 25.
    void draw_navigator(cairo_t* cr, const overlay::Rect& n, const overlay::Rect& f) {
        cairo_save(cr);
        rounded(cr, n, kNavRadius);
        cairo_clip(cr);
        cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
        cairo_paint(cr);
        if (photo.surface) paint_into(cr, photo.surface, n, 1);
        // Everything but the visible part darkened, and the visible part outlined.
        overlay::Rect seen{n.x + f.x * n.w, n.y + f.y * n.h, f.w * n.w, f.h * n.h};
        // With the even-odd rule the area inside both rectangles counts twice and stays unfilled,
        // so the shade leaves a hole over the visible part.
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
        cairo_rectangle(cr, n.x, n.y, n.w, n.h);
        cairo_rectangle(cr, seen.x, seen.y, seen.w, seen.h);
        cairo_set_source_rgba(cr, 0, 0, 0, 0.5);
        cairo_fill(cr);
        cairo_rectangle(cr, seen.x, seen.y, seen.w, seen.h);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_set_line_width(cr, 1.5);
        cairo_stroke(cr);
        cairo_restore(cr);
        // The border lies inside the navigator's frame.
        rounded(cr, {n.x + 0.5, n.y + 0.5, n.w - 1, n.h - 1}, kNavRadius - 0.5);
        cairo_set_source_rgba(cr, 1, 1, 1, 0.28);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
    }

    // After every change of the model: drawn, the cursor, and the clock while something
    // moves by itself.
    void refresh() {
        if (!page) return;
        overlay::View& v = model();
        gtk_widget_queue_draw(page);
        // The picture can move under a resting pointer, so the cursor is also compared with what
        // the view wants at the last known position.
        if (v.take_cursor_change() || (cursor && *cursor != v.cursor_at(pointer_x, pointer_y))) update_cursor();
        // A nonzero tick means a timer is already running, so repeated calls never start a second
        // one.
        if (!tick && (v.needs_ticks() || fade_from)) tick = g_timeout_add(kTickMs, on_tick, this);
    }

    // Sets the cursor only when the pointer is over the view and the shape has changed. The window
    // keeps its own reference to the cursor, so the local one is dropped.
    void update_cursor() {
        GdkWindow* w = page ? gtk_widget_get_window(page) : nullptr;
        if (!w || !pointer_inside || !takes(pointer_x, pointer_y)) return;
        overlay::Cursor c = model().cursor_at(pointer_x, pointer_y);
        if (cursor && *cursor == c) return;
        cursor = c;
        GdkCursor* made = gdk_cursor_new_from_name(gtk_widget_get_display(page), cursor_name(c));
        gdk_window_set_cursor(w, made);
        if (made) g_object_unref(made);
    }

    // The pointer left the view: the page's own cursor again.
    void release_cursor() {
        if (!cursor) return;
        cursor.reset();
        if (GdkWindow* w = page ? gtk_widget_get_window(page) : nullptr) gdk_window_set_cursor(w, nullptr);
    }

    // Moves the view on by one step and redraws. The id is zeroed before the source removes
    // itself, so refresh() can start a new timer and forget_window() does not remove a dead one.
    static gboolean on_tick(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        overlay::View& v = model();
        v.advance();
        if (self->page) gtk_widget_queue_draw(self->page);
        if (v.take_cursor_change()) self->update_cursor();
        if (v.needs_ticks() || self->fade_from) return G_SOURCE_CONTINUE;
        self->tick = 0;
        return G_SOURCE_REMOVE;
    }

    // ----- input, taken before the page sees it

    int click_count(const GdkEventButton* e) {
        GtkSettings* settings = gtk_widget_get_settings(page);
        int time = 400, distance = 5;
        g_object_get(settings, "gtk-double-click-time", &time, "gtk-double-click-distance", &distance, nullptr);
        // A press continues the series when it is close enough in time and place to the previous
        // one: with 400 ms and 5 pixels, a press 300 ms later and 3 pixels away counts as 2. The
        // unsigned subtraction stays right when the 32-bit event time wraps.
        bool again = clicks > 0 && e->time - last_press_time <= static_cast<guint32>(time) &&
                     std::abs(e->x_root - last_press_x) <= distance && std::abs(e->y_root - last_press_y) <= distance;
        clicks = again ? clicks + 1 : 1;
        last_press_time = e->time;
        last_press_x = e->x_root;
        last_press_y = e->y_root;
        return clicks;
    }

    // Returning TRUE stops the event before the page's own handler. Other buttons over the view
    // are swallowed without effect.
    static gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (!self->takes(e->x, e->y)) return FALSE;
        // GTK adds its own double-press events after the second press; the count of
        // presses already tells.
        if (e->button != GDK_BUTTON_PRIMARY || e->type != GDK_BUTTON_PRESS) return TRUE;
        self->pointer_x = e->x;
        self->pointer_y = e->y;
        self->pointer_inside = true;
        self->pressed = true;
        model().mouse_down(e->x, e->y, self->click_count(e));
        self->refresh();
        return TRUE;
    }

    // A press that began on the view keeps its motion even outside the clip rectangle, so a drag
    // can go on there. Otherwise, leaving the rectangle gives the page its cursor and events back.
    static gboolean on_motion(GtkWidget*, GdkEventMotion* e, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->pointer_x = e->x;
        self->pointer_y = e->y;
        bool inside = self->takes(e->x, e->y);
        self->pointer_inside = inside;
        if (!inside && !self->pressed) {
            self->release_cursor();
            return FALSE;
        }
        if (model().dragging()) model().mouse_drag(e->x, e->y);
        self->refresh();
        self->update_cursor();
        return TRUE;
    }

    static gboolean on_release(GtkWidget*, GdkEventButton* e, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Without a press taken by the view, the release belongs to the page.
        if (!self->pressed) return FALSE;
        if (e->button != GDK_BUTTON_PRIMARY) return TRUE;
        self->pressed = false;
        model().mouse_up();
        self->refresh();
        return TRUE;
    }

    static gboolean on_scroll(GtkWidget*, GdkEventScroll* e, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (!self->takes(e->x, e->y)) return FALSE;
        // Upwards zooms in. A touchpad's smooth deltas are a tenth of its travel in
        // points; a wheel's notch is one step.
        GdkDevice* device = gdk_event_get_source_device(reinterpret_cast<GdkEvent*>(e));
        bool touchpad = device && gdk_device_get_source(device) == GDK_SOURCE_TOUCHPAD;
        double dy = 0;
        bool precise = false;
        switch (e->direction) {
            case GDK_SCROLL_UP: dy = 1; break;
            case GDK_SCROLL_DOWN: dy = -1; break;
            case GDK_SCROLL_SMOOTH:
                precise = touchpad;
                // GDK's delta_y is positive downwards, hence the sign: a touchpad delta of 0.5
                // becomes -5, a smooth wheel delta of -1 becomes 1.
                dy = touchpad ? -e->delta_y * 10 : -e->delta_y;
                break;
            // Sideways scrolling over the view is swallowed, so the page beneath does not move.
            default: return TRUE;
        }
        model().scroll(dy, precise, e->x, e->y);
        self->refresh();
        return TRUE;
    }

    static gboolean on_event(GtkWidget*, GdkEvent* event, gpointer data) {
        if (event->type != GDK_TOUCHPAD_PINCH) return FALSE;
        auto* self = static_cast<Impl*>(data);
        const GdkEventTouchpadPinch& p = event->touchpad_pinch;
        if (!self->takes(p.x, p.y)) return FALSE;
        if (p.phase == GDK_TOUCHPAD_GESTURE_PHASE_BEGIN) {
            self->pinch_scale = 1;
        } else if (p.phase == GDK_TOUCHPAD_GESTURE_PHASE_UPDATE && self->pinch_scale > 0 && p.scale > 0) {
            // The gesture reports its scale since it began, while magnify gets the change since
            // the last update: going from 1.1 to 1.2 passes about 0.09.
            model().magnify(p.scale / self->pinch_scale - 1, p.x, p.y);
            self->pinch_scale = p.scale;
            self->refresh();
        }
        return TRUE;
    }

    void connect() {
        gtk_widget_add_events(page, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                        GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_TOUCHPAD_GESTURE_MASK);
        // Connected after the default handler, so the overlay lands on top of the page's drawing.
        // The input handlers below run before it and can hold events back.
        handlers[0] = g_signal_connect_after(page, "draw", G_CALLBACK(on_draw), this);
        handlers[1] = g_signal_connect(page, "button-press-event", G_CALLBACK(on_press), this);
        handlers[2] = g_signal_connect(page, "button-release-event", G_CALLBACK(on_release), this);
        handlers[3] = g_signal_connect(page, "motion-notify-event", G_CALLBACK(on_motion), this);
        handlers[4] = g_signal_connect(page, "scroll-event", G_CALLBACK(on_scroll), this);
        handlers[5] = g_signal_connect(page, "event", G_CALLBACK(on_event), this);
    }
};

HdrSurface::HdrSurface(GtkWidget* window, GtkWidget* page) : impl_(std::make_unique<Impl>()) {
    impl_->window = window;
    impl_->page = page;
    impl_->connect();
}

HdrSurface::~HdrSurface() {
    forget_window();
}

// Removes the timer and handlers, which would otherwise call into a freed object. Everything is
// zeroed, so a second call, such as the destructor's, does nothing more.
void HdrSurface::forget_window() {
    Impl& m = *impl_;
    if (m.tick) g_source_remove(m.tick);
    m.tick = 0;
    if (m.page) {
        for (gulong h : m.handlers) {
            if (h && g_signal_handler_is_connected(m.page, h)) g_signal_handler_disconnect(m.page, h);
        }
    }
    for (gulong& h : m.handlers) h = 0;
    m.window = m.page = nullptr;
    m.attached = false;
}

// True only for the window given at construction, and no longer once forget_window() has run.
bool HdrSurface::has_content(void* window) {
    return window && window == impl_->window && impl_->page;
}

bool HdrSurface::attach(void* window) {
    if (!has_content(window)) return false;
    impl_->attached = true;
    return true;
}

// Pictures are kept, so a later attach() can show them again. The redraw wipes the overlay off the
// page.
void HdrSurface::detach() {
    Impl& m = *impl_;
    m.attached = false;
    m.pressed = false;
    m.fade_from.reset();
    m.release_cursor();
    if (m.page) gtk_widget_queue_draw(m.page);
}

// Does not redraw by itself: changed() must follow to queue the draw and start the fade's timer.
// No fade begins when the picture gave no surface.
void HdrSurface::set_picture(overlay::Picture photo, bool fade) {
    impl_->photo.set(std::move(photo));
    if (fade && impl_->photo.surface) impl_->fade_from = now_seconds();
}

void HdrSurface::set_detail(overlay::Picture patch) {
    impl_->patch.set(std::move(patch));
}

void HdrSurface::changed() {
    impl_->refresh();
}

bool HdrSurface::attached() const {
    return impl_->attached;
}

}  // namespace host
