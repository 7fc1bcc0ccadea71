/*
 * Keeps the process-wide test clock, the injected faults and the holds, which scoped objects
 * install on construction and remove on destruction. A file operation asks injected_fault, which
 * first waits out matching holds and then looks for a fault that is due. One mutex guards both
 * lists, while each hold waits on a lock of its own.
 */
#include "base/seams.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace seams {

namespace {

std::atomic<bool> g_clock_set{false};
std::mutex g_clock_mutex;
std::function<SystemTime()> g_clock;

struct Fault {
    uint64_t id;
    FsOp op;
    int error;
    std::string path_part;
    int skip;
    int times;
    int hits = 0;
};

// Faults and holds together: a hold left out of the count would be passed over by the early return
// in injected_fault.
std::atomic<int> g_fault_count{0};
std::mutex g_fault_mutex;
std::vector<Fault> g_faults;
uint64_t g_next_fault_id = 1;

}  // namespace

struct ScopedHold::State {
    FsOp op;
    std::string path_part;
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    int held = 0;
    bool released = false;
};

namespace {

std::vector<std::shared_ptr<ScopedHold::State>> g_holds;  // guarded by g_fault_mutex

// Copies the matching holds under the list lock and waits without it, so other threads can still
// install, remove or query faults. The shared pointers keep each state alive after its ScopedHold
// is gone.
void wait_while_held(FsOp op, std::string_view path) {
    std::vector<std::shared_ptr<ScopedHold::State>> matching;
    {
        std::lock_guard lock(g_fault_mutex);
        for (const auto& h : g_holds) {
            if (h->op == op && (h->path_part.empty() || path.find(h->path_part) != std::string_view::npos)) {
                matching.push_back(h);
            }
        }
    }
    for (const auto& h : matching) {
        std::unique_lock lock(h->lock);
        ++h->held;
        // Wakes wait_held, which shares this condition variable with the held calls.
        h->changed.notify_all();
        h->changed.wait(lock, [&] { return h->released; });
        --h->held;
    }
}

}  // namespace

SystemTime now() {
    if (g_clock_set.load(std::memory_order_acquire)) {
        std::lock_guard lock(g_clock_mutex);
        // Checked again under the lock, since the clock may have been removed after the flag was
        // read. The clock runs with the mutex held, so it must not call now() itself.
        if (g_clock) return g_clock();
    }
    return std::chrono::system_clock::now();
}

int64_t unix_seconds() {
    auto d = now().time_since_epoch();
    // floor rounds down before 1970 too: half a second before the epoch gives -1, where a
    // truncating cast gives 0.
    return std::chrono::floor<std::chrono::seconds>(d).count();
}

ScopedClock::ScopedClock(std::function<SystemTime()> clock) {
    std::lock_guard lock(g_clock_mutex);
    g_clock = std::move(clock);
    g_clock_set.store(true, std::memory_order_release);
}

ScopedClock::ScopedClock(int64_t seconds)
    : ScopedClock([seconds] { return SystemTime(std::chrono::seconds(seconds)); }) {}

ScopedClock::~ScopedClock() {
    std::lock_guard lock(g_clock_mutex);
    g_clock = nullptr;
    g_clock_set.store(false, std::memory_order_release);
}

int injected_fault(FsOp op, std::string_view path) {
    if (g_fault_count.load(std::memory_order_acquire) == 0) return 0;
    wait_while_held(op, path);
    std::lock_guard lock(g_fault_mutex);
    // The earliest installed fault that is due wins, and later ones do not count that call. With
    // skip 1 and times 2, the first matching call passes, the second and third fail, and the
    // fourth passes.
    for (auto& f : g_faults) {
        if (f.op != op) continue;
        if (!f.path_part.empty() && path.find(f.path_part) == std::string_view::npos) continue;
        if (f.skip > 0) {
            --f.skip;
            continue;
        }
        if (f.times >= 0 && f.hits >= f.times) continue;
        ++f.hits;
        return f.error;
    }
    return 0;
}

ScopedFault::ScopedFault(FsOp op, int error, std::string path_part, int skip, int times) {
    std::lock_guard lock(g_fault_mutex);
    id_ = g_next_fault_id++;
    g_faults.push_back(Fault{id_, op, error, std::move(path_part), skip, times});
    g_fault_count.fetch_add(1, std::memory_order_release);
}

ScopedFault::~ScopedFault() {
    std::lock_guard lock(g_fault_mutex);
    std::erase_if(g_faults, [&](const Fault& f) { return f.id == id_; });
    g_fault_count.fetch_sub(1, std::memory_order_release);
}

int ScopedFault::hits() const {
    std::lock_guard lock(g_fault_mutex);
    for (const auto& f : g_faults) {
        if (f.id == id_) return f.hits;
    }
    return 0;
}

ScopedHold::ScopedHold(FsOp op, std::string path_part) : state_(std::make_shared<State>()) {
    state_->op = op;
    state_->path_part = std::move(path_part);
    std::lock_guard lock(g_fault_mutex);
    g_holds.push_back(state_);
    g_fault_count.fetch_add(1, std::memory_order_release);
}

ScopedHold::~ScopedHold() {
    // Must come before the removal, or calls already waiting would stay blocked.
    release();
    std::lock_guard lock(g_fault_mutex);
    std::erase(g_holds, state_);
    g_fault_count.fetch_sub(1, std::memory_order_release);
}

bool ScopedHold::wait_held(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->lock);
    return state_->changed.wait_for(lock, limit, [&] { return state_->held > 0; });
}

void ScopedHold::release() {
    std::lock_guard lock(state_->lock);
    state_->released = true;
    state_->changed.notify_all();
}

}  // namespace seams
