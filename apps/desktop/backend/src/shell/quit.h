// The quit handshake: every close of the window and every request to end the program
// is held back, the page is told with "flush-before-quit", and the program ends when
// the page answers with quit_ready, or 2 s later when it does not, and not before the
// back end's own saving is done; a save of the page's that is still running when the loop
// has ended is let finish before the process ends. A restart (the exit code
// kRestartExitCode) goes ahead at once, but the page is still told.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

#include "shell/host.h"

namespace lib {

// The exit code of an exit that starts the program anew (the largest 32-bit integer).
inline constexpr int kRestartExitCode = 2147483647;
// How long the page has to answer "flush-before-quit".
inline constexpr std::chrono::seconds kQuitFallbackDelay{2};

// Set once by atomic exchange, never cleared: the page has been told (or telling it failed).
inline std::atomic<bool> QUIT_REQUESTED{false};
// Set once by atomic exchange, never cleared: the program is ending, every later exit
// request and window close goes through.
inline std::atomic<bool> EXIT_STARTED{false};

// A close request of the main window: true when the close must be prevented (the
// handshake has begun or was under way), false when the window may close.
bool on_window_close_requested(Host& host);

// The shell's exit request with its code (none: the system or the user asked): true
// when the exit must be prevented. A restart is never prevented, yet starts the handshake.
bool on_exit_requested(Host& host, std::optional<int> code);

// What the back end itself must save before the program ends (the labels still waiting
// for their relearning); begin_quit runs it on a thread of its own, beside the page's
// flush, and the exit (the page's answer, the fallback's or a failed emit's) waits for it.
void set_before_quit(std::function<void()> hook);

// What stops as soon as the program begins to end (the running copy takes no later launch
// in); begin_quit runs it once, on its caller's thread, before the page hears of the quit.
void set_quit_begun(std::function<void()> hook);

// Starts the handshake once: starts the hook, emits "flush-before-quit" and starts the
// fallback thread; when the emit fails, exits as soon as the hook is done.
void begin_quit(Host& host);

// The fallback thread's body: sleeps the full delay, then exits unless someone did.
void quit_fallback(Host& host);

// Ends the program with the code: through the event loop, or, when it cannot be
// reached, the host's clean-up and the end of the process at once.
void exit_app(Host& host, int code);

// The page's answer to "flush-before-quit" (also without one): exits unless an exit
// began, once the back end's saving is done.
void quit_ready(Host& host);

// A write that the page asked for and waits on (its project list, which a tab sends as it
// goes away): held while it runs, so that the end of the program lets it finish first.
class PageSave {
public:
    PageSave();
    ~PageSave();
    PageSave(const PageSave&) = delete;
    PageSave& operator=(const PageSave&) = delete;
};

// How long the end of the program waits for the page's saves still running.
inline constexpr std::chrono::seconds kPageSaveWait{5};

// Waits until no PageSave is held, `limit` at the most; false when one still runs then.
// Called once the event loop has ended, before the process does.
bool await_page_saves(std::chrono::milliseconds limit = kPageSaveWait);

// Keeps the program's own path and arguments for a restart; called once from main.
void remember_arguments(int argc, char** argv);

// Ends the program so that a new copy of it starts: the exit with kRestartExitCode
// through the event loop, which main answers with restart_now; never returns when
// the loop cannot be reached.
void restart(Host& host);

// The host's clean-up, a new copy of the program with the remembered arguments, and
// the end of this process with 0. Never returns.
[[noreturn]] void restart_now(Host& host);

}  // namespace lib
