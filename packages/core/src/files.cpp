/*
 * Finds the photos below given folders and pairs RAW files with the pictures they belong to.
 * walk_photos drives read_folder over a stack of pending sub-folders, all_photos merges the walks,
 * and list_photos groups the result by folder and stem before reading sizes and times in parallel.
 * Folders that cannot be opened add nothing and raise no error. nas_entry applies the same name
 * and size rules to remote entries, so the two must change together. Which names count as photos
 * depends partly on the shared image helper being present.
 */
#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "applog.h"
#include "engine.h"
#include "text.h"

namespace files {

namespace {

// Matched against the whole name without regard to ASCII case. Names with a leading "." are
// refused before this list is consulted.
constexpr std::array<std::string_view, 12> kIgnoredNames = {
    "@eaDir",    "__MACOSX",     "#recycle",      "@Recycle",           "@__thumb", "#snapshot",
    "Thumbs.db", "lost+found", "desktop.ini", "$RECYCLE.BIN", "@Recently-Snapshot", "System Volume Information"};

// The last component of a path, as a path library reads it: trailing "/" and "."
// components do not count.
std::string_view last_component(std::string_view path) {
    size_t end = path.size();
    for (;;) {
        while (end > 0 && path[end - 1] == '/') --end;
        // For "/" nothing remains after the trimming; without the zero test, `end - 1` would wrap
        // round and find that slash again.
        size_t slash = end == 0 ? std::string_view::npos : path.rfind('/', end - 1);
        size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
        std::string_view c = path.substr(begin, end - begin);
        // Steps back over a trailing ".": "a/b/./" yields "b". A lone "." has nothing before it
        // and is returned as it is.
        if (c == "." && begin > 0) {
            end = begin;
            continue;
        }
        return c;
    }
}

// The bytes after the last "." of the last component; nothing when there is none,
// when the only "." comes first, or for "..".
std::optional<std::string_view> raw_extension(std::string_view path) {
    std::string_view name = last_component(path);
    if (name.empty() || name == "..") return std::nullopt;
    size_t dot = name.rfind('.');
    // ".jpg" has no extension, whereas "a." has an empty one, which is still a value.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// The last component without its last extension (a leading "." does not start one).
std::string_view file_stem(std::string_view path) {
    std::string_view name = last_component(path);
    if (name == "..") return name;
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

// An exact comparison, so callers pass the extension already lower-cased.
bool is_native_extension(std::string_view ext) {
    return std::find(NATIVE_EXTENSIONS.begin(), NATIVE_EXTENSIONS.end(), ext) != NATIVE_EXTENSIONS.end();
}

std::string join(std::string_view folder, std::string_view name) {
    std::string out;
    out.reserve(folder.size() + name.size() + 1);
    out += folder;
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

// True when the file has more bytes than the floor (links not followed).
bool large_enough(int dir_fd, const char* name) {
    // A file of exactly kMaxIgnoredSize bytes is refused; it must be larger.
    struct stat st;
    return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           static_cast<uint64_t>(st.st_size) > kMaxIgnoredSize;
}

// Reads one folder, adding its photos to `out` and its sub-folders to `pending`.
// Only this folder's handle is open while it runs.
void read_folder(const std::string& folder, bool top, std::vector<std::string>& out,
                 std::vector<std::string>& pending) {
    // Only the folder the caller gave may be a link. For sub-folders O_NOFOLLOW makes the open
    // fail if the entry became a link after it was listed, so the walk is not led out of the tree
    // or into a loop.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (top ? 0 : O_NOFOLLOW);
    int fd = ::open(folder.c_str(), flags);
    if (fd < 0) return;
    // On success the stream owns `fd` and closedir closes it; only the failure branch may close it
    // directly.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    size_t skipped = 0;
    while (struct dirent64* e = ::readdir64(dir)) {
        std::string_view name = e->d_name;
        if (name == "." || name == ".." || is_ignored_name(name)) continue;
        unsigned char type = e->d_type;
        // Some file systems report no type, so it is asked for here. Whatever is neither folder
        // nor regular file becomes DT_LNK, which the next test drops.
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        if (type != DT_DIR && type != DT_REG) continue;
        // Tested before the UTF-8 check, so the skipped count covers only folders and photo names.
        // The size test comes last, as it costs a system call per file.
        if (type == DT_REG && !is_photo_name(name)) continue;
        // Paths travel as text everywhere above this layer; a name that is not UTF-8
        // cannot, so it is left out, and said once per folder.
        if (!text::is_utf8(name)) {
            ++skipped;
            continue;
        }
        if (type == DT_DIR) {
            pending.push_back(join(folder, name));
        } else if (large_enough(fd, e->d_name)) {
            out.push_back(join(folder, name));
        }
    }
    ::closedir(dir);
    if (skipped > 0) {
        applog::write("照片列表跳过 " + std::to_string(skipped) + " 个名称不是 UTF-8 的条目: " + text::lossy_utf8(folder));
    }
}

}  // namespace

bool is_ignored_name(std::string_view name) {
    if (name.starts_with('.')) return true;
    for (std::string_view ignored : kIgnoredNames) {
        if (text::ascii_iequal(name, ignored)) return true;
    }
    return false;
}

// Gives an empty string both for a missing extension and for one that is not UTF-8.
std::string extension_lower(std::string_view path) {
    auto ext = raw_extension(path);
    if (!ext || !text::is_utf8(*ext)) return {};
    return text::ascii_lower(*ext);
}

bool is_raw_extension(std::string_view extension) {
    return std::find(RAW_EXTENSIONS.begin(), RAW_EXTENSIONS.end(), extension) != RAW_EXTENSIONS.end();
}

bool is_photo_name(std::string_view path) {
    std::string ext = extension_lower(path);
    if (is_native_extension(ext)) return true;
    // Asked only when the built-in list does not match, and also for an empty extension. With no
    // helper, only the built-in extensions count.
    if (engine::ImageHelper* helper = engine::IMAGE_HELPER.get()) return helper->handles_extension(ext);
    return false;
}

// Ranks pictures sharing a stem: JPEG first, then HEIC, then the rest. The lowest rank becomes the
// holder of the RAW companions in list_photos.
int kind_order(std::string_view path) {
    auto raw = raw_extension(path);
    if (!raw) return 2;
    std::string ext = text::to_lower(*raw);
    if (ext == "jpg" || ext == "jpe" || ext == "jpeg") return 0;
    if (ext == "heic" || ext == "heif") return 1;
    return 2;
}

bool by_kind_then_path(std::string_view a, std::string_view b) {
    int ka = kind_order(a), kb = kind_order(b);
    if (ka != kb) return ka < kb;
    return pathorder::less(a, b);
}

// Follows links. Gives nothing when the file cannot be read or its time lies before 1970; times
// are whole seconds.
std::optional<FileStat> size_and_mtime(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    return FileStat{static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec)};
}

std::vector<std::string> walk_photos(const std::string& folder) {
    std::vector<std::string> out;
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) return out;
    if (S_ISREG(st.st_mode)) {
        // A file given as the folder is its own walk.
        if (is_photo_name(folder) && static_cast<uint64_t>(st.st_size) > kMaxIgnoredSize) out.push_back(folder);
        return out;
    }
    std::vector<std::string> pending;
    read_folder(folder, true, out, pending);
    // Folders are taken last in, first out; the order does not matter because the result is sorted
    // afterwards.
    while (!pending.empty()) {
        std::string next = std::move(pending.back());
        pending.pop_back();
        read_folder(next, false, out, pending);
    }
    std::sort(out.begin(), out.end(), pathorder::Less{});
    return out;
}

namespace {

std::vector<std::string> all_photos(const std::vector<std::string>& folders) {
    std::vector<std::string> all;
    for (const auto& folder : folders) {
        auto found = walk_photos(folder);
        all.insert(all.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    // Overlapping folders, such as "/p" and "/p/2024", find the same files twice; the repeats go
    // here.
    pathorder::sort_unique(all);
    return all;
}

}  // namespace

// If cr2 is a RAW extension, IMG_1.CR2, IMG_1.HEIC and IMG_1.JPG in one folder list the HEIC and
// the JPG as photos, with the CR2 as companion of the JPG alone.
PhotoListing list_photos(const std::vector<std::string>& folders) {
    std::vector<std::string> all = all_photos(folders);

    // Group by (parent folder, lower-cased stem); the parent in its normal form so
    // that differently written folders meet.
    std::unordered_map<std::string, std::vector<size_t>> groups;
    groups.reserve(all.size());
    std::vector<std::string> keys;
    for (size_t i = 0; i < all.size(); ++i) {
        std::string key = pathorder::normal_form(pathorder::parent(all[i]));
        // A path cannot contain this byte, so folder and stem cannot run together into another
        // pair's key.
        key += '\0';
        key += text::to_lower(file_stem(all[i]));
        auto [it, fresh] = groups.try_emplace(std::move(key));
        it->second.push_back(i);
    }

    PhotoListing listing;
    listing.photos.reserve(all.size());
    for (auto& [key, members] : groups) {
        std::vector<size_t> raws, others;
        for (size_t i : members) (is_raw_extension(extension_lower(all[i])) ? raws : others).push_back(i);
        // Without both sorts there is nothing to pair: a RAW file on its own is listed as a photo
        // in its own right.
        if (raws.empty() || others.empty()) {
            for (size_t i : members) listing.photos.push_back(all[i]);
            continue;
        }
        std::sort(others.begin(), others.end(), [&](size_t a, size_t b) { return by_kind_then_path(all[a], all[b]); });
        std::sort(raws.begin(), raws.end(), [&](size_t a, size_t b) { return pathorder::less(all[a], all[b]); });
        std::vector<std::string> companions;
        for (size_t i : raws) companions.push_back(all[i]);
        listing.companions.emplace(all[others.front()], std::move(companions));
        for (size_t i : others) listing.photos.push_back(all[i]);
    }
    // The map yields groups in no fixed order. Sorting must come before the probe, because
    // stats[i] belongs to photos[i].
    std::sort(listing.photos.begin(), listing.photos.end(), pathorder::Less{});

    // The probe runs on the caller's data-parallel pool (the shared one when it installed none).
    listing.stats.resize(listing.photos.size());
    // Each index is written by one task into a vector already at full size, so no lock is needed.
    // A failed probe leaves an empty entry and the photo stays listed.
    tbb::parallel_for(tbb::blocked_range<size_t>(0, listing.photos.size(), 64), [&](const auto& range) {
        for (size_t i = range.begin(); i != range.end(); ++i) listing.stats[i] = size_and_mtime(listing.photos[i]);
    });
    return listing;
}

std::vector<std::string> sorted_unique(const std::vector<std::string>& folders) {
    std::vector<std::string> all = all_photos(folders);
    for (auto& p : all) {
        // Such bytes can only come from a given folder's own path, as read_folder leaves out names
        // below it that are not UTF-8.
        if (!text::is_utf8(p)) p = text::lossy_utf8(p);
    }
    return all;
}

std::optional<NasEntry> nas_entry(const RemoteEntry& entry) {
    if (entry.name == "." || entry.name == ".." || is_ignored_name(entry.name)) return std::nullopt;
    if (entry.dir) {
        // Both bits must be set for a folder to be left out; one alone keeps it.
        if ((entry.attributes & 0x400) != 0 && (entry.reparse_tag & 0x20000000) != 0) return std::nullopt;
        return NasEntry{entry.name, true, 0};
    }
    if (!is_photo_name(entry.name) || entry.size <= kMaxIgnoredSize) return std::nullopt;
    return NasEntry{entry.name, false, entry.size};
}

}  // namespace files
