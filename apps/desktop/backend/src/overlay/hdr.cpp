/*
 * Joins the C entry points to three things: the view model that holds the geometry, the picture
 * store, and an optional widget. An entry point changes the model or the store first and then
 * passes the outcome to the widget, if one is registered. Details take two steps: a render leaves
 * a patch pending in the store, and a later show takes it out and places it.
 */
#include "overlay/hdr.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace overlay {

namespace {

// Atomic because the callback may be set from any thread while the main thread reports.
std::atomic<zl_hdr_view_callback> registered{nullptr};
Surface* surface = nullptr;

}  // namespace

void report(double zoom, double pan_x, double pan_y, int64_t seq, int32_t kind) {
    // Loaded once into a local, so clearing the callback between the test and the call cannot lead
    // to a call through null.
    if (auto callback = registered.load()) callback(zoom, pan_x, pan_y, seq, kind);
}

View& view() {
    static View* v = [] {
        auto* made = new View();  // lives as long as the process, like the widget
        made->set_callback(report);
        return made;
    }();
    return *v;
}

Images& images() {
    static Images* i = new Images(library_decoder());
    return *i;
}

void set_surface(Surface* s) { surface = s; }

bool window_has_content(void* window) { return !surface || surface->has_content(window); }

}  // namespace overlay

using overlay::images;
using overlay::surface;
using overlay::view;

extern "C" {

int32_t zl_hdr_supported(void* window) {
    if (!window) return 0;
    // GTK 3 cannot put more than standard range on the screen.
    const char* force = std::getenv("ZL_HDR_FORCE");
    return force && std::strcmp(force, "1") == 0 ? 1 : 0;
}

int32_t zl_hdr_prepare(const char* path, int32_t require_hdr) {
    if (!path) return 0;
    return images().prepare(path, require_hdr != 0) ? 1 : 0;
}

void zl_hdr_show(void* window, const char* path, const double* params) {
    if (!window || !path || !params) return;
    overlay::Picture thumb = images().thumbnail(path);
    if (!thumb) return;
    // Comes before the model changes, so a window that cannot take the view leaves the model as it
    // was.
    if (surface && !surface->attach(window)) return;
    bool fade = view().show(path, params);
    if (surface) {
        surface->set_picture(std::move(thumb), fade);
        surface->changed();
    }
}

void zl_hdr_move(void*, const double* params) {
    if (!params || !view().showing()) return;
    view().move(params);
    if (surface) surface->changed();
}

void zl_hdr_hide(void*) {
    view().hide();
    // A pending patch does not record its photo, so one left here could appear over the next photo
    // shown.
    images().drop_pending();
    if (surface) {
        surface->detach();
        surface->set_picture(nullptr, false);
        surface->set_detail(nullptr);
    }
}

void zl_hdr_set_callback(zl_hdr_view_callback callback) { overlay::registered.store(callback); }

void zl_hdr_release(void) { images().release(); }

int32_t zl_hdr_detail_render(const char* path, double x, double y, double w, double h, int32_t max_px) {
    if (!path) return 0;
    return images().render_detail(path, x, y, w, h, max_px) ? 1 : 0;
}

void zl_hdr_detail_show(double x, double y, double w, double h) {
    // Taking the patch empties the store even when the model then refuses it, so a refused patch
    // has to be rendered again.
    overlay::Picture patch = images().take_pending();
    if (!patch || !view().show_detail({x, y, w, h})) return;
    if (surface) {
        surface->set_detail(std::move(patch));
        surface->changed();
    }
}

void zl_hdr_detail_hide(void) {
    view().hide_detail();
    if (surface) {
        surface->set_detail(nullptr);
        surface->changed();
    }
}
}
