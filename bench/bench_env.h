// What the benchmarks share: the folder that keeps their photos, models and data between
// runs, the load average each figure is reported with, and the process's own processor time
// and memory figures.
#pragma once

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace benchenv {

// ZL_BENCH_DIR, else /var/tmp/zl-bench.
inline std::filesystem::path bench_dir() {
    const char* v = std::getenv("ZL_BENCH_DIR");
    return v && *v ? std::filesystem::path(v) : std::filesystem::path("/var/tmp/zl-bench");
}

// The three load averages of /proc/loadavg, as "1.05 0.90 0.80".
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Processor seconds of this process so far, user and system.
inline double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// A "VmHWM" or "VmRSS" figure of this process in MiB.
inline double status_mib(const std::string& key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024;
    return 0;
}

}  // namespace benchenv
