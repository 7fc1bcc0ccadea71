// Hostile files against the operations that read them: each case runs in a child process of
// its own and reports its wall time, the child's peak resident memory, the bytes it read and
// wrote through system calls, and the disk blocks its output folder holds afterwards.
//   raw-span      a .cr2 with a JPEG header at 0, a 2 GiB hole and FF D9 at its end
//   raw-giant     a 64 GiB sparse .cr2 whose real preview sits at its start
//   vision-tail   a 1000 x 1000 JPEG header and 1 GiB of sparse tail through zl-vision
//   taste-settings / taste-emb   200 MiB taste files (settings a long list; one example of
//                 100 million floats) imported into an empty store
//   styles-load   start-up's read of the largest styles.json the taste-emb import could leave
// Usage: bombs_bench [case ...] (all by default); ZL_BENCH_DIR holds the files (sparse: the disk
// they take is tiny, but for the two 200 MiB taste files); ZL_VISION names zl-vision.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/applog.h"
#include "bench_env.h"
#include "codecs/codecs.h"
#include "engine/engine.h"
#include "library/media.h"
#include "library/pixels.h"
#include "library/previews.h"
#include "taste/merge.h"
#include "taste/store.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kMiB = uint64_t{1} << 20;

struct Io {
    uint64_t rchar = 0, wchar = 0;
};

Io io_of(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/io");
    Io io;
    std::string key;
    uint64_t v = 0;
    while (in >> key >> v) {
        if (key == "rchar:") io.rchar = v;
        if (key == "wchar:") io.wchar = v;
    }
    return io;
}

uint64_t disk_of(const fs::path& folder) {
    uint64_t blocks = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) blocks += static_cast<uint64_t>(st.st_blocks);
    }
    return blocks * 512;
}

void write_at(const fs::path& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) !=
                      static_cast<ssize_t>(bytes.size()))
        std::perror(path.c_str());
    ::close(fd);
}

void sparse_file(const fs::path& path, uint64_t size) {
    fs::remove(path);
    write_at(path, 0, {});
    fs::resize_file(path, size);
}

std::vector<uint8_t> noise_jpeg(uint32_t w, uint32_t h) {
    pixels::Image img;
    img.width = w;
    img.height = h;
    img.data.resize(size_t{w} * h * 3);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& b : img.data) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<uint8_t>(x);
    }
    auto j = codecs::encode_jpeg(img, 90);
    if (!j) std::fprintf(stderr, "encode: %s\n", j.error().c_str());
    return j ? *j : std::vector<uint8_t>{};
}

// Runs `body` in a child; prints its figures. The child reports its own read and write counts.
void measure(const std::string& name, const fs::path& out_folder, const std::function<std::string()>& body) {
    fs::remove_all(out_folder);
    fs::create_directories(out_folder);
    int pipefd[2];
    if (::pipe(pipefd) != 0) return;
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        std::string outcome = body();
        Io io = io_of("self");
        std::string line = std::to_string(io.rchar) + " " + std::to_string(io.wchar) + " " + outcome;
        (void)!::write(pipefd[1], line.data(), line.size());
        ::_exit(0);
    }
    ::close(pipefd[1]);
    std::string line;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) line.append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    uint64_t rchar = 0, wchar = 0;
    int used = 0;
    std::sscanf(line.c_str(), "%lu %lu %n", &rchar, &wchar, &used);
    std::printf("%-16s %8.2f s  peak %7.0f MiB  read %9.1f MiB  written %9.1f MiB  disk %9.1f MiB  %s%s\n",
                name.c_str(), seconds, ru.ru_maxrss / 1024.0, rchar / double(kMiB), wchar / double(kMiB),
                disk_of(out_folder) / double(kMiB), status == 0 ? "" : "(child died) ",
                used > 0 ? line.c_str() + used : line.c_str());
    std::fflush(stdout);
}

std::string outcome_of(const Result<std::string>& r) {
    return r ? "-> " + fs::path(*r).filename().string() : "error: " + r.error().substr(0, 160);
}

void raw_cases(const fs::path& dir, bool span, bool giant) {
    const std::vector<uint8_t> jpeg = noise_jpeg(1800, 1200);
    if (span) {
        // The JPEG without its end marker, then nothing but a hole up to the FF D9 at the end.
        const fs::path f = dir / "span.cr2";
        sparse_file(f, 2 * kGiB + 2);
        write_at(f, 0, std::vector<uint8_t>(jpeg.begin(), jpeg.end() - 2));
        write_at(f, 2 * kGiB, {0xFF, 0xD9});
        measure("raw-span large", dir / "out", [&] {
            return outcome_of(previews::large_preview(dir / "out", f.string(), false, false, {}));
        });
        measure("raw-span thumb", dir / "out", [&] {
            auto r = media::make_thumb(f.string(), (dir / "out" / "t.jpg").string());
            return r ? std::string("-> t.jpg") : "error: " + r.error();
        });
    }
    if (giant) {
        const fs::path f = dir / "giant.cr2";
        sparse_file(f, 64 * kGiB);
        write_at(f, 0, jpeg);
        measure("raw-giant large", dir / "out", [&] {
            return outcome_of(previews::large_preview(dir / "out", f.string(), false, false, {}));
        });
        measure("raw-giant thumb", dir / "out", [&] {
            auto r = media::make_thumb(f.string(), (dir / "out" / "t.jpg").string());
            return r ? std::string("-> t.jpg") : "error: " + r.error();
        });
    }
}

void vision_case(const fs::path& dir) {
    const char* env = std::getenv("ZL_VISION");
    const std::string program = env && *env ? env : "build/release/bin/zl-vision";
    const std::vector<uint8_t> jpeg = noise_jpeg(1000, 1000);
    const fs::path f = dir / "tail.jpg";
    sparse_file(f, kGiB);
    // The header and a tenth of the picture's data: the rest of the file is the hole.
    write_at(f, 0, std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 10)));
    measure("vision-tail", dir / "out", [&]() -> std::string {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return "pipe";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
        pid_t child = 0;
        if (posix_spawn(&child, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) return "cannot start " + program;
        ::close(in[0]);
        ::close(out[1]);
        const std::string request = "{\"id\":1,\"path\":\"" + f.string() + "\"}\n";
        (void)!::write(in[1], request.data(), request.size());
        std::string reply;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') reply += c;
        Io io = io_of(std::to_string(child));
        ::close(in[1]);
        int status = 0;
        rusage ru {};
        ::wait4(child, &status, 0, &ru);
        return "zl-vision read " + std::to_string(io.rchar / kMiB) + " MiB, peak " +
               std::to_string(ru.ru_maxrss / 1024) + " MiB: " + reply.substr(0, 120);
    });
}

// A taste file of about `bytes` with `fill` between the head and the tail.
void taste_file(const fs::path& path, const std::string& head, const std::string& unit, const std::string& tail,
                uint64_t bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << head;
    std::string block;
    for (int i = 0; i < 65536; ++i) block += unit;
    for (uint64_t written = 0; written < bytes; written += block.size()) out << block;
    out << "0" << tail;
}

std::string import_into(const fs::path& data, const fs::path& file) {
    applog::ScopedLogDir logs(data);
    engine::Folders f{data, data / "thumbs", data / "models", data / "models"};
    engine::Engine engine(f, "1", nullptr, prefs::load_styles(data));
    auto r = prefs::import_taste_file(engine, file.string());
    if (!r) return "error: " + r.error().substr(0, 160);
    return "imported " + std::to_string(r->first.examples) + " examples; styles.json " +
           std::to_string(fs::file_size(data / "styles.json") / kMiB) + " MiB";
}

void taste_cases(const fs::path& dir, bool settings, bool emb, bool load) {
    const std::string head = R"({"format":"zephlin-taste/1","exported_at":1,"app_version":"1",)";
    if (settings) {
        const fs::path f = dir / "settings.json";
        taste_file(f, head + R"("settings":[)", "0,", R"(],"styles":[]})", 200 * kMiB);
        measure("taste-settings", dir / "data", [&] { return import_into(dir / "data", f); });
        fs::remove(f);
    }
    if (emb) {
        const fs::path f = dir / "emb.json";
        taste_file(f, head + R"("settings":null,"styles":[{"name":"","is_default":true,"examples":[{"model":"clip-b32","keep":true,"emb":[)",
                   "0,", R"(]}],"refs":[],"refs_from":""}]})", 200 * kMiB);
        measure("taste-emb", dir / "data", [&] { return import_into(dir / "data", f); });
        fs::remove(f);
        if (load && fs::exists(dir / "data" / "styles.json")) fs::copy_file(dir / "data" / "styles.json", dir / "styles.keep", fs::copy_options::overwrite_existing);
    }
    if (load) {
        // What the emb import left before its bound, or a sparse file of that size.
        fs::create_directories(dir / "data");
        if (fs::exists(dir / "styles.keep") && fs::file_size(dir / "styles.keep") > 256 * kMiB) {
            fs::copy_file(dir / "styles.keep", dir / "data" / "styles.json", fs::copy_options::overwrite_existing);
        } else {
            sparse_file(dir / "data" / "styles.json", 533 * kMiB);
        }
        fs::path data = dir / "data";
        int fd = ::open(data.c_str(), O_RDONLY);
        measure("styles-load", dir / "none", [&] {
            applog::ScopedLogDir logs(data);
            prefs::Styles s = prefs::load_styles(data);
            return std::to_string(s.list.size()) + " styles";
        });
        ::close(fd);
        fs::remove(dir / "styles.keep");
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> wanted(argv + 1, argv + argc);
    auto want = [&](const std::string& c) {
        if (wanted.empty()) return true;
        for (const auto& w : wanted)
            if (w == c) return true;
        return false;
    };
    const fs::path dir = benchenv::bench_dir() / "bombs";
    fs::create_directories(dir);
    std::printf("bombs_bench in %s, load %s\n", dir.c_str(), benchenv::load_average().c_str());
    raw_cases(dir, want("raw-span"), want("raw-giant"));
    if (want("vision-tail")) vision_case(dir);
    taste_cases(dir, want("taste-settings"), want("taste-emb"), want("styles-load"));
    fs::remove_all(dir);
    return 0;
}
