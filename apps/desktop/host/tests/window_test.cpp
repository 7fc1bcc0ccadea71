// The window in this process on a private Xvfb display: the page it shows, the bridge
// with its key and its order, the refusal of other origins, the menu's events in both
// languages and the local-file protocol.
#include "gtk_host.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <set>
#include <chrono>
#include <filesystem>
#include <thread>

#include "json/json.h"
#include "local_files.h"
#include "shell/asset_scope.h"
#include "shell/setup.h"
#include "fifo.h"
#include "stalled_share.h"
#include "testsupport.h"
#include "window_support.h"
#include "xvfb.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using windowtest::page_js;
using windowtest::spin_until;

// One process, one display, one window for all the tests here, as in the program.
class Window : public ::testing::Test {
protected:
    // GoogleTest runs this once, before the suite's first test. The display and the home folder
    // come first because start_gtk needs both, and the window is built from the configuration it
    // returns.
    static void SetUpTestSuite() {
        display = new xvfb::Display();
        home = new testsupport::TempDir();
        auto config = windowtest::start_gtk(*display, home->path());
        ASSERT_TRUE(config) << config.error();
        window = new host::GtkHost(
            *config,
            [](lib::Call call) {
                // Counted before the name is looked at, so a call that gets this far shows in the
                // count whatever it asks for. The tests of refused calls rest on that.
                ++calls;
                if (call.name == "echo_args") {
                    call.resolver.resolve(call.args);
                    return true;
                }
                // The call is moved into the thread because its resolver is used after this
                // handler has returned true. The answer is given after the last of the fifty
                // events, so the page should see 0 to 49 and then "done".
                if (call.name == "emit_then_answer") {
                    // Events made before the answer reach the page before it, from any thread.
                    std::thread([call = std::move(call)]() mutable {
                        for (int i = 0; i < 50; ++i) window->emit("tick", std::to_string(i));
                        call.resolver.resolve(json::Value("done"));
                    }).detach();
                    return true;
                }
                if (call.name == "fails_here") {
                    call.resolver.reject("space: models: 1000:200");
                    return true;
                }
                return false;
            },
            {"echo_args", "emit_then_answer", "fails_here"});
        auto opened = window->open(home->path() / "state.json");
        ASSERT_TRUE(opened) << opened.error();
        // A finished load alone does not prove that the bridge is there, so the page is asked for
        // it too. page_js answers JSON text, which is why the expected word carries its own
        // quotes. It also turns the main loop itself, nested inside this wait.
        ASSERT_TRUE(spin_until([] {
            return !webkit_web_view_is_loading(window->view()) &&
                   page_js(*window, "return typeof window.__ZEPHLIN__") == "\"object\"";
        })) << "the page did not load";
    }
    static void TearDownTestSuite() {
        // The window and the display end with the process, as they do in the program.
    }

    static std::string uri() { return webkit_web_view_get_uri(window->view()); }

    // Shared by the tests of the suite and never deleted here. What one test leaves in the page,
    // the menu or the home folder is still there for the next.
    static inline xvfb::Display* display = nullptr;
    static inline testsupport::TempDir* home = nullptr;
    static inline host::GtkHost* window = nullptr;
    // Grows through the whole suite, so a test compares it with the value it read at its own
    // start, not with a fixed number.
    static inline std::atomic<int> calls{0};
};

TEST_F(Window, ShowsThePageAtTheWindowsSize) {
    EXPECT_EQ(uri(), "zephlin://localhost/index.html");
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(window->window())), std::string("Zephlin"));
    // The condition is never true, so this turns the main loop for the full 1.5 seconds. A plain
    // sleep would keep the window from drawing.
    spin_until([] { return false; }, std::chrono::milliseconds(1500));  // let it paint
    GdkWindow* gdk = gtk_widget_get_window(window->window());
    int w = gdk_window_get_width(gdk), h = gdk_window_get_height(gdk);
    EXPECT_EQ(w, 1440);
    EXPECT_EQ(h, 900);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, w, h);
    ASSERT_NE(shot, nullptr);
    // Not blank: the page paints more than a handful of colours.
    std::set<uint32_t> colours;
    const guchar* px = gdk_pixbuf_get_pixels(shot);
    int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
    // Every seventh pixel both ways is enough to tell a drawn page from a blank one: 206 columns
    // by 129 rows, or 26574 samples at 1440 by 900.
    for (int y = 0; y < h; y += 7) {
        for (int x = 0; x < w; x += 7) {
            // Rows are stepped by the stride, since a row may be padded beyond width times
            // channels.
            const guchar* p = px + y * stride + x * channels;
            // Red, green and blue are packed into one number, so 255, 128, 0 becomes 0xFF8000. A
            // fourth channel, if there is one, is left out.
            colours.insert(p[0] << 16 | p[1] << 8 | p[2]);
        }
    }
    EXPECT_GT(colours.size(), 8u);
    gdk_pixbuf_save(shot, (testsupport::bin_dir() / "window_test_shot.png").c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
    // The page's policy comes with it.
    EXPECT_EQ(page_js(*window, "return await fetch('/index.html').then(r => r.status)"), "200");
}

TEST_F(Window, InvokeAnswersAndEventsArriveInTheirOrder) {
    // The web process hands the arguments over as a table of members, whose order it does
    // not keep: the members and their values arrive, in whichever order.
    auto echoed = json::parse(page_js(*window, R"(return await window.__ZEPHLIN__.invoke("echo_args", {a: [1, "二"], b: null}))"));
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ(*echoed, *json::parse(R"({"a":[1,"二"],"b":null})"));
    // The rejection reaches the page as the bare string. An Error object would come out of
    // JSON.stringify as {} and fail the comparison.
    EXPECT_EQ(page_js(*window, R"(try { await window.__ZEPHLIN__.invoke("fails_here", {}); return "no"; }
                                  catch (e) { return e; })"),
              R"("space: models: 1000:200")");
    // Differs from a registered command by one capital letter, which shows that names are matched
    // by case.
    EXPECT_EQ(page_js(*window, R"(try { await window.__ZEPHLIN__.invoke("Echo_args", {}); return "no"; }
                                  catch (e) { return e; })"),
              R"("Command Echo_args not found")");
    // Events and the answer go into the same array, so their places in it show the order of
    // arrival. The listener is set before the call so that no early event is missed, and is
    // stopped because the page lives on into later tests.
    std::string got = page_js(*window, R"(
        const seen = [];
        const stop = window.__ZEPHLIN__.listen("tick", (n) => seen.push(n));
        const answer = await window.__ZEPHLIN__.invoke("emit_then_answer", {});
        seen.push(answer);
        stop();
        return seen;)");
    // Builds [0,1,…,49,"done"]. The events are expected as numbers without quotes, because emit
    // was given JSON text and not strings to be quoted.
    std::string want = "[";
    for (int i = 0; i < 50; ++i) want += std::to_string(i) + ",";
    want += "\"done\"]";
    EXPECT_EQ(got, want);
}

TEST_F(Window, ACallWithoutTheKeyNeverReachesACommand) {
    int before = calls;
    // Posts straight to the message handler, past the bridge's own invoke, first with a made-up
    // key and then with none. The reply is a string that already holds JSON, and page_js writes it
    // as JSON once more, hence the escaped quotes.
    EXPECT_EQ(page_js(*window, R"(return await window.webkit.messageHandlers.zephlin.postMessage(
                                    {key: "0123456789abcdef0123456789abcdef", cmd: "echo_args", args: {}}))"),
              R"("{\"error\":\"request refused\"}")");
    EXPECT_EQ(page_js(*window, R"(return await window.webkit.messageHandlers.zephlin.postMessage(
                                    {cmd: "echo_args", args: {}}))"),
              R"("{\"error\":\"request refused\"}")");
    EXPECT_EQ(calls, before);
}

TEST_F(Window, TheShellsOwnCallsAreLimitedToThePagesCapabilities) {
    EXPECT_EQ(page_js(*window, R"(return await window.__ZEPHLIN__.invoke("plugin:app|version", {}))"), R"("0.1.4")");
    EXPECT_EQ(page_js(*window, R"(try { await window.__ZEPHLIN__.invoke("plugin:shell|execute", {}); }
                                  catch (e) { return e; })"),
              R"("shell.execute not allowed")");
    // Here the refusal is about the argument: the message names the link schemes that open, and
    // file is not among them.
    EXPECT_EQ(page_js(*window, R"(try { await window.__ZEPHLIN__.invoke("plugin:opener|open_url", {url: "file:///etc/passwd"}); }
                                  catch (e) { return e; })"),
              R"("only http, https and mailto links open")");
}

TEST_F(Window, MenuChoicesReachThePageInBothLanguages) {
    // Looks one level down, in the submenus of the bar. The widget belongs to the menu, and
    // set_menu rebuilds that, so the tests look items up afresh after each change of language.
    auto item = [](const std::string& label) -> GtkWidget* {
        GList* tops = gtk_container_get_children(GTK_CONTAINER(window->menu_bar()));
        GtkWidget* found = nullptr;
        for (GList* t = tops; t && !found; t = t->next) {
            GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data));
            GList* items = gtk_container_get_children(GTK_CONTAINER(sub));
            for (GList* i = items; i; i = i->next) {
                // Separators carry no label and are passed over before the comparison.
                const char* l = GTK_IS_SEPARATOR_MENU_ITEM(i->data) ? nullptr : gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
                if (l && label == l) found = GTK_WIDGET(i->data);
            }
            // The list is the caller's to free, but the widgets in it are not, so the list alone
            // is released.
            g_list_free(items);
        }
        g_list_free(tops);
        return found;
    };
    auto titles = [] {
        std::string out;
        GList* tops = gtk_container_get_children(GTK_CONTAINER(window->menu_bar()));
        for (GList* t = tops; t; t = t->next) out += std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(t->data))) + "|";
        g_list_free(tops);
        return out;
    };
    // The ids are gathered in the page itself, across both languages, so a single comparison at
    // the end covers the order and any event too many.
    page_js(*window, R"(window.__menu = []; window.__ZEPHLIN__.listen("menu", (id) => window.__menu.push(id)); return 0;)");
    ASSERT_TRUE(window->set_menu("en"));
    EXPECT_EQ(titles(), "Zephlin|File|Edit|View|Window|");
    ASSERT_NE(item("Toggle Inspector"), nullptr);
    gtk_menu_item_activate(GTK_MENU_ITEM(item("Toggle Inspector")));
    gtk_menu_item_activate(GTK_MENU_ITEM(item("Select All")));  // the platform's own: no event
    gtk_menu_item_activate(GTK_MENU_ITEM(item("Open Folder…")));
    EXPECT_EQ(item("Services"), nullptr);  // no such thing on this desktop

    // The page changes the language: the whole menu is rebuilt, ids stay.
    EXPECT_EQ(page_js(*window, R"(return await window.__ZEPHLIN__.invoke("plugin:app|name", {}))"), R"("Zephlin")");
    ASSERT_TRUE(window->set_menu("zh-CN"));
    EXPECT_EQ(titles(), "Zephlin|文件|编辑|视图|窗口|");
    EXPECT_EQ(item("Undo"), nullptr);
    ASSERT_NE(item("撤销"), nullptr);
    gtk_menu_item_activate(GTK_MENU_ITEM(item("撤销")));
    gtk_menu_item_activate(GTK_MENU_ITEM(item("重做")));
    // Events reach the page through the main loop. The pause also gives an unwanted one, such as
    // from "Select All", time to turn up before the list is read.
    spin_until([] { return false; }, std::chrono::milliseconds(300));
    // The last two came from items with Chinese labels, yet carry the ids "undo" and "redo": the
    // page depends on the id and not on the label.
    EXPECT_EQ(page_js(*window, "return window.__menu"), R"(["toggle-inspector","open-folder","undo","redo"])");
    ASSERT_TRUE(window->set_menu("en"));
}

TEST_F(Window, LocalFilesAnswerRangesAndStayInTheirScope) {
    fs::path h = home->path() / "home";
    // The files that must be refused are really made, so a 403 for them comes from the scope and
    // not from a missing file.
    for (auto& [path, text] : {std::pair<fs::path, const char*>{h / "Pictures/clip.mov", "0123456789"},
                               {h / ".ssh/id_ed25519", "secret"},
                               {h / ".local/share/com.zephlin.app/nas.json", "{}"}}) {
        fs::create_directories(path.parent_path());
        testsupport::write_file(path, text);
    }
    // json::to_string turns the URL into a quoted and escaped literal that can stand in the
    // script. With a null range no Range header is sent, and the answer should have no
    // Content-Range.
    auto fetch = [](const fs::path& p, const char* range) {
        std::string url = host::asset_url(p);
        std::string headers = range ? std::string("{Range: \"") + range + "\"}" : "{}";
        return page_js(*window, "const r = await fetch(" + json::to_string(json::Value(url)) + ", {headers: " + headers +
                                    "}); return [r.status, r.headers.get('Content-Range'), await r.text()];");
    };
    // Both ends of a range count, so 2-5 is four bytes of the ten. An open end runs to the last
    // byte, 9. A start at 20 lies past the end and gets 416 with the total size and no body.
    EXPECT_EQ(fetch(h / "Pictures/clip.mov", "bytes=2-5"), R"([206,"bytes 2-5/10","2345"])");
    EXPECT_EQ(fetch(h / "Pictures/clip.mov", "bytes=7-"), R"([206,"bytes 7-9/10","789"])");
    EXPECT_EQ(fetch(h / "Pictures/clip.mov", nullptr), R"([200,null,"0123456789"])");
    EXPECT_EQ(fetch(h / "Pictures/clip.mov", "bytes=20-"), R"([416,"bytes */10",""])");
    EXPECT_EQ(fetch(h / ".ssh/id_ed25519", nullptr), R"([403,null,""])");
    EXPECT_EQ(fetch(h / ".local/share/com.zephlin.app/nas.json", nullptr), R"([403,null,""])");
    EXPECT_EQ(fetch("/etc/passwd", nullptr), R"([403,null,""])");
}

// A FIFO where a photo is expected: answered while nothing writes to it, and the window goes
// on answering.
TEST_F(Window, ANonRegularFileIsRefusedWithoutWaitingOnIt) {
    fs::path pictures = home->path() / "home/Pictures";
    fs::create_directories(pictures);
    // Opening a FIFO to read normally blocks until a writer comes. It lies in Pictures, where the
    // clip was served, so the expected 404 is due to the kind of file and not to its folder.
    testsupport::Fifo fifo(pictures / "pipe.jpg");
    ASSERT_TRUE(fifo.made);
    std::string url = host::asset_url(fifo.path());
    EXPECT_EQ(page_js(*window, "const r = await fetch(" + json::to_string(json::Value(url)) +
                                   "); return [r.status, await r.text()];"),
              R"([404,""])");
    EXPECT_EQ(page_js(*window, R"(return await window.__ZEPHLIN__.invoke("echo_args", {a: 1}))"), R"({"a":1})");
}

// A photo on a share that has stopped answering: the window's thread never waits on it, so
// the page's calls and its other files go on, and the photo comes once the share is back.
TEST_F(Window, AFileOnAStalledShareHoldsNeitherTheWindowNorOtherFiles) {
    // It holds until released: what is answered meanwhile did not wait on it.
    testsupport::StalledShare share(home->path() / "home/Share", std::chrono::minutes(10));
    // Where the share cannot be set up, the test is skipped with the reason and does not fail.
    if (!share.ok()) GTEST_SKIP() << share.why();
    fs::path here = home->path() / "home/Pictures/here.mov";
    fs::create_directories(here.parent_path());
    testsupport::write_file(here, "0123456789");
    // Gives the text of a script expression, not a result, so the caller can either keep the
    // promise in the page or await it.
    auto fetch = [](const fs::path& p) {
        return "fetch(" + json::to_string(json::Value(host::asset_url(p))) +
               ").then(async r => [r.status, (await r.arrayBuffer()).byteLength])";
    };
    const fs::path shown = share.path() / "shown" / "photo.jpg";
    // The promise is stored and not awaited. Awaiting it here would keep page_js waiting on a
    // photo that cannot come before the release further down.
    ASSERT_EQ(page_js(*window, "window.__stalled = " + fetch(shown) + "; return 1;"), "1");
    // Until the share really holds a request, the checks below would prove nothing. It is asked
    // with a zero wait inside spin_until, so that the main loop keeps turning between the
    // questions.
    ASSERT_TRUE(spin_until([&] { return share.held(1, std::chrono::milliseconds(0)); }, std::chrono::seconds(60)));
    EXPECT_EQ(page_js(*window, R"(return await window.__ZEPHLIN__.invoke("echo_args", {a: 1}))"), R"({"a":1})");
    EXPECT_EQ(page_js(*window, "return await " + fetch(here)), "[200,10]");
    // A timer of 100 ms races the photo. "waiting" shows that the photo is still unanswered, so
    // the two answers above did come during the stall.
    EXPECT_EQ(page_js(*window, "return await Promise.race([window.__stalled, new Promise(r => setTimeout(() => "
                               "r('waiting'), 100))])"),
              R"("waiting")");
    share.release();
    EXPECT_EQ(page_js(*window, "return await window.__stalled"),
              "[200," + std::to_string(testsupport::StalledShare::kPhoto.size()) + "]");
}

// A file cut short while the view reads it: the read ends early, the program goes on.
TEST_F(Window, AFileCutShortWhileItIsServedEndsItsAnswerNotTheProgram) {
    fs::path big = home->path() / "home/Pictures/big.mov";
    fs::create_directories(big.parent_path());
    // 256 shifted left by 20 is 268435456 bytes, large so that the read is still under way when
    // the file is cut.
    constexpr uintmax_t kSize = 256u << 20;
    {
        testsupport::write_file(big, "");
        fs::resize_file(big, kSize);  // sparse: quick to make, read as zeros
    }
    std::string url = json::to_string(json::Value(host::asset_url(big)));
    // The read runs on in the page after this script returns, counting its bytes in window.__got.
    // The catch turns an error into "failed", so awaiting window.__read later gives a plain word
    // either way.
    ASSERT_EQ(page_js(*window, "window.__got = 0; window.__read = (async () => { const r = await fetch(" + url +
                                   "); const reader = r.body.getReader(); for (;;) { const {done, value} = await "
                                   "reader.read(); if (done) return 'ended'; window.__got += value.length; } })()"
                                   ".catch(() => 'failed'); return 1;"),
              "1");
    // The cut must fall inside the read, so the test waits until the first bytes have arrived.
    ASSERT_TRUE(spin_until([] { return page_js(*window, "return window.__got > 0") == "true"; }));
    // Everything past byte 4096 is gone from here on. A plain read there finds the end of the
    // file, while touching a memory mapping there would raise SIGBUS and by default end the
    // process.
    fs::resize_file(big, 4096);
    std::string outcome = page_js(*window, "return await window.__read");
    EXPECT_TRUE(outcome == R"("ended")" || outcome == R"("failed")") << outcome;
    // Fewer bytes than the full size shows that the cut came before all of the file was delivered.
    // Without this, a complete read would also pass as "ended".
    EXPECT_LT(std::stoull(page_js(*window, "return window.__got")), kSize);
    // The window still serves files.
    testsupport::write_file(big.parent_path() / "small.mov", "0123456789");
    EXPECT_EQ(page_js(*window, "return await (await fetch(" +
                                   json::to_string(json::Value(host::asset_url(big.parent_path() / "small.mov"))) +
                                   ")).text()"),
              R"("0123456789")");
    fs::remove(big);
}

// Answers the file dialog once it shows, in `folder` when one is given; with a title, the
// dialog of that title (the page may have opened one of its own).
void answer_dialog(int response, const fs::path& folder = {}, const char* title = nullptr) {
    GtkWidget* dialog = nullptr;
    spin_until([&] {
        GList* tops = gtk_window_list_toplevels();
        for (GList* t = tops; t; t = t->next) {
            // A dialog must be visible to count, so one that is built but not yet shown, or
            // already hidden, is not answered.
            if (GTK_IS_FILE_CHOOSER_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data)) &&
                (!title || g_strcmp0(gtk_window_get_title(GTK_WINDOW(t->data)), title) == 0)) {
                dialog = GTK_WIDGET(t->data);
            }
        }
        g_list_free(tops);
        return dialog != nullptr;
    });
    ASSERT_NE(dialog, nullptr);
    if (!folder.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
    // The chooser takes in a new folder through the main loop, so it gets 300 ms before the
    // response makes it give its choice.
    spin_until([] { return false; }, std::chrono::milliseconds(300));
    gtk_dialog_response(GTK_DIALOG(dialog), response);
}

TEST_F(Window, TheOpenDialogAnswersTheChosenFolderOrNull) {
    fs::path folder = home->path() / "home/Pictures/Shoot 1";
    fs::create_directories(folder);
    // The promise is kept in the page and the script returns at once. Awaiting it here would wait
    // for an answer that answer_dialog gives further down.
    page_js(*window, R"(window.__dlg = window.__ZEPHLIN__.invoke("plugin:dialog|open",
                          {directory: true, title: "Choose a folder of photos"}); return 0;)");
    answer_dialog(GTK_RESPONSE_ACCEPT, folder);
    EXPECT_EQ(page_js(*window, "return await window.__dlg"), json::to_string(json::Value(folder.string())));
    page_js(*window, R"(window.__dlg = window.__ZEPHLIN__.invoke("plugin:dialog|open", {directory: true}); return 0;)");
    // A folder is set here too, yet the page must get null: the response decides, not what the
    // chooser has selected.
    answer_dialog(GTK_RESPONSE_CANCEL, folder);
    EXPECT_EQ(page_js(*window, "return await window.__dlg"), "null");
}

// A dialog that starts on a share that has stopped answering waits for it away from the
// window's thread, and shows once the share is back.
TEST_F(Window, TheOpenDialogStartingOnAStalledShareHoldsNotTheWindow) {
    // It holds until released: what is answered meanwhile did not wait on it.
    testsupport::StalledShare share(home->path() / "home/Share", std::chrono::minutes(10));
    if (!share.ok()) GTEST_SKIP() << share.why();
    std::string start = json::to_string(json::Value((share.path() / "Shoot" / "photo.jpg").string()));
    page_js(*window, "window.__dlg = window.__ZEPHLIN__.invoke(\"plugin:dialog|open\", {title: \"On the share\", "
                     "defaultPath: " + start + "}); return 0;");
    // Once the share holds a request, the echo below shows that the window still answers while the
    // dialog's start path is being waited for.
    ASSERT_TRUE(spin_until([&] { return share.held(1, std::chrono::milliseconds(0)); }, std::chrono::seconds(60)));
    EXPECT_EQ(page_js(*window, R"(return await window.__ZEPHLIN__.invoke("echo_args", {a: 1}))"), R"({"a":1})");
    share.release();
    answer_dialog(GTK_RESPONSE_CANCEL, {}, "On the share");
    EXPECT_EQ(page_js(*window, "return await window.__dlg"), "null");
}

TEST_F(Window, TheViewStaysOnThePageAndOpensNoOtherWindow) {
    for (const char* target : {"file:///etc/passwd", "zephlin://elsewhere/index.html", "data:text/html,x",
                               "asset://localhost/etc/passwd"}) {
        // Assigning location.href just asks for the navigation, so the loop runs for 300 ms to let
        // it happen or be turned down before the address is compared.
        page_js(*window, std::string("location.href = ") + json::to_string(json::Value(target)) + "; return 0;");
        spin_until([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_EQ(uri(), "zephlin://localhost/index.html") << target;
    }
    // window.open gives null when no window was made, and here even the page's own address gets
    // none.
    EXPECT_EQ(page_js(*window, "return window.open('zephlin://localhost/index.html') === null"), "true");
    EXPECT_EQ(page_js(*window, "return typeof window.__ZEPHLIN__"), R"("object")");
}

// Last: it leaves the view on another origin.
TEST_F(Window, ZZAPageOfAnotherOriginCannotInvokeEvenWithTheKey) {
    int before = calls;
    // Needed before the load, since the view otherwise keeps to its own page, as the test above
    // shows.
    window->allow_foreign_pages_for_test();
    // The HTML is given directly and the address serves as its base, so the page gets that origin
    // without a server having to answer there.
    webkit_web_view_load_html(window->view(), "<html><body>elsewhere</body></html>", "http://127.0.0.1:9/");
    ASSERT_TRUE(spin_until([] { return uri() == "http://127.0.0.1:9/" && !webkit_web_view_is_loading(window->view()); }));
    EXPECT_EQ(page_js(*window, "return typeof window.__ZEPHLIN__"), R"("undefined")");
    // The bridge object is absent on this page, so the call is posted by hand with the window's
    // real key. With the key right, the refusal must rest on where the page comes from.
    std::string call = R"(return await window.webkit.messageHandlers.zephlin.postMessage({key: ")" +
                       window->invoke_key() + R"(", cmd: "echo_args", args: {}}))";
    EXPECT_EQ(page_js(*window, call), R"("{\"error\":\"request refused\"}")");
    EXPECT_EQ(calls, before);
}

}  // namespace
