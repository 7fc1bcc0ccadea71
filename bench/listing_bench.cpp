// Listing a tree of 100,000 files in 2,000 folders against `find DIR -type f -size +8k`
// on the same tree: both wall times (median of several warm runs) and their ratio.
// Usage: listing_bench [folder for the tree] [runs]; the tree is made once and reused.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "library/files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr int kFolders = 2'000, kFilesPerFolder = 50;

// Sparse files, so the tree costs metadata only. Most are photos above the size
// floor; some are small, some are not photos, one folder in 40 is a NAS thumbnail folder.
void make_tree(const fs::path& root) {
    if (fs::exists(root / ".complete-v2")) return;
    fs::remove_all(root);
    for (int d = 0; d < kFolders; ++d) {
        fs::path folder =
            root / ("shoot" + std::to_string(d / 50)) / (d % 40 == 39 ? "@eaDir" : "day" + std::to_string(d % 50));
        fs::create_directories(folder);
        for (int f = 0; f < kFilesPerFolder; ++f) {
            const char* ext = f % 10 == 9 ? ".xmp" : f % 10 == 8 ? ".CR3" : ".JPG";
            // Each RAW file shares its stem with the JPEG before it.
            int number = d * 100 + (f % 10 == 8 ? f - 1 : f);
            fs::path p = folder / ("IMG_" + std::to_string(number) + ext);
            int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || ::ftruncate(fd, f % 7 == 6 ? 4'000 : 2'500'000) != 0) std::perror(p.c_str());
            ::close(fd);
        }
    }
    std::fclose(std::fopen((root / ".complete-v2").c_str(), "w"));
}

// User and system time so far of this process (who == RUSAGE_SELF) or of its waited-for children.
double cpu_seconds(int who) {
    rusage u;
    getrusage(who, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double run_find(const fs::path& root) {
    std::vector<std::string> argv = {"find", root.string(), "-type", "f", "-size", "+8k"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "find", &fa, nullptr, args.data(), environ) != 0) return -1;
    int st;
    waitpid(pid, &st, 0);
    double s = seconds_since(t0);
    posix_spawn_file_actions_destroy(&fa);
    return s;
}

class RawHelper : public engine::ImageHelper {
public:
    bool handles_extension(std::string_view ext) const override { return files::is_raw_extension(ext); }
    std::optional<engine::ImageInfo> info(const std::string&, engine::InfoSpeed) override { return std::nullopt; }
    Result<void> render(const std::string&, const std::string&, uint32_t, engine::RenderRange) override {
        return fail("unused");
    }
    Result<void> render_region(const std::string&, const std::string&, engine::Region, uint32_t) override {
        return fail("unused");
    }
    bool always_external() const override { return false; }
    uint32_t max_edge() const override { return 30000; }
    std::optional<engine::DecodedImage> decode(const std::string&, uint32_t) override { return std::nullopt; }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "zl-listing-bench";
    int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    make_tree(root);
    // As in the application, where an image helper reads RAW files, so they pair with their JPEGs.
    engine::IMAGE_HELPER.set(std::make_unique<RawHelper>());
    std::vector<double> ours, theirs, ours_cpu, theirs_cpu;
    size_t listed = 0, paired = 0;
    run_find(root);  // warm the caches for both
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        double c0 = cpu_seconds(RUSAGE_SELF);
        auto listing = files::list_photos({root.string()});
        ours.push_back(seconds_since(t0));
        ours_cpu.push_back(cpu_seconds(RUSAGE_SELF) - c0);
        listed = listing.photos.size();
        paired = listing.companions.size();
        double f0 = cpu_seconds(RUSAGE_CHILDREN);
        theirs.push_back(run_find(root));
        theirs_cpu.push_back(cpu_seconds(RUSAGE_CHILDREN) - f0);
    }
    double a = median(ours), b = median(theirs);
    std::printf("tree: %d folders, %d files in %s\n", kFolders, kFolders * kFilesPerFolder, root.c_str());
    std::printf("files::list_photos: %.1f ms (%zu photos, %zu with RAW companions)\n", a * 1e3, listed, paired);
    std::printf("find -type f -size +8k: %.1f ms\n", b * 1e3);
    std::printf("ratio: %.2f\n", a / b);
    // Processor time (all threads) does not depend on how busy the machine is as much as wall time does.
    std::printf("processor time: %.1f ms against %.1f ms (ratio %.2f)\n", median(ours_cpu) * 1e3,
                median(theirs_cpu) * 1e3, median(ours_cpu) / median(theirs_cpu));
    return 0;
}
