// Loading the analysis cache: a synthetic snapshot of 10,000 and of 100,000 entries
// (512-float image, search and face embeddings; about 1 GB at 100,000) plus a
// journal, each load in a child process of its own so that its peak memory can be
// measured; and one journal append with its sync.
//
//   build/release/bin/cache_bench [entries...] [--dir FOLDER] [--load-only] [--window KIB]...
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "cache/entry.h"
#include "cache/files.h"
#include "cache/journal.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

cache::Entry synthetic(size_t i) {
    cache::Entry e;
    e.tag = "v3|b32|thumb640";
    e.size = 20'000'000 + i;
    e.mtime = 1'700'000'000 + static_cast<int64_t>(i);
    e.hash = i * 0x9E3779B97F4A7C15ull;
    photo::Photo& p = e.photo;
    p.path = "/home/user/Pictures/2026/shoot-" + std::to_string(i / 1000) + "/IMG_" + std::to_string(i) + ".JPG";
    p.name = "IMG_" + std::to_string(i) + ".JPG";
    p.thumb = "/home/user/.cache/com.zephlin.app/thumbs/" + std::to_string(i) + "0123456789ab.jpg";
    p.width = 6000;
    p.height = 4000;
    p.sharpness = 123.456f + static_cast<float>(i % 100);
    p.brightness = 0.47f;
    p.clipped_high = 0.0123f;
    p.clipped_low = 0.0042f;
    p.sharp_score = 0.81f;
    p.expo_score = 0.93f;
    p.tech_score = 0.86f;
    p.clip_score = 0.61f;
    p.ai_score = 0.61f;
    p.face_count = 1;
    p.face_min = 0.4f;
    p.eyes_open = 0.9f;
    p.eye_method = "vision";
    p.kind = "portrait";
    p.flags = {"blur"};
    p.taken_at = 63'900'000'000 + static_cast<int64_t>(i);
    p.score = 0.72f;
    p.group = i / 3;
    p.scene = i / 30;
    p.face_boxes = {{0.31f, 0.22f, 0.18f, 0.27f}};
    p.faces_done = true;
    p.media_done = true;
    auto vec = [&](uint32_t salt) {
        std::vector<float> v(512);
        uint32_t x = static_cast<uint32_t>(i) * 2654435761u + salt;
        for (float& f : v) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            f = static_cast<float>(static_cast<int32_t>(x)) * (1.0f / 2147483648.0f) * 0.0442f;
        }
        return v;
    };
    e.emb = vec(1);
    e.sem = vec(2);
    e.fe = {vec(3)};
    return e;
}

// Writes the snapshot and a journal of `journal_lines` changes above it (in a child,
// so that the generator's memory is gone before the loads are measured).
void generate(const fs::path& snap, size_t entries, size_t journal_lines) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        cache::EntryMap map;
        for (size_t i = 0; i < entries; ++i)
            map.emplace(synthetic(i).photo.path, std::make_shared<cache::Entry>(synthetic(i)));
        if (!cache::write_snapshot(snap, map, entries)) _exit(1);
        map.clear();
        std::string lines;
        for (size_t k = 0; k < journal_lines; ++k) {
            const cache::Entry e = synthetic(k * 7 % entries);
            cache::write_line(lines, entries + 1 + k, e.photo.path, &e);
        }
        FILE* f = std::fopen(cache::journal_path(snap).c_str(), "wb");
        std::fwrite(lines.data(), 1, lines.size(), f);
        std::fclose(f);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "generating %zu entries failed\n", entries);
        std::exit(1);
    }
}

// This process's processor seconds (user + system): on a shared machine a steadier
// figure than the wall clock.
double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Measured {
    double seconds = 0;
    double cpu = 0;
    size_t entries = 0;
    long peak_kib = 0;
};

// Runs `work` in a child and measures its time and its peak resident memory.
template <typename F>
Measured in_child(F work) {
    std::fflush(stdout);  // or the child would print the parent's pending output again
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const auto t0 = Clock::now();
        const double c0 = cpu_seconds();
        const size_t n = work();
        Measured m{std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds() - c0, n, 0};
        (void)!write(fds[1], &m, sizeof m);
        _exit(0);
    }
    close(fds[1]);
    Measured m;
    if (read(fds[0], &m, sizeof m) != sizeof m) std::fprintf(stderr, "child failed\n");
    close(fds[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    m.peak_kib = usage.ru_maxrss;
    return m;
}

long baseline_kib() {
    return in_child([] { return size_t{0}; }).peak_kib;
}

bool load_only = false;
std::vector<size_t> windows;  // --window KIB: also time the snapshot read alone through one of this size

void bench_load(const fs::path& dir, size_t entries) {
    const fs::path snap = dir / ("n" + std::to_string(entries)) / "analysis-cache.json";
    fs::create_directories(snap.parent_path());
    const size_t journal_lines = std::max<size_t>(entries / 100, 10);
    if (!fs::exists(snap)) generate(snap, entries, journal_lines);
    const double snap_mb = static_cast<double>(fs::file_size(snap)) / 1e6;
    const double log_mb = static_cast<double>(fs::file_size(cache::journal_path(snap))) / 1e6;
    const long base = baseline_kib();
    std::printf("%zu entries: snapshot %.1f MB, journal %.1f MB (%zu lines)\n", entries, snap_mb, log_mb,
                journal_lines);

    // Parse and decode alone: the snapshot's text already in memory.
    if (!load_only) (void)in_child([&] {
        std::string text(fs::file_size(snap), '\0');
        FILE* f = std::fopen(snap.c_str(), "rb");
        if (std::fread(text.data(), 1, text.size(), f) != text.size()) std::exit(1);
        std::fclose(f);
        const auto t0 = Clock::now();
        const double c0 = cpu_seconds();
        Result<cache::BaseIn> base_in = cache::BaseIn::deserialize(text);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        const double c = cpu_seconds() - c0;
        if (!base_in) std::exit(1);
        std::printf("  parse+decode of the snapshot text: %.3f s, %.0f MB/s; processor %.3f s, %.0f MB/s\n", s,
                    snap_mb / s, c, snap_mb / c);
        std::fflush(stdout);
        return base_in->entries.size();
    });
    // Reading alone: the file drained through the load's window, no parse.
    if (!load_only) (void)in_child([&] {
        const double c0 = cpu_seconds();
        auto stream = cache::FileStream::open(snap);
        if (!stream || !*stream) std::exit(1);
        size_t bytes = 0;
        for (;;) {
            bytes += (*stream)->window().size();
            (*stream)->consume((*stream)->window().size());
            auto more = (*stream)->more();
            if (!more) std::exit(1);
            if (!*more) break;
        }
        const double c = cpu_seconds() - c0;
        std::printf("  reading alone through the load's window: processor %.3f s, %.0f MB/s\n", c,
                    static_cast<double>(bytes) / 1e6 / c);
        std::fflush(stdout);
        return size_t{0};
    });
    // The snapshot read through windows of other sizes (the load's is 4 MiB).
    for (size_t window : windows) {
        const Measured m = in_child([&] {
            cache::LoadedEntries into;
            const cache::SnapshotRead got = cache::read_snapshot_file(snap, into, window);
            if (got.state != cache::SnapshotRead::State::read || got.reread) std::exit(1);
            static cache::LoadedEntries kept;
            kept = std::move(into);
            return kept.entries.size();
        });
        std::printf("  snapshot through a %zu KiB window: processor %.3f s, %.0f MB/s\n", window >> 10, m.cpu,
                    snap_mb / m.cpu);
    }
    // The whole load: lock, read, parse, replay the journal, check the vectors (the cache
    // is freed after the clock stops: a process that loads it keeps it).
    const Measured load = in_child([&] {
        static std::optional<cache::AnalysisCache> kept;
        kept.emplace(cache::load(snap));
        return kept->entries.size();
    });
    std::printf("  load: %.3f s, %.0f MB/s; processor %.3f s, %.0f MB/s; peak memory %.1f MB = %.2f x the snapshot "
                "(%zu entries)\n",
                load.seconds, (snap_mb + log_mb) / load.seconds, load.cpu, (snap_mb + log_mb) / load.cpu,
                static_cast<double>(load.peak_kib - base) / 1024.0,
                static_cast<double>(load.peak_kib - base) * 1024.0 / 1e6 / snap_mb, load.entries);
}

void bench_append(const fs::path& dir) {
    const fs::path snap = dir / "append" / "analysis-cache.json";
    fs::remove_all(snap.parent_path());
    cache::AnalysisCache c = cache::load(snap);
    std::vector<double> times;
    for (int i = 0; i < 50; ++i) {
        cache::Entry e = synthetic(static_cast<size_t>(i));
        const std::string key = e.photo.path;
        c.entries.insert_or_assign(key, std::make_shared<cache::Entry>(std::move(e)));
        c.dirty.insert(key);
        cache::SaveJob job = cache::prepare_save(c);
        const auto t0 = Clock::now();
        cache::run_save(std::move(job));
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    std::printf("one journal append of one entry (%.1f KB) with its sync: median %.2f ms, p90 %.2f ms (on %s)\n",
                static_cast<double>(fs::file_size(cache::journal_path(snap))) / 50 / 1e3, times[25], times[45],
                dir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<size_t> sizes;
    fs::path dir = fs::temp_directory_path() / "zl-cache-bench";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--window") == 0 && i + 1 < argc) {
            windows.push_back(std::strtoull(argv[++i], nullptr, 10) << 10);
        } else if (std::strcmp(argv[i], "--load-only") == 0) {
            load_only = true;
        } else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
            dir = argv[++i];
        } else {
            sizes.push_back(std::strtoull(argv[i], nullptr, 10));
        }
    }
    if (sizes.empty()) sizes = {10'000, 100'000};
    fs::create_directories(dir);
    for (size_t n : sizes) bench_load(dir, n);
    if (!load_only) bench_append(dir);
    return 0;
}
