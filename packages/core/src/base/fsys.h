// The thin system file layer: each call returns its value or the failed call's
// IoError (errno), so nothing above it sees -1 or errno. Descriptors are always
// opened close-on-exec. Every call honours the failures injected through seams.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.h"
#include "base/result.h"

namespace fsys {

using errors::IoError;
template <typename T>
using IoResult = std::expected<T, IoError>;

// The result with its error turned into the error text of a file operation on `path`
// (`needed`: bytes the operation needed to write, for a full volume).
template <typename T>
Result<T> on_path(IoResult<T> r, std::string_view path, uint64_t needed = 0) {
    if (r) return std::move(r).value();
    return fail(errors::io_text(r.error(), path, needed));
}
inline Result<void> on_path(IoResult<void> r, std::string_view path, uint64_t needed = 0) {
    if (r) return {};
    return fail(errors::io_text(r.error(), path, needed));
}

// An open file descriptor with the path it was opened by; closed when the object dies.
class Fd {
public:
    Fd() = default;
    Fd(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~Fd();
    Fd(Fd&& other) noexcept;
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    const std::string& path() const { return path_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Hands the descriptor over to the caller, who closes it.
    int release() { return std::exchange(fd_, -1); }
    // Closes now and reports a failed close (which may carry a delayed write error).
    IoResult<void> close();

private:
    int fd_ = -1;
    std::string path_;
};

// open(2) with O_CLOEXEC added to `flags`; `mode` applies when the file is created.
IoResult<Fd> open(const std::string& path, int flags, mode_t mode = 0666);

enum class Follow { yes, no };

// Opens a file that the user or a page named (a photo, a taste file, a sidecar) for
// reading, without ever waiting on it: the type is checked before the open and again on
// the open descriptor, and the open is non-blocking, so a FIFO, a socket or a device is
// refused at once instead of holding the caller until a writer appears. A folder fails
// with EISDIR, anything else that is not a regular file with "not a regular file"; with
// Follow::no a link fails with ELOOP. The descriptor is blocking again when it is handed back.
IoResult<Fd> open_regular(const std::string& path, Follow follow = Follow::yes);

// open_regular as a stdio stream, for readers that take a FILE*; the caller closes it.
IoResult<std::FILE*> open_regular_stream(const std::string& path);

// For a file about to be written in place: nothing when `path` is missing or a regular
// file, else the error open_regular gives (a FIFO or a device would hold the writer or
// take the bytes elsewhere; with Follow::no a link is refused too).
IoResult<void> check_target(const std::string& path, Follow follow = Follow::yes);

// The error of a file that is not a regular one.
IoError not_regular_error();

inline constexpr uint64_t kNoLimit = UINT64_MAX;

// Writes all of `data`, retrying short writes and EINTR.
IoResult<void> write_all(const Fd& fd, std::string_view data);

// Reads what is left of the file; more than `max_bytes` fails with EFBIG.
IoResult<std::string> read_all(const Fd& fd, uint64_t max_bytes = kNoLimit);

// Reads from the current position until `max_bytes` bytes are in or the file ends.
IoResult<std::string> read_up_to(const Fd& fd, size_t max_bytes);

// The whole content of a regular file (opened as open_regular does). A file larger than
// `max_bytes` fails with EFBIG before anything is read, and so does one that grows past
// it while it is read.
IoResult<std::string> read_file(const std::string& path, uint64_t max_bytes = kNoLimit);

// Flushes the file to stable storage, retrying on EINTR.
IoResult<void> fsync(const Fd& fd);

// Flushes a folder's entries (after a rename or a create inside it).
IoResult<void> fsync_dir(const std::string& folder);

enum class RenameMode { replace, no_replace };

// renameat2(2): with no_replace an existing `to` fails with EEXIST and is left alone.
IoResult<void> rename(const std::string& from, const std::string& to, RenameMode mode = RenameMode::replace);

// stat(2) or, with Follow::no, lstat(2).
IoResult<struct stat> stat(const std::string& path, Follow follow = Follow::yes);

// How copy_file made the copy.
enum class CopyMethod { clone, copy_range, read_write };
enum class CopyTarget { create_new, replace };

// Copies a file's bytes: a reflink clone when the file system can, else
// copy_file_range(2), else plain reads and writes. With create_new an existing
// destination fails with EEXIST; with replace it is overwritten, unless it is the
// source itself. A copy that fails part way is removed. The copy is not flushed.
IoResult<CopyMethod> copy_file(const std::string& from, const std::string& to,
                               CopyTarget target = CopyTarget::create_new, mode_t mode = 0666);

// futimens(2): sets access and modification times of an open file.
IoResult<void> set_times(const Fd& fd, const timespec& atime, const timespec& mtime);

// utimensat(2) on a path (links followed).
IoResult<void> set_times(const std::string& path, const timespec& atime, const timespec& mtime);

// mkdir -p with the given mode for the folders it creates.
IoResult<void> make_dirs(const std::string& path, mode_t mode = 0777);

// unlink(2), or rmdir(2) for a folder.
IoResult<void> remove(const std::string& path);

// What a replacement may put its new file over.
enum class Target {
    any,           // whatever is there (the program's own files)
    regular_file,  // nothing, or a regular file (check_target without following a link), before
                   // anything is written
};

// Replaces a file safely: writes a new temporary sibling (an unpredictable name of
// temp_name's form, created exclusively, never following a link) with `write`, flushes
// it, renames it over `path` and flushes the folder. On any failure the temporary file
// is removed and `path` is untouched.
IoResult<void> replace_file_with(const std::string& path, const std::function<IoResult<void>(const Fd&)>& write,
                                 mode_t mode = 0666, Target target = Target::any);

// A fresh temporary sibling name for `path`: ".<name>.zltmp-<pid>-<16 hex digits>" in
// its folder, random so that no one can lay a file in its way.
std::string temp_name(const std::string& path);

// The process id in a temporary name of temp_name's form; nothing for any other name.
std::optional<pid_t> temp_owner(std::string_view name);

// True when the process `pid` cannot have written a file whose status last changed at
// `changed` (seconds): no such process runs, or it started after that time. A name
// that carries no process id (pid 0) is stale when it changed before this run started.
bool owner_gone(pid_t pid, int64_t changed);

// When this process started, in seconds since 1970.
int64_t run_started();

// Removes the stale temporary files of this program from `folder` (not below it): the
// regular files whose name `owner` recognises (answering the writer's process id, or
// 0 for a name without one) and whose writer is gone (owner_gone). Answers how many
// went; never fails.
size_t remove_stale(const std::string& folder,
                    const std::function<std::optional<pid_t>(std::string_view name)>& owner = temp_owner);

// replace_file_with writing `data`.
IoResult<void> replace_file(const std::string& path, std::string_view data, mode_t mode = 0666,
                            Target target = Target::any);

// A name in a folder held open. What is done through it happens in that folder, whatever
// the folder's path names by then: the check before an act and the act see one folder.
// The name itself is never followed when it is a link.
struct Place {
    Fd folder;         // the folder, open for reading; its path() is the path it was reached by
    std::string name;  // one name, neither empty nor "." nor ".."
    std::string path() const;
};

// The place of an absolute path whose folders are all real ones: the folder is opened one
// name at a time from the root, following no link (a link on the way fails with ELOOP,
// a file with ENOTDIR); with `make`, missing folders are made (mode 0777 before the umask)
// and opened the same way. ".", ".." and empty names fail with EINVAL.
IoResult<Place> open_place(const std::string& path, bool make = false);

// The place of a path as the system finds it, links in its folders followed (the last
// name is not looked at).
IoResult<Place> place_of(const std::string& path);

// Another name in the same folder (the folder's descriptor duplicated).
IoResult<Place> sibling(const Place& place, std::string name);

// fstatat(2) of the name, never following it.
IoResult<struct stat> stat(const Place& place);

// openat(2) of the name with O_CLOEXEC and O_NOFOLLOW added.
IoResult<Fd> open(const Place& place, int flags, mode_t mode = 0666);

// open_regular (Follow::no) of the name in its folder.
IoResult<Fd> open_regular(const Place& place);

// read_file of the name in its folder, never following it.
IoResult<std::string> read_file(const Place& place, uint64_t max_bytes = kNoLimit);

// renameat2(2) from one place to another, or to a path.
IoResult<void> rename(const Place& from, const Place& to, RenameMode mode = RenameMode::replace);
IoResult<void> rename(const Place& from, const std::string& to, RenameMode mode = RenameMode::replace);

// unlinkat(2) of the name.
IoResult<void> remove(const Place& place);

// utimensat(2) of the name, never following it.
IoResult<void> set_times(const Place& place, const timespec& atime, const timespec& mtime);

// replace_file_with in the place's folder: the temporary sibling is made there and renamed
// over the name there, and that folder is flushed.
IoResult<void> replace_file_with(const Place& place, const std::function<IoResult<void>(const Fd&)>& write,
                                 mode_t mode = 0666, Target target = Target::any);

// Replaces a file through the fixed temporary sibling `temp` (created or truncated,
// never through a link): `data` written, flushed, renamed over `path`, folder flushed.
// On any failure the temporary file is removed and `path` is untouched. The caller
// keeps two replacements through one `temp` from overlapping.
IoResult<void> replace_file_via(const std::string& path, const std::string& temp, std::string_view data,
                                mode_t mode = 0666);

}  // namespace fsys
