// Seams for tests: the clock the core reads, and failures injected into the
// system file layer where a real failure cannot be provoked (for example as root).
// Production code never installs either; both cost one atomic load when unused.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace seams {

using SystemTime = std::chrono::system_clock::time_point;

// The current wall-clock time: the system clock, or the test clock when one is installed.
SystemTime now();

// Whole seconds since 1970-01-01 00:00:00 UTC, negative before that.
int64_t unix_seconds();

// Installs a clock for the lifetime of the object (one at a time, process-wide).
class ScopedClock {
public:
    explicit ScopedClock(std::function<SystemTime()> clock);
    // A clock fixed at the given Unix seconds.
    explicit ScopedClock(int64_t unix_seconds);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

// File operations of the system file layer that can be made to fail.
// clone and copy_range fail the fast paths of a copy, so that it falls back; list fails
// reading a folder's entries for the photo listing once the folder is open.
enum class FsOp { open, read, write, fsync, rename, clone, copy_range, set_times, mkdir, remove, list };

// The errno to fail the operation on `path` with, or 0 to let it run.
int injected_fault(FsOp op, std::string_view path);

// Makes an operation fail with `error` (an errno value) while the object lives:
// only for paths containing `path_part` (empty: every path), after `skip` matching
// calls have passed, for at most `times` calls (negative: no limit).
class ScopedFault {
public:
    ScopedFault(FsOp op, int error, std::string path_part = {}, int skip = 0, int times = -1);
    ~ScopedFault();
    ScopedFault(const ScopedFault&) = delete;
    ScopedFault& operator=(const ScopedFault&) = delete;
    // How many calls were failed so far.
    int hits() const;

private:
    uint64_t id_;
};

// Holds every call of the operation on paths containing `path_part` (empty: every
// path) until release() or the object's end: a test's way to keep a body at a known step
// while it checks what else goes on meanwhile. Holds are counted with the faults above.
class ScopedHold {
public:
    ScopedHold(FsOp op, std::string path_part);
    ~ScopedHold();  // releases whoever is still held
    ScopedHold(const ScopedHold&) = delete;
    ScopedHold& operator=(const ScopedHold&) = delete;
    // Waits until a call is held, for at most `limit`; true when one is.
    bool wait_held(std::chrono::milliseconds limit) const;
    // Lets every held call and every later one go on.
    void release();

    struct State;  // shared with the calls it holds

private:
    std::shared_ptr<State> state_;
};

}  // namespace seams
