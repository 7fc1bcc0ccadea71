// Exporting 2 GB in 400 files to another folder on the same disk against `cp -p` of
// the same files into a third folder: both wall times (median of several runs, the
// page cache warm and dirty pages flushed before each) and their ratio.
// Usage: export_bench [folder on the disk to measure] [runs]; the sources are made once and reused.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "library/exporter.h"

// Times two ways of copying one list of source files: a call to exporter::run in this process,
// then a cp child process. Both read the files that make_sources lists. Each run first clears both
// destinations, so neither copy meets files from the run before. The times collect in two vectors,
// whose medians are printed and divided after the last run; a failed copy ends the program with
// status 1.
extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr int kFiles = 400;
constexpr size_t kFileBytes = 5'000'000;  // 400 x 5 MB = 2 GB

std::vector<std::string> make_sources(const fs::path& folder) {
    std::vector<std::string> paths;
    // The marker is written after the loop, so a run interrupted while making files leaves none
    // and the next one starts over. It records no sizes: changing kFiles or kFileBytes needs a new
    // marker name.
    bool complete = fs::exists(folder / ".complete-v1");
    if (!complete) {
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    std::string data(kFileBytes, '\0');
    for (int i = 0; i < kFiles; ++i) {
        fs::path p = folder / ("IMG_" + std::to_string(1000 + i) + ".jpg");
        paths.push_back(p.string());
        if (complete) continue;
        // i + 1 keeps the seed from being zero, a state the shifts below would never leave, and
        // gives each file different bytes.
        uint64_t x = 0x9E3779B97F4A7C15ull * (i + 1);
        for (size_t k = 0; k < data.size(); k += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(data.data() + k, &x, std::min<size_t>(8, data.size() - k));
        }
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::perror(p.c_str());
        ::close(fd);
    }
    if (!complete) std::fclose(std::fopen((folder / ".complete-v1").c_str(), "w"));
    return paths;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Looks argv[0] up in PATH and returns the raw wait status, 0 when the child exits with code 0, or
// -1 if it could not be started. args points into the strings of argv, which must outlive the
// spawn.
int spawn_wait(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int st = 0;
    waitpid(pid, &st, 0);
    return st;
}

// Needs at least one value. An even count gives the upper of the two middle values: index 2 of 4.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    fs::path root = argc > 1 ? fs::path(argv[1]) : fs::current_path() / "zl-export-bench";
    int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::vector<std::string> sources = make_sources(root / "src");
    fs::path ours_dest = root / "export";
    fs::path cp_dest = root / "cp";
    exporter::ExportContext context;
    context.data_folder = (root / "data").string();
    context.is_photo = [](std::string_view) { return true; };

    std::vector<double> ours, theirs;
    uint64_t copied = 0;
    for (int i = 0; i < runs; ++i) {
        fs::remove_all(ours_dest);
        fs::remove_all(cp_dest);
        // cp needs an existing folder as target when given several sources.
        fs::create_directories(cp_dest);
        ::sync();
        auto t0 = std::chrono::steady_clock::now();
        auto r = exporter::run(context, sources, ours_dest.string(), exporter::WithRaw::no);
        ours.push_back(seconds_since(t0));
        if (!r) {
            std::fprintf(stderr, "export failed: %s\n", r.error().c_str());
            return 1;
        }
        copied = r->copied;
        ::sync();
        std::vector<std::string> cp = {"cp", "-p"};
        cp.insert(cp.end(), sources.begin(), sources.end());
        cp.push_back(cp_dest.string());
        t0 = std::chrono::steady_clock::now();
        if (spawn_wait(cp) != 0) {
            std::fprintf(stderr, "cp failed\n");
            return 1;
        }
        theirs.push_back(seconds_since(t0));
    }
    fs::remove_all(ours_dest);
    fs::remove_all(cp_dest);
    double a = median(ours), b = median(theirs);
    std::printf("sources: %d files of %zu bytes in %s\n", kFiles, kFileBytes, (root / "src").c_str());
    std::printf("exporter::run: %.3f s (%llu copied)\n", a, static_cast<unsigned long long>(copied));
    std::printf("cp -p: %.3f s\n", b);
    // Below 1 the exporter was faster: 1.6 s against 2.0 s gives 0.80.
    std::printf("ratio: %.2f\n", a / b);
    return 0;
}
