#include "shell/dispatch.h"

#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "base/applog.h"
#include "base/diagnostics.h"
#include "base/fsys.h"
#include "base/text.h"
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
    std::vector<std::string> volumes;
    if (!volume.empty()) volumes.push_back(std::move(volume));
    return spawn(std::move(task), std::move(volumes));
}

std::optional<std::string> TaskPool::spawn(std::function<void(uint64_t id)> task, std::vector<std::string> volumes) {
    std::sort(volumes.begin(), volumes.end());
    volumes.erase(std::unique(volumes.begin(), volumes.end()), volumes.end());
    std::erase(volumes, std::string());
    std::lock_guard lock(mutex_);
    Task next{++next_id_, std::move(task), std::move(volumes)};
    if (Volume* full = full_volume(next)) {
        if (full->waiting.size() >= limits_.waiting_per_volume) {
            // Named by the volume that is full: the one the caller waits on.
            const std::string& name = *std::find_if(next.volumes.begin(), next.volumes.end(),
                                                    [&](const std::string& v) { return &volumes_[v] == full; });
            applog::write("refused a call: " + std::to_string(full->running + full->waiting.size()) +
                          " calls are waiting on " + name);
            std::string why = name + ": too many calls are waiting on this volume; try again once it answers";
            for (const std::string& v : next.volumes) {
                if (auto it = volumes_.find(v); it != volumes_.end() && it->second.running == 0 && it->second.waiting.empty())
                    volumes_.erase(it);
            }
            return why;
        }
        full->waiting.push_back(std::move(next));
        return std::nullopt;
    }
    // Every thread busy on volumes of their own (many shares, or NAS peers, that stopped
    // answering): the queue for a thread is bounded too.
    if (threads_ >= max_threads_ && queue_.size() >= threads_ - busy_ + limits_.waiting_per_volume) {
        applog::write("refused a call: " + std::to_string(queue_.size()) + " calls are waiting for a thread");
        return std::string("too many calls are waiting; try again once the volumes they wait on answer");
    }
    admit(std::move(next));
    auto refused = wake_or_start();
    if (refused) {
        Task gone = std::move(queue_.back());
        queue_.pop_back();
        release_volumes(gone.volumes);
    }
    return refused;
}

TaskPool::Volume* TaskPool::full_volume(const Task& task) {
    for (const std::string& v : task.volumes) {
        Volume& share = volumes_[v];
        if (share.running >= limits_.per_volume) return &share;
    }
    return nullptr;
}

void TaskPool::admit(Task task) {
    for (const std::string& v : task.volumes) ++volumes_[v].running;
    queue_.push_back(std::move(task));
}

std::optional<std::string> TaskPool::wake_or_start() {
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
        return std::string("cannot start a background task: ") + e.what();
    }
    return std::nullopt;
}

void TaskPool::release_volumes(const std::vector<std::string>& volumes) {
    for (const std::string& v : volumes) {
        if (auto it = volumes_.find(v); it != volumes_.end()) --it->second.running;
    }
    // Those waiting behind a place given back go in while every volume of theirs has room;
    // one held by another volume waits on that one instead. The thread that gave the
    // places back takes the first; any other needs one of its own.
    bool first = true;
    for (const std::string& v : volumes) {
        auto it = volumes_.find(v);
        if (it == volumes_.end()) continue;
        Volume& share = it->second;
        while (!share.waiting.empty() && share.running < limits_.per_volume) {
            Task& head = share.waiting.front();
            Volume* full = full_volume(head);
            if (full && full->waiting.size() >= limits_.waiting_per_volume) break;
            Task task = std::move(head);
            share.waiting.pop_front();
            if (full) {
                full->waiting.push_back(std::move(task));
                continue;
            }
            admit(std::move(task));  // keeps the place it is handed
            if (first) {
                ready_.notify_one();
            } else {
                (void)wake_or_start();
            }
            first = false;
        }
    }
    for (const std::string& v : volumes) {
        if (auto it = volumes_.find(v); it != volumes_.end() && it->second.running == 0 && it->second.waiting.empty())
            volumes_.erase(it);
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
        Task task = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        lock.unlock();
        try {
            task.body(task.id);
        } catch (...) {
            // Tasks answer their own failures; nothing may take the pool down.
        }
        task.body = nullptr;
        lock.lock();
        --busy_;
        release_volumes(task.volumes);
    }
    --threads_;
    gone_.notify_all();
}

namespace {

// Volumes whose files are on this machine's own disks or in its memory: looking a name up
// there answers. Any other kind (a network share, a FUSE file system, an automount) may
// hold whoever looks until it answers again.
bool answers_lookups(std::string_view type) {
    for (std::string_view local : {"ext2", "ext3", "ext4", "xfs", "btrfs", "tmpfs", "ramfs", "overlay", "f2fs",
                                   "vfat", "msdos", "exfat", "ntfs3", "hfsplus", "jfs", "reiserfs", "zfs",
                                   "bcachefs", "nilfs2", "squashfs", "erofs", "iso9660", "udf", "devtmpfs", "proc",
                                   "sysfs", "cgroup2"}) {
        if (type == local) return true;
    }
    return false;
}

std::deque<std::string> components(const std::filesystem::path& path) {
    std::deque<std::string> out;
    for (const auto& part : path.relative_path()) out.push_back(part.string());
    return out;
}

bool lies_under(std::string_view path, std::string_view folder) {
    if (folder == "/") return path.starts_with('/');
    return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

// Where a path leads: the real path it names (its links followed), or, once the walk
// reaches a volume where looking a name up might wait, that volume (the rest is taken as
// it reads, so nothing there is ever asked).
struct Place {
    std::string real;
    std::string volume;  // set when the walk stopped there
};

// What the walks of one call may spend; once spent, the call is refused rather than told.
struct Spend {
    size_t steps_left;
    std::chrono::steady_clock::time_point until;
    bool spent = false;
    bool step() {
        if (spent) return false;
        // The clock is read every few steps only: a step is a lookup on a local disk.
        if (steps_left == 0 || (steps_left % 64 == 0 && std::chrono::steady_clock::now() > until)) {
            spent = true;
            return false;
        }
        --steps_left;
        return true;
    }
};

// The system opens no path through more links than this (ELOOP), so a walk needs no more.
constexpr int kMaxLinks = 40;

Place walk(const std::vector<trash::Volume>& mounts, const std::filesystem::path& path, Spend& spend) {
    namespace fs = std::filesystem;
    std::deque<std::string> rest = components(path);
    std::string real = "/";
    int steps = 0;
    int links = 0;
    while (!rest.empty()) {
        // Links that lead round in circles, or too far, cannot be followed.
        if (++steps > 4096 || !spend.step()) return {{}, kUnresolved};
        std::string name = std::move(rest.front());
        rest.pop_front();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            real = fs::path(real).parent_path().string();
            continue;
        }
        std::string next = real == "/" ? "/" + name : real + "/" + name;
        auto volume = trash::volume_among(mounts, next);
        if (!volume) return {{}, kUnresolved};
        auto as_it_reads = [&] {
            fs::path whole(next);
            for (const auto& r : rest) whole /= r;
            return whole.lexically_normal().string();
        };
        if (!answers_lookups(volume->type)) {
            // A ".." that climbs out of the volume again needs nothing of it.
            std::string lexical = as_it_reads();
            if (lies_under(lexical, volume->mount_point)) return {{}, volume->mount_point};
            rest = components(lexical);
            real = "/";
            continue;
        }
        struct stat st;
        if (::lstat(next.c_str(), &st) != 0) {
            // Not there (yet): the rest is what it reads.
            return {as_it_reads(), {}};
        }
        if (!S_ISLNK(st.st_mode)) {
            real = std::move(next);
            continue;
        }
        if (++links > kMaxLinks) return {{}, kUnresolved};
        std::string target(PATH_MAX, '\0');
        ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<size_t>(n) >= target.size()) return {{}, kUnresolved};
        target.resize(static_cast<size_t>(n));
        fs::path to(target);
        std::deque<std::string> more = components(to);
        rest.insert(rest.begin(), more.begin(), more.end());
        if (to.is_absolute()) real = "/";
    }
    return {real, {}};
}

// The keys under which the commands take paths they open; a relative text elsewhere (a
// project key, a kind, a name) is no path.
bool is_path_key(std::string_view key) {
    for (std::string_view k : {"path", "paths", "dir", "dirs", "dest", "out", "keep"}) {
        if (key == k) return true;
    }
    return false;
}

// The volumes that may hold the paths a call names, each folder walked once. A volume whose
// lookups answer (this machine's disks) is never among them: a call waits on it no longer
// than on its own work.
class CallPaths {
public:
    CallPaths(std::string_view mountinfo, std::optional<std::filesystem::path> home,
              std::optional<std::filesystem::path> working, Spend spend)
        : mounts_(trash::volumes_in(mountinfo)), home_(std::move(home)), working_(std::move(working)), spend_(spend) {
        for (const auto& m : mounts_) points_.insert(m.mount_point);
    }

    // Where a relative text is taken from: the home, for a path typed by the user, or the
    // working folder, where the system opens any other.
    enum class From { home, working };

    // Counts `text` when it names a path: absolute, or relative (a leading "~" as well,
    // taken from the home only where `from` says so).
    void add(const std::string& text, From from) {
        namespace fs = std::filesystem;
        if (spend_.spent || text.empty() || path_fault(text)) return;
        fs::path path;
        if (text.front() == '/') {
            path = text;
        } else if (from == From::home) {
            if (!home_) return;
            const bool tilde = text == "~" || text.starts_with("~/");
            path = *home_ / (tilde ? text.substr(std::min<size_t>(text.size(), 2)) : text);
        } else if (working_) {
            path = *working_ / text;
        } else {
            volumes_.insert(kUnresolved);  // no working folder: it may lie anywhere
            return;
        }
        fs::path folder = path.parent_path();
        auto it = folders_.find(folder.string());
        if (it == folders_.end()) {
            // Bounded: a call that names many folders walks the rest again.
            if (folders_.size() > 4096) folders_.clear();
            it = folders_.emplace(folder.string(), walk(mounts_, folder, spend_)).first;
        }
        const Place& in = it->second;
        const std::string name = path.filename().string();
        if (!in.volume.empty() || name.empty()) {
            insert(volume_at(in));
            return;
        }
        // The name itself may be a link, or "..", or a mount point. Its link is followed for
        // the first paths only: a call of many paths names the photos of listed folders,
        // which the commands reach through no link of theirs anyway.
        const std::string next = (fs::path(in.real) / name).string();
        if (++named_ <= kFollowedNames || name == ".." || points_.contains(next)) {
            insert(volume_at(walk(mounts_, next, spend_)));
        } else {
            insert(volume_at(in));
        }
    }

    // Every path among the values, a few levels deep: any absolute text, and a relative
    // one under a key that names paths.
    void add_all(const json::Value& value, int depth, bool path_key) {
        if (const std::string* text = value.get_string()) {
            if (path_key || text->starts_with('/')) add(*text, From::working);
            return;
        }
        if (depth == 0) return;
        if (const json::Array* list = value.get_array()) {
            for (const json::Value& item : *list) add_all(item, depth - 1, path_key);
        } else if (const json::Object* members = value.get_object()) {
            for (const json::Member& member : *members) add_all(member.value, depth - 1, is_path_key(member.key));
        }
    }

    // True once the walks have spent what the call may spend.
    bool spent() const { return spend_.spent; }
    std::vector<std::string> volumes() const { return {volumes_.begin(), volumes_.end()}; }

private:
    static constexpr size_t kFollowedNames = 256;

    void insert(std::string volume) {
        if (!volume.empty()) volumes_.insert(std::move(volume));
    }

    // The volume that may hold a path, or nothing for one whose lookups answer.
    std::string volume_at(const Place& place) const {
        if (!place.volume.empty()) return place.volume;
        auto volume = trash::volume_among(mounts_, place.real);
        if (!volume) return kUnresolved;
        return answers_lookups(volume->type) ? std::string() : volume->mount_point;
    }

    std::vector<trash::Volume> mounts_;
    std::set<std::string> points_;
    std::optional<std::filesystem::path> home_;
    std::optional<std::filesystem::path> working_;
    Spend spend_;
    std::map<std::string, Place> folders_;
    std::set<std::string> volumes_;
    size_t named_ = 0;
};

std::optional<std::filesystem::path> home_folder() {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return std::nullopt;
    return std::filesystem::path(home);
}

std::optional<std::filesystem::path> working_folder() {
    // The kernel knows its name: asking for it looks nothing up on any volume.
    std::error_code ec;
    auto here = std::filesystem::current_path(ec);
    if (ec || !here.is_absolute()) return std::nullopt;
    return here;
}

}  // namespace

Result<std::vector<std::string>> call_volumes(std::string_view name, const json::Value& args, std::string_view mountinfo,
                                              TellingBound bound) {
    if (name.starts_with("nas_")) {
        for (std::string_view key : {"id", "host"}) {
            if (const json::Value* v = args.find(key); v && v->get_string()) {
                return std::vector<std::string>{"nas:" + *v->get_string()};
            }
        }
        return std::vector<std::string>{};
    }
    CallPaths paths(mountinfo, home_folder(), working_folder(),
                    Spend{bound.steps, std::chrono::steady_clock::now() + bound.time});
    if (name == "typed_path") {
        // The one path typed by the user, taken from the home as the command takes it.
        if (const json::Value* typed = args.find("path"); typed && typed->get_string()) {
            paths.add(text::trim(*typed->get_string()), CallPaths::From::home);
        }
    } else if (name == "path_shares") {
        if (const json::Value* list = args.find("paths"); list && list->get_array()) {
            for (const json::Value& v : *list->get_array()) {
                if (v.get_string()) paths.add(text::trim(*v.get_string()), CallPaths::From::home);
            }
        }
    } else {
        paths.add_all(args, 3, false);
    }
    if (paths.spent()) {
        return fail("the paths of this call go through too many folders or links to follow; send fewer at once");
    }
    return paths.volumes();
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
// The system's mount table, read afresh for each call: reading it never touches a mounted
// volume, and the walk of a path must know of a share mounted a moment ago before it
// looks a name up there.
std::string mount_table() {
    auto text = fsys::read_file("/proc/self/mountinfo");
    return text ? std::move(*text) : std::string();
}
}  // namespace

namespace {
// What the thread that answers the pages spends on telling one call.
constexpr TellingBound kQuickTelling{.steps = 20'000, .time = std::chrono::milliseconds(20)};
}  // namespace

std::string path_volume(std::string_view path) {
    if (!path.starts_with('/')) return {};
    const std::string mountinfo = mount_table();
    auto volumes =
        call_volumes("path_volume", json::Value(json::Object({{"path", std::string(path)}})), mountinfo, kQuickTelling);
    if (!volumes) return kUnresolved;
    return volumes->empty() ? std::string() : volumes->front();
}

std::vector<std::string> path_shares(const std::vector<std::string>& paths) {
    json::Array list;
    for (const std::string& p : paths) list.push_back(json::Value(p));
    auto volumes = call_volumes("path_shares", json::Value(json::Object({{"paths", json::Value(std::move(list))}})),
                                mount_table(), kQuickTelling);
    if (!volumes) return {};
    std::erase(*volumes, std::string(kUnresolved));
    return std::move(*volumes);
}

namespace {

// Answers the looks that have not ended in time, from a thread of its own that waits for the
// earliest; one for the process, left running at its end.
class LookDeadlines {
public:
    static LookDeadlines& get() {
        static auto* deadlines = new LookDeadlines();
        return *deadlines;
    }
    void add(std::chrono::steady_clock::time_point at, std::function<void()> fire) {
        {
            std::lock_guard lock(mutex_);
            if (!started_) return;  // the look waits as any call does
            due_.emplace(at, std::move(fire));
        }
        wake_.notify_one();
    }

private:
    LookDeadlines() {
        try {
            std::thread([this] { run(); }).detach();
            started_ = true;
        } catch (const std::system_error&) {
        }
    }
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (due_.empty()) {
                wake_.wait(lock);
                continue;
            }
            auto first = due_.begin();
            if (std::chrono::steady_clock::now() < first->first) {
                wake_.wait_until(lock, first->first);
                continue;
            }
            std::function<void()> fire = std::move(first->second);
            due_.erase(first);
            lock.unlock();
            fire();
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_;
    bool started_ = false;
};

// A look that waits on one of these volumes is answered once its time is up, unless it has
// been by then; a path whose links could not be followed names no volume to tell of.
void bound_look(const std::shared_ptr<Call>& call, const std::vector<std::string>& volumes) {
    auto named = std::find_if(volumes.begin(), volumes.end(), [](const std::string& v) { return v != kUnresolved; });
    if (named == volumes.end()) return;
    LookDeadlines::get().add(std::chrono::steady_clock::now() + kLookBound,
                             [call, text = std::string(kStalled) + *named] { call->resolver.reject(text); });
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
    auto run = [shared_call, handler = std::move(handler), app](uint64_t id) {
        std::optional<std::string> failure;
        auto outcome = run_guarded(handler, *shared_call, *app, failure);
        if (failure) {
            shared_call->resolver.reject(
                task_failure_text(id, failure->empty() ? std::nullopt : std::optional<std::string_view>(*failure)));
            return;
        }
        shared_call->resolver.answer(std::move(outcome));
    };
    // Which volumes the call may wait on is told here while that is quick (as it is for
    // nearly every call); following the links of many paths costs a lookup each on this
    // machine's disks, which would hold the thread that answers every page, so a call
    // that needs more is told on a pool thread instead.
    const std::string mounts = mount_table();
    auto quick = call_volumes(shared_call->name, shared_call->args, mounts, kQuickTelling);
    const json::Value* wait = shared_call->args.find("wait");
    const bool look = command->kind == Kind::look && !(wait && wait->get_bool() == true);
    std::optional<std::string> refused;
    if (quick) {
        if (look) bound_look(shared_call, *quick);
        refused = pool.spawn(std::move(run), std::move(*quick));
    } else {
        refused = pool.spawn([shared_call, run = std::move(run), mounts, &pool, look](uint64_t id) mutable {
            auto volumes = call_volumes(shared_call->name, shared_call->args, mounts);
            if (!volumes) {
                applog::write("refused a call of " + shared_call->name + ": its paths take more than " +
                              std::to_string(TellingBound{}.steps) + " lookups or " +
                              std::to_string(TellingBound{}.time.count()) + " ms to follow");
                return shared_call->resolver.reject(std::move(volumes.error()));
            }
            if (volumes->empty()) return run(id);
            if (look) bound_look(shared_call, *volumes);
            // It waits for its places without a thread.
            if (auto full = pool.spawn(std::move(run), std::move(*volumes))) {
                shared_call->resolver.reject(std::move(*full));
            }
        });
    }
    if (refused) shared_call->resolver.reject(std::move(*refused));
    return true;
}

}  // namespace lib
