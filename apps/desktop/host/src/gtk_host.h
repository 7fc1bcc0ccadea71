// The desktop window: a GTK 3 window "main" holding the application menu and a WebKitGTK
// view of the page. The page reaches the back end through a script message handler with
// a reply (every call carries the run's invoke key and must come from the page's own
// origin) and receives events in order through evaluate_javascript. The page is served by
// the custom scheme "zephlin" with its security policy; local files by "asset", within the
// asset scope and with byte ranges.
//
// The page's side (injected into the top frame of the page's own origin only):
//   window.__ZEPHLIN__.invoke(cmd, args) -> Promise of the answer; rejected with the error text
//   window.__ZEPHLIN__.listen(event, handler) -> function that stops listening
//   window.__ZEPHLIN__.convertFileSrc(path) -> "asset://localhost/<path>"
// The shell's own calls are "plugin:<plugin>|<command>" (dialog open and save, opener
// open_url, window set_theme and start_dragging, app version, name and identifier).
// Drag and drop over the window: "drag-enter" {paths, position}, "drag-over" {position},
// "drag-drop" {paths, position}, "drag-leave" null.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/app_config.h"
#include "shell/dispatch.h"
#include "shell/host.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace host {

class HdrSurface;

class GtkHost : public lib::Host {
public:
    // Hands a call to the dispatcher; false when no command has its name.
    using Dispatch = std::function<bool(lib::Call call)>;

    // Call after gtk_init. `command_names` are what the placeholder page lists.
    GtkHost(lib::AppConfig config, Dispatch dispatch, std::vector<std::string> command_names);
    ~GtkHost() override;
    GtkHost(const GtkHost&) = delete;
    GtkHost& operator=(const GtkHost&) = delete;

    // Builds the window (restored from the state file when it has an entry), its menu
    // in English and the view, and starts loading the page; fails when the random
    // source cannot give the invoke key.
    Result<void> open(const std::filesystem::path& window_state_file);
    // Runs the main loop until an exit goes through; answers the exit code.
    int run();
    // A second launch: the window unminimised, shown and focused; nothing once it is gone.
    void show_main();
    // What cleanup() runs (the single-instance lock's release), set before run().
    void set_cleanup(std::function<void()> cleanup);

    // lib::Host
    bool emit(std::string_view name, std::string payload_json) override;
    bool request_exit(int code) override;
    void cleanup() override;
    Result<void> set_menu(std::string_view locale) override;
    // The GtkWindow, while it exists.
    void* native_window() override;

    // For tests: the widgets, the key, and a switch that lets any page load in the view.
    GtkWidget* window() const;
    GtkWidget* menu_bar() const;
    WebKitWebView* view() const;
    // The overlay's widget over the page (its drawing area appears with the first show).
    HdrSurface* hdr_surface() const;
    const std::string& invoke_key() const;
    void allow_foreign_pages_for_test();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace host
