#include "base/fsys.h"

#include <dirent.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/pathorder.h"
#include "base/seams.h"

namespace fsys {

namespace {

std::unexpected<IoError> os_error(int code) {
    return std::unexpected(IoError::os(code));
}
std::unexpected<IoError> last_error() {
    return os_error(errno);
}

#define ZL_FAULT(op, path)                                                               \
    do {                                                                                 \
        if (int zl_fault_ = seams::injected_fault(op, path)) return os_error(zl_fault_); \
    } while (0)

}  // namespace

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

Fd::Fd(Fd&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
    other.fd_ = -1;
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

IoResult<void> Fd::close() {
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    // Linux releases the descriptor even when close reports an error; never retry.
    if (::close(fd) != 0 && errno != EINTR) return last_error();
    return {};
}

namespace {

IoResult<Fd> open_unfaulted(const std::string& path, int flags, mode_t mode) {
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return Fd(fd, path);
        if (errno != EINTR) return last_error();
    }
}

IoResult<void> require_regular(mode_t mode) {
    if (S_ISREG(mode)) return {};
    if (S_ISDIR(mode)) return os_error(EISDIR);
    return std::unexpected(not_regular_error());
}

// The check on the open descriptor that counts, and the descriptor blocking again.
IoResult<Fd> regular_blocking(Fd fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return last_error();
    TRY(require_regular(st.st_mode));
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return last_error();
    return fd;
}

}  // namespace

IoResult<Fd> open(const std::string& path, int flags, mode_t mode) {
    ZL_FAULT(seams::FsOp::open, path);
    return open_unfaulted(path, flags, mode);
}

IoError not_regular_error() {
    return IoError::other("not a regular file");
}

IoResult<Fd> open_regular(const std::string& path, Follow follow) {
    ZL_FAULT(seams::FsOp::open, path);
    // Checked before the open too, so that a device is never opened at all (opening
    // some has effects of its own); the check on the descriptor is the one that counts.
    struct stat before {};
    int rc = follow == Follow::yes ? ::stat(path.c_str(), &before) : ::lstat(path.c_str(), &before);
    if (rc != 0) return last_error();
    if (follow == Follow::no && S_ISLNK(before.st_mode)) return os_error(ELOOP);
    TRY(require_regular(before.st_mode));
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | (follow == Follow::no ? O_NOFOLLOW : 0);
    return regular_blocking(TRY(open_unfaulted(path, flags, 0)));
}

IoResult<void> check_target(const std::string& path, Follow follow) {
    struct stat st {};
    int rc = follow == Follow::yes ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return errno == ENOENT ? IoResult<void>{} : last_error();
    if (follow == Follow::no && S_ISLNK(st.st_mode)) return os_error(ELOOP);
    return require_regular(st.st_mode);
}

IoResult<std::FILE*> open_regular_stream(const std::string& path) {
    Fd fd = TRY(open_regular(path));
    std::FILE* f = ::fdopen(fd.get(), "rb");
    if (!f) return last_error();
    fd.release();
    return f;
}

IoResult<void> write_all(const Fd& fd, std::string_view data) {
    ZL_FAULT(seams::FsOp::write, fd.path());
    while (!data.empty()) {
        ssize_t n = ::write(fd.get(), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return os_error(EIO);
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

IoResult<std::string> read_all(const Fd& fd, uint64_t max_bytes) {
    ZL_FAULT(seams::FsOp::read, fd.path());
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return out;
        if (static_cast<uint64_t>(n) > max_bytes - out.size()) return os_error(EFBIG);
        out.append(buf, static_cast<size_t>(n));
    }
}

IoResult<std::string> read_up_to(const Fd& fd, size_t max_bytes) {
    ZL_FAULT(seams::FsOp::read, fd.path());
    std::string out(max_bytes, '\0');
    size_t got = 0;
    while (got < max_bytes) {
        ssize_t n = ::read(fd.get(), out.data() + got, max_bytes - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
}

namespace {

IoResult<std::string> read_whole(const Fd& fd, uint64_t max_bytes) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return last_error();
    if (static_cast<uint64_t>(st.st_size) > max_bytes) return os_error(EFBIG);
    return read_all(fd, max_bytes);
}

}  // namespace

IoResult<std::string> read_file(const std::string& path, uint64_t max_bytes) {
    Fd fd = TRY(open_regular(path));
    return read_whole(fd, max_bytes);
}

IoResult<void> fsync(const Fd& fd) {
    for (;;) {
        int e = seams::injected_fault(seams::FsOp::fsync, fd.path());
        if (e == 0) {
            if (::fsync(fd.get()) == 0) return {};
            e = errno;
        }
        if (e != EINTR) return os_error(e);
    }
}

IoResult<void> fsync_dir(const std::string& folder) {
    Fd fd = TRY(open(folder.empty() ? std::string(".") : folder, O_RDONLY | O_DIRECTORY));
    return fsync(fd);
}

IoResult<void> rename(const std::string& from, const std::string& to, RenameMode mode) {
    ZL_FAULT(seams::FsOp::rename, from);
    unsigned flags = mode == RenameMode::no_replace ? RENAME_NOREPLACE : 0;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) != 0) return last_error();
    return {};
}

IoResult<struct stat> stat(const std::string& path, Follow follow) {
    struct stat st;
    int rc = follow == Follow::yes ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return last_error();
    return st;
}

namespace {

bool fall_back(int e) {
    return e == EOPNOTSUPP || e == ENOTTY || e == EXDEV || e == EINVAL || e == ENOSYS || e == EBADF;
}

IoResult<void> copy_read_write(const Fd& in, const Fd& out) {
    char buf[1 << 16];
    for (;;) {
        ZL_FAULT(seams::FsOp::read, in.path());
        ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return {};
        TRY(write_all(out, std::string_view(buf, static_cast<size_t>(n))));
    }
}

}  // namespace

IoResult<CopyMethod> copy_file(const std::string& from, const std::string& to, CopyTarget target, mode_t mode) {
    Fd in = TRY(open_regular(from));
    int create = target == CopyTarget::create_new ? (O_CREAT | O_EXCL) : O_CREAT;
    Fd out = TRY(open(to, O_WRONLY | create, mode));
    if (target == CopyTarget::replace) {
        // Truncating the destination first would empty the source when both are one file.
        struct stat a, b;
        if (::fstat(in.get(), &a) == 0 && ::fstat(out.get(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
            return std::unexpected(IoError::other("the source and the destination are the same file"));
        }
        if (::ftruncate(out.get(), 0) != 0) return last_error();
    }
    auto fail_and_remove = [&](IoError e) -> IoResult<CopyMethod> {
        out = Fd();
        ::unlink(to.c_str());
        return std::unexpected(std::move(e));
    };

    int clone_error = seams::injected_fault(seams::FsOp::clone, from);
    if (clone_error == 0) {
        if (::ioctl(out.get(), FICLONE, in.get()) == 0) return CopyMethod::clone;
        clone_error = errno;
    }
    if (!fall_back(clone_error)) return fail_and_remove(IoError::os(clone_error));

    bool first = true;
    for (;;) {
        int range_error = seams::injected_fault(seams::FsOp::copy_range, from);
        ssize_t n = -1;
        if (range_error == 0) {
            n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
            if (n < 0) range_error = errno;
        }
        if (n == 0) return CopyMethod::copy_range;
        if (n > 0) {
            first = false;
            continue;
        }
        if (range_error == EINTR) continue;
        if (first && fall_back(range_error)) break;
        return fail_and_remove(IoError::os(range_error));
    }
    if (auto r = copy_read_write(in, out); !r) return fail_and_remove(r.error());
    return CopyMethod::read_write;
}

IoResult<void> set_times(const Fd& fd, const timespec& atime, const timespec& mtime) {
    ZL_FAULT(seams::FsOp::set_times, fd.path());
    const timespec times[2] = {atime, mtime};
    if (::futimens(fd.get(), times) != 0) return last_error();
    return {};
}

IoResult<void> set_times(const std::string& path, const timespec& atime, const timespec& mtime) {
    ZL_FAULT(seams::FsOp::set_times, path);
    const timespec times[2] = {atime, mtime};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return last_error();
    return {};
}

IoResult<void> make_dirs(const std::string& path, mode_t mode) {
    if (path.empty()) return {};
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return os_error(ENOTDIR);
    }
    std::string_view up = pathorder::parent(path);
    if (!up.empty() && up != path) TRY(make_dirs(std::string(up), mode));
    ZL_FAULT(seams::FsOp::mkdir, path);
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return last_error();
    return {};
}

IoResult<void> remove(const std::string& path) {
    ZL_FAULT(seams::FsOp::remove, path);
    if (::unlink(path.c_str()) == 0) return {};
    if (errno == EISDIR || errno == EPERM) {
        if (::rmdir(path.c_str()) == 0) return {};
    }
    return last_error();
}

namespace {

// Writes, flushes and closes the open temporary file, renames it over `path` and flushes
// the folder; on failure the temporary file is removed and `path` is untouched.
IoResult<void> finish_replace(Fd fd, const std::string& tmp, const std::string& path,
                              const std::function<IoResult<void>(const Fd&)>& write) {
    auto result = [&]() -> IoResult<void> {
        TRY(write(fd));
        TRY(fsync(fd));
        TRY(fd.close());
        TRY(rename(tmp, path, RenameMode::replace));
        return {};
    }();
    if (!result) {
        fd = Fd();
        ::unlink(tmp.c_str());
        return result;
    }
    return fsync_dir(std::string(pathorder::parent(path)));
}

}  // namespace

namespace {

uint64_t random_u64() {
    uint64_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) return value;
    // Without entropy the name is still unique in this process; O_EXCL keeps it safe.
    static std::atomic<uint64_t> counter{0};
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<uint64_t>(now.tv_nsec) << 20) ^ static_cast<uint64_t>(now.tv_sec) ^ counter.fetch_add(1);
}

constexpr std::string_view kTempMark = ".zltmp-";

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A small file of /proc, read without the test seams (a fault meant for the program's
// own files must not change what is known of processes).
std::optional<std::string> read_proc(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// The start of a process in seconds since 1970, from /proc; nothing when it is gone.
std::optional<int64_t> process_start(pid_t pid) {
    static const std::optional<int64_t> boot = []() -> std::optional<int64_t> {
        auto text = read_proc("/proc/stat");
        if (!text) return std::nullopt;
        size_t at = text->find("\nbtime ");
        if (at == std::string::npos) return std::nullopt;
        return std::strtoll(text->c_str() + at + 7, nullptr, 10);
    }();
    if (!boot) return std::nullopt;
    auto stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    // The command name may hold blanks and parentheses: the fields follow the last ")".
    size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*stat).substr(close + 2);
    // Field 22 (starttime) is the 20th after the name.
    for (int field = 3; field < 22; ++field) {
        size_t blank = rest.find(' ');
        if (blank == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(blank + 1);
    }
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long long started = std::strtoll(std::string(rest.substr(0, rest.find(' '))).c_str(), nullptr, 10);
    return *boot + started / (ticks > 0 ? ticks : 100);
}

}  // namespace

std::string temp_name(const std::string& path) {
    std::string folder(pathorder::parent(path));
    std::string name(pathorder::file_name(path));
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random_u64()));
    return (folder.empty()  ? std::string()
            : folder == "/" ? folder
                            : folder + "/") +
           "." + name + std::string(kTempMark) + std::to_string(::getpid()) + "-" + hex;
}

std::optional<pid_t> temp_owner(std::string_view name) {
    if (!name.starts_with('.')) return std::nullopt;
    size_t mark = name.rfind(kTempMark);
    if (mark == std::string_view::npos || mark < 2) return std::nullopt;
    std::string_view rest = name.substr(mark + kTempMark.size());
    size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view pid = rest.substr(0, dash), hex = rest.substr(dash + 1);
    if (!all_digits(pid) || pid.size() > 9 || hex.size() != 16) return std::nullopt;
    if (!std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return std::nullopt;
    return static_cast<pid_t>(std::stol(std::string(pid)));
}

bool owner_gone(pid_t pid, int64_t changed) {
    if (pid == 0) return changed < run_started();
    if (pid < 0) return false;
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    // A pid in use again by a process born after the file was last changed is not its writer.
    auto started = process_start(pid);
    if (!started) return ::kill(pid, 0) != 0 && errno == ESRCH;
    return *started > changed + 1;
}

int64_t run_started() {
    static const int64_t started = [] {
        if (auto at = process_start(::getpid())) return *at;
        return static_cast<int64_t>(::time(nullptr));
    }();
    return started;
}

size_t remove_stale(const std::string& folder, const std::function<std::optional<pid_t>(std::string_view)>& owner) {
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return 0;
    size_t removed = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        auto pid = owner(name);
        if (!pid) continue;
        struct stat st;
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!owner_gone(*pid, st.st_ctim.tv_sec)) continue;
        if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(dir);
    return removed;
}

IoResult<void> replace_file_with(const std::string& path, const std::function<IoResult<void>(const Fd&)>& write,
                                 mode_t mode, Target target) {
    return replace_file_with(TRY(place_of(path)), write, mode, target);
}

IoResult<void> replace_file_via(const std::string& path, const std::string& temp, std::string_view data, mode_t mode) {
    Fd fd = TRY(open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode));
    return finish_replace(std::move(fd), temp, path, [data](const Fd& f) { return write_all(f, data); });
}

IoResult<void> replace_file(const std::string& path, std::string_view data, mode_t mode, Target target) {
    return replace_file_with(
        path, [data](const Fd& fd) { return write_all(fd, data); }, mode, target);
}

namespace {

std::string joined(const std::string& folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    return folder.back() == '/' ? folder + std::string(name) : folder + "/" + std::string(name);
}

bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// One folder below `dir`, never through a link; made first when missing and `make` is set.
IoResult<Fd> open_folder_at(const Fd& dir, const std::string& name, const std::string& path, bool last, bool make) {
    // Only the folder that holds the name is opened for reading (a flush and a listing need
    // that); the ones above it need no more than to be passed through.
    const int flags = (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    for (bool made = false;;) {
        int fd = ::openat(dir.get(), name.c_str(), flags);
        if (fd >= 0) return Fd(fd, path);
        const int e = errno;
        if (e == EINTR) continue;
        if (e == ENOENT && make && !made) {
            ZL_FAULT(seams::FsOp::mkdir, path);
            if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return last_error();
            made = true;
            continue;
        }
        // O_PATH opens a link itself, which O_DIRECTORY then refuses as not a folder.
        struct stat st {};
        if (e == ENOTDIR && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return os_error(ELOOP);
        return os_error(e);
    }
}

}  // namespace

std::string Place::path() const {
    return joined(folder.path(), name);
}

IoResult<Place> open_place(const std::string& path, bool make) {
    ZL_FAULT(seams::FsOp::open, path);
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return os_error(EINVAL);
    std::vector<std::string> names;
    for (std::string_view rest(path); !rest.empty();) {
        const size_t slash = rest.find('/');
        std::string_view name = rest.substr(0, slash);
        if (!name.empty()) {
            if (!plain_name(name)) return os_error(EINVAL);
            names.emplace_back(name);
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (names.empty() || path.back() == '/') return os_error(EINVAL);
    Fd folder = TRY(open_unfaulted("/", (names.size() == 1 ? O_RDONLY : O_PATH) | O_DIRECTORY, 0));
    std::string reached;
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        reached += "/" + names[i];
        folder = TRY(open_folder_at(folder, names[i], reached, i + 2 == names.size(), make));
    }
    return Place{std::move(folder), std::move(names.back())};
}

IoResult<Place> place_of(const std::string& path) {
    std::string name(pathorder::file_name(path));
    if (!plain_name(name)) return os_error(EINVAL);
    std::string folder(pathorder::parent(path));
    Fd fd = TRY(open_unfaulted(folder.empty() ? std::string(".") : folder, O_RDONLY | O_DIRECTORY, 0));
    return Place{Fd(fd.release(), folder), std::move(name)};
}

IoResult<Place> sibling(const Place& place, std::string name) {
    if (!plain_name(name)) return os_error(EINVAL);
    const int fd = ::fcntl(place.folder.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return last_error();
    return Place{Fd(fd, place.folder.path()), std::move(name)};
}

IoResult<struct stat> stat(const Place& place) {
    struct stat st;
    if (::fstatat(place.folder.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    return st;
}

IoResult<Fd> open(const Place& place, int flags, mode_t mode) {
    const std::string path = place.path();
    ZL_FAULT(seams::FsOp::open, path);
    for (;;) {
        int fd = ::openat(place.folder.get(), place.name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) return Fd(fd, path);
        if (errno != EINTR) return last_error();
    }
}

IoResult<Fd> open_regular(const Place& place) {
    const std::string path = place.path();
    ZL_FAULT(seams::FsOp::open, path);
    const struct stat before = TRY(stat(place));
    if (S_ISLNK(before.st_mode)) return os_error(ELOOP);
    TRY(require_regular(before.st_mode));
    Fd fd;
    for (;;) {
        int raw = ::openat(place.folder.get(), place.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
        if (raw >= 0) {
            fd = Fd(raw, path);
            break;
        }
        if (errno != EINTR) return last_error();
    }
    return regular_blocking(std::move(fd));
}

IoResult<std::string> read_file(const Place& place, uint64_t max_bytes) {
    Fd fd = TRY(open_regular(place));
    return read_whole(fd, max_bytes);
}

namespace {

IoResult<void> rename_at(const Place& from, int to_folder, const std::string& to, RenameMode mode) {
    ZL_FAULT(seams::FsOp::rename, from.path());
    unsigned flags = mode == RenameMode::no_replace ? RENAME_NOREPLACE : 0;
    if (::renameat2(from.folder.get(), from.name.c_str(), to_folder, to.c_str(), flags) != 0) return last_error();
    return {};
}

}  // namespace

IoResult<void> rename(const Place& from, const Place& to, RenameMode mode) {
    return rename_at(from, to.folder.get(), to.name, mode);
}

IoResult<void> rename(const Place& from, const std::string& to, RenameMode mode) {
    return rename_at(from, AT_FDCWD, to, mode);
}

IoResult<void> remove(const Place& place) {
    ZL_FAULT(seams::FsOp::remove, place.path());
    if (::unlinkat(place.folder.get(), place.name.c_str(), 0) != 0) return last_error();
    return {};
}

IoResult<void> set_times(const Place& place, const timespec& atime, const timespec& mtime) {
    ZL_FAULT(seams::FsOp::set_times, place.path());
    const timespec times[2] = {atime, mtime};
    if (::utimensat(place.folder.get(), place.name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    return {};
}

IoResult<void> replace_file_with(const Place& place, const std::function<IoResult<void>(const Fd&)>& write,
                                 mode_t mode, Target target) {
    if (target == Target::regular_file) {
        auto st = stat(place);
        if (st) {
            if (S_ISLNK(st->st_mode)) return os_error(ELOOP);
            TRY(require_regular(st->st_mode));
        } else if (st.error().code != ENOENT) {
            return std::unexpected(st.error());
        }
    }
    const std::string temp = temp_name(place.name);
    const std::string temp_path = joined(place.folder.path(), temp);
    ZL_FAULT(seams::FsOp::open, temp_path);
    int raw = -1;
    do {
        raw = ::openat(place.folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return last_error();
    Fd fd(raw, temp_path);
    auto result = [&]() -> IoResult<void> {
        TRY(write(fd));
        TRY(fsync(fd));
        TRY(fd.close());
        ZL_FAULT(seams::FsOp::rename, temp_path);
        if (::renameat(place.folder.get(), temp.c_str(), place.folder.get(), place.name.c_str()) != 0)
            return last_error();
        return {};
    }();
    if (!result) {
        fd = Fd();
        ::unlinkat(place.folder.get(), temp.c_str(), 0);
        return result;
    }
    return fsync(place.folder);
}

}  // namespace fsys
