// The photo viewer's native HDR view: show, move, hide, the full-resolution detail patch
// and the screen check. Slow steps (decoding, rendering) run on the blocking pool, every
// step that touches the window on the main loop; the view's changes reach the page as
// "hdr-view" events.
#include <glib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "json/json.h"
#include "commands/workspace.h"
#include "overlay/hdr.h"
#include "shell/app_state.h"
#include "shell/dispatch.h"
#include "shell/host.h"

namespace hdrview {

// The view's reports, as "hdr-view" events; on the main thread.
void on_view_change(double zoom, double pan_x, double pan_y, int64_t seq, int32_t kind);

namespace {

struct Rect {
    double x = 0, y = 0, w = 0, h = 0;
    static const json::Record<Rect>& json_record() {
        static constexpr json::Field<Rect> fields[] = {
            json::field<&Rect::x>("x"),
            json::field<&Rect::y>("y"),
            json::field<&Rect::w>("w"),
            json::field<&Rect::h>("h"),
        };
        static constexpr json::Record<Rect> record{"Rect", fields};
        return record;
    }
};

struct Size {
    double w = 0, h = 0;
    static const json::Record<Size>& json_record() {
        static constexpr json::Field<Size> fields[] = {
            json::field<&Size::w>("w"),
            json::field<&Size::h>("h"),
        };
        static constexpr json::Record<Size> record{"Size", fields};
        return record;
    }
};

// The geometry the page sends with show and move.
struct View {
    Rect box, clip;
    double scale = 1, x = 0, y = 0, seq = 0;
    std::optional<Size> nav;
    std::optional<bool> glide;
    static const json::Record<View>& json_record() {
        static constexpr json::Field<View> fields[] = {
            json::field<&View::box>("box"),
            json::field<&View::clip>("clip"),
            json::field<&View::scale>("scale"),
            json::field<&View::x>("x"),
            json::field<&View::y>("y"),
            json::field<&View::seq>("seq"),
            json::field<&View::nav>("nav", json::Need::optional),
            json::field<&View::glide>("glide", json::Need::optional),
        };
        static constexpr json::Record<View> record{"View", fields};
        return record;
    }
};

using Params = std::array<double, overlay::kViewParams>;

Params flatten(const View& v) {
    return {v.box.x,  v.box.y,  v.box.w, v.box.h, v.clip.x, v.clip.y, v.clip.w, v.clip.h,
            v.scale,  v.x,      v.y,     v.seq,   v.nav ? v.nav->w : 0, v.nav ? v.nav->h : 0,
            v.glide.value_or(false) ? 1.0 : 0.0};
}

// Set by the first show that prepared its photo; the view cannot report before that.
std::mutex app_lock;
lib::Emit app_handle;

std::atomic<uint64_t> detail_generation{0};
std::mutex detail_render_lock;  // one detail render at a time, up to its show step

constexpr auto kMainThreadWait = std::chrono::seconds(5);

// Runs the step on the main loop and waits for it at most 5 s; false when it did not
// finish in time (it still runs later).
bool on_main_thread(std::function<void()> step) {
    struct Done {
        std::mutex lock;
        std::condition_variable cv;
        bool done = false;
    };
    struct Job {
        std::function<void()> step;
        std::shared_ptr<Done> done;
    };
    auto done = std::make_shared<Done>();
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* job = static_cast<Job*>(data);
            try {
                job->step();
            } catch (...) {
                // A failed native step must not end the main loop.
            }
            std::lock_guard guard(job->done->lock);
            job->done->done = true;
            job->done->cv.notify_all();
            return G_SOURCE_REMOVE;
        },
        new Job{std::move(step), done}, [](gpointer data) { delete static_cast<Job*>(data); });
    std::unique_lock lock(done->lock);
    return done->cv.wait_until(lock, std::chrono::steady_clock::now() + kMainThreadWait, [&] { return done->done; });
}

void* window_of(const lib::AppState& state) { return state.host ? state.host->native_window() : nullptr; }

Result<json::Value> supported(const lib::Call&, lib::AppState& state) {
    void* window = window_of(state);
    if (!window) return json::Value(false);
    auto answer = std::make_shared<std::atomic<bool>>(false);
    bool in_time = on_main_thread([window, answer] { answer->store(zl_hdr_supported(window) == 1); });
    return json::Value(in_time && answer->load());
}

Result<json::Value> show(const lib::Call& call, lib::AppState& state) {
    std::string path = TRY(lib::path_arg(call, "path"));
    bool require_hdr = TRY(lib::arg<bool>(call, "requireHdr"));
    View view = TRY(lib::arg<View>(call, "view"));
    if (zl_hdr_prepare(path.c_str(), require_hdr ? 1 : 0) != 1) return json::Value(false);
    {
        std::lock_guard guard(app_lock);
        if (!app_handle) app_handle = state.emit;
    }
    zl_hdr_set_callback(on_view_change);
    if (void* window = window_of(state)) {
        Params params = flatten(view);
        on_main_thread([window, path, params] { zl_hdr_show(window, path.c_str(), params.data()); });
    }
    return json::Value(true);
}

Result<json::Value> move(const lib::Call& call, lib::AppState& state) {
    View view = TRY(lib::arg<View>(call, "view"));
    if (void* window = window_of(state)) zl_hdr_move(window, flatten(view).data());
    return json::Value();
}

Result<json::Value> hide(const lib::Call& call, lib::AppState& state) {
    bool release = TRY(lib::opt_arg<bool>(call, "release")).value_or(false);
    ++detail_generation;  // a detail render in flight is dropped
    if (void* window = window_of(state)) zl_hdr_hide(window);
    // The caches hold no window's state, so they are freed even without one.
    if (release) zl_hdr_release();
    return json::Value();
}

Result<json::Value> detail(const lib::Call& call, lib::AppState& state) {
    std::string path = TRY(lib::path_arg(call, "path"));
    Rect region = TRY(lib::arg<Rect>(call, "region"));
    int32_t out_w = TRY(lib::arg<int32_t>(call, "outW"));
    uint64_t generation = ++detail_generation;
    std::lock_guard guard(detail_render_lock);
    if (detail_generation.load() != generation) return json::Value(false);
    if (zl_hdr_detail_render(path.c_str(), region.x, region.y, region.w, region.h, out_w) != 1) {
        return json::Value(false);
    }
    // A newer request or a hide came while this one rendered: its patch stays pending
    // and the next detail show or hide drops it.
    if (detail_generation.load() != generation) return json::Value(false);
    if (window_of(state)) {
        on_main_thread([region] { zl_hdr_detail_show(region.x, region.y, region.w, region.h); });
    }
    return json::Value(true);
}

}  // namespace

void on_view_change(double zoom, double pan_x, double pan_y, int64_t seq, int32_t kind) {
    lib::Emit emit;
    {
        std::lock_guard guard(app_lock);
        emit = app_handle;
    }
    if (!emit) return;
    json::Object payload(json::Order::insertion);
    payload.set("scale", json::Value(zoom));
    payload.set("x", json::Value(pan_x));
    payload.set("y", json::Value(pan_y));
    payload.set("ack", json::Value(static_cast<long long>(seq)));
    payload.set("press", json::Value(kind != 0));
    try {
        emit("hdr-view", json::to_string(json::Value(std::move(payload))));
    } catch (...) {
        // The page may be gone; the view goes on.
    }
}

// Its failure is the command's answer, never the end of the program.
Result<json::Value> detail_hide(const lib::Call&, lib::AppState& state) {
    ++detail_generation;
    void* window = window_of(state);
    if (!window) return json::Value();
    if (!overlay::window_has_content(window)) return fail("view to be installed in window");
    zl_hdr_detail_hide();
    return json::Value();
}

}  // namespace hdrview

namespace lib {

void add_hdrview_commands(Commands& commands) {
    commands.add("hdr_overlay_supported", Kind::async, hdrview::supported);
    commands.add("hdr_overlay_show", Kind::async, hdrview::show);
    commands.add("hdr_overlay_move", Kind::sync, hdrview::move);
    commands.add("hdr_overlay_hide", Kind::sync, hdrview::hide);
    commands.add("hdr_overlay_detail", Kind::async, hdrview::detail);
}

void add_overlay_shell_commands(Commands& commands) {
    commands.add("hdr_overlay_detail_hide", Kind::sync, hdrview::detail_hide);
}

}  // namespace lib
