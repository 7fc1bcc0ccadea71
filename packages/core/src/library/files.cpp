#include "library/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <unordered_map>

#include "base/applog.h"
#include "base/seams.h"
#include "base/text.h"
#include "engine/engine.h"

namespace files {

namespace {

constexpr std::array<std::string_view, 12> kIgnoredNames = {
    "@eaDir",    "__MACOSX",   "#recycle",    "@Recycle",     "@__thumb",           "#snapshot",
    "Thumbs.db", "lost+found", "desktop.ini", "$RECYCLE.BIN", "@Recently-Snapshot", "System Volume Information"};

// The last component of a path, as a path library reads it: trailing "/" and "."
// components do not count.
std::string_view last_component(std::string_view path) {
    size_t end = path.size();
    for (;;) {
        while (end > 0 && path[end - 1] == '/') --end;
        size_t slash = end == 0 ? std::string_view::npos : path.rfind('/', end - 1);
        size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
        std::string_view c = path.substr(begin, end - begin);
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

// One entry of a folder that may matter to the walk.
struct Entry {
    std::string name;
    bool dir;
};

// The entries of one folder worth looking at: sub-folders and regular files with a
// photo name, sorted by name bytes, and why the folder could not be read (0 when it could):
// what was read before a failure is kept. Only this folder's handle is open meanwhile.
struct Listed {
    std::vector<Entry> entries;
    int error = 0;
};

// A name that went away or became something else (a link, a file) since its folder was
// read is no folder to tell of: the walk passes it as it passes any other name.
bool gone(int code) {
    return code == ENOENT || code == ENOTDIR || code == ELOOP;
}

Listed read_folder(const std::string& folder, bool top) {
    Listed out;
    std::vector<Entry>& entries = out.entries;
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (top ? 0 : O_NOFOLLOW);
    int fd = ::open(folder.c_str(), flags);
    if (fd < 0) {
        if (!gone(errno)) out.error = errno;
        return out;
    }
    if (int injected = seams::injected_fault(seams::FsOp::list, folder)) {
        ::close(fd);
        out.error = injected;
        return out;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        out.error = errno;
        ::close(fd);
        return out;
    }
    size_t skipped = 0;
    for (;;) {
        // Only a read that fails sets errno: the end of the folder leaves it as it was.
        errno = 0;
        struct dirent64* e = ::readdir64(dir);
        if (!e) {
            if (errno != 0) out.error = errno;
            break;
        }
        std::string_view name = e->d_name;
        if (name == "." || name == ".." || is_ignored_name(name)) continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (!gone(errno) && out.error == 0) out.error = errno;
                continue;
            }
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        if (type != DT_DIR && type != DT_REG) continue;
        if (type == DT_REG && !is_photo_name(name)) continue;
        // Paths travel as text everywhere above this layer; a name that is not UTF-8
        // cannot, so it is left out, and said once per folder.
        if (!text::is_utf8(name)) {
            ++skipped;
            continue;
        }
        entries.push_back(Entry{std::string(name), type == DT_DIR});
    }
    ::closedir(dir);
    if (skipped > 0) {
        applog::write("照片列表跳过 " + std::to_string(skipped) +
                      " 个名称不是 UTF-8 的条目: " + text::lossy_utf8(folder));
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return out;
}

// Candidate photo paths of a walk, in runs that share a folder.
struct Candidates {
    struct Run {
        size_t start;    // index of the run's first path
        size_t name_at;  // where the names begin in the run's paths
    };
    std::vector<std::string> paths;
    std::vector<Run> runs;
    std::vector<Unlisted> unlisted;  // in walk order
};

// Depth first over folders whose entries are sorted by name: this gives path order
// directly, since a folder's contents sort right where the folder's name does.
Candidates collect_candidates(const std::string& top) {
    struct Frame {
        std::string folder;
        std::vector<Entry> entries;
        size_t next = 0;
        uint64_t id;
    };
    Candidates out;
    uint64_t frames = 0, last_frame = UINT64_MAX;
    std::vector<Frame> stack;
    // A folder that cannot be read is told, and the walk goes on past it.
    auto entries_of = [&](const std::string& folder, bool is_top) {
        Listed listed = read_folder(folder, is_top);
        if (listed.error) out.unlisted.push_back(Unlisted{folder, listed.error});
        return std::move(listed.entries);
    };
    stack.push_back(Frame{top, entries_of(top, true), 0, frames++});
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.entries.size()) {
            stack.pop_back();
            continue;
        }
        const Entry& e = f.entries[f.next++];
        std::string path = join(f.folder, e.name);
        if (e.dir) {
            auto entries = entries_of(path, false);
            stack.push_back(Frame{std::move(path), std::move(entries), 0, frames++});
        } else {
            if (f.id != last_frame) {
                out.runs.push_back({out.paths.size(), path.size() - e.name.size()});
                last_frame = f.id;
            }
            out.paths.push_back(std::move(path));
        }
    }
    return out;
}

// At most this many folder handles are open at once.
constexpr int kMaxOpenFolders = 10;

// Runs `stat_one(dir_fd, name, i)` for every candidate, in parallel on the caller's
// data-parallel pool. Each run looks its names up relative to one handle on its
// folder, which spares the kernel walking every path from the root; a run that would
// pass the bound on open handles looks its paths up whole.
template <typename F>
void stat_in_folders(const Candidates& c, F&& stat_one) {
    std::atomic<int> open_folders{0};
    tbb::parallel_for(tbb::blocked_range<size_t>(0, c.runs.size(), 4), [&](const auto& range) {
        for (size_t r = range.begin(); r != range.end(); ++r) {
            const auto [start, name_at] = c.runs[r];
            const size_t end = r + 1 < c.runs.size() ? c.runs[r + 1].start : c.paths.size();
            int dir_fd = -1;
            if (name_at > 0) {
                if (open_folders.fetch_add(1) < kMaxOpenFolders) {
                    dir_fd = ::open(c.paths[start].substr(0, name_at).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                }
                if (dir_fd < 0) open_folders.fetch_sub(1);
            }
            for (size_t i = start; i != end; ++i) {
                if (dir_fd >= 0) {
                    stat_one(dir_fd, c.paths[i].c_str() + name_at, i);
                } else {
                    stat_one(AT_FDCWD, c.paths[i].c_str(), i);
                }
            }
            if (dir_fd >= 0) {
                ::close(dir_fd);
                open_folders.fetch_sub(1);
            }
        }
    });
}

// Size and time from a stat record; nothing before 1970.
std::optional<FileStat> file_stat(const struct stat& st);

// What a walk found: photo paths in path order, each with its size and time as the
// walk saw them, and the folders it could not read.
struct Found {
    std::vector<std::string> paths;
    std::vector<std::optional<FileStat>> stats;
    std::vector<Unlisted> unlisted;
};

// Keeps the regular files larger than the floor (links not followed), in order, with
// their size and time: for a regular file that is what following links would give. A
// folder whose names could be read but whose files cannot be looked at (no search right,
// a failing disk) is told as one that could not be read.
Found keep_large_enough(Candidates candidates) {
    std::vector<std::string>& paths = candidates.paths;
    std::vector<std::optional<FileStat>> stats(paths.size());
    std::vector<char> keep(paths.size(), 0);
    std::vector<int> errors(paths.size(), 0);
    stat_in_folders(candidates, [&](int dir_fd, const char* name, size_t i) {
        struct stat st;
        if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (!gone(errno)) errors[i] = errno;
            return;
        }
        keep[i] = S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxIgnoredSize;
        if (keep[i]) stats[i] = file_stat(st);
    });
    Found found;
    found.unlisted = std::move(candidates.unlisted);
    for (size_t r = 0; r < candidates.runs.size(); ++r) {
        const auto [start, name_at] = candidates.runs[r];
        const size_t end = r + 1 < candidates.runs.size() ? candidates.runs[r + 1].start : paths.size();
        auto failed = std::find_if(errors.begin() + start, errors.begin() + end, [](int e) { return e != 0; });
        if (failed == errors.begin() + end) continue;
        std::string folder = paths[start].substr(0, name_at);
        if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        bool told = std::any_of(found.unlisted.begin(), found.unlisted.end(),
                                [&](const Unlisted& u) { return pathorder::equal(u.folder, folder); });
        if (!told) found.unlisted.push_back(Unlisted{std::move(folder), *failed});
    }
    for (size_t i = 0; i < paths.size(); ++i) {
        if (!keep[i]) continue;
        found.paths.push_back(std::move(paths[i]));
        found.stats.push_back(stats[i]);
    }
    return found;
}

// Size and time from a stat record; nothing before 1970.
std::optional<FileStat> file_stat(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    return FileStat{static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec)};
}

}  // namespace

bool is_ignored_name(std::string_view name) {
    if (name.starts_with('.')) return true;
    for (std::string_view ignored : kIgnoredNames) {
        if (text::ascii_iequal(name, ignored)) return true;
    }
    return false;
}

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
    if (engine::ImageHelper* helper = engine::IMAGE_HELPER.get()) return helper->handles_extension(ext);
    return false;
}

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

std::optional<FileStat> size_and_mtime(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return file_stat(st);
}

namespace {

Found walk(const std::string& folder) {
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) {
        // A folder that is not there contributes nothing; one that cannot be looked at is told.
        if (gone(errno)) return {};
        return Found{{}, {}, {Unlisted{folder, errno}}};
    }
    if (S_ISREG(st.st_mode)) {
        // A file given as the folder is its own walk.
        if (!is_photo_name(folder) || static_cast<uint64_t>(st.st_size) <= kMaxIgnoredSize) return {};
        return Found{{folder}, {file_stat(st)}, {}};
    }
    return keep_large_enough(collect_candidates(folder));
}

// The walks of all folders joined, in path order, each path once; each folder that could
// not be read once, in the order the walks met them.
Found walk_all(const std::vector<std::string>& folders) {
    Found all;
    for (const auto& folder : folders) {
        Found found = walk(folder);
        std::move(found.paths.begin(), found.paths.end(), std::back_inserter(all.paths));
        all.stats.insert(all.stats.end(), found.stats.begin(), found.stats.end());
        for (Unlisted& u : found.unlisted) {
            bool told = std::any_of(all.unlisted.begin(), all.unlisted.end(),
                                    [&](const Unlisted& t) { return pathorder::equal(t.folder, u.folder); });
            if (!told) all.unlisted.push_back(std::move(u));
        }
    }
    // One folder's walk is already in path order, without duplicates.
    if (folders.size() <= 1) return all;
    std::vector<size_t> order(all.paths.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return pathorder::less(all.paths[a], all.paths[b]); });
    Found unique;
    unique.unlisted = std::move(all.unlisted);
    for (size_t i : order) {
        if (!unique.paths.empty() && pathorder::equal(unique.paths.back(), all.paths[i])) continue;
        unique.paths.push_back(std::move(all.paths[i]));
        unique.stats.push_back(all.stats[i]);
    }
    return unique;
}

}  // namespace

std::vector<std::string> walk_photos(const std::string& folder, std::vector<Unlisted>* unlisted) {
    Found found = walk(folder);
    if (unlisted) *unlisted = std::move(found.unlisted);
    return std::move(found.paths);
}

PhotoListing list_photos(const std::vector<std::string>& folders) {
    Found found = walk_all(folders);
    std::vector<std::string>& all = found.paths;

    // Group by (parent folder, lower-cased stem). Each folder gets a number by its
    // normal form, so that differently written folders meet; only folders holding a
    // RAW file can pair, so only their files are grouped.
    std::vector<uint32_t> folder_of(all.size());
    std::vector<char> is_raw(all.size(), 0);
    std::vector<char> folder_has_raw;
    {
        std::unordered_map<std::string, uint32_t> numbers;
        std::optional<std::string_view> last_parent;
        uint32_t number = 0;
        for (size_t i = 0; i < all.size(); ++i) {
            std::string_view parent = pathorder::parent(all[i]);
            if (parent != last_parent) {
                last_parent = parent;
                auto [it, fresh] =
                    numbers.try_emplace(pathorder::normal_form(parent), static_cast<uint32_t>(numbers.size()));
                number = it->second;
                if (fresh) folder_has_raw.push_back(0);
            }
            folder_of[i] = number;
            is_raw[i] = is_raw_extension(extension_lower(all[i]));
            if (is_raw[i]) folder_has_raw[number] = 1;
        }
    }
    struct Key {
        uint32_t folder;
        std::string stem;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const { return std::hash<std::string>{}(k.stem) * 31 + k.folder; }
    };
    struct Group {
        std::vector<size_t> raws, others;
    };
    std::unordered_map<Key, Group, KeyHash> groups;
    // The RAW files make the groups; the other files of their folders join them.
    for (size_t i = 0; i < all.size(); ++i) {
        if (is_raw[i]) groups[Key{folder_of[i], text::to_lower(file_stem(all[i]))}].raws.push_back(i);
    }
    for (size_t i = 0; i < all.size() && !groups.empty(); ++i) {
        if (is_raw[i] || !folder_has_raw[folder_of[i]]) continue;
        auto it = groups.find(Key{folder_of[i], text::to_lower(file_stem(all[i]))});
        if (it != groups.end()) it->second.others.push_back(i);
    }

    // RAW files that have a picture beside them are folded into it.
    std::vector<char> listed(all.size(), 1);
    std::vector<std::pair<size_t, std::vector<size_t>*>> faces;  // face index -> its RAW files
    for (auto& [key, group] : groups) {
        auto& [raws, others] = group;
        if (others.empty()) continue;
        size_t face = *std::min_element(others.begin(), others.end(),
                                        [&](size_t a, size_t b) { return by_kind_then_path(all[a], all[b]); });
        // Indices into `all` follow path order.
        std::sort(raws.begin(), raws.end());
        for (size_t i : raws) listed[i] = 0;
        faces.emplace_back(face, &raws);
    }
    // Faces in path order go in at the end of the map, one comparison each.
    std::sort(faces.begin(), faces.end());
    PhotoListing listing;
    for (const auto& [face, raws] : faces) {
        std::vector<std::string> companions;
        for (size_t i : *raws) companions.push_back(all[i]);
        listing.companions.emplace_hint(listing.companions.end(), all[face], std::move(companions));
    }
    // What is listed keeps the path order of `all`. The walk looked at every kept file
    // (in parallel, on the caller's data-parallel pool); its size and time are the probe.
    listing.unlisted = std::move(found.unlisted);
    listing.photos.reserve(all.size());
    listing.stats.reserve(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        if (!listed[i]) continue;
        listing.photos.push_back(std::move(all[i]));
        listing.stats.push_back(found.stats[i]);
    }
    return listing;
}

std::vector<std::string> sorted_unique(const std::vector<std::string>& folders) {
    std::vector<std::string> all = walk_all(folders).paths;
    for (auto& p : all) {
        if (!text::is_utf8(p)) p = text::lossy_utf8(p);
    }
    return all;
}

std::optional<int> unlistable(const std::string& folder) {
    // The first read of entries is enough to tell: it is where a folder refuses.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return gone(errno) ? std::nullopt : std::optional<int>(errno);
    if (int injected = seams::injected_fault(seams::FsOp::list, folder)) {
        ::close(fd);
        return injected;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int code = errno;
        ::close(fd);
        return code;
    }
    errno = 0;
    const bool read = ::readdir64(dir) != nullptr;
    const int code = errno;
    ::closedir(dir);
    if (read || code == 0) return std::nullopt;
    return code;
}

std::string unlisted_reason(int code) {
    switch (code) {
        case EACCES:
        case EPERM:
            return "denied";
        case EIO:
            return "io";
        case ENOTCONN:
            return "not_connected";
        case ENOSYS:
        case EOPNOTSUPP:
            return "unsupported";
        default:
            return std::error_code(code, std::generic_category()).message();
    }
}

std::string unlisted_error(const Unlisted& unlisted) {
    return std::string(kUnlisted) + unlisted_reason(unlisted.code) + ":" + text::lossy_utf8(unlisted.folder);
}

std::optional<NasEntry> nas_entry(const RemoteEntry& entry) {
    if (entry.name == "." || entry.name == ".." || is_ignored_name(entry.name)) return std::nullopt;
    if (entry.dir) {
        if ((entry.attributes & 0x400) != 0 && (entry.reparse_tag & 0x20000000) != 0) return std::nullopt;
        return NasEntry{entry.name, true, 0};
    }
    if (!is_photo_name(entry.name) || entry.size <= kMaxIgnoredSize) return std::nullopt;
    return NasEntry{entry.name, false, entry.size};
}

void sort_listing(std::vector<NasEntry>& entries) {
    std::vector<std::pair<std::string, NasEntry>> keyed;
    keyed.reserve(entries.size());
    for (auto& e : entries) keyed.emplace_back(text::to_lower(e.name), std::move(e));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.second.dir != b.second.dir) return a.second.dir;
        return a.first < b.first;
    });
    entries.clear();
    for (auto& k : keyed) entries.push_back(std::move(k.second));
}

}  // namespace files
