// Keeps the preview folder from growing without bound: the large previews, the
// detail crops and the motion clips are trimmed to byte budgets, least recently
// modified first; files of the older preview layout are removed. Thumbnails,
// rotated thumbnails and renditions are never trimmed. Every file-system failure
// is ignored: a missing folder has nothing to trim, an undeletable file stays.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace thumbcache {

inline constexpr uint64_t MIB = 1'048'576;
inline constexpr uint64_t DETAIL_BUDGET = 150 * MIB;
inline constexpr uint64_t LARGE_BUDGET = 400 * MIB;
inline constexpr uint64_t MOTION_BUDGET = 300 * MIB;

// One regular file of a listing (links are never listed).
struct ListedFile {
    std::string path;
    uint64_t size = 0;
    int64_t mtime_sec = 0;
    int64_t mtime_nsec = 0;
};

// An open folder being listed; an unreadable folder lists nothing.
class Listing {
public:
    explicit Listing(const std::filesystem::path& folder);
    ~Listing();
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;

private:
    friend std::optional<ListedFile> next_entry(Listing&, const char*);
    std::string folder_;
    DIR* dir_ = nullptr;
};

// The next regular file of the listing; unreadable entries are skipped.
std::optional<ListedFile> next_file(Listing& listing);

// The next regular file whose name ends in ".m.mp4".
std::optional<ListedFile> next_motion_clip(Listing& listing);

// Stable sort by modification time, oldest first (seconds, then nanoseconds).
void sort_oldest_first(std::vector<ListedFile>& files);

// Deletes the oldest of `files` until their total is at most `budget`; a file that
// cannot be deleted is passed over and still counts.
void trim_to_budget(std::vector<ListedFile> files, uint64_t budget);

// Only the detail crops' budget (also run after each new detail crop).
void trim_detail(const std::filesystem::path& previews);

// The full trim: old-layout files, detail crops, large previews, motion clips.
void trim(const std::filesystem::path& previews);

}  // namespace thumbcache
