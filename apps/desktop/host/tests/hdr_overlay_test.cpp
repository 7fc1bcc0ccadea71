// The HDR photo view over the real window on a private Xvfb display: the page drives it
// with the real commands, the X server's own pointer and wheel (xdotool) drive the view,
// and the page hears the "hdr-view" events; the screen shows the photo where the page
// asked.
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "commands/workspace.h"
#include "gtk_host.h"
#include "hdr_surface.h"
#include "json/json.h"
#include "overlay/hdr.h"
#include "shell/app_state.h"
#include "shell/asset_scope.h"
#include "shell/dispatch.h"
#include "shell/setup.h"
#include "testsupport.h"
#include "window_support.h"
#include "xvfb.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using windowtest::spin_until;

struct Pixel {
    int r = 0, g = 0, b = 0;
    bool operator==(const Pixel&) const = default;
};

// An "hdr-view" payload as the page got it, numbers written alike whatever their form.
std::string event_text(const json::Value& e) {
    auto num = [&](const char* k) {
        const json::Value* v = e.find(k);
        auto f = v ? v->get_f64() : std::nullopt;
        char out[64];
        std::snprintf(out, sizeof out, "%g", f ? *f : NAN);
        return std::string(out);
    };
    const json::Value* press = e.find("press");
    return "scale " + num("scale") + " x " + num("x") + " y " + num("y") + " ack " + num("ack") +
           (press && press->get_bool() == true ? " press" : "");
}

// The payloads one a line, for a failure's message.
std::string events_text(const std::vector<json::Value>& events) {
    std::string out;
    for (const auto& e : events) out += "\n  " + event_text(e);
    return out;
}

std::ostream& operator<<(std::ostream& o, const Pixel& p) {
    return o << "rgb(" << p.r << "," << p.g << "," << p.b << ")";
}

// One process, one display, one window with the real HDR view commands.
class HdrOverlay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        display = new xvfb::Display();
        home = new testsupport::TempDir();
        photo = new fs::path(home->path() / "quadrants.jpg");
        testsupport::photo(*photo, {"jpeg", "--size", "1200x900", "--pattern", "quadrants", "--quality", "95"});
        auto config = windowtest::start_gtk(*display, home->path());
        ASSERT_TRUE(config) << config.error();
        // The X server stamps each press with its own clock when it takes the request in:
        // on a busy machine xdotool's two clicks 60 ms apart can reach it further apart than
        // the default 400 ms of a double click. The view takes the window from the settings.
        g_object_set(gtk_settings_get_default(), "gtk-double-click-time", 5000, nullptr);
        commands = new lib::Commands();
        lib::add_hdrview_commands(*commands);
        lib::add_overlay_shell_commands(*commands);
        state = new lib::AppState();
        pool = new lib::TaskPool(8);
        window = new host::GtkHost(
            *config, [](lib::Call call) { return lib::invoke_handler(*commands, *state, *pool, std::move(call)); },
            commands->names());
        state->emit = [](std::string_view name, std::string payload) { window->emit(name, std::move(payload)); };
        state->host = window;
        auto opened = window->open(home->path() / "state.json");
        ASSERT_TRUE(opened) << opened.error();
        ASSERT_TRUE(spin_until([] {
            return !webkit_web_view_is_loading(window->view()) &&
                   page_js("return typeof window.__ZEPHLIN__") == "\"object\"";
        })) << "the page did not load";
        page_js("window.__hdr = []; window.__ZEPHLIN__.listen('hdr-view', (e) => window.__hdr.push(e)); return 1");
        ASSERT_TRUE(spin_until(
            [] { return page_js("return document.getElementById('root').childElementCount") != "0"; }, kPatience))
            << "the page did not mount";
    }
    static void TearDownTestSuite() {
        // The window and the display end with the process, as they do in the program.
    }
    void SetUp() override {
        setenv("ZL_HDR_FORCE", "1", 1);
        invoke("hdr_overlay_hide", "{\"release\":true}");
        page_js("window.__hdr.length = 0; return 1");
    }

    static std::string page_js(const std::string& body) { return windowtest::page_js(*window, body); }
    // The page's call of a command: its answer as JSON text, or "error: …".
    static std::string invoke(const std::string& cmd, const std::string& args) {
        return page_js("try { return await window.__ZEPHLIN__.invoke(" + json::to_string(json::Value(cmd)) + ", " +
                       args + "); } catch (e) { return 'error: ' + e; }");
    }
    // The "hdr-view" events the page heard since the last look.
    static std::vector<json::Value> page_events() {
        auto v = json::parse(page_js("return window.__hdr.splice(0)"));
        std::vector<json::Value> out;
        if (v && v->get_array()) out = *v->get_array();
        return out;
    }

    static std::string view_json(int seq, double scale, const std::string& box, const std::string& extra = "") {
        return R"({"box":)" + box + R"(,"clip":{"x":150,"y":60,"w":800,"h":600},"scale":)" + std::to_string(scale) +
               R"(,"x":0,"y":0,"seq":)" + std::to_string(seq) + extra + "}";
    }
    static std::string show_args(const std::string& view) {
        return R"({"path":)" + json::to_string(json::Value(photo->string())) + R"(,"requireHdr":false,"view":)" +
               view + "}";
    }
    static inline const std::string kBox = R"({"x":200,"y":100,"w":640,"h":480})";
    // How long the screen and the page may take to catch up on a busy machine.
    static constexpr std::chrono::seconds kPatience{10};

    static GtkWidget* content() { return GTK_WIDGET(window->view()); }

    // The screen at a point of page space, as the X server holds it.
    static Pixel screen_at(double px, double py) {
        int ox = 0, oy = 0;
        gtk_widget_translate_coordinates(content(), window->window(), 0, 0, &ox, &oy);
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(gtk_widget_get_window(window->window()),
                                                     ox + static_cast<int>(px), oy + static_cast<int>(py), 1, 1);
        Pixel p;
        if (!shot) return p;
        const guchar* d = gdk_pixbuf_get_pixels(shot);
        p = {d[0], d[1], d[2]};
        g_object_unref(shot);
        return p;
    }
    // The colour the page itself paints at a point of page space: the backgrounds of the
    // elements there laid over the view's own, as the page has them now (it mounts and
    // lays itself out in its own time).
    static Pixel page_paints(double px, double py) {
        GdkRGBA base{};
        webkit_web_view_get_background_color(window->view(), &base);
        std::string layers = page_js("const out = []; for (let e = document.elementFromPoint(" + std::to_string(px) +
                                     ", " + std::to_string(py) +
                                     "); e; e = e.parentElement) out.push(getComputedStyle(e).backgroundColor);"
                                     " return out");
        auto parsed = json::parse(layers);
        double r = base.red * 255, g = base.green * 255, b = base.blue * 255;
        if (parsed && parsed->get_array()) {
            const auto& all = *parsed->get_array();
            for (auto it = all.rbegin(); it != all.rend(); ++it) {
                const std::string* text = it->get_string();
                double lr = 0, lg = 0, lb = 0, la = 1;
                if (!text) continue;
                int n = std::sscanf(text->c_str(), "rgba(%lf, %lf, %lf, %lf)", &lr, &lg, &lb, &la);
                if (n != 4 && std::sscanf(text->c_str(), "rgb(%lf, %lf, %lf)", &lr, &lg, &lb) != 3) continue;
                r = lr * la + r * (1 - la), g = lg * la + g * (1 - la), b = lb * la + b * (1 - la);
            }
        }
        return {static_cast<int>(std::lround(r)), static_cast<int>(std::lround(g)), static_cast<int>(std::lround(b))};
    }
    // The screen at the point once it shows what the page paints there, or what it shows
    // after the wait, beside what the page paints.
    static std::pair<Pixel, Pixel> screen_shows_page(double px, double py) {
        Pixel got, want;
        spin_until(
            [&] {
                want = page_paints(px, py);
                got = screen_at(px, py);
                return near(got, want);
            },
            kPatience);
        return {got, want};
    }
    static bool near(Pixel a, Pixel b) {
        return std::abs(a.r - b.r) < 24 && std::abs(a.g - b.g) < 24 && std::abs(a.b - b.b) < 24;
    }
    // The screen at the point once it shows the colour (drawing runs behind on a busy
    // machine), or what it shows after the wait.
    static Pixel screen_becomes(double px, double py, Pixel want) {
        Pixel got;
        spin_until(
            [&] {
                got = screen_at(px, py);
                return near(got, want);
            },
            kPatience);
        return got;
    }
    // The events the page heard until `done` says they are complete (or the wait ends).
    template <typename F>
    static std::vector<json::Value> events_until(F&& done) {
        std::vector<json::Value> all;
        spin_until(
            [&] {
                for (auto& e : page_events()) all.push_back(std::move(e));
                return !all.empty() && done(all);
            },
            kPatience);
        return all;
    }
    static void save_screen(const std::string& name) {
        GdkWindow* gdk = gtk_widget_get_window(window->window());
        GdkPixbuf* shot =
            gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
        ASSERT_NE(shot, nullptr);
        gdk_pixbuf_save(shot, (testsupport::bin_dir() / name).c_str(), "png", nullptr, nullptr);
        g_object_unref(shot);
    }

    // xdotool's actions on the display, with every point in page space ("@x,y" moves there).
    static void pointer(const std::string& actions) {
        int ox = 0, oy = 0, rx = 0, ry = 0;
        gtk_widget_translate_coordinates(content(), window->window(), 0, 0, &ox, &oy);
        gdk_window_get_origin(gtk_widget_get_window(window->window()), &rx, &ry);
        std::string command = "xdotool";
        size_t i = 0;
        while (i < actions.size()) {
            size_t end = actions.find(' ', i);
            std::string word = actions.substr(i, end == std::string::npos ? std::string::npos : end - i);
            i = end == std::string::npos ? actions.size() : end + 1;
            if (word.starts_with("@")) {
                int x = 0, y = 0;
                std::sscanf(word.c_str(), "@%d,%d", &x, &y);
                word = "mousemove " + std::to_string(rx + ox + x) + " " + std::to_string(ry + oy + y);
            }
            command += " " + word;
        }
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    static inline xvfb::Display* display = nullptr;
    static inline testsupport::TempDir* home = nullptr;
    static inline fs::path* photo = nullptr;
    static inline lib::Commands* commands = nullptr;
    static inline lib::AppState* state = nullptr;
    static inline lib::TaskPool* pool = nullptr;
    static inline host::GtkHost* window = nullptr;
};

TEST_F(HdrOverlay, TheScreenIsSupportedOnlyWhenForced) {
    unsetenv("ZL_HDR_FORCE");
    EXPECT_EQ(invoke("hdr_overlay_supported", "{}"), "false");
    setenv("ZL_HDR_FORCE", "0", 1);
    EXPECT_EQ(invoke("hdr_overlay_supported", "{}"), "false");
    setenv("ZL_HDR_FORCE", "1", 1);
    EXPECT_EQ(invoke("hdr_overlay_supported", "{}"), "true");
}

TEST_F(HdrOverlay, ThePhotoLiesWhereThePageAsksAndLeavesWithHide) {
    // Before: the page alone, drawn, under the box and beside it inside the clip.
    for (auto [x, y] : {std::pair{360.0, 220.0}, std::pair{170.0, 80.0}}) {
        auto [got, want] = screen_shows_page(x, y);
        ASSERT_PRED2(near, got, want) << "the page is not on the screen at " << x << "," << y;
    }

    ASSERT_EQ(invoke("hdr_overlay_show", show_args(view_json(1, 1, kBox, R"(,"nav":{"w":160,"h":120})"))), "true");
    EXPECT_TRUE(window->hdr_surface()->attached());
    // The four quadrants of the photo at the centres of the box's quarters; the page
    // still shows inside the clip where the photo does not lie.
    struct Spot {
        double x, y;
        Pixel want;
    };
    for (const Spot& s : {Spot{360, 220, {255, 0, 0}}, Spot{680, 220, {0, 255, 0}}, Spot{360, 460, {0, 0, 255}},
                          Spot{680, 460, {255, 255, 255}}}) {
        EXPECT_PRED2(near, screen_becomes(s.x, s.y, s.want), s.want) << "at " << s.x << "," << s.y;
    }
    {
        auto [got, want] = screen_shows_page(170, 80);
        EXPECT_PRED2(near, got, want) << "the page beside the box";
    }
    save_screen("hdr_overlay_shown.png");

    // A move with the same number moves the box but keeps zoom; a new number with "glide"
    // animates to the page's zoom, and the navigator appears in the box's corner.
    std::string moved = R"({"x":240,"y":100,"w":640,"h":480})";
    EXPECT_EQ(invoke("hdr_overlay_move", R"({"view":)" + view_json(1, 4, moved) + "}"), "null");
    EXPECT_DOUBLE_EQ(overlay::view().box().x, 240);
    EXPECT_DOUBLE_EQ(overlay::view().scale(), 1);
    EXPECT_PRED2(near, screen_becomes(400, 220, {255, 0, 0}), (Pixel{255, 0, 0}));
    EXPECT_EQ(invoke("hdr_overlay_move",
                     R"({"view":)" + view_json(2, 2, moved, R"(,"nav":{"w":160,"h":120},"glide":true)") + "}"),
              "null");
    // The glide is told to the page as it goes, ending at the target; a jump would tell
    // nothing. How many steps the page hears, and whether the glide is still running when
    // the answer gets back here, depends on the machine's load: the steps in between are
    // the view's own unit test, on its own clock.
    // The text shows six digits, so a step just short of the end (1.9999953) reads as the
    // end too: the glide has ended when the scale heard is the target itself.
    auto glide = events_until([](auto& all) {
        return event_text(all.back()) == "scale 2 x 0 y 0 ack 2" && testsupport::member(all.back(), "scale").get_f64() == 2.0;
    });
    ASSERT_FALSE(glide.empty());
    EXPECT_EQ(event_text(glide.back()), "scale 2 x 0 y 0 ack 2") << events_text(glide);
    for (size_t i = 0; i < glide.size(); ++i) {
        const double scale = *testsupport::member(glide[i], "scale").get_f64();
        EXPECT_TRUE(scale >= 1 && scale <= 2 && (i == 0 || scale >= *testsupport::member(glide[i - 1], "scale").get_f64()))
            << events_text(glide);
    }
    EXPECT_FALSE(overlay::view().animating());
    EXPECT_DOUBLE_EQ(overlay::view().scale(), 2);
    ASSERT_TRUE(overlay::view().nav_rect());
    EXPECT_EQ(*overlay::view().nav_rect(), (overlay::Rect{880 - 14 - 160, 580 - 14 - 120, 160, 120}));
    // The navigator: its dimmed top-left (outside the visible middle half) is darker than
    // the photo's red at the same place of the photo.
    Pixel nav_corner = screen_becomes(706 + 10, 446 + 10, {128, 0, 0});
    EXPECT_GT(nav_corner.r, 60);
    EXPECT_LT(nav_corner.r, 200);
    save_screen("hdr_overlay_zoomed.png");

    // The full-resolution patch, then its hide.
    EXPECT_EQ(invoke("hdr_overlay_detail", R"({"path":)" + json::to_string(json::Value(photo->string())) +
                                               R"(,"region":{"x":0.25,"y":0.25,"w":0.5,"h":0.5},"outW":600})"),
              "true");
    ASSERT_TRUE(overlay::view().detail_fraction());
    EXPECT_EQ(*overlay::view().detail_fraction(), (overlay::Rect{0.25, 0.25, 0.5, 0.5}));
    EXPECT_PRED2(near, screen_becomes(520, 300, {255, 0, 0}), (Pixel{255, 0, 0}));  // the patch's own red
    EXPECT_EQ(invoke("hdr_overlay_detail_hide", "{}"), "null");
    EXPECT_FALSE(overlay::view().detail_fraction());

    // Hide: the page shows again, the photo stays prepared.
    EXPECT_EQ(invoke("hdr_overlay_hide", "{}"), "null");
    EXPECT_FALSE(window->hdr_surface()->attached());
    EXPECT_FALSE(overlay::view().showing());
    EXPECT_EQ(overlay::images().order().size(), 1u);
    {
        // Nothing but the hide asks for a redraw here: a photo left on the screen stays.
        auto [got, want] = screen_shows_page(360, 220);
        EXPECT_PRED2(near, got, want) << "the page under the box after the hide";
    }
    // A move while hidden changes nothing.
    EXPECT_EQ(invoke("hdr_overlay_move", R"({"view":)" + view_json(3, 1, kBox) + "}"), "null");
    EXPECT_DOUBLE_EQ(overlay::view().box().x, 240);
}

TEST_F(HdrOverlay, PointerAndWheelGiveThePageItsViewEvents) {
    ASSERT_EQ(invoke("hdr_overlay_show", show_args(view_json(5, 1, kBox, R"(,"nav":{"w":160,"h":120})"))), "true");
    ASSERT_PRED2(near, screen_becomes(360, 220, {255, 0, 0}), (Pixel{255, 0, 0})) << "the photo is not on the screen";
    auto is_press = [](const json::Value& e) { return testsupport::member(e, "press").get_bool() == true; };
    // A report of exactly this state (an animation's last steps print like their target).
    auto at = [](const json::Value& e, double scale, double x, double y) {
        return testsupport::member(e, "press").get_bool() == false && testsupport::member(e, "scale").get_f64() == scale &&
               testsupport::member(e, "x").get_f64() == x && testsupport::member(e, "y").get_f64() == y;
    };
    // A gesture's reports begin with its press; what comes before is the last gesture's
    // final report arriving late.
    auto from_press = [&](std::vector<json::Value> all) {
        auto first = std::find_if(all.begin(), all.end(), is_press);
        all.erase(all.begin(), first);
        return all;
    };

    // A double click at zoom 1 zooms to 3 about the clicked point: two presses first,
    // then the animation's changes growing towards the target, the last one at it. How
    // many steps lie between depends on how often the busy main loop got to tick.
    pointer("@360,220 click --repeat 2 --delay 60 1");
    auto events = events_until([&](auto& all) { return at(all.back(), 3, 320, 240); });
    ASSERT_GE(events.size(), 3u) << events_text(events);
    EXPECT_EQ(event_text(events[0]), "scale 1 x 0 y 0 ack 5 press") << events_text(events);
    EXPECT_EQ(event_text(events[1]), "scale 1 x 0 y 0 ack 5 press") << events_text(events);
    for (size_t i = 2; i < events.size(); ++i) {
        EXPECT_FALSE(is_press(events[i])) << events_text(events);
        EXPECT_GE(*testsupport::member(events[i], "scale").get_f64(), *testsupport::member(events[i - 1], "scale").get_f64()) << events_text(events);
    }
    EXPECT_EQ(event_text(events.back()), "scale 3 x 320 y 240 ack 5");
    // Throttled: no two changes within 12 ms is not visible from here, but far fewer
    // reports than the animation's 120 ticks per second for 0.28 s would give.
    EXPECT_LE(events.size(), 2u + 40u);
    save_screen("hdr_overlay_double_click.png");

    // A drag pans with the pointer; the final report comes with the release.
    pointer("@500,300 mousedown 1 sleep 0.03 @480,290 sleep 0.03 @460,280 sleep 0.03 @440,270 sleep 0.03 mouseup 1");
    events = from_press(
        events_until([&](auto& all) { return !overlay::view().dragging() && at(all.back(), 3, 260, 210); }));
    ASSERT_GE(events.size(), 2u) << events_text(events);
    EXPECT_TRUE(is_press(events[0])) << events_text(events);
    EXPECT_EQ(event_text(events.back()), "scale 3 x 260 y 210 ack 5");

    // One wheel notch upwards zooms in about the pointer by e^(30 × 0.0022).
    pointer("@500,300 click 4");
    const double wheeled = 3 * std::exp(30 * 0.0022);
    events = events_until([&](auto& all) { return std::abs(*testsupport::member(all.back(), "scale").get_f64() - wheeled) < 1e-9; });
    ASSERT_FALSE(events.empty());
    EXPECT_FALSE(is_press(events.back())) << events_text(events);
    EXPECT_NEAR(*testsupport::member(events.back(), "scale").get_f64(), wheeled, 1e-9) << events_text(events);
    EXPECT_EQ(overlay::view().seq(), 5);

    // Hidden, the view lets the pointer through to the page: no more events.
    EXPECT_EQ(invoke("hdr_overlay_hide", "{}"), "null");
    page_events();
    page_js("window.__seen = ''; addEventListener('mousedown', () => window.__seen += 'p', true);"
            " addEventListener('wheel', () => window.__seen += 'w', true); return 1");
    pointer("@360,220 click 1 click 4");
    EXPECT_TRUE(spin_until(
        [] { return page_js("return window.__seen.includes('p') && window.__seen.includes('w')") == "true"; },
        kPatience))
        << "the page did not get the click and the wheel: " << page_js("return window.__seen");
    EXPECT_TRUE(page_events().empty());
}

}  // namespace
