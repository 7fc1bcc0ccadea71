// What the benchmarks of the workspace's commands share: the folder that keeps their photos,
// models and data between runs, and the load average each figure is reported with.
#pragma once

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

}  // namespace benchenv
