#include "shell/dispatch.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "base/applog.h"
#include "base/diagnostics.h"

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

TaskPool::TaskPool(size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

TaskPool::~TaskPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    ready_.notify_all();
    gone_.wait(lock, [&] { return threads_ == 0; });
}

void TaskPool::spawn(std::function<void(uint64_t id)> task) {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(++next_id_, std::move(task));
    if (idle_ >= queue_.size() || threads_ >= max_threads_) {
        ready_.notify_one();
        return;
    }
    ++threads_;
    try {
        std::thread([this] { worker(); }).detach();
    } catch (const std::exception& e) {
        // Without a thread the body could never run and the page would wait forever.
        applog::write(std::string("cannot start a blocking task: ") + e.what());
        std::terminate();
    }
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
        auto [id, task] = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            task(id);
        } catch (...) {
            // Tasks answer their own failures; nothing may take the pool down.
        }
        task = nullptr;
        lock.lock();
    }
    --threads_;
    gone_.notify_all();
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
    pool.spawn([shared_call, handler = std::move(handler), app](uint64_t id) {
        std::optional<std::string> failure;
        auto outcome = run_guarded(handler, *shared_call, *app, failure);
        if (failure) {
            shared_call->resolver.reject(
                task_failure_text(id, failure->empty() ? std::nullopt : std::optional<std::string_view>(*failure)));
            return;
        }
        shared_call->resolver.answer(std::move(outcome));
    });
    return true;
}

}  // namespace lib
