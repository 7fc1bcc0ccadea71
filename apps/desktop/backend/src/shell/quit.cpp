#include "shell/quit.h"

#include <fcntl.h>
#include <spawn.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace lib {

namespace {

std::mutex arguments_mutex;
std::vector<std::string> program_arguments;

std::mutex page_saves_mutex;
std::condition_variable page_saves_ended;
int page_saves = 0;

std::mutex before_quit_mutex;
std::function<void()> before_quit_hook;
std::function<void()> quit_begun_hook;
// The hook's work is under way on its own thread; an exit asked for meanwhile waits
// for it and is made by that thread when it ends.
bool saving = false;
Host* exit_after_saving = nullptr;
// The page said, with quit_ready, that its work is saved.
std::atomic<bool> page_answered{false};

// The fallback must wait the whole delay even when signals interrupt the sleep.
void sleep_fully(std::chrono::nanoseconds delay) {
    timespec left{static_cast<time_t>(delay.count() / 1'000'000'000), static_cast<long>(delay.count() % 1'000'000'000)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

bool on_window_close_requested(Host& host) {
    if (EXIT_STARTED.load()) return false;
    begin_quit(host);
    return true;
}

bool on_exit_requested(Host& host, std::optional<int> code) {
    if (EXIT_STARTED.load()) return false;
    bool prevent = code != kRestartExitCode;
    begin_quit(host);
    return prevent;
}

void set_before_quit(std::function<void()> hook) {
    std::lock_guard lock(before_quit_mutex);
    before_quit_hook = std::move(hook);
}

void set_quit_begun(std::function<void()> hook) {
    std::lock_guard lock(before_quit_mutex);
    quit_begun_hook = std::move(hook);
}

namespace {

// The hook may take seconds (a style's relearning), and the caller is the window's
// thread: it runs beside the page's own flush, and the exit waits for both.
void start_before_quit(std::function<void()> hook) {
    {
        std::lock_guard lock(before_quit_mutex);
        saving = true;
    }
    auto body = [hook = std::move(hook)] {
        try {
            hook();
        } catch (...) {
        }
        Host* waiting = nullptr;
        {
            std::lock_guard lock(before_quit_mutex);
            saving = false;
            waiting = std::exchange(exit_after_saving, nullptr);
        }
        if (waiting && !EXIT_STARTED.exchange(true)) exit_app(*waiting, 0);
    };
    try {
        std::thread(body).detach();
    } catch (const std::system_error&) {
        body();
    }
}

// Exits unless an exit began, once the hook's work is done.
void exit_when_saved(Host& host) {
    {
        std::lock_guard lock(before_quit_mutex);
        if (saving) {
            exit_after_saving = &host;
            return;
        }
    }
    if (EXIT_STARTED.exchange(true)) return;
    exit_app(host, 0);
}

}  // namespace

void begin_quit(Host& host) {
    if (QUIT_REQUESTED.exchange(true)) return;
    std::function<void()> hook;
    std::function<void()> begun;
    {
        std::lock_guard lock(before_quit_mutex);
        hook = before_quit_hook;
        begun = quit_begun_hook;
    }
    if (begun) begun();
    if (hook) start_before_quit(std::move(hook));
    if (host.emit("flush-before-quit", "null")) {
        try {
            std::thread([&host] { quit_fallback(host); }).detach();
        } catch (const std::system_error&) {
            std::fputs("failed to spawn thread\n", stderr);
            std::abort();
        }
        return;
    }
    exit_when_saved(host);
}

void quit_fallback(Host& host) {
    sleep_fully(kQuitFallbackDelay);
    // What the page had not saved by now is lost: say so, for whoever reads why it is missing.
    if (!page_answered && !EXIT_STARTED) {
        std::fprintf(stderr, "zephlin: the page did not answer within %llds that its work was saved; ending without it\n",
                     static_cast<long long>(kQuitFallbackDelay.count()));
    }
    exit_when_saved(host);
}

void exit_app(Host& host, int code) {
    if (host.request_exit(code)) return;
    host.cleanup();
    std::fflush(nullptr);
    _exit(code);
}

void quit_ready(Host& host) {
    page_answered = true;
    exit_when_saved(host);
}

PageSave::PageSave() {
    std::lock_guard lock(page_saves_mutex);
    ++page_saves;
}

PageSave::~PageSave() {
    {
        std::lock_guard lock(page_saves_mutex);
        --page_saves;
    }
    page_saves_ended.notify_all();
}

bool await_page_saves(std::chrono::milliseconds limit) {
    std::unique_lock lock(page_saves_mutex);
    return page_saves_ended.wait_for(lock, limit, [] { return page_saves == 0; });
}

void remember_arguments(int argc, char** argv) {
    std::lock_guard lock(arguments_mutex);
    program_arguments.assign(argv, argv + argc);
}

void restart(Host& host) {
    if (host.request_exit(kRestartExitCode)) return;
    restart_now(host);
}

void restart_now(Host& host) {
    // The single-instance lock goes first, or the new copy would hand itself back to us.
    host.cleanup();
    std::vector<std::string> args;
    {
        std::lock_guard lock(arguments_mutex);
        args = program_arguments;
    }
    if (args.empty()) args.push_back("zephlin");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ);
    std::fflush(nullptr);
    if (rc != 0) {
        std::fprintf(stderr, "zephlin: cannot start a new copy: %s\n", std::strerror(rc));
        _exit(1);
    }
    _exit(0);
}

}  // namespace lib
