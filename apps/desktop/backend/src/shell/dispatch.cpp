#include "shell/dispatch.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <thread>
#include <utility>

#include "base/applog.h"
#include "base/diagnostics.h"
#include "base/fsys.h"
#include "shell/trash.h"

namespace lib {

// ---------------------------------------------------------------------------
// Resolver

struct Resolver::Once {
    std::atomic<bool> answered{false};
    Deliver deliver;
};

Resolver::Resolver(Deliver deliver) : once_(std::make_shared<Once>()) {
    once_->deliver = std::move(deliver);
}

void Resolver::answer(Result<json::Value> outcome) {
    if (!once_ || once_->answered.exchange(true)) return;
    if (once_->deliver) once_->deliver(std::move(outcome));
}

void Resolver::resolve(json::Value value) {
    answer(std::move(value));
}

void Resolver::reject(std::string error) {
    answer(fail(std::move(error)));
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    std::string out = "invalid args `";
    out += key;
    out += "` for command `";
    out += command;
    out += "`: ";
    out += reason;
    return out;
}

std::optional<std::string> path_fault(std::string_view path) {
    if (path.size() > kMaxPathBytes) {
        return "a path of " + std::to_string(path.size()) + " bytes is longer than the " +
               std::to_string(kMaxPathBytes) + " a path can have";
    }
    if (path.find('\0') != std::string_view::npos) return std::string("a path cannot hold a NUL byte");
    return std::nullopt;
}

Result<std::string> path_arg(const Call& call, std::string_view key) {
    std::string path = TRY(arg<std::string>(call, key));
    if (auto why = path_fault(path)) return fail(invalid_args(key, call.name, *why));
    return path;
}

Result<std::optional<std::string>> opt_path_arg(const Call& call, std::string_view key) {
    std::optional<std::string> path = TRY(opt_arg<std::string>(call, key));
    if (path) {
        if (auto why = path_fault(*path)) return fail(invalid_args(key, call.name, *why));
    }
    return path;
}

Result<std::vector<std::string>> paths_arg(const Call& call, std::string_view key, size_t max_count) {
    if (const json::Value* v = call.args.find(key)) {
        if (const json::Array* list = v->get_array(); list && list->size() > max_count) {
            return fail(invalid_args(key, call.name,
                                     "a list of " + std::to_string(list->size()) + " paths is longer than the " +
                                         std::to_string(max_count) + " one call can take"));
        }
    }
    std::vector<std::string> paths = TRY(arg<std::vector<std::string>>(call, key));
    for (const std::string& path : paths) {
        if (auto why = path_fault(path)) return fail(invalid_args(key, call.name, *why));
    }
    return paths;
}

std::string call_trace_line(std::string_view name, const json::Value& args) {
    static constexpr std::string_view kSecretBearing[] = {"nas_add", "nas_update", "nas_probe", "nas_connect",
                                                          "backup_save_target"};
    std::string out = "invoke " + std::string(name) + " ";
    for (auto secret : kSecretBearing) {
        if (name == secret) return out + "(arguments hidden)";
    }
    return out + json::to_string(args);
}

std::string not_found_text(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

// ---------------------------------------------------------------------------
// TaskPool

namespace {
constexpr auto kIdleLifetime = std::chrono::seconds(10);
}

TaskPool::TaskPool(size_t max_threads) : TaskPool(max_threads, Limits{}) {}

TaskPool::TaskPool(size_t max_threads, Limits limits, ThreadStarter starter)
    : max_threads_(max_threads == 0 ? 1 : max_threads), limits_(limits), start_thread_(std::move(starter)) {
    if (limits_.per_volume == 0) limits_.per_volume = 1;
    if (!start_thread_) {
        start_thread_ = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
    }
}

TaskPool::~TaskPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    ready_.notify_all();
    gone_.wait(lock, [&] { return threads_ == 0; });
}

std::optional<std::string> TaskPool::spawn(std::function<void(uint64_t id)> task, std::string volume) {
    std::lock_guard lock(mutex_);
    uint64_t id = ++next_id_;
    if (!volume.empty()) {
        Volume& share = volumes_[volume];
        if (share.running >= limits_.per_volume) {
            if (share.waiting.size() >= limits_.waiting_per_volume) {
                applog::write("refused a call: " + std::to_string(share.running + share.waiting.size()) +
                              " calls are waiting on " + volume);
                return volume + ": too many calls are waiting on this volume; try again once it answers";
            }
            share.waiting.push_back(Task{id, std::move(task), std::move(volume)});
            return std::nullopt;
        }
        ++share.running;
    }
    queue_.push_back(Task{id, std::move(task), std::move(volume)});
    if (idle_ >= queue_.size() || threads_ >= max_threads_) {
        ready_.notify_one();
        return std::nullopt;
    }
    ++threads_;
    try {
        start_thread_([this] { worker(); });
    } catch (const std::exception& e) {
        --threads_;
        applog::write(std::string("cannot start a blocking task: ") + e.what());
        // A thread that is there runs the task once it is free; with none, nothing ever
        // would, so the call is answered now rather than left waiting for ever.
        if (threads_ > 0) return std::nullopt;
        Task refused = std::move(queue_.back());
        queue_.pop_back();
        if (!refused.volume.empty()) release_volume(refused.volume);
        return std::string("cannot start a background task: ") + e.what();
    }
    return std::nullopt;
}

void TaskPool::release_volume(const std::string& volume) {
    auto it = volumes_.find(volume);
    if (it == volumes_.end()) return;
    Volume& share = it->second;
    if (!share.waiting.empty()) {
        queue_.push_back(std::move(share.waiting.front()));  // keeps the place it is handed
        share.waiting.pop_front();
        ready_.notify_one();
        return;
    }
    if (--share.running == 0) volumes_.erase(it);
}

size_t TaskPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

void TaskPool::worker() {
    pthread_setname_np(pthread_self(), "blocking");  // crash reports name the thread
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) break;
            ++idle_;
            bool woke = ready_.wait_for(lock, kIdleLifetime, [&] { return !queue_.empty() || stopping_; });
            --idle_;
            if (!woke) break;
            continue;
        }
        Task task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            task.body(task.id);
        } catch (...) {
            // Tasks answer their own failures; nothing may take the pool down.
        }
        task.body = nullptr;
        lock.lock();
        if (!task.volume.empty()) release_volume(task.volume);
    }
    --threads_;
    gone_.notify_all();
}

namespace {
std::string volume_of(std::string_view path, std::string_view mountinfo) {
    if (!path.starts_with('/') || path_fault(path)) return {};
    auto volume = trash::volume_in(mountinfo, std::filesystem::path(path).lexically_normal().string());
    return volume ? volume->mount_point : std::string();
}

// The first absolute path among the values, looking only at the start of long lists
// and a few levels deep: the calls name their place first.
const std::string* first_absolute_path(const json::Value& value, int depth) {
    if (const std::string* text = value.get_string()) {
        return !text->empty() && (*text)[0] == '/' ? text : nullptr;
    }
    if (depth == 0) return nullptr;
    if (const json::Array* list = value.get_array()) {
        for (size_t i = 0; i < list->size() && i < 4; ++i) {
            if (const std::string* found = first_absolute_path((*list)[i], depth - 1)) return found;
        }
    } else if (const json::Object* members = value.get_object()) {
        for (const json::Member& member : *members) {
            if (const std::string* found = first_absolute_path(member.value, depth - 1)) return found;
        }
    }
    return nullptr;
}
}  // namespace

std::string call_volume(std::string_view name, const json::Value& args, std::string_view mountinfo) {
    if (name.starts_with("nas_")) {
        for (std::string_view key : {"id", "host"}) {
            if (const json::Value* v = args.find(key); v && v->get_string()) return "nas:" + *v->get_string();
        }
        return {};
    }
    // The photos a call works on come before where it puts them (an export's "dest").
    const std::string* path = nullptr;
    for (std::string_view key : {"path", "paths", "dirs", "dir", "records"}) {
        if (const json::Value* v = args.find(key); v && (path = first_absolute_path(*v, 2))) break;
    }
    if (!path) path = first_absolute_path(args, 3);
    return path ? volume_of(*path, mountinfo) : std::string();
}

std::string task_failure_text(uint64_t task_id, std::optional<std::string_view> message) {
    std::string out = "task " + std::to_string(task_id) + " panicked";
    if (!message) return out;
    out += " with message ";
    out += json::to_string(json::Value(*message));  // quoted, with backslash escapes
    return out;
}

namespace {
std::mutex hook_mutex;
BodyFailureHook body_failure_hook;

void report_body_failure(std::string_view message) {
    BodyFailureHook hook;
    {
        std::lock_guard lock(hook_mutex);
        hook = body_failure_hook;
    }
    if (!hook) return;
    try {
        hook(message);
    } catch (...) {
    }
}
}  // namespace

void set_body_failure_hook(BodyFailureHook hook) {
    std::lock_guard lock(hook_mutex);
    body_failure_hook = std::move(hook);
}

// ---------------------------------------------------------------------------
// Commands and the dispatcher

bool Commands::add(std::string name, Kind kind, Handler handler) {
    if (name.size() < kShortest || name.size() > kLongest) return false;
    by_name_[std::move(name)] = Command{kind, std::move(handler)};
    return true;
}

const Command* Commands::find(std::string_view name) const {
    if (name.size() < kShortest || name.size() > kLongest) return nullptr;
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : &it->second;
}

std::vector<std::string> Commands::names() const {
    std::vector<std::string> out;
    for (auto& [name, command] : by_name_) out.push_back(name);
    return out;
}

namespace {
// Runs a handler, turning an escaping exception into its message; a failure that did
// not pass the crash hook on its way is reported here.
Result<json::Value> run_guarded(const Handler& handler, const Call& call, AppState& state,
                                std::optional<std::string>& failure) {
    try {
        return handler(call, state);
    } catch (const diagnostics::Panic& e) {
        failure = e.what();  // the crash hook has written its report already
        return json::Value();
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = std::string();
    }
    report_body_failure(*failure);
    return json::Value();
}
}  // namespace

namespace {
// The system's mount table, read again when it is a few seconds old: reading it never
// touches a mounted volume, and a share mounted a moment ago is seen soon enough.
std::string mount_table() {
    static std::mutex mutex;
    static std::string text;
    static std::chrono::steady_clock::time_point read_at;
    std::lock_guard lock(mutex);
    auto now = std::chrono::steady_clock::now();
    if (text.empty() || now - read_at > std::chrono::seconds(2)) {
        if (auto fresh = fsys::read_file("/proc/self/mountinfo")) text = std::move(*fresh);
        read_at = now;
    }
    return text;
}
}  // namespace

std::string path_volume(std::string_view path) {
    return volume_of(path, mount_table());
}

bool invoke_handler(const Commands& commands, AppState& state, TaskPool& pool, Call call) {
    const Command* command = commands.find(call.name);
    if (!command) return false;
    if (command->kind == Kind::sync) {
        std::optional<std::string> failure;
        auto outcome = run_guarded(command->handler, call, state, failure);
        if (failure) {
            call.resolver.reject(
                task_failure_text(0, failure->empty() ? std::nullopt : std::optional<std::string_view>(*failure)));
        } else {
            call.resolver.answer(std::move(outcome));
        }
        return true;
    }
    auto shared_call = std::make_shared<Call>(std::move(call));
    Handler handler = command->handler;
    AppState* app = &state;
    std::string volume = call_volume(shared_call->name, shared_call->args, mount_table());
    auto refused = pool.spawn([shared_call, handler = std::move(handler), app](uint64_t id) {
        std::optional<std::string> failure;
        auto outcome = run_guarded(handler, *shared_call, *app, failure);
        if (failure) {
            shared_call->resolver.reject(
                task_failure_text(id, failure->empty() ? std::nullopt : std::optional<std::string_view>(*failure)));
            return;
        }
        shared_call->resolver.answer(std::move(outcome));
    }, std::move(volume));
    if (refused) shared_call->resolver.reject(std::move(*refused));
    return true;
}

}  // namespace lib
