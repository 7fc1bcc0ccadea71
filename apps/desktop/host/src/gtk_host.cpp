/*
 * Runs the application's window: a menu bar above a WebKit view whose page comes from a custom
 * scheme. open() builds it and run() turns the main loop until finish() or the window's
 * destruction ends it. The page calls in through on_message, which checks the caller, then hands
 * the call to plugin_call or the dispatch function. Answers and events go back through one
 * MainQueue, so results made on other threads reach GTK and WebKit on the main thread. Page files
 * are answered from memory, local files through a worker and a range stream.
 */
#include "gtk_host.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cctype>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "file_stream.h"
#include "hdr_surface.h"
#include "json/json.h"
#include "local_files.h"
#include "loopback.h"
#include "page_assets.h"
#include "shell/answer.h"
#include "shell/asset_scope.h"
#include "shell/menu.h"
#include "shell/quit.h"
#include "window_state.h"

namespace host {

namespace {

// Must match the detail after "::" in the signal name that open() connects, and it is also the
// name bridge_script looks up in the page.
constexpr const char* kHandlerName = "zephlin";

// Jobs for the main thread, run in the order they were posted: answers and events
// share it, so that the page sees them in the order the back end made them.
class MainQueue {
public:
    // False once the queue is closed (the loop has ended).
    bool post(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        jobs_.push_back(std::move(job));
        // One idle source serves a whole batch: ten posts before the loop turns add one source,
        // and drain runs all ten jobs.
        if (!scheduled_) {
            scheduled_ = true;
            // g_idle_add_full may be called from another thread; the source runs on the default
            // main context. The default priority puts jobs ahead of GTK's redraws, which run at a
            // lower one.
            g_idle_add_full(G_PRIORITY_DEFAULT, drain, this, nullptr);
        }
        return true;
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Jobs not yet run are dropped here, and post refuses new ones from now on. A job already
        // taken out by drain still finishes.
        jobs_.clear();
    }

private:
    // Takes one job at a time under the lock and runs it without the lock, so a job may itself
    // call post or close. A job posted meanwhile is picked up by this same loop.
    static gboolean drain(gpointer data) {
        auto* self = static_cast<MainQueue*>(data);
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard lock(self->mutex_);
                if (self->jobs_.empty() || self->closed_) {
                    // Cleared under the same lock that found the queue empty. A post that comes
                    // just after sees false and adds a new source, so no job is left waiting
                    // without one.
                    self->scheduled_ = false;
                    return G_SOURCE_REMOVE;
                }
                job = std::move(self->jobs_.front());
                self->jobs_.pop_front();
            }
            job();
        }
    }
    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    // True from the moment a source is added until drain finds nothing more to do, so also while a
    // job is running.
    bool scheduled_ = false;
    bool closed_ = false;
};

// Gathers the differing bits of all positions before it decides, so the time taken does not tell
// where the first difference lies. The sizes are compared first because the loop indexes both
// texts by the length of a.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string bridge_script(const std::string& key) {
    // The key lives only in this closure: a page that did not get this script (any
    // page of another origin, any frame) cannot present it.
    return R"js((() => {
  if (window.__ZEPHLIN__) return;
  const key = ")js" + key + R"js(";
  const handler = window.webkit.messageHandlers.)js" + kHandlerName + R"js(;
  const listeners = new Map();
  let next = 1;
  const invoke = (cmd, args) =>
    handler.postMessage({ key, cmd: String(cmd), args: args === undefined ? {} : args }).then((text) => {
      const answer = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, "error")) throw answer.error;
      return answer.ok;
    });
  const listen = (event, fn) => {
    const id = next++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, fn);
    return () => { const m = listeners.get(event); if (m) m.delete(id); };
  };
  const deliver = (event, payload) => {
    const m = listeners.get(event);
    if (!m) return;
    for (const fn of [...m.values()]) { try { fn(payload); } catch (e) { console.error(e); } }
  };
  const convertFileSrc = (path) => "asset://localhost" + String(path).split("/").map(encodeURIComponent).join("/");
  Object.defineProperty(window, "__ZEPHLIN_EVENT__", { value: deliver });
  Object.defineProperty(window, "__ZEPHLIN__", { value: Object.freeze({ invoke, listen, convertFileSrc }) });
})();)js";
}

// Gives the JSON text that the page's invoke parses.
std::string answer_text(const Result<json::Value>& outcome) {
    return lib::answer_text(std::nullopt, outcome);
}

// "Ctrl+Alt+S" in GTK's terms.
bool parse_accelerator(std::string_view text, guint& key, GdkModifierType& mods) {
    key = 0;
    mods = GdkModifierType(0);
    while (!text.empty()) {
        // The search starts at 1 so that a plus sign can itself be the key: "Ctrl++" yields
        // "Ctrl", then "+".
        size_t plus = text.find('+', 1);
        std::string_view part = text.substr(0, plus);
        text = plus == std::string_view::npos ? std::string_view() : text.substr(plus + 1);
        if (part == "Ctrl") {
            mods = GdkModifierType(mods | GDK_CONTROL_MASK);
        } else if (part == "Alt") {
            mods = GdkModifierType(mods | GDK_MOD1_MASK);
        } else if (part == "Shift") {
            mods = GdkModifierType(mods | GDK_SHIFT_MASK);
        } else if (part == ",") {
            key = GDK_KEY_comma;
        } else if (part.size() == 1) {
            // Lower case, so that "S" and "s" name the same key; Shift has to be written as a part
            // of its own.
            key = gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(static_cast<unsigned char>(part[0]))));
        } else {
            // Longer names such as "F11" are looked up by GDK, which gives GDK_KEY_VoidSymbol for
            // one it does not know; the return below turns that into false.
            key = gdk_keyval_from_name(std::string(part).c_str());
        }
    }
    return key != 0 && key != GDK_KEY_VoidSymbol;
}

bool is_external_link(std::string_view uri) {
    return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:");
}

// A missing key and a value that is not a string both give nullopt, so callers need not tell them
// apart.
std::optional<std::string> text_of(const json::Value& args, std::string_view key) {
    const json::Value* v = args.find(key);
    const std::string* s = v ? v->get_string() : nullptr;
    return s ? std::optional<std::string>(*s) : std::nullopt;
}

// Only a JSON true counts: a missing key or a value of another type reads as false.
bool flag_of(const json::Value& args, std::string_view key) {
    const json::Value* v = args.find(key);
    auto b = v ? v->get_bool() : std::nullopt;
    return b && *b;
}

// The work area of the monitor at the point (the nearest one), or of the primary monitor;
// empty when the display names none.
host::ScreenArea screen_area(std::optional<std::pair<int, int>> at) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return {};
    GdkMonitor* monitor = at ? gdk_display_get_monitor_at_point(display, at->first, at->second) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    // A display may name no primary monitor, so the first one listed stands in for it.
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return {};
    GdkRectangle r{};
    gdk_monitor_get_workarea(monitor, &r);
    return {r.x, r.y, r.width, r.height};
}

}  // namespace

// The state behind GtkHost and the callbacks that GTK and WebKit call with it as their data
// pointer. The widgets and the tracked state belong to the main thread; the queue has its own
// lock, and alive and native are atomic because other threads read them.
struct GtkHost::Impl {
    // Points back to the owner, for emit and for the hooks that are given the host. Impl does not
    // own it.
    GtkHost* self = nullptr;
    lib::AppConfig config;
    // Returns false when it has no command of the name given; on_message then rejects the call
    // itself.
    Dispatch dispatch;
    std::vector<std::string> command_names;
    std::string key;
    std::string page_prefix;  // "zephlin://localhost/"
    std::function<void()> on_cleanup;
    // While this is empty, save_state writes nothing.
    std::filesystem::path state_file;

    GMainLoop* loop = nullptr;
    // What run() returns once the loop has ended. finish() sets it to the code it is given,
    // on_destroy to 0.
    int exit_code = 0;
    MainQueue queue;
    std::atomic<bool> alive{false};  // the window and its view exist
    // Lets the view navigate to pages outside page_prefix. Calls and events stay bound to the
    // page's own address, since view_shows_page does not look at this flag.
    bool foreign_pages = false;
    bool trace = false;  // ZL_INVOKE_TRACE=1: every call on standard error, secrets left out

    GtkWidget* window = nullptr;
    GtkWidget* box = nullptr;
    GtkWidget* menu_bar = nullptr;
    // This reference is kept so that set_menu can detach the old shortcuts before it attaches new
    // ones.
    GtkAccelGroup* accel = nullptr;
    WebKitWebView* view = nullptr;
    WindowState state;  // tracked while the window lives
    std::atomic<void*> native{nullptr};  // the window, for the commands' threads
    std::unique_ptr<HdrSurface> hdr;
    // True between the first motion over the view and the leave or drop that ends it; it turns the
    // first motion into a "drag-enter".
    bool dragging = false;

    bool is_page_uri(std::string_view uri) const { return uri.starts_with(page_prefix); }

    // Asks for the view's present address each time, as it changes with navigation. False when
    // there is no view or it has no address yet.
    bool view_shows_page() const {
        const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
        return uri && is_page_uri(uri);
    }

    // ----- exit

    void finish(int code) {
        // The state is saved while the window still exists. The queue closes before the loop is
        // told to quit, so jobs still waiting do not run during the shutdown.
        save_state();
        exit_code = code;
        queue.close();
        if (loop) g_main_loop_quit(loop);
    }

    void save_state() {
        // Skips the write when there is no window, no file to write to or no usable size. A failed
        // write is ignored, so it cannot hold up closing.
        if (!window || state_file.empty() || state.width < 1) return;
        (void)save_window_state(state_file, config.window.label, state);
    }

    // ----- events and answers

    void deliver_event(const std::string& name, const std::string& payload) {
        if (!view || !view_shows_page()) return;
        // The name is turned into a quoted and escaped JSON string, while the payload goes in as
        // it is and so must be JSON already. "drag-leave" with "null" calls the page's function as
        // ("drag-leave",null). The && makes the script do nothing in a page that lacks the bridge.
        std::string script = "window.__ZEPHLIN_EVENT__&&window.__ZEPHLIN_EVENT__(" +
                             json::to_string(json::Value(name)) + "," + payload + ")";
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    // Makes a JavaScript string in the context the message came from and hands it to the waiting
    // promise. Main thread only, hence the queue in on_message.
    static void reply(WebKitScriptMessageReply* r, JSCContext* context, const std::string& text) {
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(r, value);
        g_object_unref(value);
    }

    // Entry point for the page's invoke. It reads key and command, refuses or accepts, then passes
    // the call on with a resolver that may answer later. TRUE tells WebKit that the reply is dealt
    // with here, also when it is still to come.
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* r,
                               gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        JSCContext* context = jsc_value_get_context(value);
        // Only the page of the application's own origin, with the run's key, reaches a command.
        std::string key_text, cmd;
        // A message that is not an object leaves both texts empty, and the test below refuses it
        // before "args" is read from it.
        if (jsc_value_is_object(value)) {
            JSCValue* k = jsc_value_object_get_property(value, "key");
            JSCValue* c = jsc_value_object_get_property(value, "cmd");
            if (jsc_value_is_string(k)) {
                char* s = jsc_value_to_string(k);
                key_text = s;
                g_free(s);
            }
            if (jsc_value_is_string(c)) {
                char* s = jsc_value_to_string(c);
                cmd = s;
                g_free(s);
            }
            g_object_unref(k);
            g_object_unref(c);
        }
        // All three conditions give the same text, so the caller does not learn which one failed.
        if (!impl->view_shows_page() || !same_secret(key_text, impl->key) || cmd.empty()) {
            reply(r, context, answer_text(fail("request refused")));
            return TRUE;
        }
        // Commands get an object in any case: arguments that are missing, not an object or not
        // parsable leave this empty one in place.
        json::Value args = json::Value(json::Object());
        JSCValue* a = jsc_value_object_get_property(value, "args");
        if (jsc_value_is_object(a)) {
            char* text = jsc_value_to_json(a, 0);
            if (text) {
                // Insertion order keeps the fields as the page wrote them.
                if (auto parsed = json::parse(text, json::Order::insertion)) args = std::move(*parsed);
                g_free(text);
            }
        }
        g_object_unref(a);
        if (impl->trace) std::fprintf(stderr, "zephlin: %s\n", lib::call_trace_line(cmd, args).c_str());

        // WebKit's references end with this callback, but a command may answer long after it. The
        // reply and its context are therefore held until the last copy of the resolver and of the
        // queued job is gone.
        webkit_script_message_reply_ref(r);
        g_object_ref(context);
        // A shared pointer, since the resolver's function has to be copyable; its deleter gives
        // back both references together.
        auto held = std::shared_ptr<WebKitScriptMessageReply>(r, [context](WebKitScriptMessageReply* p) {
            webkit_script_message_reply_unref(p);
            g_object_unref(context);
        });
        Impl* self = impl;
        // May run on a command's thread. Only the finished text crosses over; the JavaScript value
        // is made by reply() on the main thread.
        lib::Resolver resolver([self, held, context](Result<json::Value> outcome) {
            std::string text = answer_text(outcome);
            // An answer after the loop ended is dropped with the queue.
            self->queue.post([held, context, text = std::move(text)] { reply(held.get(), context, text); });
        });
        // The prefix has 7 characters, so "plugin:window|set_theme" goes on as "window|set_theme".
        if (cmd.starts_with("plugin:")) {
            impl->plugin_call(cmd.substr(7), args, resolver);
            return TRUE;
        }
        // The call takes the resolver by move, so a copy stays behind to reject with when dispatch
        // does not know the command.
        lib::Resolver keep = resolver;
        if (!impl->dispatch(lib::Call{cmd, std::move(args), std::move(resolver)})) keep.reject(lib::not_found_text(cmd));
        return TRUE;
    }

    // ----- the shell's own calls

    void plugin_call(const std::string& name, const json::Value& given, lib::Resolver resolver) {
        size_t bar = name.find('|');
        std::string plugin = name.substr(0, bar);
        std::string command = bar == std::string::npos ? "" : name.substr(bar + 1);
        // Some calls wrap their arguments in an "options" object. If there is one, its content is
        // used, otherwise the arguments as given.
        const json::Value* nested = given.find("options");
        const json::Value& args = nested && nested->get_object() ? *nested : given;
        // The placeholder page may list the commands even if the configuration grants it no such
        // capability; this is the one exception to the check below.
        bool listing = plugin == "app" && command == "commands" && page_is_placeholder();
        if (!listing && !lib::capability_allows(config, plugin, command)) {
            resolver.reject(plugin + "." + command + " not allowed");
            return;
        }
        if (plugin == "app") {
            if (command == "version" || command == "shell_version") return resolver.resolve(json::Value(config.version));
            if (command == "name") return resolver.resolve(json::Value(config.product_name));
            if (command == "identifier") return resolver.resolve(json::Value(config.identifier));
            if (command == "commands") {
                json::Array names;
                for (auto& n : command_names) names.push_back(json::Value(n));
                return resolver.resolve(json::Value(std::move(names)));
            }
        } else if (plugin == "dialog") {
            // Any dialog command other than "save" that passed the check opens the open dialog.
            return file_dialog(command == "save", args, std::move(resolver));
        } else if (plugin == "opener" && command == "open_url") {
            auto url = text_of(args, "url");
            // A missing or non-string url is rejected in the same way as one with another scheme.
            if (!url || !is_external_link(*url)) return resolver.reject("only http, https and mailto links open");
            GError* error = nullptr;
            if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &error)) {
                std::string text = error ? error->message : "cannot open the link";
                // The message was copied into text above, so the error can be freed before the
                // reject.
                if (error) g_error_free(error);
                return resolver.reject(text);
            }
            return resolver.resolve(json::Value());
        } else if (plugin == "window" && command == "set_theme") {
            // Anything but "dark", a missing theme included, turns the dark preference off. It is
            // a setting of the whole GTK application, so it reaches the menu bar and the dialogs
            // too.
            auto theme = text_of(args, "theme");
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                         theme && *theme == "dark" ? TRUE : FALSE, nullptr);
            return resolver.resolve(json::Value());
        } else if (plugin == "window" && command == "start_dragging") {
            start_dragging();
            return resolver.resolve(json::Value());
        }
        resolver.reject(plugin + "." + command + " is not available in this window");
    }

    // Hands the move over to the window manager, which wants the pointer's position on the screen
    // and the button held. Button 1 is the primary one. The call arrives as a message with no GTK
    // event behind it, hence the current time.
    void start_dragging() {
        if (!window) return;
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(GTK_WINDOW(window), 1, x, y, GDK_CURRENT_TIME);
    }

    // Whether the dialog's starting path is a folder is asked on a worker: the path may lie
    // on a share that has stopped answering.
    void file_dialog(bool save, const json::Value& args, lib::Resolver resolver) {
        auto path = text_of(args, "defaultPath");
        // Without a starting path there is nothing to ask the disk, so the dialog opens at once.
        if (!path || path->empty()) return show_file_dialog(save, args, false, std::move(resolver));
        // The arguments are captured by value because the caller's object is gone by the time the
        // worker runs. The resolver is copied, not moved, since the reject below needs it when no
        // worker takes the job.
        auto refused = on_file_worker(*path, [this, save, args, path = *path, resolver] {
            // With an error code the test does not throw: a path that is missing or cannot be read
            // counts as no folder.
            std::error_code ec;
            bool folder = std::filesystem::is_directory(path, ec);
            // Back to the main thread, where the dialog has to be built.
            queue.post([this, save, args, folder, resolver] { show_file_dialog(save, args, folder, resolver); });
        });
        if (refused) resolver.reject(std::move(*refused));
    }

    // Shows the dialog and returns without waiting; the "response" handler answers the call later.
    // The default path is taken as a folder or as a file by default_is_folder, so that nothing is
    // asked of the disk on this thread.
    void show_file_dialog(bool save, const json::Value& args, bool default_is_folder, lib::Resolver resolver) {
        bool directory = flag_of(args, "directory");
        bool multiple = flag_of(args, "multiple");
        auto title = text_of(args, "title");
        // Saving wins over "directory" when both are asked for.
        GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            title ? title->c_str() : nullptr, GTK_WINDOW(window), action, save ? "_Save" : "_Open", "_Cancel");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        // A save names one file, so "multiple" is ignored for it, here and in the shape of the
        // answer.
        gtk_file_chooser_set_select_multiple(chooser, !save && multiple);
        if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (auto path = text_of(args, "defaultPath"); path && !path->empty()) {
            std::filesystem::path p(*path);
            if (default_is_folder) {
                gtk_file_chooser_set_current_folder(chooser, p.c_str());
            } else {
                // For "/home/u/pics/a.jpg" the dialog opens in "/home/u/pics", and a save also
                // suggests "a.jpg". A bare "a.jpg" has no parent, so the folder is left to GTK.
                if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
                if (save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
            }
        }
        if (const json::Value* filters = args.find("filters"); filters && filters->get_array()) {
            for (auto& f : *filters->get_array()) {
                GtkFileFilter* filter = gtk_file_filter_new();
                if (auto n = text_of(f, "name")) gtk_file_filter_set_name(filter, n->c_str());
                if (const json::Value* exts = f.find("extensions"); exts && exts->get_array()) {
                    for (auto& e : *exts->get_array()) {
                        // The extension is expected without its dot: "jpg" becomes "*.jpg".
                        // Entries that are not strings are passed over.
                        if (e.get_string()) gtk_file_filter_add_pattern(filter, ("*." + *e.get_string()).c_str());
                    }
                }
                gtk_file_chooser_add_filter(chooser, filter);
            }
        }
        // Lives on the heap because the response comes after this function has returned; the
        // handler deletes it.
        struct Pending {
            lib::Resolver resolver;
            bool multiple;
        };
        auto* pending = new Pending{std::move(resolver), !save && multiple};
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                             auto* p = static_cast<Pending*>(data);
                             // Stays an empty value when the dialog is cancelled, so the page gets
                             // an answer and not an error.
                             json::Value answer;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                                 json::Array list;
                                 for (GSList* n = names; n; n = n->next) {
                                     list.push_back(json::Value(static_cast<const char*>(n->data)));
                                 }
                                 g_slist_free_full(names, g_free);
                                 // With "multiple" the answer is a list even for one file; without
                                 // it, it is the single path.
                                 if (p->multiple) {
                                     answer = json::Value(std::move(list));
                                 } else if (!list.empty()) {
                                     answer = list.front();
                                 }
                             }
                             p->resolver.resolve(std::move(answer));
                             delete p;
                             // GTK does not own a native dialog, so the reference from its
                             // creation keeps it alive until here.
                             g_object_unref(d);
                         }),
                         pending);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }

    // ----- the page's schemes

    static void finish_request(WebKitURISchemeRequest* request, guint status, const char* reason,
                               const std::string& mime, GBytes* body, SoupMessageHeaders* headers) {
        GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
        finish_stream(request, status, reason, mime, stream, static_cast<gint64>(g_bytes_get_size(body)), headers);
        g_object_unref(stream);
    }

    // The last step of a scheme answer. The response takes over headers, so callers must not free
    // them or use them afterwards; the stream stays the caller's to release.
    static void finish_stream(WebKitURISchemeRequest* request, guint status, const char* reason,
                              const std::string& mime, GInputStream* stream, gint64 length,
                              SoupMessageHeaders* headers) {
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
        webkit_uri_scheme_response_set_status(response, status, reason);
        if (!mime.empty()) {
            webkit_uri_scheme_response_set_content_type(response, mime.c_str());
            // Set in the headers as well as on the response, so that the type WebKit works with
            // and the one in the header list agree.
            soup_message_headers_replace(headers, "Content-Type", mime.c_str());
        }
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
    }

    // Answers a request on the page's scheme from the built-in assets. An address outside the
    // prefix and a path with no asset both end in a 404.
    static void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        std::string_view uri = webkit_uri_scheme_request_get_uri(request);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        std::optional<PageAsset> asset;
        std::string path;
        if (impl->is_page_uri(uri)) {
            path = std::string(uri.substr(impl->page_prefix.size() - 1));
            path = path.substr(0, path.find_first_of("?#"));
            asset = page_asset(path);
        }
        if (!asset) {
            GBytes* empty = g_bytes_new(nullptr, 0);
            finish_request(request, 404, "Not Found", "text/plain", empty, headers);
            g_bytes_unref(empty);
            return;
        }
        // The table's types may carry a charset; the view wants the bare type.
        std::string mime = asset->mime.substr(0, asset->mime.find(';'));
        while (!mime.empty() && mime.back() == ' ') mime.pop_back();
        // The policy is made for the path being served and goes out with documents only, since it
        // governs the page that loads the other files.
        if (mime == "text/html") {
            soup_message_headers_append(headers, "Content-Security-Policy",
                                        lib::content_security_policy(impl->config, path).c_str());
        }
        // Makes the view go by the type stated here instead of guessing one from the content.
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        // Copies the bytes, so the answer does not depend on the table staying in place.
        GBytes* body = g_bytes_new(asset->bytes.data(), asset->bytes.size());
        finish_request(request, 200, "OK", mime, body, headers);
        g_bytes_unref(body);
    }

    // What an asset request's worker found: the file opened, or why not.
    struct AssetJob {
        std::filesystem::path path;
        std::string origin;
        // The worker writes this and file before it posts the answer, and the main thread reads
        // them in the posted job, so the queue's lock puts the two in order.
        bool allowed = false;
        std::optional<ServedFile> file;
        std::optional<std::string> refused;  // no worker took it
    };

    // The page and the asset scheme are different origins. The page's origin is allowed by name,
    // and the range headers are exposed so that its scripts can read them.
    static SoupMessageHeaders* asset_headers(const std::string& origin) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
        soup_message_headers_append(headers, "Accept-Ranges", "bytes");
        soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Content-Range, Accept-Ranges");
        return headers;
    }

    // Answers a request for a local file in three steps: the path is taken from the address here,
    // the worker checks and opens it, and a queued job sends the answer from the main thread.
    static void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        auto path = asset_url_path(webkit_uri_scheme_request_get_uri(request));
        auto job = std::make_shared<AssetJob>();
        job->path = path.value_or("");
        job->origin = impl->config.page_origin;
        // The fresh job has allowed at false, so an address that yields no path is answered with
        // 403.
        if (!path) return answer_asset(request, *job);
        // Asked of the scope, which resolves the path, and opened on a worker (a FIFO or a
        // device answers at once, a slow disk or a share that stopped answering holds the
        // worker), read as the view asks through a stream whose reads run on workers too:
        // the window's thread never waits on a file.
        g_object_ref(request);
        auto answer = [impl, request, job] {
            // Posted instead of called because the request belongs to the main thread. The
            // reference taken above is given back once the answer has been sent.
            impl->queue.post([request, job] {
                answer_asset(request, *job);
                g_object_unref(request);
            });
        };
        // refused is written on the main thread, and answer_asset reads it in a queued job, which
        // cannot run before this function returns. A fast worker therefore does not get ahead of
        // the assignment.
        job->refused = on_file_worker(job->path, [job, answer] {
            // The scope is asked first, and a path it does not allow is not opened at all. An open
            // that fails leaves file empty, which becomes a 404.
            job->allowed = lib::asset_scope().allows(job->path);
            if (job->allowed) {
                if (auto file = open_served_file(job->path)) job->file = std::move(*file);
            }
            answer();
        });
        if (job->refused) answer();
    }

    // Turns what the worker found into a response. Each way out passes headers on once, to
    // finish_request or finish_stream, which take them over, and releases the empty body itself.
    static void answer_asset(WebKitURISchemeRequest* request, AssetJob& job) {
        SoupMessageHeaders* headers = asset_headers(job.origin);
        GBytes* empty = g_bytes_new(nullptr, 0);
        // Tested first: when no worker ran, allowed is still false and would otherwise read as a
        // 403.
        if (job.refused) {
            GBytes* why = g_bytes_new(job.refused->data(), job.refused->size());
            finish_request(request, 503, "Service Unavailable", "text/plain", why, headers);
            g_bytes_unref(why);
            g_bytes_unref(empty);
            return;
        }
        if (!job.allowed) {
            finish_request(request, 403, "Forbidden", "text/plain", empty, headers);
            g_bytes_unref(empty);
            return;
        }
        if (!job.file) {
            finish_request(request, 404, "Not Found", "text/plain", empty, headers);
            g_bytes_unref(empty);
            return;
        }
        uint64_t size = job.file->size;
        SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
        const char* range_text = request_headers ? soup_message_headers_get_one(request_headers, "Range") : nullptr;
        // Without a Range header the whole file is sent. The size is the one found when the file
        // was opened.
        ByteRange range =
            byte_range(range_text ? std::optional<std::string_view>(range_text) : std::nullopt, size);
        std::string mime(local_file_mime(job.path));
        if (range.kind == ByteRange::Kind::unsatisfiable) {
            soup_message_headers_append(headers, "Content-Range", ("bytes */" + std::to_string(size)).c_str());
            finish_request(request, 416, "Range Not Satisfiable", mime, empty, headers);
            g_bytes_unref(empty);
            return;
        }
        g_bytes_unref(empty);
        uint64_t first = range.kind == ByteRange::Kind::part ? range.first : 0;
        // Both ends of a range are included. For 100 to 199 of a file of 1000 bytes the length is
        // 199 - 100 + 1 = 100, and the header reads "bytes 100-199/1000" with status 206.
        uint64_t length = range.kind == ByteRange::Kind::part ? range.last - range.first + 1 : size;
        if (range.kind == ByteRange::Kind::part) {
            soup_message_headers_append(headers, "Content-Range",
                                        ("bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                                         "/" + std::to_string(size))
                                            .c_str());
        }
        // The descriptor leaves the job here, so a job can be answered with content once only.
        GInputStream* stream = file_range_stream(std::move(job.file->fd), first, length);
        bool part = range.kind == ByteRange::Kind::part;
        finish_stream(request, part ? 206 : 200, part ? "Partial Content" : "OK", mime, stream,
                      static_cast<gint64>(length), headers);
        g_object_unref(stream);
    }

    // ----- navigation

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // Only navigation in the same view can pass. A request for a new window is turned down
        // even for the page's own address.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (impl->is_page_uri(uri) || impl->foreign_pages)) {
            return FALSE;
        }
        // A link out of the application goes to the desktop's own program for it.
        if (is_external_link(uri)) g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
        // Reached by external links as well, once handed over, and by other schemes, which are
        // simply dropped.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // ----- drag and drop of files and folders

    static gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        json::Object position(json::Order::insertion);
        position.set("x", x);
        position.set("y", y);
        if (!impl->dragging) {
            impl->dragging = true;
            json::Object enter(json::Order::insertion);
            // Empty at this point: the paths are fetched on the drop only.
            enter.set("paths", json::Array());
            enter.set("position", position);
            impl->self->emit("drag-enter", json::to_string(json::Value(std::move(enter))));
        }
        json::Object over(json::Order::insertion);
        over.set("position", std::move(position));
        impl->self->emit("drag-over", json::to_string(json::Value(std::move(over))));
        // Tells the source that a copy would be accepted here; TRUE keeps the view's own drag
        // handling out of it.
        gdk_drag_status(context, GDK_ACTION_COPY, time);
        return TRUE;
    }

    static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // No leave is sent without an enter before it. GTK also emits this signal just before a
        // drop, so the page can see "drag-leave" and then "drag-drop" for one gesture.
        if (!impl->dragging) return;
        impl->dragging = false;
        impl->self->emit("drag-leave", "null");
    }

    // The drop itself carries no data. This asks the source for its list of addresses, which
    // arrives in on_drag_data.
    static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
        gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
        return TRUE;
    }

    static void on_drag_data(GtkWidget*, GdkDragContext* context, gint x, gint y, GtkSelectionData* selection, guint,
                             guint time, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        impl->dragging = false;
        json::Array paths;
        gchar** uris = gtk_selection_data_get_uris(selection);
        // GTK gives null when the selection holds no addresses, and the list itself ends in null;
        // the test covers both, and the page then gets an empty list.
        for (gchar** u = uris; u && *u; ++u) {
            // Gives null for an address that is no local file, such as an https link, and such
            // entries are left out.
            if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
                paths.push_back(json::Value(path));
                g_free(path);
            }
        }
        g_strfreev(uris);
        json::Object position(json::Order::insertion);
        position.set("x", x);
        position.set("y", y);
        json::Object drop(json::Order::insertion);
        drop.set("paths", std::move(paths));
        drop.set("position", std::move(position));
        impl->self->emit("drag-drop", json::to_string(json::Value(std::move(drop))));
        // Success, and no deletion: the source keeps its files.
        gtk_drag_finish(context, TRUE, FALSE, time);
        // Without this the view's own handler would go on to treat the same drop as its content.
        g_signal_stop_emission_by_name(impl->view, "drag-data-received");
    }

    // ----- window

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        if (lib::on_window_close_requested(*impl->self)) return TRUE;
        impl->save_state();
        return FALSE;
    }

    // Clears each pointer to a widget that is going away, so that late calls find null. alive goes
    // first, which makes emit and native_window answer "no window" from then on.
    static void on_destroy(GtkWidget*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        impl->alive = false;
        impl->window = nullptr;
        impl->view = nullptr;
        impl->native = nullptr;
        // The surface object outlives the window until Impl goes, so it has to let go of the
        // widget now.
        if (impl->hdr) impl->hdr->forget_window();
        impl->menu_bar = nullptr;
        // The application never runs without its window.
        impl->exit_code = 0;
        impl->queue.close();
        if (impl->loop) g_main_loop_quit(impl->loop);
    }

    static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // Size and position are taken only from the normal window. A maximized or full-screen one
        // keeps the last normal values, which is what it should return to after a restart.
        if (!impl->state.maximized && !impl->state.fullscreen) {
            gtk_window_get_size(GTK_WINDOW(widget), &impl->state.width, &impl->state.height);
            gtk_window_get_position(GTK_WINDOW(widget), &impl->state.x, &impl->state.y);
            impl->state.prev_x = impl->state.x;
            impl->state.prev_y = impl->state.y;
        }
        // FALSE lets GTK carry on with its own handling of the event.
        return FALSE;
    }

    // Follows what the window manager really did, whether the menu, the user or open() asked for
    // it. on_configure and the fullscreen item rely on these flags.
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        impl->state.maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
        impl->state.fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
        return FALSE;
    }

    // ----- menu

    void run_predefined(lib::Predefined which) {
        if (!window) return;
        GtkWindow* w = GTK_WINDOW(window);
        switch (which) {
            case lib::Predefined::about:
                gtk_show_about_dialog(w, "program-name", config.product_name.c_str(), "version",
                                      config.version.c_str(), "logo-icon-name", config.identifier.c_str(), "comments",
                                      "Cull a shoot on your own machine.", nullptr);
                break;
            // Both iconify the window, so hiding leaves it reachable from the desktop.
            case lib::Predefined::hide:
            case lib::Predefined::minimize: gtk_window_iconify(w); break;
            case lib::Predefined::quit:
                // The hook returns true when it holds the exit back, and then nothing ends here.
                // nullopt says that no exit code was asked for.
                if (!lib::on_exit_requested(*self, std::nullopt)) finish(0);
                break;
            // Goes through "delete-event", so on_delete can still refuse.
            case lib::Predefined::close_window: gtk_window_close(w); break;
            // The editing commands act on whatever has the focus inside the page, not on GTK
            // widgets.
            case lib::Predefined::cut: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_CUT); break;
            case lib::Predefined::copy: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY); break;
            case lib::Predefined::paste:
                webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE);
                break;
            case lib::Predefined::select_all:
                webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
                break;
            case lib::Predefined::fullscreen:
                if (state.fullscreen) {
                    gtk_window_unfullscreen(w);
                } else {
                    gtk_window_fullscreen(w);
                }
                break;
            case lib::Predefined::zoom:
                if (gtk_window_is_maximized(w)) {
                    gtk_window_unmaximize(w);
                } else {
                    gtk_window_maximize(w);
                }
                break;
            default: break;
        }
    }

    // Makes the widgets for a menu and ties the shortcuts to group. The bar is returned
    // unattached; set_menu puts it in the window.
    GtkWidget* build_menu_bar(const lib::Menu& menu, GtkAccelGroup* group) {
        GtkWidget* bar = gtk_menu_bar_new();
        for (auto& sub : menu.submenus) {
            GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
            GtkWidget* items = gtk_menu_new();
            gtk_menu_set_accel_group(GTK_MENU(items), group);
            // Starts at true so that no menu opens with a separator. Skipped items do not touch
            // the flag: copy, separator, services, separator, quit comes out as copy, separator,
            // quit.
            bool last_was_separator = true;
            for (auto& item : sub.items) {
                // The desktop has no services menu and no hiding of other programs.
                if (item.predefined == lib::Predefined::services || item.predefined == lib::Predefined::hide_others ||
                    item.predefined == lib::Predefined::show_all) {
                    continue;
                }
                if (item.kind == lib::MenuItem::Kind::separator) {
                    if (!last_was_separator) gtk_menu_shell_append(GTK_MENU_SHELL(items), gtk_separator_menu_item_new());
                    last_was_separator = true;
                    continue;
                }
                last_was_separator = false;
                GtkWidget* mi = gtk_menu_item_new_with_label(item.label.c_str());
                gtk_widget_set_sensitive(mi, item.enabled);
                guint keyval = 0;
                GdkModifierType mods{};
                // A shortcut that cannot be parsed leaves the item in the menu without one.
                if (!item.accelerator.empty() && parse_accelerator(item.accelerator, keyval, mods)) {
                    gtk_widget_add_accelerator(mi, "activate", group, keyval, mods, GTK_ACCEL_VISIBLE);
                }
                if (item.kind == lib::MenuItem::Kind::own) {
                    // The item owns a copy of the id and frees it when destroyed, so the handler
                    // does not depend on the menu description, which is gone by then.
                    g_object_set_data_full(G_OBJECT(mi), "zl-id", g_strdup(item.id.c_str()), g_free);
                    g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* m, gpointer data) {
                                         auto* impl = static_cast<Impl*>(data);
                                         const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(m), "zl-id"));
                                         // A failed emit is dropped without a word.
                                         (void)impl->self->emit("menu", json::to_string(json::Value(id)));
                                     }),
                                     this);
                } else {
                    // The number is stored in the pointer itself, so there is nothing to free.
                    g_object_set_data(G_OBJECT(mi), "zl-predefined", GINT_TO_POINTER(static_cast<int>(item.predefined)));
                    g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* m, gpointer data) {
                                         auto which = static_cast<lib::Predefined>(
                                             GPOINTER_TO_INT(g_object_get_data(G_OBJECT(m), "zl-predefined")));
                                         static_cast<Impl*>(data)->run_predefined(which);
                                     }),
                                     this);
                }
                gtk_menu_shell_append(GTK_MENU_SHELL(items), mi);
            }
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
            gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
        }
        return bar;
    }
};

GtkHost::GtkHost(lib::AppConfig config, Dispatch dispatch, std::vector<std::string> command_names)
    : impl_(std::make_unique<Impl>()) {
    impl_->self = this;
    impl_->config = std::move(config);
    impl_->dispatch = std::move(dispatch);
    impl_->command_names = std::move(command_names);
    // The slash closes the host name, which is_page_uri and the script's allow list depend on.
    impl_->page_prefix = impl_->config.page_origin + "/";
    // Made here and not in run(), so that finish() and on_destroy have a loop to quit from the
    // start.
    impl_->loop = g_main_loop_new(nullptr, FALSE);
}

GtkHost::~GtkHost() {
    // The order matters: the queue closes first so no job starts, the overlay lets go of the
    // surface before its window is destroyed, and the loop is released last because on_destroy
    // still uses it.
    impl_->queue.close();
    if (impl_->hdr) overlay::set_surface(nullptr);
    if (impl_->window) gtk_widget_destroy(impl_->window);
    g_main_loop_unref(impl_->loop);
}

// Builds the window and starts loading the page; run() must follow for anything to happen. The
// order inside counts: schemes and bridge script are in place before the view loads, and the
// window's signals are connected before it is maximized or shown.
Result<void> GtkHost::open(const std::filesystem::path& window_state_file) {
    Impl& m = *impl_;
    // A new key for each open. If none can be made, the error is returned before any widget
    // exists.
    m.key = TRY(random_token());
    const char* trace = g_getenv("ZL_INVOKE_TRACE");
    m.trace = trace && std::string_view(trace) == "1";
    m.state_file = window_state_file;

    WebKitWebContext* context = webkit_web_context_get_default();
    // A scheme can be registered once per context: its handlers serve the window open now.
    static Impl* serving = nullptr;
    static bool schemes_registered = false;
    // Set on each open, while the registration below happens once. The handlers ignore their data
    // pointer and read this variable when a request comes in.
    serving = &m;
    if (!schemes_registered) {
        schemes_registered = true;
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        // Marks the page's scheme as a secure origin, which some web features ask for, and
        // CORS-enabled, so that requests between the two schemes follow the normal cross-origin
        // rules.
        webkit_security_manager_register_uri_scheme_as_secure(security, m.config.page_scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, m.config.page_scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_secure(security, m.config.asset_scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, m.config.asset_scheme.c_str());
        webkit_web_context_register_uri_scheme(
            context, m.config.page_scheme.c_str(),
            [](WebKitURISchemeRequest* r, gpointer) { Impl::on_page_request(r, serving); }, nullptr, nullptr);
        webkit_web_context_register_uri_scheme(
            context, m.config.asset_scheme.c_str(),
            [](WebKitURISchemeRequest* r, gpointer) { Impl::on_asset_request(r, serving); }, nullptr, nullptr);
    }

    m.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(m.window);
    gtk_window_set_title(w, m.config.window.title.c_str());
    if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), m.config.identifier.c_str())) {
        gtk_window_set_icon_name(w, m.config.identifier.c_str());
    } else if (auto logo = page_asset("/logo.svg")) {
        // Not installed (a run from the build tree): the page's own logo.
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(logo->bytes.data()), logo->bytes.size(),
                                    nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(w, icon);
        } else {
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }
    gtk_window_set_wmclass(w, "zephlin", "Zephlin");
    auto saved = load_window_state(window_state_file, m.config.window.label);
    // The size asked for, or the one kept, must fit the screen the window opens on: a
    // window larger than a small screen hides its own edges and buttons.
    ScreenArea area = screen_area(saved ? std::optional<std::pair<int, int>>({saved->x, saved->y}) : std::nullopt);
    GdkGeometry hints{};
    // The smallest size must not exceed the screen: with a configured minimum of 900 and a work
    // area of 800 it becomes 800. A width of 0 means that no monitor was found, and the configured
    // value stands.
    hints.min_width = area.width > 0 ? std::min(m.config.window.min_width, area.width) : m.config.window.min_width;
    hints.min_height = area.height > 0 ? std::min(m.config.window.min_height, area.height) : m.config.window.min_height;
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (saved) {
        // Fitted with the same lowered minimum as the hints, so the size chosen and the limit GTK
        // enforces do not contradict each other.
        m.state = fit_to_screen(*saved, area, hints.min_width, hints.min_height);
        gtk_window_set_default_size(w, m.state.width, m.state.height);
        gtk_window_move(w, m.state.x, m.state.y);
        m.state.maximized = m.state.fullscreen = false;  // set again by the window's own events
    } else {
        WindowState asked;
        asked.width = m.config.window.width;
        asked.height = m.config.window.height;
        asked = fit_to_screen(asked, area, hints.min_width, hints.min_height);
        gtk_window_set_default_size(w, asked.width, asked.height);
        // Recorded by hand so that save_state has a size even if no configure event has come yet.
        m.state.width = asked.width;
        m.state.height = asked.height;
        gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    }

    m.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(m.window), m.box);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string allow = m.page_prefix + "*";
    // Together with top-frame injection this keeps the script, and the key inside it, to pages
    // under the application's own prefix.
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script(m.key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered, so that no message can arrive without a
    // receiver.
    g_signal_connect(content, "script-message-with-reply-received::zephlin", G_CALLBACK(Impl::on_message), &m);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    // Off unless the variable is set; its value does not matter, even "0" turns it on.
    webkit_settings_set_enable_developer_extras(settings, g_getenv("ZL_DEVTOOLS") != nullptr);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, g_getenv("ZL_PAGE_CONSOLE") != nullptr);
    m.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                          content, "settings", settings, nullptr));
    // The view holds its own references to both from here on.
    g_object_unref(content);
    g_object_unref(settings);
    g_signal_connect(m.view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), &m);
    // Null tells WebKit that no view was made for the request.
    g_signal_connect(m.view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                         return nullptr;  // no second window, ever
                     }),
                     nullptr);
    g_signal_connect(m.view, "drag-motion", G_CALLBACK(Impl::on_drag_motion), &m);
    g_signal_connect(m.view, "drag-leave", G_CALLBACK(Impl::on_drag_leave), &m);
    g_signal_connect(m.view, "drag-drop", G_CALLBACK(Impl::on_drag_drop), &m);
    g_signal_connect(m.view, "drag-data-received", G_CALLBACK(Impl::on_drag_data), &m);

    // Packed from the end, while set_menu packs the bar from the start, so a bar that is replaced
    // later lands above the view again.
    gtk_box_pack_end(GTK_BOX(m.box), GTK_WIDGET(m.view), TRUE, TRUE, 0);
    // The HDR photo view lies over the page, in the page's own coordinates.
    m.hdr = std::make_unique<HdrSurface>(m.window, GTK_WIDGET(m.view));
    // Published for other threads; native_window gives it out only once alive is true.
    m.native = m.window;
    overlay::set_surface(m.hdr.get());
    // The first menu is English, and a later set_menu replaces it. It needs the window and the box
    // made above.
    TRY(set_menu("en"));

    g_signal_connect(m.window, "delete-event", G_CALLBACK(Impl::on_delete), &m);
    g_signal_connect(m.window, "destroy", G_CALLBACK(Impl::on_destroy), &m);
    g_signal_connect(m.window, "configure-event", G_CALLBACK(Impl::on_configure), &m);
    g_signal_connect(m.window, "window-state-event", G_CALLBACK(Impl::on_window_state), &m);

    // Asked for after the normal size was set, so that leaving either mode returns to that size.
    // The handlers connected above put the flags back into the state.
    if (saved && saved->maximized) gtk_window_maximize(w);
    if (saved && saved->fullscreen) gtk_window_fullscreen(w);
    // From here emit accepts events. Those that come before the page is loaded may still be
    // dropped by deliver_event.
    m.alive = true;
    std::string url = m.page_prefix + m.config.window.url;
    webkit_web_view_load_uri(m.view, url.c_str());
    gtk_widget_show_all(m.window);
    gtk_widget_grab_focus(GTK_WIDGET(m.view));
    return {};
}

// Blocks until the loop is quit. Closing the queue again covers each way out and does no harm when
// it is closed already; emit and request_exit return false afterwards.
int GtkHost::run() {
    g_main_loop_run(impl_->loop);
    impl_->queue.close();
    return impl_->exit_code;
}

void GtkHost::show_main() {
    Impl& m = *impl_;
    if (!m.window) return;
    GtkWindow* w = GTK_WINDOW(m.window);
    // Each call covers one case: an iconified window, a hidden one, and one lying behind others.
    gtk_window_deiconify(w);
    gtk_widget_show(m.window);
    gtk_window_present_with_time(w, GDK_CURRENT_TIME);
}

void GtkHost::set_cleanup(std::function<void()> cleanup) {
    impl_->on_cleanup = std::move(cleanup);
}

// Queues an event for the page; the payload must be JSON text. True means queued, not received:
// the page's address is checked when the job runs. False means the window is gone or the queue is
// closed.
bool GtkHost::emit(std::string_view name, std::string payload_json) {
    if (!impl_->alive) return false;
    Impl* m = impl_.get();
    return m->queue.post([m, name = std::string(name), payload = std::move(payload_json)] {
        m->deliver_event(name, payload);
    });
}

// Puts the question to the hook on the main thread, where finish() also has to run. True means
// only that the request was queued, as the hook can still hold the exit back.
bool GtkHost::request_exit(int code) {
    Impl* m = impl_.get();
    return m->queue.post([m, code] {
        if (!lib::on_exit_requested(*m->self, code)) m->finish(code);
    });
}

void GtkHost::cleanup() {
    // Does nothing when no function was set.
    if (impl_->on_cleanup) impl_->on_cleanup();
}

// Replaces the menu bar with one for the locale. It changes widgets directly, so it belongs on the
// main thread, and it fails once the window is destroyed.
Result<void> GtkHost::set_menu(std::string_view locale) {
    Impl& m = *impl_;
    if (!m.window) return fail("the window is not available");
    lib::Menu menu = lib::build_menu(locale);
    GtkAccelGroup* group = gtk_accel_group_new();
    GtkWidget* bar = m.build_menu_bar(menu, group);
    if (m.menu_bar) gtk_widget_destroy(m.menu_bar);
    if (m.accel) {
        // Detached before the new group goes in, so that a shortcut does not reach the old menu.
        // The unref gives back the reference kept since that group was made.
        gtk_window_remove_accel_group(GTK_WINDOW(m.window), m.accel);
        g_object_unref(m.accel);
    }
    m.accel = group;
    gtk_window_add_accel_group(GTK_WINDOW(m.window), group);
    m.menu_bar = bar;
    gtk_box_pack_start(GTK_BOX(m.box), bar, FALSE, FALSE, 0);
    // The window may be on screen already, and a widget added later stays hidden until it is
    // shown.
    gtk_widget_show_all(bar);
    return {};
}

void* GtkHost::native_window() {
    // Read from the commands' threads: the window exists from open() until it is destroyed.
    return impl_->alive ? impl_->native.load() : nullptr;
}

GtkWidget* GtkHost::window() const {
    // Null before open() and again once the window is destroyed, as are menu_bar() and view().
    return impl_->window;
}

GtkWidget* GtkHost::menu_bar() const {
    return impl_->menu_bar;
}

WebKitWebView* GtkHost::view() const {
    return impl_->view;
}

HdrSurface* GtkHost::hdr_surface() const {
    // Null before open(). It stays set after the window is destroyed, when the surface has already
    // let go of it.
    return impl_->hdr.get();
}

const std::string& GtkHost::invoke_key() const {
    return impl_->key;
}

void GtkHost::allow_foreign_pages_for_test() {
    impl_->foreign_pages = true;
}

}  // namespace host
