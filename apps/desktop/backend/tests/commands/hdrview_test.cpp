// The HDR view's commands against the real view model and real photo files; the test's
// thread is the main loop that the commands post their window steps to.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "commands/workspace.h"
#include "json/json.h"
#include "overlay/hdr.h"
#include "shell/app_state.h"
#include "shell/dispatch.h"
#include "shell/host.h"
#include "fifo.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

// Every "hdr-view" payload, as text. The first successful show keeps the handle it met
// for the rest of the run, so all tests share one recorder.
std::vector<std::string> hdr_events;
void record_event(std::string_view name, std::string payload) {
    if (name == "hdr-view") hdr_events.push_back(std::move(payload));
}

class FakeHost : public lib::Host {
public:
    void* window = nullptr;
    bool emit(std::string_view, std::string) override { return true; }
    bool request_exit(int) override { return true; }
    void cleanup() override {}
    Result<void> set_menu(std::string_view) override { return {}; }
    void* native_window() override { return window; }
};

class FakeSurface : public overlay::Surface {
public:
    bool content = true;
    bool attached = false;
    overlay::Picture photo, patch;
    int fades = 0;
    bool has_content(void*) override { return content; }
    bool attach(void*) override { return attached = content; }
    void detach() override { attached = false; }
    void set_picture(overlay::Picture p, bool fade) override {
        photo = std::move(p);
        fades += fade;
    }
    void set_detail(overlay::Picture p) override { patch = std::move(p); }
    void changed() override {}
};

json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

class HdrViewCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        photo = new fs::path(*dir / "photo.jpg");
        testsupport::photo(*photo, {"jpeg", "--size", "640x480", "--pattern", "noise", "--seed", "3"});
        large = new fs::path(*dir / "large.jpg");
        testsupport::photo(*large, {"jpeg", "--size", "6000x4000", "--pattern", "noise", "--seed", "4"});
    }
    static void TearDownTestSuite() {
        delete photo;
        delete large;
        delete dir;
    }
    void SetUp() override {
        lib::add_shell_commands(commands);
        lib::add_hdrview_commands(commands);
        state.emit = record_event;
        state.host = &host;
        host.window = this;  // any non-null pointer stands for the window
        overlay::set_surface(&surface);
        zl_hdr_hide(nullptr);
        zl_hdr_release();
        hdr_events.clear();
    }
    void TearDown() override { overlay::set_surface(nullptr); }

    // Answers the call, running the main loop meanwhile as the window's loop would.
    Result<json::Value> call(const std::string& name, std::string_view args = "{}") {
        auto promise = std::make_shared<std::promise<Result<json::Value>>>();
        auto future = promise->get_future();
        bool handled = lib::invoke_handler(
            commands, state, pool,
            lib::Call{name, parse(args), lib::Resolver([promise](Result<json::Value> r) { promise->set_value(r); })});
        EXPECT_TRUE(handled) << name;
        if (!handled) return fail("not found");
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            if (std::chrono::steady_clock::now() > end) return fail("no answer");
        }
        return future.get();
    }
    std::future<Result<json::Value>> start(const std::string& name, std::string_view args) {
        auto promise = std::make_shared<std::promise<Result<json::Value>>>();
        auto future = promise->get_future();
        lib::invoke_handler(
            commands, state, pool,
            lib::Call{name, parse(args), lib::Resolver([promise](Result<json::Value> r) { promise->set_value(r); })});
        return future;
    }
    static std::string view_json(int seq, double scale = 1, std::string extra = "") {
        return R"({"box":{"x":100,"y":50,"w":400,"h":300},"clip":{"x":0,"y":0,"w":800,"h":600},"scale":)" +
               std::to_string(scale) + R"(,"x":0,"y":0,"seq":)" + std::to_string(seq) + extra + "}";
    }
    std::string show_args(const fs::path& path, const std::string& view, bool require_hdr = false) {
        return R"({"path":)" + json::to_string(json::Value(path.string())) +
               R"(,"requireHdr":)" + (require_hdr ? "true" : "false") + R"(,"view":)" + view + "}";
    }

    static inline testsupport::TempDir* dir = new testsupport::TempDir();
    static inline fs::path* photo = nullptr;
    static inline fs::path* large = nullptr;
    FakeHost host;
    FakeSurface surface;
    lib::AppState state;
    lib::Commands commands;
    lib::TaskPool pool{8};
};

TEST_F(HdrViewCommands, AnUnsupportedScreenOrNoWindowAnswersAsWithoutTheView) {
    {
        testsupport::ScopedEnv plain("ZL_HDR_FORCE", std::nullopt);
        EXPECT_EQ(call("hdr_overlay_supported"), json::Value(false));
    }
    {
        testsupport::ScopedEnv forced("ZL_HDR_FORCE", "1");
        EXPECT_EQ(call("hdr_overlay_supported"), json::Value(true));
        host.window = nullptr;
        EXPECT_EQ(call("hdr_overlay_supported"), json::Value(false));
    }
    // Without a window the photo is still prepared, and nothing else happens.
    EXPECT_EQ(call("hdr_overlay_show", show_args(*photo, view_json(1))), json::Value(true));
    EXPECT_FALSE(overlay::view().showing());
    EXPECT_EQ(call("hdr_overlay_move", R"({"view":)" + view_json(2) + "}"), json::Value());
    EXPECT_EQ(call("hdr_overlay_detail_hide"), json::Value());
    EXPECT_EQ(call("hdr_overlay_hide"), json::Value());
}

TEST_F(HdrViewCommands, ShowMoveAndHideDriveTheView) {
    // An unreadable photo or a standard-range one where range is required: nothing on screen.
    EXPECT_EQ(call("hdr_overlay_show", show_args(*dir / "missing.jpg", view_json(1))), json::Value(false));
    EXPECT_EQ(call("hdr_overlay_show", show_args(*photo, view_json(1), true)), json::Value(false));
    EXPECT_FALSE(surface.attached);
    EXPECT_TRUE(hdr_events.empty());

    ASSERT_EQ(call("hdr_overlay_show", show_args(*photo, view_json(7, 2, R"(,"nav":{"w":80,"h":60})"))),
              json::Value(true));
    EXPECT_TRUE(surface.attached);
    ASSERT_TRUE(surface.photo);
    EXPECT_EQ(surface.photo->width, 640u);
    EXPECT_EQ(surface.fades, 1);
    EXPECT_DOUBLE_EQ(overlay::view().scale(), 2);
    EXPECT_TRUE(overlay::view().nav_rect());

    // "seq" 7.0 is the 7 already taken: the box moves, zoom stays.
    std::string same = view_json(7, 4);
    same.replace(same.find("\"seq\":7"), 7, "\"seq\":7.0");
    same.replace(same.find("\"x\":100"), 7, "\"x\":150");
    EXPECT_EQ(call("hdr_overlay_move", R"({"view":)" + same + "}"), json::Value());
    EXPECT_DOUBLE_EQ(overlay::view().box().x, 150);
    EXPECT_DOUBLE_EQ(overlay::view().scale(), 2);
    EXPECT_FALSE(overlay::view().nav_rect());  // no "nav" this time

    // The view's reports reach the page in order, with the page's number as "ack".
    overlay::view().mouse_down(300, 200, 1);
    ASSERT_EQ(hdr_events.size(), 1u);
    EXPECT_EQ(hdr_events[0], R"({"scale":2.0,"x":0.0,"y":0.0,"ack":7,"press":true})");
    overlay::view().mouse_drag(320, 210);
    overlay::view().mouse_up();
    ASSERT_GE(hdr_events.size(), 2u);
    EXPECT_EQ(hdr_events.back(), R"({"scale":2.0,"x":20.0,"y":10.0,"ack":7,"press":false})");

    // Hide keeps the caches unless told to release them.
    EXPECT_EQ(call("hdr_overlay_hide", R"({"release":null})"), json::Value());
    EXPECT_FALSE(surface.attached);
    EXPECT_FALSE(overlay::view().showing());
    EXPECT_EQ(overlay::images().order().size(), 1u);
    EXPECT_EQ(call("hdr_overlay_hide", R"({"release":true})"), json::Value());
    EXPECT_TRUE(overlay::images().order().empty());
}

TEST_F(HdrViewCommands, ArgumentErrorsNameTheArgument) {
    struct Case {
        std::string name, args;
    };
    std::string no_seq = view_json(1);
    no_seq.erase(no_seq.find(",\"seq\":1"), 8);
    for (const Case& c : {Case{"hdr_overlay_move", R"({"view":)" + no_seq + "}"},
                          Case{"hdr_overlay_move", R"({"view":{"box":1}})"},
                          Case{"hdr_overlay_show", R"({"path":"/a.jpg","requireHdr":false,"view":[]})"},
                          Case{"hdr_overlay_detail", R"({"path":"/a.jpg","region":{"x":0,"y":0,"w":1},"outW":9})"},
                          Case{"hdr_overlay_hide", R"({"release":"yes"})"}}) {
        auto answer = call(c.name, c.args);
        ASSERT_FALSE(answer) << c.args;
        EXPECT_TRUE(answer.error().starts_with("invalid args `")) << answer.error();
    }
    EXPECT_FALSE(overlay::view().showing());
}

TEST_F(HdrViewCommands, DetailPatchesShowOnlyWhileCurrent) {
    ASSERT_EQ(call("hdr_overlay_show", show_args(*photo, view_json(1, 2))), json::Value(true));
    std::string region = R"({"path":)" + json::to_string(json::Value(photo->string())) +
                         R"(,"region":{"x":0.25,"y":0.25,"w":0.5,"h":0.5},"outW":100})";
    EXPECT_EQ(call("hdr_overlay_detail", region), json::Value(true));
    ASSERT_TRUE(surface.patch);
    EXPECT_EQ(surface.patch->width, 100u);
    ASSERT_TRUE(overlay::view().detail_fraction());
    EXPECT_DOUBLE_EQ(overlay::view().detail_fraction()->w, 0.5);
    EXPECT_EQ(call("hdr_overlay_detail_hide"), json::Value());
    EXPECT_FALSE(surface.patch);
    EXPECT_FALSE(overlay::view().detail_fraction());

    // A hide while a large photo's patch renders: the render finishes and is dropped.
    std::string slow = region;
    slow.replace(slow.find(photo->string()), photo->string().size(), large->string());
    auto pending = start("hdr_overlay_detail", slow);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(call("hdr_overlay_hide"), json::Value());
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(pending.get(), json::Value(false));
    EXPECT_FALSE(surface.patch);
    EXPECT_FALSE(overlay::view().detail_fraction());
}

// A FIFO named as the photo is refused at once by show and detail (their answers come while
// it has no writer), and the detail render's lock is free afterwards: the next detail of a
// real photo is drawn.
TEST_F(HdrViewCommands, AFifoInPlaceOfThePhotoAnswersAtOnceAndFreesTheDetailLock) {
    testsupport::TempDir here;
    testsupport::Fifo fifo(here / "pipe.jpg");
    ASSERT_TRUE(fifo.made);
    const std::string fifo_path = json::to_string(json::Value(fifo.path().string()));
    EXPECT_EQ(call("hdr_overlay_show", show_args(fifo.path(), view_json(1))), json::Value(false));
    EXPECT_EQ(call("hdr_overlay_detail",
                   R"({"path":)" + fifo_path + R"(,"region":{"x":0,"y":0,"w":1,"h":1},"outW":100})"),
              json::Value(false));

    ASSERT_EQ(call("hdr_overlay_show", show_args(*photo, view_json(2, 2))), json::Value(true));
    const std::string region = R"({"path":)" + json::to_string(json::Value(photo->string())) +
                               R"(,"region":{"x":0.25,"y":0.25,"w":0.5,"h":0.5},"outW":100})";
    EXPECT_EQ(call("hdr_overlay_detail", region), json::Value(true));
    EXPECT_TRUE(surface.patch);
}

// A path longer than any the system can name is refused when the arguments are read
// (the reader's own words), before anything would decode it.
TEST_F(HdrViewCommands, AnOverlongPathIsRefusedAtOnce) {
    const std::string path = json::to_string(json::Value("/" + std::string(4u << 20, 'a') + ".jpg"));
    const std::string detail = R"({"path":)" + path + R"(,"region":{"x":0,"y":0,"w":1,"h":1},"outW":100})";
    const std::string show = R"({"path":)" + path + R"(,"requireHdr":false,"view":)" + view_json(1) + "}";
    for (const auto& [name, args] : {std::pair{"hdr_overlay_detail", detail}, std::pair{"hdr_overlay_show", show}}) {
        auto answer = call(name, args);
        ASSERT_FALSE(answer) << name;
        EXPECT_TRUE(answer.error().starts_with("invalid args `path` for command `" + std::string(name) + "`: a path of "))
            << answer.error();
    }
}

TEST_F(HdrViewCommands, DetailHideOnAWindowWithoutContentFailsTheCallOnly) {
    surface.content = false;
    auto answer = call("hdr_overlay_detail_hide");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "view to be installed in window");
    surface.content = true;
    EXPECT_EQ(call("hdr_overlay_detail_hide"), json::Value());
}

}  // namespace
