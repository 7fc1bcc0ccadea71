/*
 * Deletes the oldest preview files until each group fits its byte budget. A Listing holds the open
 * directory stream, next_entry pulls one matching file at a time from it, and list gathers them,
 * so the directory is read and closed before trim_to_budget sorts and deletes.
 */
#include "library/thumbcache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/fsys.h"
#include "base/text.h"

namespace thumbcache {

namespace {

bool name_ends_with(const char* name, std::string_view suffix) {
    return text::lossy_utf8(name).ends_with(suffix);
}

std::vector<ListedFile> list(const std::filesystem::path& folder, bool motion_only) {
    std::vector<ListedFile> out;
    Listing l(folder);
    while (auto f = motion_only ? next_motion_clip(l) : next_file(l)) out.push_back(std::move(*f));
    return out;
}

}  // namespace

// folder_ is declared before dir_, so it is already set when opendir reads it.
Listing::Listing(const std::filesystem::path& folder) : folder_(folder.string()), dir_(::opendir(folder_.c_str())) {}

Listing::~Listing() {
    if (dir_) ::closedir(dir_);
}

std::optional<ListedFile> next_entry(Listing& l, const char* suffix) {
    if (!l.dir_) return std::nullopt;
    while (dirent* e = ::readdir(l.dir_)) {
        if (std::string_view(e->d_name) == "." || std::string_view(e->d_name) == "..") continue;
        if (suffix && !name_ends_with(e->d_name, suffix)) continue;
        struct stat st;
        // Because links are not followed, a link reports its own type and fails the regular-file
        // test.
        if (::fstatat(dirfd(l.dir_), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        return ListedFile{l.folder_ + "/" + e->d_name, static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec,
                          st.st_mtim.tv_nsec};
    }
    return std::nullopt;
}

std::optional<ListedFile> next_file(Listing& listing) {
    return next_entry(listing, nullptr);
}

std::optional<ListedFile> next_motion_clip(Listing& listing) {
    return next_entry(listing, ".m.mp4");
}

void sort_oldest_first(std::vector<ListedFile>& files) {
    std::stable_sort(files.begin(), files.end(), [](const ListedFile& a, const ListedFile& b) {
        if (a.mtime_sec != b.mtime_sec) return a.mtime_sec < b.mtime_sec;
        return a.mtime_nsec < b.mtime_nsec;
    });
}

void trim_to_budget(std::vector<ListedFile> files, uint64_t budget) {
    uint64_t total = 0;
    for (const ListedFile& f : files) total += f.size;
    if (total <= budget) return;
    sort_oldest_first(files);
    for (const ListedFile& f : files) {
        // With a budget of 300 and sizes 200, 150 and 100 from oldest to newest, the total of 450
        // drops to 250 after one deletion and the loop stops.
        if (total <= budget) return;
        if (fsys::remove(f.path)) total -= f.size;
    }
}

void trim_detail(const std::filesystem::path& previews) {
    trim_to_budget(list(previews / "detail", false), DETAIL_BUDGET);
}

void trim(const std::filesystem::path& previews) {
    if (DIR* d = ::opendir(previews.c_str())) {
        std::vector<std::string> old;
        while (dirent* e = ::readdir(d))
            if (name_ends_with(e->d_name, ".h.jpg")) old.push_back((previews / e->d_name).string());
        ::closedir(d);
        // Deleting waits until the stream is closed, so this loop does not change the folder under
        // readdir.
        for (const std::string& p : old) (void)fsys::remove(p);
    }
    trim_detail(previews);
    trim_to_budget(list(previews / "large", false), LARGE_BUDGET);
    // The clips are listed from the top folder itself, so the suffix filter keeps its other files
    // out of both the total and the deletion.
    trim_to_budget(list(previews, true), MOTION_BUDGET);
}

}  // namespace thumbcache
