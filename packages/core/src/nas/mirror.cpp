/*
 * Brings the local copy of one NAS share, or of one folder in it, into line with the photos on the
 * server. sync_share() first lists the whole remote tree, then copies the files whose size or time
 * differs locally, and finally lets prune_mirror() delete local photos that were not listed. The
 * order matters: pruning trusts the listing, so an error or a cancel on the way returns before
 * anything is pruned. What the server refuses to open is logged and passed over rather than ending
 * the run, and its older local copies stay. mirror_size() stands apart and adds up the files of a
 * whole mirror.
 */
#include "nas/mirror.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <vector>

#include "base/applog.h"
#include "base/fsys.h"
#include "library/files.h"
#include "nas/nas.h"

namespace nas {

namespace fs = std::filesystem;

namespace {

constexpr size_t kChunk = 1'048'576;
// Limits the reports made while a file is being copied; the one after each file always goes out.
constexpr auto kProgressEvery = std::chrono::milliseconds(250);

std::string join(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

// Times before 1970 count as 0 and fractions are dropped, so 100.9 and 100.1 compare as equal.
// That tolerates file systems and servers that keep times with different precision.
int64_t whole_seconds(const timespec& t) {
    return t.tv_sec < 0 ? 0 : t.tv_sec;
}

// For "a/b.jpg" this is "a/.b.jpg.part". It lies in the same folder so that the final rename stays
// within one file system, and prune_mirror() recognises leftovers by this leading dot and ending.
std::string partial_path(const fs::path& local) {
    return (local.parent_path() / ("." + local.filename().string() + ".part")).string();
}

// Lists the remote tree depth first: photos found, and sub-folders the server refused.
SmbResult<void> list_tree(Session& session, const ConnectedShare& share, const std::string& start,
                          const CancelCheck& cancel, std::vector<RemoteFile>& found,
                          std::vector<std::string>& skipped) {
    // An explicit stack instead of recursion, so a deep tree does not use up the call stack.
    std::vector<std::string> stack = {start};
    while (!stack.empty()) {
        std::string folder = std::move(stack.back());
        stack.pop_back();
        if (cancel && cancel()) return std::unexpected(cancelled_error());
        auto entries = session.list(share, folder);
        if (!entries) {
            // A refused start folder is an error, not a skip: an empty listing would otherwise
            // make the pruning delete the photos already mirrored there.
            if (failure_class(entries.error()) == FailureClass::denied && folder != start) {
                applog::write("NAS：没有权限打开 " + folder + "，跳过（" + entries.error().description + "）");
                skipped.push_back(folder);
                continue;
            }
            return std::unexpected(entries.error());
        }
        for (const ListedEntry& listed : *entries) {
            // Names come from the server and become local paths, so one that could lead out of the
            // mirror folder is dropped before it is joined.
            if (!safe_remote_name(listed.entry.name)) continue;
            auto kept = files::nas_entry(listed.entry);
            if (!kept) continue;
            std::string path = join(folder, kept->name);
            if (kept->dir) {
                stack.push_back(std::move(path));
            } else {
                // The same clamp as in whole_seconds(), so the time put on the local file matches
                // in the next comparison.
                timespec mtime = listed.mtime.tv_sec < 0 ? timespec{0, 0} : listed.mtime;
                found.push_back(RemoteFile{std::move(path), mtime, kept->size});
            }
        }
    }
    return {};
}

// Copies one remote file into its mirror place; false when the server refused to open it.
SmbResult<bool> copy_file(Session& session, const ConnectedShare& share, const RemoteFile& file, const fs::path& local,
                          std::vector<char>& buffer, NasProgress& state, uint64_t index, const SyncProgress& progress,
                          const CancelCheck& cancel, std::chrono::steady_clock::time_point& last) {
    if (auto made = fsys::make_dirs(local.parent_path().string(), 0777); !made)
        return std::unexpected(local_error(made.error().code, local.parent_path().string()));
    const std::string partial = partial_path(local);
    // Opened before the partial file is created, so a refusal leaves nothing behind on disk.
    auto remote = session.open_read(share, file.path);
    if (!remote) {
        if (failure_class(remote.error()) == FailureClass::denied) {
            applog::write("NAS：没有权限读取 " + file.path + "，跳过（" + remote.error().description + "）");
            return false;
        }
        return std::unexpected(remote.error());
    }
    auto out = fsys::open(partial, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!out) return std::unexpected(local_error(out.error().code, partial));
    for (;;) {
        auto n = remote->read(buffer.data(), buffer.size());
        // The partial file stays after a read error; the next attempt truncates it, or a later
        // prune removes it.
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        if (auto w = fsys::write_all(*out, std::string_view(buffer.data(), *n)); !w)
            return std::unexpected(local_error(w.error().code, partial));
        state.bytes_done += *n;
        auto now = std::chrono::steady_clock::now();
        if (now > last && now - last > kProgressEvery) {
            NasProgress p = state;
            p.done = index;
            if (progress) progress(p);
            last = now;
        }
        if (cancel && cancel()) {
            (void)out->close();
            (void)fsys::remove(partial);
            return std::unexpected(cancelled_error());
        }
    }
    // Set after the last write, which would change the time again, and before the rename, so a
    // file under its final name already has the server's time. With the local time it would look
    // changed and be copied again on the next run.
    const timespec keep_atime{0, UTIME_OMIT};
    if (auto t = fsys::set_times(*out, keep_atime, file.mtime); !t)
        return std::unexpected(local_error(t.error().code, partial));
    // Closing can report a write error that was held back until now, so it is checked before the
    // old copy is replaced.
    if (auto c = out->close(); !c) return std::unexpected(local_error(c.error().code, partial));
    // Replaces an older copy in one step; a half-copied file never appears under the final name.
    if (auto r = fsys::rename(partial, local.string()); !r)
        return std::unexpected(local_error(r.error().code, local.string()));
    return true;
}

}  // namespace

bool safe_remote_name(std::string_view name) {
    // The length 3 is spelled out because the set contains a zero byte, at which a plain C string
    // would end.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Compares the size as well as the time, despite the name. A missing or unreadable local file
// answers false and is therefore copied.
bool same_mtime(const std::string& local_path, const RemoteFile& file) {
    auto st = fsys::stat(local_path, fsys::Follow::yes);
    if (!st) return false;
    if (static_cast<uint64_t>(st->st_size) != file.size) return false;
    return whole_seconds(st->st_mtim) == whole_seconds(file.mtime);
}

SmbResult<void> sync_share(Session& session, const std::string& nas_path, const std::string& mirror_root,
                           const SyncProgress& progress, const CancelCheck& cancel) {
    auto [share_name, start] = split_nas_path(nas_path);
    auto share = open_share(session, share_name);
    if (!share) return std::unexpected(share.error());
    // The listed paths count from the share's root and already include the start folder, so they
    // are joined to the share folder and not to the start folder.
    const fs::path share_folder = fs::path(mirror_root) / share_name;

    std::vector<RemoteFile> found;
    std::vector<std::string> skipped;
    if (auto listed = list_tree(session, *share, start, cancel, found, skipped); !listed) return listed;

    // Holds pointers into found, which must not grow or be reordered from here on.
    std::vector<const RemoteFile*> to_copy;
    NasProgress state{share_name, 0, 0, 0, 0};
    for (const RemoteFile& f : found) {
        if (same_mtime((share_folder / f.path).string(), f)) continue;
        to_copy.push_back(&f);
        state.bytes_total += f.size;
    }
    state.total = to_copy.size();
    // Reported even when there is nothing to copy, so the caller learns the totals at once.
    if (progress) progress(state);
    auto last = std::chrono::steady_clock::now();

    std::vector<char> buffer;
    for (uint64_t i = 0; i < to_copy.size(); ++i) {
        if (cancel && cancel()) return std::unexpected(cancelled_error());
        // The buffer is allocated for the first file that needs copying and then reused.
        if (buffer.empty()) buffer.resize(kChunk);
        const RemoteFile& file = *to_copy[i];
        auto copied =
            copy_file(session, *share, file, share_folder / file.path, buffer, state, i, progress, cancel, last);
        if (!copied) return std::unexpected(copied.error());
        // A file the server refused counts as done too, but its bytes do not, so bytes_done can
        // end below bytes_total.
        state.done = i + 1;
        if (progress) progress(state);
    }
    // A refused file is still in found, so its existing local copy survives.
    prune_mirror(share_folder.string(), start, found, skipped);
    return {};
}

void prune_mirror(const std::string& share_folder, const std::string& start_folder,
                  const std::vector<RemoteFile>& files, const std::vector<std::string>& skipped) {
    const fs::path base(share_folder);
    std::set<std::string> listed;
    // Both sides are normalised the same way, since the paths are compared as plain strings.
    for (const RemoteFile& f : files) listed.insert((base / f.path).lexically_normal().string());
    std::set<std::string> skip;
    for (const std::string& s : skipped) skip.insert((base / s).lexically_normal().string());
    // Only the listed folder is walked; photos elsewhere in the share were not listed and would
    // look stale.
    const fs::path root = start_folder.empty() ? base : base / start_folder;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code sec;
        // Links are not followed, so a link to a file or folder is neither entered nor deleted.
        fs::file_status st = entry.symlink_status(sec);
        if (sec) continue;
        const std::string path = entry.path().lexically_normal().string();
        if (fs::is_directory(st)) {
            // Nothing is known about the content of a refused folder, so everything below it is
            // kept.
            if (skip.contains(path)) it.disable_recursion_pending();
            continue;
        }
        if (!fs::is_regular_file(st)) continue;
        const std::string name = entry.path().filename().string();
        // Files that are not photos by name are left alone, except for leftover partial files.
        // Folders stay even when they become empty.
        bool stale_photo = files::is_photo_name(name) && !listed.contains(path);
        bool stale_partial = name.size() >= 5 && name.front() == '.' && name.ends_with(".part");
        if (stale_photo || stale_partial) (void)fsys::remove(entry.path().string());
    }
}

// Gives 0 when the mirror does not exist yet. Entries that cannot be read are left out and an
// error in the walk ends it early, so the sum can be too low.
uint64_t mirror_size(const std::string& data_folder, const std::string& id) {
    std::error_code ec;
    const fs::path root(mirror_folder(data_folder, id));
    if (!fs::is_directory(root, ec)) return 0;
    uint64_t total = 0;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (!fs::is_regular_file(it->symlink_status(sec)) || sec) continue;
        uint64_t size = it->file_size(sec);
        if (!sec) total += size;
    }
    return total;
}

}  // namespace nas
