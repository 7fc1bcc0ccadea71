// What the scan benchmarks share: one timed engine::scan with a record of the events
// it sent, and the peak resident memory and processor time of this process (by thread
// name) and of its helper children over one stretch of work.
#pragma once

#include <dirent.h>
#include <sys/sysinfo.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/scan.h"
#include "json/value.h"

namespace scanbench {

using Clock = std::chrono::steady_clock;

// The events of one scan: how many of each name, when each name was first seen after
// start(), and the first payload of the names asked to be kept.
class EventRecord {
public:
    explicit EventRecord(std::set<std::string> keep_payload = {}) : keep_(std::move(keep_payload)) {}
    // The sink to build the Engine with; it writes into this record.
    engine::EventSink sink() {
        return [this](std::string_view name, const json::Value& payload) {
            const auto at = Clock::now();
            std::lock_guard lock(mutex_);
            auto& e = events_[std::string(name)];
            if (e.count++ > 0) return;
            e.first_ms = std::chrono::duration<double, std::milli>(at - start_).count();
            if (keep_.contains(std::string(name))) e.payload = json::to_string(payload);
        };
    }
    // How many events of this name came since start().
    size_t count(const std::string& name) const {
        std::lock_guard lock(mutex_);
        auto it = events_.find(name);
        return it == events_.end() ? 0 : it->second.count;
    }
    // The first payload of a kept name, as compact JSON; empty when none came.
    std::string payload(const std::string& name) const {
        std::lock_guard lock(mutex_);
        auto it = events_.find(name);
        return it == events_.end() ? std::string() : it->second.payload;
    }
    // Forgets what was seen and starts the clock the first times are measured from.
    void start() {
        std::lock_guard lock(mutex_);
        events_.clear();
        start_ = Clock::now();
    }
    // Milliseconds from start() to the first event of this name; nothing when none came.
    std::optional<double> first_ms(const std::string& name) const {
        std::lock_guard lock(mutex_);
        auto it = events_.find(name);
        if (it == events_.end()) return std::nullopt;
        return it->second.first_ms;
    }
    // "name count (first at N ms), ..." for every event name seen, by name.
    std::string summary() const {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& [name, e] : events_) {
            char buf[160];
            std::snprintf(buf, sizeof buf, "%s%s %zu (first at %.1f ms)", out.empty() ? "" : ", ", name.c_str(),
                          e.count, e.first_ms);
            out += buf;
        }
        return out;
    }

private:
    struct Seen {
        size_t count = 0;
        double first_ms = 0;
        std::string payload;
    };
    const std::set<std::string> keep_;
    mutable std::mutex mutex_;
    std::map<std::string, Seen> events_;
    Clock::time_point start_ = Clock::now();
};

// The figures of one scan.
struct ScanFigures {
    bool ok = false;
    std::string error;
    size_t photos = 0;
    double seconds = 0;
    std::optional<double> first_photos_ms;  // the first "scan-photos" event
    std::vector<photo::Photo> result;       // the scan's answer
    double photos_per_second() const { return seconds > 0 ? static_cast<double>(photos) / seconds : 0; }
};

// One scan on `engine`, whose sink is `events`' sink; the clock runs from the call of
// engine::scan to its return.
inline ScanFigures timed_scan(const std::shared_ptr<engine::Engine>& engine, EventRecord& events,
                              const engine::ScanOptions& options) {
    ScanFigures f;
    events.start();
    const auto start = Clock::now();
    auto r = engine::scan(engine, options, {});
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.first_photos_ms = events.first_ms("scan-photos");
    f.ok = r.has_value();
    if (r) {
        f.photos = r->size();
        f.result = std::move(*r);
    } else {
        f.error = r.error();
    }
    return f;
}

// The text of a small /proc file; empty when it cannot be read (a process that has just
// gone fails its reads with ESRCH, which a stream would throw for).
inline std::string proc_text(const std::string& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

// A kibibyte figure from a /proc/<pid>/status line such as "VmHWM:   1234 kB".
inline std::optional<double> status_kib(const std::filesystem::path& status_file, std::string_view key) {
    std::istringstream in(proc_text(status_file.string()));
    for (std::string line; std::getline(in, line);) {
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':')
            return std::strtod(line.c_str() + key.size() + 1, nullptr);
    }
    return std::nullopt;
}

// The processor seconds (user + system) of a /proc/.../stat file, and its name.
struct StatCpu {
    std::string name;
    double seconds = 0;
};
inline std::optional<StatCpu> stat_cpu(const std::filesystem::path& stat_file) {
    const std::string text = proc_text(stat_file.string());
    // "pid (comm) state ppid ...": the name may hold spaces and brackets.
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    unsigned long long utime = 0, stime = 0;
    // After the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime.
    if (std::sscanf(text.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                    &stime) != 2)
        return std::nullopt;
    static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    return StatCpu{text.substr(open + 1, close - open - 1), static_cast<double>(utime + stime) / tick};
}

// This process's processor seconds (user + system, every thread that ever ran).
inline double self_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// The processor seconds of this process, of its children that have been waited for, and
// of its children still running: the difference of two readings is what this program
// and its helpers used in between, whichever of them started or ended meanwhile.
inline double family_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    double total = self_cpu_seconds() + s(u.ru_utime) + s(u.ru_stime);
    const pid_t self = getpid();
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc) return total;
    while (dirent* e = readdir(proc.get())) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        const std::string stat = std::string("/proc/") + e->d_name + "/stat";
        const std::string text = proc_text(stat);
        const auto close = text.rfind(')');
        int ppid = 0;
        if (close == std::string::npos || std::sscanf(text.c_str() + close + 1, " %*c %d", &ppid) != 1 || ppid != self)
            continue;
        if (auto c = stat_cpu(stat)) total += c->seconds;
    }
    return total;
}

// The whole machine's busy and total processor seconds since it started (/proc/stat).
struct MachineCpu {
    double busy = 0;
    double all = 0;
};
inline MachineCpu machine_cpu() {
    std::istringstream in(proc_text("/proc/stat"));
    std::string cpu;
    unsigned long long v[10] = {};
    in >> cpu;
    for (auto& x : v) in >> x;
    static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    double all = 0;
    for (int i = 0; i < 8; ++i) all += static_cast<double>(v[i]);  // guest time is inside user time
    const double idle = static_cast<double>(v[3] + v[4]);
    return {(all - idle) / tick, all / tick};
}

// Resets the peak resident size the kernel keeps for a process; false when refused.
inline bool reset_peak(pid_t pid) {
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

// The peak resident memory per program of this process's children, sampled from
// /proc/<pid>/status (VmHWM) by a thread of its own every `period`, and of this
// process itself; with it the processor time of each child program and of this
// process's threads by name. A child that lives shorter than one period may be missed,
// and a child's (or thread's) last growth or work before it exits may be; the
// long-lived helpers are not.
class ChildPeaks {
public:
    struct Peak {
        double mib = 0;        // the largest VmHWM of any child running the program
        std::set<pid_t> pids;  // the children seen running it
    };

    explicit ChildPeaks(std::chrono::milliseconds period = std::chrono::milliseconds(20))
        : period_(period), thread_([this] { run(); }) {}
    ~ChildPeaks() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    ChildPeaks(const ChildPeaks&) = delete;
    ChildPeaks& operator=(const ChildPeaks&) = delete;

    // Starts a new stretch: resets the kernel's peaks of this process and of the
    // children now running, and forgets the peaks seen so far. False when the kernel
    // refused a reset (the peaks then reach back to the process's start).
    bool restart() {
        std::lock_guard lock(mutex_);
        bool ok = reset_peak(getpid());
        for (const auto& [pid, name] : children()) ok = reset_peak(pid) && ok;
        peaks_.clear();
        // What ran before this stretch is the baseline its processor time starts from.
        cpu_.clear();
        threads_.clear();
        sample_cpu();
        for (auto& [pid, c] : cpu_) c.base = c.last;
        for (auto& [tid, c] : threads_) c.base = c.last;
        self_base_ = self_cpu_seconds();
        return ok;
    }
    // Processor seconds of this stretch per child program name, after one last sample.
    std::map<std::string, double> children_cpu() {
        std::lock_guard lock(mutex_);
        sample_cpu();
        std::map<std::string, double> out;
        for (const auto& [pid, c] : cpu_) out[c.name] += c.last - c.base;
        return out;
    }
    // Processor seconds of this stretch of this process's threads per name (a thread
    // that was ever seen under a "zl-" name counts under it), and of the whole process.
    std::pair<std::map<std::string, double>, double> self_cpu() {
        std::lock_guard lock(mutex_);
        sample_cpu();
        std::map<std::string, double> out;
        for (const auto& [tid, c] : threads_) out[c.name] += c.last - c.base;
        return {out, self_cpu_seconds() - self_base_};
    }
    // The peaks of this stretch per program name, after one last sample.
    std::map<std::string, Peak> children_peaks() {
        std::lock_guard lock(mutex_);
        sample();
        return peaks_;
    }
    // This process's peak resident memory in MiB since the last restart().
    static double self_mib() { return status_kib("/proc/self/status", "VmHWM").value_or(0) / 1024.0; }

private:
    // (pid, program name) of the running children of this process.
    std::vector<std::pair<pid_t, std::string>> children() {
        std::vector<std::pair<pid_t, std::string>> out;
        const pid_t self = getpid();
        std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
        if (!proc) return out;
        while (dirent* e = readdir(proc.get())) {
            if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
            const std::string text = proc_text(std::string("/proc/") + e->d_name + "/stat");
            // "pid (comm) state ppid ...": the name may hold spaces and brackets.
            const auto open = text.find('('), close = text.rfind(')');
            if (open == std::string::npos || close == std::string::npos || close < open) continue;
            char state = 0;
            int ppid = 0;
            if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != self) continue;
            out.emplace_back(static_cast<pid_t>(std::atoi(e->d_name)), text.substr(open + 1, close - open - 1));
        }
        // A child still bearing one of this process's thread names is a fork that has not
        // run its program yet: its figures are this process's.
        if (own_names_.empty()) own_names_ = thread_names();
        std::erase_if(out, [&](const auto& child) { return own_names_.contains(child.second); });
        return out;
    }
    static std::set<std::string> thread_names() {
        std::set<std::string> out;
        std::unique_ptr<DIR, int (*)(DIR*)> tasks(opendir("/proc/self/task"), closedir);
        if (!tasks) return out;
        while (dirent* e = readdir(tasks.get())) {
            if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
            std::string name = proc_text(std::string("/proc/self/task/") + e->d_name + "/comm");
            if (!name.empty() && name.back() == '\n') name.pop_back();
            if (!name.empty()) out.insert(name);
        }
        return out;
    }
    void sample() {
        for (const auto& [pid, name] : children()) {
            auto kib = status_kib("/proc/" + std::to_string(pid) + "/status", "VmHWM");
            if (!kib) continue;  // gone, or a zombie
            auto& p = peaks_[name];
            p.mib = std::max(p.mib, *kib / 1024.0);
            p.pids.insert(pid);
        }
    }
    void sample_cpu() {
        for (const auto& [pid, name] : children()) {
            if (auto c = stat_cpu("/proc/" + std::to_string(pid) + "/stat")) {
                auto& seen = cpu_[pid];
                seen.name = name;
                seen.last = std::max(seen.last, c->seconds);
            }
        }
        own_names_.clear();
        std::unique_ptr<DIR, int (*)(DIR*)> tasks(opendir("/proc/self/task"), closedir);
        if (!tasks) return;
        while (dirent* e = readdir(tasks.get())) {
            if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
            auto c = stat_cpu(std::string("/proc/self/task/") + e->d_name + "/stat");
            if (!c) continue;
            own_names_.insert(c->name);
            auto& seen = threads_[static_cast<pid_t>(std::atoi(e->d_name))];
            if (seen.name.rfind("zl-", 0) != 0) seen.name = c->name;
            seen.last = std::max(seen.last, c->seconds);
        }
    }
    void run() {
        pthread_setname_np(pthread_self(), "zl-bench-sample");
        std::unique_lock lock(mutex_);
        // Processor times only grow: they are read less often than the peaks, enough to
        // catch most threads and children before they end, and cheaply.
        for (unsigned round = 0; !stop_; ++round) {
            sample();
            if (round % 10 == 0) sample_cpu();
            wake_.wait_for(lock, period_, [this] { return stop_; });
        }
    }

    std::chrono::milliseconds period_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::map<std::string, Peak> peaks_;
    struct Cpu {
        std::string name;
        double base = 0;  // at the stretch's start (0 for what started after it)
        double last = 0;
    };
    std::map<pid_t, Cpu> cpu_;      // children
    std::map<pid_t, Cpu> threads_;  // this process's threads
    std::set<std::string> own_names_;  // their names at the last processor-time sample
    double self_base_ = self_cpu_seconds();
    std::thread thread_;  // last: starts once everything above is ready
};

}  // namespace scanbench
