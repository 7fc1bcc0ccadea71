/*
 * Turns failures into crash report files. A panic runs the current handler and then throws; the
 * terminate handler sends other uncaught exceptions through the same handler before the process
 * ends. Once installed, the hook writes a report if a crash folder is set, prunes old reports and
 * calls the handler it replaced, which by default prints to standard error. A mutex guards the
 * handler, and a per-thread flag stops a failure inside it from recursing.
 */
#include "base/diagnostics.h"

#include <cxxabi.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>

#include "base/applog.h"
#include "base/fsys.h"
#include "base/version.h"
#include "engine/engine.h"

namespace diagnostics {
namespace {

namespace fs = std::filesystem;

constexpr size_t kKeptReports = 5;
constexpr int kMaxFrames = 128;

std::mutex handler_mutex;

void print_to_stderr(const PanicInfo& info) {
    std::string line = "thread '" + thread_name() + "' " + failure_text(info) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// A function-local static is built on first use, so a panic during another file's static
// initialisation still finds a handler. Callers hold handler_mutex, since this returns a reference
// to the shared object.
PanicHandler& handler() {
    static PanicHandler current = print_to_stderr;
    return current;
}

// Returns a copy, so the handler runs without the lock and may itself replace the handler without
// deadlock.
PanicHandler current_handler() {
    std::lock_guard lock(handler_mutex);
    return handler();
}

// Set while a thread runs the handler chain: a failure inside it ends the process.
thread_local bool in_failure = false;

void run_handlers(const PanicInfo& info) {
    if (in_failure) std::abort();
    in_failure = true;
    if (PanicHandler h = current_handler()) h(info);
    in_failure = false;
}

uint64_t now_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec < 0 ? 0 : static_cast<uint64_t>(ts.tv_sec);
}

// The demangler allocates its result with malloc, hence the free deleter. A name it can't decode,
// such as a plain C function's, comes back unchanged.
std::string demangle(const std::string& symbol) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status),
                                                      &std::free);
    return status == 0 && plain ? std::string(plain.get()) : symbol;
}

// One frame a line: "  <n>: <function>+<offset> in <binary> [<address>]" as far as known.
std::string capture_stack() {
    void* frames[kMaxFrames];
    int count = backtrace(frames, kMaxFrames);
    // The strings share one malloc block with the pointer array, so a single free releases them
    // all. The result may be null, in which case the loop prints bare addresses.
    std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count), &std::free);
    std::string out;
    for (int i = 0; i < count; ++i) {
        std::string raw = symbols ? symbols.get()[i] : "";
        std::string line = "  " + std::to_string(i) + ": ";
        // glibc writes "binary(function+offset) [address]".
        size_t open = raw.find('('), plus = raw.find('+', open), close = raw.find(')', open);
        // The last test demands a function name before the plus sign. "app(_Z1fv+0x1c) [0x5581]"
        // becomes "f()+0x1c in app [0x5581]", while "app(+0x1c) [0x5581]" is kept as it stands.
        if (open != std::string::npos && close != std::string::npos && plus != std::string::npos && plus < close &&
            plus > open + 1) {
            line += demangle(raw.substr(open + 1, plus - open - 1)) + raw.substr(plus, close - plus) + " in " +
                    raw.substr(0, open) + raw.substr(close + 1);
        } else if (!raw.empty()) {
            line += raw;
        } else {
            char address[32];
            std::snprintf(address, sizeof address, "%p", frames[i]);
            line += address;
        }
        out += line + "\n";
    }
    return out;
}

std::terminate_handler previous_terminate = nullptr;

// Rethrows the current exception to sort it by type. A Panic counts as reported because panic()
// runs the handlers before it throws.
std::string uncaught_message(bool& already_reported) {
    already_reported = false;
    std::exception_ptr current = std::current_exception();
    if (!current) return "terminate called without an active exception";
    std::string type = "unknown type";
    if (const std::type_info* info = abi::__cxa_current_exception_type()) type = demangle(info->name());
    try {
        std::rethrow_exception(current);
    } catch (const Panic&) {
        already_reported = true;
    } catch (const std::exception& error) {
        return "uncaught exception of type " + type + ": " + error.what();
    } catch (...) {
    }
    return "uncaught exception of type " + type;
}

[[noreturn]] void on_terminate() {
    bool already_reported = false;
    std::string message = uncaught_message(already_reported);
    if (!already_reported) run_handlers(PanicInfo{message, "<unknown>", 0, 0});
    // Control goes on to the handler that was in place before; the abort below covers a null one
    // or one that returns.
    if (previous_terminate) previous_terminate();
    std::abort();
}

}  // namespace

void panic(std::optional<std::string> message, std::source_location where) {
    PanicInfo info{message, where.file_name(), where.line(), where.column()};
    // Runs before the throw, while the failing frames are still on the stack for the hook to
    // capture.
    run_handlers(info);
    throw Panic(message ? *message : failure_text(info));
}

PanicHandler set_panic_handler(PanicHandler next) {
    std::lock_guard lock(handler_mutex);
    return std::exchange(handler(), std::move(next));
}

std::string failure_text(const PanicInfo& info) {
    std::string text = "panicked at " + info.file + ":" + std::to_string(info.line) + ":" + std::to_string(info.column);
    if (info.message) text += ":\n" + *info.message;
    return text;
}

std::string thread_name() {
    char own[64] = {};
    pthread_getname_np(pthread_self(), own, sizeof own);
    // A thread nobody named carries the program's (shortened) name.
    std::string program = std::string(program_invocation_short_name).substr(0, 15);
    if (own[0] != '\0' && program != own) return own;
    return gettid() == getpid() ? "main" : "unnamed";
}

std::string report_text(const PanicInfo& info, uint64_t seconds, const std::string& thread, const std::string& stack) {
    std::string text = "Zephlin " + std::string(version::text()) + " 崩溃（panic）\n";
    text += "时间：" + applog::timestamps(seconds).text + " UTC\n";
    text += "线程：" + thread + "\n";
    text += failure_text(info) + "\n";
    text += "\n调用栈：\n";
    text += stack;
    if (!stack.empty() && stack.back() != '\n') text += "\n";
    text += "\n";
    return text;
}

std::string choose_report_path(const fs::path& folder, const std::function<uint64_t()>& clock) {
    std::string path = (folder / ("crash-" + applog::timestamps(clock()).compact + ".txt")).string();
    // A taken name gets a counter: crash-20240101-000000.txt, then crash-20240101-000000-2.txt.
    // The clock is read again each time, so the time part can move on while the counter keeps
    // rising.
    for (uint64_t n = 2; fsys::stat(path, fsys::Follow::yes); ++n) {
        path = (folder / ("crash-" + applog::timestamps(clock()).compact + "-" + std::to_string(n) + ".txt")).string();
    }
    return path;
}

// Files starting with "crash-kotlin-" are left out, so they neither count towards the limit nor
// get pruned. An unreadable folder gives an empty list, and an entry whose stat fails is skipped.
std::vector<std::pair<timespec, fs::path>> list_crash_files(const fs::path& folder) {
    std::vector<std::pair<timespec, fs::path>> files;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.starts_with("crash-") || name.starts_with("crash-kotlin-")) continue;
        auto st = fsys::stat(it->path().string(), fsys::Follow::yes);
        if (!st) continue;
        files.emplace_back(st->st_mtim, it->path());
    }
    return files;
}

// Oldest first, which pruning relies on; the path settles equal times so that the order doesn't
// depend on the directory listing.
void sort_crash_files(std::vector<std::pair<timespec, fs::path>>& files) {
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
        if (a.first.tv_sec != b.first.tv_sec) return a.first.tv_sec < b.first.tv_sec;
        if (a.first.tv_nsec != b.first.tv_nsec) return a.first.tv_nsec < b.first.tv_nsec;
        return a.second < b.second;  // component by component
    });
}

void prune_crash_files(const fs::path& folder) {
    auto files = list_crash_files(folder);
    if (files.size() >= 2) sort_crash_files(files);
    if (files.size() <= kKeptReports) return;
    // With seven files, i takes 0 and 1, so the two oldest go and five stay.
    for (size_t i = 0; i + kKeptReports < files.size(); ++i) fsys::remove(files[i].second.string());
}

void panic_hook(const PanicInfo& info, const PanicHandler& previous) {
    try {
        if (auto folder = engine::CRASH_DIR.get()) {
            std::string thread = thread_name();
            std::string stack = capture_stack();
            std::string text = report_text(info, now_seconds(), thread, stack);
            if (fsys::make_dirs(folder->string(), 0777)) {
                std::string path = choose_report_path(*folder, now_seconds);
                auto fd = fsys::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
                bool written = fd && fsys::write_all(*fd, text) && fd->close();
                // Pruning waits until the report is written and closed, so a failed write doesn't
                // cost an older report.
                if (written) prune_crash_files(*folder);
            }
        }
    } catch (...) {
        // The report is best effort; the failure goes on its way below all the same.
    }
    // Stands outside the try block, so the earlier handler runs whether or not the report
    // succeeded.
    if (previous) previous(info);
}

void install_panic_hook() {
    static std::once_flag once;
    // A second installation would make the hook its own predecessor and write two reports for each
    // failure.
    std::call_once(once, [] {
        PanicHandler before = current_handler();
        set_panic_handler([before](const PanicInfo& info) { panic_hook(info, before); });
        previous_terminate = std::set_terminate(on_terminate);
    });
}

}  // namespace diagnostics
