#include "window_main.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands/workspace.h"
#include "engine/engine.h"
#include "gtk_host.h"
#include "loopback.h"
#include "loopback_keep.h"
#include "shell/app_state.h"
#include "shell/asset_scope.h"
#include "shell/quit.h"
#include "shell/setup.h"
#include "single_instance.h"

namespace host {

namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& text) {
    std::fprintf(stderr, "zephlin: %s\n", text.c_str());
    std::fflush(nullptr);
    _exit(1);
}

gboolean on_stop_signal(gpointer data) {
    // The system's request to end passes the quit handshake like a closed window.
    static_cast<GtkHost*>(data)->request_exit(0);
    return G_SOURCE_CONTINUE;
}

// A tab of the browser road that waits for this data folder's loopback host, which the window
// now holds, learns so at the port that host kept, from a proof that only the program can make:
// otherwise it would say that Zephlin is not running, and starting the loopback host would only
// bring this window to the front. Nothing when no session was kept or the port is taken.
LoopbackHost* tell_waiting_tabs(const std::filesystem::path& data_folder) {
    // The loopback host's own record, read as it is: a damaged one is for that host to set aside.
    const LoopbackKeep kept = load_loopback_keep(data_folder / "loopback-host.json", false);
    if (!kept.port || kept.sessions.empty()) return nullptr;
    auto* standing = new LoopbackHost([](lib::Call) { return false; });
    standing->set_language(kept.language);
    if (!standing->listen_for_window(kept.port, proven_keys(kept), kept.names)) {
        delete standing;
        return nullptr;
    }
    return standing;
}

}  // namespace

lib::AppConfig build_context() {
    struct Job {
        Result<lib::AppConfig> config = fail("not built");
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            static_cast<Job*>(data)->config = lib::generated_context();
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal("unable to create thread with 8MiB stack");
    if (int joined = pthread_join(thread, nullptr); joined != 0) {
        fatal(std::string("failed to join thread: ") + std::strerror(joined));
    }
    if (!job.config) {
        std::fprintf(stderr, "zephlin: creating the compiled-in context failed: %s\n", job.config.error().c_str());
        std::fflush(nullptr);
        _exit(101);
    }
    lib::asset_scope() = lib::AssetScope(job.config->asset_allow, job.config->asset_deny, lib::scope_folders());
    return std::move(*job.config);
}

int run_window(const lib::Commands& commands, lib::TaskPool& pool) {
    static LoopbackHost* standing = nullptr;
    // From the moment the data folder is this window's, before anything else is built (which
    // takes seconds), so that a tab waiting at the port never hears nothing meanwhile; it is
    // answered once the loop runs.
    auto instance = SingleInstance::acquire(lib::app_data_dir(), [] { standing = tell_waiting_tabs(lib::app_data_dir()); });
    if (!instance) fatal(instance.error());
    if (!*instance) return 0;  // the running copy takes the user in instead
    // Lives until the process ends, like the host: the quit fallback may release it late.
    SingleInstance* single = instance.value().release();
    // The port goes with the data folder: a loopback start then finds both free.
    auto let_go = [single] {
        if (standing) standing->let_go();
        single->release();
    };

    lib::AppConfig config = build_context();
    if (!gtk_init_check(nullptr, nullptr)) {
        let_go();
        std::fputs("zephlin: cannot open the display; start it with --loopback to use a browser instead\n", stderr);
        return 1;
    }

    static std::shared_ptr<lib::AppState> state;
    auto* window = new GtkHost(
        config,
        [&commands, &pool](lib::Call call) { return lib::invoke_handler(commands, *state, pool, std::move(call)); },
        commands.names());
    window->set_cleanup(let_go);
    auto built =
        lib::setup([window](std::string_view name, std::string payload) { window->emit(name, std::move(payload)); });
    if (!built) {
        let_go();
        lib::report_setup_failure(built.error());
        return 1;
    }
    state = *built;
    state->host = window;
    // The labels still waiting for their relearning reach "styles.json" before the page hears of a quit.
    lib::set_before_quit([] { lib::flush_pending_labels(*state); });
    // A launch once the quit has begun is not brought to a window about to close: it waits
    // for this copy to end and opens its own.
    lib::set_quit_begun([single] { single->stop_answering(); });
    if (auto opened = window->open(lib::app_data_dir() / ".window-state.json"); !opened) {
        let_go();
        fatal("building the application failed: " + opened.error());
    }
    single->listen([window] {
        window->show_main();
        return std::string(SingleInstance::kWindow);
    });
    g_unix_signal_add(SIGTERM, on_stop_signal, window);
    g_unix_signal_add(SIGINT, on_stop_signal, window);
    int code = window->run();
    // A save of the project list that the page sent as the quit began is not cut off.
    (void)lib::await_page_saves();
    lib::flush_pending_labels(*state);
    if (code == lib::kRestartExitCode) lib::restart_now(*window);
    let_go();
    return code;
}

}  // namespace host
