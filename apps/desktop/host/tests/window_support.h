// The window's tests' hold on the main loop and on the page: run the loop until a
// condition holds, and run a script in the page for its answer.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "gtk_host.h"
#include "shell/asset_scope.h"
#include "shell/setup.h"
#include "xvfb.h"

namespace windowtest {

using Clock = std::chrono::steady_clock;

template <typename F>
bool spin_until(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = Clock::now() + limit;
    while (!done() && Clock::now() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

// Runs an async function body in the page; answers its result as JSON text, or
// "error: …" when it threw. The page writes the JSON itself: a value handed over to this
// process comes with its object members in no set order.
inline std::string page_js(host::GtkHost& h, const std::string& body) {
    std::string script = "const result = await (async () => {\n" + body +
                         "\n})();\nreturn result === undefined ? undefined : JSON.stringify(result);";
    struct Out {
        bool done = false;
        std::string text;
    } out;
    webkit_web_view_call_async_javascript_function(
        h.view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            auto* o = static_cast<Out*>(data);
            GError* error = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (error) {
                o->text = std::string("error: ") + error->message;
                g_error_free(error);
            } else {
                if (jsc_value_is_string(v)) {
                    char* json = jsc_value_to_string(v);
                    o->text = json;
                    g_free(json);
                } else {
                    o->text = "undefined";
                }
                g_object_unref(v);
            }
            o->done = true;
        },
        &out);
    spin_until([&] { return out.done; });
    return out.text;
}

// GTK on the display, with a home of its own below `home` and the compiled-in
// configuration with its asset scope, as the program starts them.
inline Result<lib::AppConfig> start_gtk(const xvfb::Display& display, const std::filesystem::path& home) {
    setenv("HOME", (home / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "home/.local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "home/.cache").c_str(), 1);
    std::filesystem::create_directories(home / "home/.local/share/com.zephlin.app");
    if (!gtk_init_check(nullptr, nullptr)) return fail("no display " + display.name());
    auto config = lib::generated_context();
    if (config) lib::asset_scope() = lib::AssetScope(config->asset_allow, config->asset_deny, lib::scope_folders());
    return config;
}

}  // namespace windowtest
