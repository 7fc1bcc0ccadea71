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

// A folder whose entries could not be read, or whose files could not be looked at, with
// the system's error number (permission denied, an input/output error, a share that is
// not connected...). What it holds is not listed, and nothing is to be made of that: its
// photos are still there as far as anyone knows.
struct Unlisted {
    std::string folder;
    int code = 0;
    bool operator==(const Unlisted&) const = default;
};

// The start of the failure text of a look at folders that found nothing because a folder
// could not be read: "unlisted:" + reason + ":" + folder.
inline constexpr std::string_view kUnlisted = "unlisted:";

// The photos of a set of folders.
struct PhotoListing {
    std::vector<std::string> photos;             // each once, in path order
    std::vector<std::optional<FileStat>> stats;  // one per photo; empty when unreadable or before 1970
    std::map<std::string, std::vector<std::string>, pathorder::Less> companions;  // face -> its RAW files
    std::vector<Unlisted> unlisted;  // each folder that could not be read once, in walk order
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
// is read in parallel on the caller's data-parallel pool. A folder that is not there
// gives nothing; the folders that could not be read go into `unlisted` when given, and
// the walk goes on with the others.
std::vector<std::string> walk_photos(const std::string& folder, std::vector<Unlisted>* unlisted = nullptr);

// The photos of all folders once each, RAW files folded into the picture of the same
// name beside them, each with the size and time its walk read, and the folders that
// could not be read.
PhotoListing list_photos(const std::vector<std::string>& folders);

// Why the entries of the folder (itself, not those below it) cannot be read; nothing when
// they can, or when there is no such folder.
std::optional<int> unlistable(const std::string& folder);

// A folder's error as the page names it: "denied" (no permission), "io" (input/output
// error), "not_connected" (a share's connection is gone), "unsupported" (its file system
// cannot list it), else the system's own description.
std::string unlisted_reason(int code);

// kUnlisted + the reason + ":" + the folder as text.
std::string unlisted_error(const Unlisted& unlisted);

// The photo files under all folders as texts, sorted and without duplicates; no RAW pairing.
std::vector<std::string> sorted_unique(const std::vector<std::string>& folders);

// The entry as the NAS listing shows it; nothing for ignored names, linked folders,
// and files that are not photos or not larger than the size floor.
std::optional<NasEntry> nas_entry(const RemoteEntry& entry);

// Orders a NAS folder listing for display: folders first, then by the lower-cased
// name (full Unicode), stable for names that compare equal.
void sort_listing(std::vector<NasEntry>& entries);

}  // namespace files
