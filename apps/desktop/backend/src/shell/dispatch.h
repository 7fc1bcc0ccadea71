// The command dispatcher: every call of the web page arrives here by name on the main
// thread, is answered there (synchronous commands) or moved into a detached task whose
// body runs on the blocking-task pool (the command frame). Either way the page gets
// exactly one answer: a JSON value or an error text.
#pragma once

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json.h"

namespace lib {

struct AppState;

// Answers one call exactly once; answers after the first are dropped.
class Resolver {
public:
    using Deliver = std::function<void(Result<json::Value>)>;
    explicit Resolver(Deliver deliver);
    // Answers success with the value.
    void resolve(json::Value value);
    // Answers failure with the error text.
    void reject(std::string error);
    // Answers with the outcome.
    void answer(Result<json::Value> outcome);

private:
    struct Once;
    std::shared_ptr<Once> once_;
};

// One call as the host delivers it.
struct Call {
    std::string name;
    json::Value args;  // the argument object (anything else reads as one without keys)
    Resolver resolver;
};

// ---------------------------------------------------------------------------
// Reading arguments

// "invalid args `key` for command `command`: reason".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// The value under a required key converted to T; a missing key fails with
// "command <command> missing required key <key>", a value of the wrong kind with the
// JSON reader's message, both inside the "invalid args" text.
template <typename T>
Result<T> arg(const Call& call, std::string_view key) {
    const json::Value* v = call.args.find(key);
    if (!v) {
        return fail(invalid_args(key, call.name, "command " + call.name + " missing required key " + std::string(key)));
    }
    auto read = json::from_value<T>(*v);
    if (!read) return fail(invalid_args(key, call.name, read.error()));
    return std::move(*read);
}

// The value under an optional key: a missing key or null gives nothing.
template <typename T>
Result<std::optional<T>> opt_arg(const Call& call, std::string_view key) {
    const json::Value* v = call.args.find(key);
    if (!v || v->is_null()) return std::optional<T>();
    auto read = json::from_value<T>(*v);
    if (!read) return fail(invalid_args(key, call.name, read.error()));
    return std::optional<T>(std::move(*read));
}

// A path argument is at most this long: the system names no longer path, so a longer one
// is refused when it is read instead of after slow work (PATH_MAX counts the final NUL).
inline constexpr size_t kMaxPathBytes = PATH_MAX - 1;

// A list of paths in one call holds at most this many; the page's own lists (a whole
// shoot to export, to trash or to mark) stay far below it.
inline constexpr size_t kMaxPathList = 200'000;

// Why a path text cannot name a file (too long, or holding a NUL byte, which would cut
// it short and name another file); nothing when it can.
std::optional<std::string> path_fault(std::string_view path);

// A required path: arg<std::string> that also refuses what path_fault refuses.
Result<std::string> path_arg(const Call& call, std::string_view key);

// An optional path (missing or null gives nothing), checked as path_arg checks.
Result<std::optional<std::string>> opt_path_arg(const Call& call, std::string_view key);

// A required list of paths of at most `max_count` elements, each checked as path_arg
// checks; the count is checked before any element is read.
Result<std::vector<std::string>> paths_arg(const Call& call, std::string_view key, size_t max_count = kMaxPathList);

// ---------------------------------------------------------------------------
// The blocking-task pool

// Threads for command bodies: a body waits on nothing but its own work, so a task
// never queues behind a busy pool; a new thread starts whenever none is idle (up to
// `max_threads`, then tasks wait for a free one). Idle threads end after a while.
//
// A task may name the volumes it may wait on: a volume that stops answering (a share
// gone away, a hard mount of a server that left) holds every task that touches it, so
// at most `per_volume` tasks of one volume run at once and at most `waiting_per_volume`
// wait behind them without a thread; the rest of the pool goes on serving. With every
// thread busy, at most `waiting_per_volume` tasks wait for one.
class TaskPool {
public:
    struct Limits {
        size_t per_volume = 16;
        size_t waiting_per_volume = 256;
    };
    // Starts a thread running the body, or throws when the system has none to give.
    using ThreadStarter = std::function<void(std::function<void()> body)>;

    explicit TaskPool(size_t max_threads = 256);
    TaskPool(size_t max_threads, Limits limits, ThreadStarter starter = {});
    ~TaskPool();  // waits for the running tasks
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Runs the task on a pool thread, handing it the runtime's number of the task; the
    // task of a volume whose share is full waits for one of its tasks to end. Nothing
    // when the task was taken; the reason when it was refused (its volume has too many
    // waiting, or no thread could be started and none is there to run it later).
    [[nodiscard]] std::optional<std::string> spawn(std::function<void(uint64_t id)> task,
                                                   std::string volume = {});
    // The same for a task that touches several volumes: it runs once each has a place for
    // it, and holds one in each while it runs.
    [[nodiscard]] std::optional<std::string> spawn(std::function<void(uint64_t id)> task,
                                                   std::vector<std::string> volumes);
    // Threads running now (busy or idle).
    size_t threads() const;

private:
    struct Task {
        uint64_t id = 0;
        std::function<void(uint64_t)> body;
        std::vector<std::string> volumes;  // sorted, each once
    };
    struct Volume {
        size_t running = 0;  // taken from the volume's share: queued or running
        std::deque<Task> waiting;
    };
    void worker();
    // The first of the task's volumes without a free place, or nothing when each has one.
    Volume* full_volume(const Task& task);
    // Takes a place in each of the task's volumes and queues it for a thread.
    void admit(Task task);
    // After a task ended: gives back its places and lets in those waiting behind them.
    void release_volumes(const std::vector<std::string>& volumes);
    // Starts a thread for the queue when none is idle; the reason when none can run it.
    std::optional<std::string> wake_or_start();
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable gone_;
    std::deque<Task> queue_;
    std::map<std::string, Volume, std::less<>> volumes_;
    size_t max_threads_;
    Limits limits_;
    ThreadStarter start_thread_;
    size_t threads_ = 0;
    size_t idle_ = 0;
    size_t busy_ = 0;  // threads running a task
    bool stopping_ = false;
    uint64_t next_id_ = 0;
};

// What telling the volumes of one call may spend: lookups on this machine's disks (a
// folder or link each) and time. A call whose paths need more is refused.
struct TellingBound {
    size_t steps = 500'000;
    std::chrono::milliseconds time{2000};
};

// The volumes a call may wait on, told without asking any volume that could stop
// answering (a network or FUSE volume, the very kind this is meant to fence off): the
// mount points of such volumes that its paths resolve to (links followed while they lie
// on local disks, through the mount table and lstat alone), "nas:<id or host>" for the
// NAS commands, kUnresolved for a path whose links cannot be followed. This machine's own
// disks, whose lookups answer, are never among them. A relative path is taken from where
// the command opens it: the home for the path typed_path is given ("~" too), the working
// folder for the paths of any other command (texts under the keys that name paths). A
// call whose paths need more than `bound` to follow is refused with the reason.
Result<std::vector<std::string>> call_volumes(std::string_view name, const json::Value& args,
                                              std::string_view mountinfo, TellingBound bound = {});

// Where a path whose links cannot be followed (too many, or unreadable) is counted.
inline constexpr const char* kUnresolved = "(unresolved)";

// The volume an absolute path may wait on, by this system's mount table, as for a call;
// empty for a path on a disk of this machine (whose lookups answer) and for a relative one.
std::string path_volume(std::string_view path);

// The mount points of the volumes that can stop answering on which these paths lie, told
// as for a call and without asking any of them, each once; a text that is not absolute is
// taken from the home, as typed_path takes its path. A path whose links cannot be followed
// within the short bound of the thread that answers the pages names none.
std::vector<std::string> path_shares(const std::vector<std::string>& paths);

// The one-line text of a task whose body failed unrecoverably; the message, when
// there is one, is quoted with backslash escapes.
std::string task_failure_text(uint64_t task_id, std::optional<std::string_view> message);

// Called on the failing thread with the failure's message before the call is
// answered (the crash hook writes its report here); set once at start-up.
using BodyFailureHook = std::function<void(std::string_view message)>;
void set_body_failure_hook(BodyFailureHook hook);

// ---------------------------------------------------------------------------
// The command table

// A look is an asynchronous command that only looks at the paths it is given (is it there,
// is it a folder): one that waits on a volume that can stop answering and has not ended
// within kLookBound is answered kStalled followed by the volume's mount point, and its
// own answer, should one come, is dropped; the look itself goes on waiting. A call that
// says "wait": true is not bounded: it is answered when its look ends, however late (the
// page asks so once it knows a share is slow and says so itself meanwhile).
enum class Kind { sync, async, look };

inline constexpr std::chrono::milliseconds kLookBound{3000};
inline constexpr std::string_view kStalled = "stalled:";

// A command: reads its arguments from the call and does its work with the states.
// A synchronous one answers on the main thread; an asynchronous one runs on the pool.
using Handler = std::function<Result<json::Value>(const Call& call, AppState& state)>;

struct Command {
    Kind kind = Kind::sync;
    Handler handler;
};

// Commands by exact name; names are 6 to 23 bytes long.
class Commands {
public:
    inline static constexpr size_t kShortest = 6;
    inline static constexpr size_t kLongest = 23;
    // Adds (or replaces) a command; a name outside the length bounds is refused (false).
    bool add(std::string name, Kind kind, Handler handler);
    // The command of exactly that name (no case folding, no trimming).
    const Command* find(std::string_view name) const;
    // Every command's name, in byte order.
    std::vector<std::string> names() const;

private:
    std::map<std::string, Command, std::less<>> by_name_;
};

// The shell's commands (reveal, scan_cancel, diagnostics_dir, hdr_overlay_detail_hide, ...).
void add_shell_commands(Commands& commands);
// The window's commands (set_locale, quit_ready); part of add_shell_commands.
void add_window_commands(Commands& commands);
// hdr_overlay_detail_hide; part of add_shell_commands.
void add_overlay_shell_commands(Commands& commands);

// Handles one call: false (the call dropped unanswered) when no command has the name,
// so the host rejects it with "Command <name> not found". A synchronous command is
// answered before this returns; an asynchronous one is moved to the pool, where the
// volumes it may wait on are told first (call_volumes); it then waits for a place on each.
bool invoke_handler(const Commands& commands, AppState& state, TaskPool& pool, Call call);

// The line that a trace of the page's calls writes for one call: the name and its
// arguments, except for the commands that carry passwords and secrets (nas_add,
// nas_update, nas_probe, nas_connect, backup_save_target), whose arguments never appear.
std::string call_trace_line(std::string_view name, const json::Value& args);

// The host's rejection of a call that no command handles.
std::string not_found_text(std::string_view name);

}  // namespace lib
