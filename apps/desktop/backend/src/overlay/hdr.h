// The HDR photo view's C-callable interface. A window is the host's native window
// (a GtkWindow) as an untyped pointer; paths are borrowed NUL-terminated UTF-8; the view
// geometry is 15 consecutive doubles (box x, y, w, h; clip x, y, w, h; zoom; pan x, y;
// sequence number; navigator w, h; animate), in page space. Results: 1 yes, 0 no.
//
// Main thread only: supported, show, move, hide, detail_show, detail_hide. Any thread:
// prepare, detail_render, release, set_callback. The callback is called on the main thread.
#pragma once

#include <cstdint>

#include "overlay/images.h"
#include "overlay/view.h"

extern "C" {

typedef void (*zl_hdr_view_callback)(double zoom, double pan_x, double pan_y, int64_t seq, int32_t kind);

// 1 when the window's screen shows more than standard range, or ZL_HDR_FORCE=1 is set.
int32_t zl_hdr_supported(void* window);
// 1 when a thumbnail of the file is cached, made now or earlier.
int32_t zl_hdr_prepare(const char* path, int32_t require_hdr);
// Lays the prepared thumbnail over the window; nothing when it was not prepared.
void zl_hdr_show(void* window, const char* path, const double* params);
// New geometry for the shown photo; nothing while hidden.
void zl_hdr_move(void* window, const double* params);
// Removes the view, back to zoom 1 and pan 0; the caches stay.
void zl_hdr_hide(void* window);
void zl_hdr_set_callback(zl_hdr_view_callback callback);
// Empties the thumbnail and full-resolution caches.
void zl_hdr_release(void);
// Renders the region (fractions of the photo, origin top-left) into the pending patch.
int32_t zl_hdr_detail_render(const char* path, double x, double y, double w, double h, int32_t max_px);
// Shows the pending patch there; nothing when none is pending or nothing is shown.
void zl_hdr_detail_show(double x, double y, double w, double h);
void zl_hdr_detail_hide(void);
}

namespace overlay {

// The toolkit's widget over the window's web view. Called on the main thread.
class Surface {
public:
    virtual ~Surface() = default;
    // True when the window has the content the view lies over.
    virtual bool has_content(void* window) = 0;
    // Puts the view on top of the window's content (again); false when it cannot.
    virtual bool attach(void* window) = 0;
    // Takes the view off the window.
    virtual void detach() = 0;
    // The photo (fading it in when `fade`), the patch (none: no patch).
    virtual void set_picture(Picture photo, bool fade) = 0;
    virtual void set_detail(Picture patch) = 0;
    // The view's model changed: draw it again.
    virtual void changed() = 0;
};

// Registers the widget (none: the view only keeps its model, as without a display).
void set_surface(Surface* surface);
// True when the window has the content the view lies over (always, without a widget).
bool window_has_content(void* window);
// The view's model and pictures, for the widget.
View& view();
Images& images();
// The registered callback, as the widget reports presses and changes through the model.
void report(double zoom, double pan_x, double pan_y, int64_t seq, int32_t kind);

}  // namespace overlay
