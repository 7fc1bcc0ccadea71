// The HDR photo view over the window's web view: it draws the view's model with cairo
// right after the page has drawn itself (the photo with its fade, the detail patch, the
// navigator), clipped to the page's clip rectangle, and takes the pointer, the wheel and
// the touchpad pinch over that rectangle before the page sees them, feeding them and the
// clock into the model. A widget laid over the page would cut a hole into the page's
// accelerated drawing, so none is. GTK 3 cannot put more than standard range on the
// screen, so the photo is drawn as its standard rendition.
#pragma once

#include <memory>

#include "overlay/hdr.h"

typedef struct _GtkWidget GtkWidget;

namespace host {

class HdrSurface : public overlay::Surface {
public:
    // `window` is the GtkWindow the commands name; `page` the web view (page space is its
    // coordinate space).
    HdrSurface(GtkWidget* window, GtkWidget* page);
    ~HdrSurface() override;
    HdrSurface(const HdrSurface&) = delete;
    HdrSurface& operator=(const HdrSurface&) = delete;

    // The window is gone: nothing may be attached any more.
    void forget_window();

    bool has_content(void* window) override;
    bool attach(void* window) override;
    void detach() override;
    void set_picture(overlay::Picture photo, bool fade) override;
    void set_detail(overlay::Picture patch) override;
    void changed() override;

    // True while the view lies over the page.
    bool attached() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace host
