// Which files of the user's folders are photos: ignored names, the extension test,
// the size floor, the recursive walk, and the listing of a scan with its RAW pairs.
// Entries whose names are not valid UTF-8 are skipped (one log line per folder).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/pathorder.h"

namespace files {

// Formats the built-in decoders read.
inline constexpr std::array<std::string_view, 5> NATIVE_EXTENSIONS = {"jpg", "jpe", "jpeg", "png", "webp"};

// Camera RAW extensions, in the order other modules rely on.
inline constexpr std::array<std::string_view, 28> RAW_EXTENSIONS = {
    "dng", "cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2", "raf", "orf", "rw2", "pef", "srw",
    "x3f", "3fr", "erf", "kdc", "mef", "mos", "mrw", "raw", "rwl", "iiq", "fff", "dcr", "k25", "rwz"};

// A photo file must be larger than this many bytes.
inline constexpr uint64_t kMaxIgnoredSize = 8'191;

// Size and whole-second modification time of a file.
struct FileStat {
    uint64_t size = 0;
    int64_t mtime = 0;
    bool operator==(const FileStat&) const = default;
};

// The photos of a set of folders.
struct PhotoListing {
    std::vector<std::string> photos;             // each once, in path order
    std::vector<std::optional<FileStat>> stats;  // one per photo; empty when unreadable or before 1970
    std::map<std::string, std::vector<std::string>, pathorder::Less> companions;  // face -> its RAW files
};

// One entry of a remote (NAS) folder listing as the client reads it.
struct RemoteEntry {
    std::string name;
    bool dir = false;
    uint64_t size = 0;
    uint32_t attributes = 0;   // file attribute bits; 0x400 marks a reparse point
    uint32_t reparse_tag = 0;  // bit 0x20000000: a name surrogate (link, mount point)
};

// A remote entry the NAS listing shows.
struct NasEntry {
    std::string name;
    bool dir = false;
    uint64_t size = 0;  // 0 for a folder
    bool operator==(const NasEntry&) const = default;
};

// True for a name never looked at: any name beginning with "." and the system and
// recycle folders of desktops and NAS devices, compared ignoring ASCII case.
bool is_ignored_name(std::string_view name);

// The lower-case (ASCII) extension of the last component; empty when there is none,
// for names like ".profile" and "..", and when the extension is not valid UTF-8.
std::string extension_lower(std::string_view path);

// True for a RAW extension (already lower-case).
bool is_raw_extension(std::string_view extension);

// True when the extension is native, or else when the registered image helper handles it.
bool is_photo_name(std::string_view path);

// 0 for JPEG, 1 for HEIC/HEIF, 2 for anything else: which picture of a RAW pair is shown.
int kind_order(std::string_view path);

// True when a sorts before b by kind order, then by path order.
bool by_kind_then_path(std::string_view a, std::string_view b);

// Size and modification time (links followed); nothing when unreadable or before 1970.
std::optional<FileStat> size_and_mtime(const std::string& path);

// Every photo file under the folder in path order (links not followed, ignored names
// pruned). Folders are read one at a time on the calling thread; the files' metadata
// is read in parallel on the caller's data-parallel pool.
std::vector<std::string> walk_photos(const std::string& folder);

// The photos of all folders once each, RAW files folded into the picture of the same
// name beside them, each with the size and time its walk read.
PhotoListing list_photos(const std::vector<std::string>& folders);

// The photo files under all folders as texts, sorted and without duplicates; no RAW pairing.
std::vector<std::string> sorted_unique(const std::vector<std::string>& folders);

// The entry as the NAS listing shows it; nothing for ignored names, linked folders,
// and files that are not photos or not larger than the size floor.
std::optional<NasEntry> nas_entry(const RemoteEntry& entry);

// Orders a NAS folder listing for display: folders first, then by the lower-cased
// name (full Unicode), stable for names that compare equal.
void sort_listing(std::vector<NasEntry>& entries);

}  // namespace files
