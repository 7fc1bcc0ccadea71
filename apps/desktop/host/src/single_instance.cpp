#include "single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fsys.h"
#include "cache/cache.h"
#include "shell/setup.h"

namespace host {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockName = ".instance.lock";
// Held by a launch while it puts a lock file of its own in the place of one that is never
// let go (see take_over), so that two such launches do not both take the folder.
constexpr const char* kTakeOverName = ".instance.takeover";
constexpr const char* kFreshName = ".instance.lock.new";
constexpr const char* kSocketName = ".instance.sock";
constexpr const char* kOpenPrefix = "open ";
// How long a later launch waits for the first copy, which may still be starting up.
constexpr auto kAnswerWait = std::chrono::seconds(30);

// The socket's address in the folder open as `dir`: its path, or the same place through
// /proc when the path is too long for an address.
bool socket_address(const fs::path& folder, int dir, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::string path = (folder / kSocketName).string();
    if (path.size() >= sizeof addr.sun_path) path = "/proc/self/fd/" + std::to_string(dir) + "/" + kSocketName;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool same_user(int fd) {
    ucred peer{};
    socklen_t len = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == getuid();
}

// What a later launch learnt from the running copy: its answer line, or why there is none.
struct Asked {
    enum class Kind { answered, no_socket, no_answer } kind = Kind::no_answer;
    std::string line;
};

// Asks the running copy to take the user in: its answer line; no_socket when nothing
// listens at the socket's path (none yet, or no more), no_answer when no copy of this
// user answered there.
Asked ask_first_copy(const fs::path& folder, int dir) {
    sockaddr_un addr;
    if (!socket_address(folder, dir, addr)) return {Asked::Kind::no_socket, {}};
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    // A copy still starting takes the call once its loop runs; the call waits in its queue.
    timeval timeout{static_cast<time_t>(kAnswerWait.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    Asked asked;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        asked.kind = Asked::Kind::no_socket;
    } else if (same_user(fd) && write(fd, "show\n", 5) == 5) {
        std::string line;
        char c;
        ssize_t n;
        while ((n = read(fd, &c, 1)) == 1 && c != '\n' && line.size() < 8192) line += c;
        if (n == 1 && c == '\n') asked = {Asked::Kind::answered, std::move(line)};
    }
    close(fd);
    return asked;
}

// What the copy holding the lock has written into the lock file: its state word, its
// process and, for "unreachable", why.
struct State {
    std::string word;
    std::string pid;
    std::string why;
};

State read_state(int lock_fd) {
    char buffer[1024];
    ssize_t n = pread(lock_fd, buffer, sizeof buffer, 0);
    State state;
    if (n <= 0) return state;
    std::string_view text(buffer, static_cast<size_t>(n));
    size_t end = text.find('\n');
    if (end == std::string_view::npos) return state;  // still being written
    std::string_view first = text.substr(0, end);
    size_t blank = first.find(' ');
    state.word = first.substr(0, blank);
    if (blank != std::string_view::npos) state.pid = first.substr(blank + 1);
    std::string_view rest = text.substr(end + 1);
    state.why = rest.substr(0, rest.find('\n'));
    return state;
}

// What is left of a process: its main thread runs (or nothing of it is left but, at the most,
// its exit status for its parent to collect); its main thread has ended while the kernel tears
// down the rest, as for every process that ends, for a moment; or its main thread has ended
// and some thread of it waits in a call that the kernel cannot break off, as on a share that
// does not answer, which holds what it holds open for as long.
enum class Left { runs, ending, held };

// The state letter of a thread's or a process's "stat": "pid (name) state ...", the name may
// hold anything, the state follows its last ')'.
char state_of(const std::string& stat_file) {
    const std::string text = fsys::read_file(stat_file).value_or("");
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '\0' : text[close + 2];
}

// The names in a folder of /proc, whose entries may go while it is read.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

Left left_of(const std::string& pid) {
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return Left::runs;
    const std::string proc = "/proc/" + pid;
    const char leader = state_of(proc + "/stat");
    if (leader != 'Z' && leader != 'X') return Left::runs;
    // A process whose threads have all ended holds nothing, whether or not it has been reaped.
    Left left = Left::runs;
    for (const std::string& task : names_in(proc + "/task")) {
        const char state = state_of(proc + "/task/" + task + "/stat");
        if (state == 'D') return Left::held;
        if (state != 'Z' && state != 'X' && state != '\0') left = Left::ending;
    }
    return left;
}

// Whether nothing of the process runs any more: it is gone, or only its exit status is left.
// The word in the lock file of such a copy is no longer anyone's: a start that finds the lock
// held under it has met another start that has only just taken the lock.
bool nothing_left(const std::string& pid) {
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return false;
    const char leader = state_of("/proc/" + pid + "/stat");
    return leader == '\0' || ((leader == 'Z' || leader == 'X') && left_of(pid) == Left::runs);
}

// How long a copy must stay held before a start runs in its place: the threads of one that
// ends on its own may wait a moment in the kernel too, and a start that took that for a share
// holding them would run beside whoever takes the lock once it is let go.
constexpr auto kHeldFor = std::chrono::seconds(2);

bool same_file(int fd, int dir, const char* name) {
    struct stat open_one, named;
    return fstat(fd, &open_one) == 0 && fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           open_one.st_dev == named.st_dev && open_one.st_ino == named.st_ino;
}

// Whether the file is still this user's own private file in a folder closed to others,
// as the running copy made it: the path was remembered at its start, and whoever could
// have replaced the file or its folder since must not hand the browser a page of theirs.
std::optional<std::string> not_private(const fs::path& file) {
    struct stat st;
    if (lstat(file.c_str(), &st) != 0) return std::string(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return std::string("it is not a plain file");
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) return std::string("it is not this user's private file");
    const fs::path folder = file.parent_path();
    if (lstat(folder.c_str(), &st) != 0) return std::string(std::strerror(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        return "its folder " + folder.string() + " is not this user's private folder";
    }
    return std::nullopt;
}

// Hands the file to the browser through the desktop's opener; nobody waits for the browser.
bool open_in_browser(const std::string& file) {
    auto pid = lib::spawn_program({"xdg-open", file});
    return pid && lib::exited_well(*pid);
}

// What the later launch did with the first copy's answer, for standard error.
std::string handed_over(const fs::path& data_folder, const std::string& answer) {
    const std::string runs = "Zephlin already runs on this data folder (" + data_folder.string() + ")";
    if (answer == SingleInstance::kWindow) return runs + ": its window has been brought to the front";
    if (!answer.starts_with(kOpenPrefix)) return runs + " as a loopback host, which has no file to open its page";
    const std::string file = answer.substr(std::strlen(kOpenPrefix));
    if (auto why = not_private(file)) {
        return runs + " as a loopback host, but its opening file " + file + " was not handed to the browser: " + *why;
    }
    if (open_in_browser(file)) return runs + " as a loopback host: its page has been opened in the browser (" + file + ")";
    return runs + " as a loopback host: open this file in a browser to reach it: " + file;
}

}  // namespace

std::string SingleInstance::open_answer(const std::string& open_file) {
    return open_file.empty() ? std::string("page") : kOpenPrefix + open_file;
}

struct SingleInstance::Impl {
    std::mutex mutex;
    int dir_fd = -1;
    int lock_fd = -1;
    int listen_fd = -1;
    guint source = 0;
    bool ending = false;
    // Whether this launch took the lock: only then is the lock file's word its own to write.
    bool holds = false;
    fs::path folder;
    std::function<std::string()> on_second;

    // What a later launch that gets no answer reads in the lock file; with the lock held.
    void write_state(const std::string& word, const std::string& why = {}) {
        const std::string text = word + " " + std::to_string(getpid()) + "\n" + why + "\n";
        // Written over in place, then cut to length: a reader never sees it empty.
        if (pwrite(lock_fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) {
            (void)!ftruncate(lock_fd, static_cast<off_t>(text.size()));
        }
    }

    // Listens from the moment the lock is held, so that a later launch's call waits in the
    // queue until the loop takes it; why not, when it cannot.
    std::optional<std::string> bind_socket() {
        sockaddr_un addr;
        if (!socket_address(folder, dir_fd, addr)) return std::string("its path is too long for a socket");
        // Holding the lock makes a socket left here a stale one of a copy that died; anything
        // else in its place is set aside rather than deleted, and listened on anew.
        struct stat st;
        if (fstatat(dir_fd, kSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISSOCK(st.st_mode)) {
                unlinkat(dir_fd, kSocketName, 0);
            } else {
                cache::set_aside(folder / kSocketName, "not a socket, in the place of the one that later starts call");
            }
        }
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return std::string(std::strerror(errno));
        mode_t old = umask(077);
        bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 16) == 0;
        int error = errno;
        umask(old);
        if (!ok) {
            close(fd);
            return std::string(std::strerror(error));
        }
        listen_fd = fd;
        return std::nullopt;
    }

    // The lock file under its name now, when another launch has put a new one in its place.
    void follow_lock_file() {
        if (same_file(lock_fd, dir_fd, kLockName)) return;
        int fd = openat(dir_fd, kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return;
        close(lock_fd);
        lock_fd = fd;
    }

    // Puts a lock file of this launch's, held, in the place of the one that a copy which
    // ended holds without end: true once it has. False when another launch is doing the
    // same or has done it (the loop then looks again), or the new file cannot be made.
    bool take_over() {
        int guard = openat(dir_fd, kTakeOverName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (guard < 0) return false;
        bool taken = false;
        if (flock(guard, LOCK_EX | LOCK_NB) == 0 && same_file(lock_fd, dir_fd, kLockName)) {
            unlinkat(dir_fd, kFreshName, 0);
            int fresh = openat(dir_fd, kFreshName, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fresh >= 0 && flock(fresh, LOCK_EX | LOCK_NB) == 0 && renameat(dir_fd, kFreshName, dir_fd, kLockName) == 0) {
                close(lock_fd);
                lock_fd = fresh;
                taken = true;
            } else if (fresh >= 0) {
                close(fresh);
                unlinkat(dir_fd, kFreshName, 0);
            }
        }
        close(guard);  // after the rename: the next launch finds this one's file in place
        return taken;
    }

    // Stops taking later launches in: the lock file says so first, so that a launch whose
    // call the closed socket cuts waits for the lock.
    void close_socket() {
        // A launch handed over to the running copy never held it, and leaves its word alone.
        if (lock_fd >= 0 && holds && !ending) write_state("ending");
        ending = true;
        if (listen_fd < 0) return;
        if (source) g_source_remove(source);
        source = 0;
        close(listen_fd);
        listen_fd = -1;
        unlinkat(dir_fd, kSocketName, 0);
    }

    static gboolean on_connection(gint fd, GIOCondition, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        int conn = -1;
        {
            std::lock_guard lock(impl->mutex);
            if (impl->listen_fd != fd) return G_SOURCE_REMOVE;
            conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (conn < 0) return G_SOURCE_CONTINUE;
        // Only this user's own launches may call the window back or learn the page's file.
        if (same_user(conn)) {
            timeval timeout{1, 0};
            setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            char buffer[64];
            ssize_t n = read(conn, buffer, sizeof buffer);
            if (n > 0 && impl->on_second) {
                const std::string answer = impl->on_second() + "\n";
                (void)!write(conn, answer.data(), answer.size());
            }
        }
        close(conn);
        return G_SOURCE_CONTINUE;
    }
};

SingleInstance::SingleInstance() : impl_(std::make_unique<Impl>()) {}

SingleInstance::~SingleInstance() {
    release();
    if (impl_->dir_fd >= 0) close(impl_->dir_fd);
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const fs::path& data_folder,
                                                                 const std::function<void()>& on_held) {
    if (auto made = fsys::make_dirs(data_folder.string(), 0700); !made) {
        return fail(data_folder.string() + ": " + made.error().text());
    }
    std::unique_ptr<SingleInstance> self(new SingleInstance());
    Impl& m = *self->impl_;
    m.folder = data_folder;
    m.dir_fd = open(data_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (m.dir_fd < 0) return fail(data_folder.string() + ": " + std::strerror(errno));
    const fs::path lock_path = data_folder / kLockName;
    m.lock_fd = openat(m.dir_fd, kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m.lock_fd < 0) return fail(lock_path.string() + ": " + std::strerror(errno));
    auto holds = [&](const std::string& pid) {
        return "another copy of Zephlin" + (pid.empty() ? std::string() : " (process " + pid + ")") +
               " holds this data folder (" + data_folder.string() + ")";
    };
    auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
    bool waited_for_end = false;
    auto take = [&] {
        m.holds = true;
        if (on_held) on_held();
        if (auto why = m.bind_socket()) {
            m.write_state("unreachable", *why);
            std::fprintf(stderr,
                         "zephlin: cannot listen at %s (%s): a later start of Zephlin on this data folder "
                         "cannot reach this copy, and says so\n",
                         (data_folder / kSocketName).c_str(), why->c_str());
        } else {
            m.write_state("answers");
        }
    };
    // The lock is this launch's only on the file under the lock's name: one that another
    // launch has put a new file in the place of (see take_over) is let go again, and the loop
    // follows the new one.
    auto locked = [&] {
        if (flock(m.lock_fd, LOCK_EX | LOCK_NB) != 0) return false;
        if (same_file(m.lock_fd, m.dir_fd, kLockName)) return true;
        flock(m.lock_fd, LOCK_UN);
        errno = EWOULDBLOCK;
        return false;
    };
    // The copy last seen held, and since when it has been so without a break.
    std::string held_pid;
    auto held_since = std::chrono::steady_clock::now();
    for (;;) {
        m.follow_lock_file();
        if (locked()) {
            take();
            return self;
        }
        if (errno != EWOULDBLOCK) return fail(lock_path.string() + ": " + std::strerror(errno));
        // A copy that has ended while a share that does not answer held some of its threads
        // holds the lock (and its socket) for as long as the share keeps them, which may be
        // until the machine restarts: nothing of it runs any more, so this launch runs instead,
        // once it has stayed so. Its socket is never answered either.
        const State held = read_state(m.lock_fd);
        const Left left = left_of(held.pid);
        const auto now = std::chrono::steady_clock::now();
        if (left != Left::held || held.pid != held_pid) {
            held_pid = left == Left::held ? held.pid : std::string();
            held_since = now;
        }
        if (left == Left::held && now - held_since >= kHeldFor && m.take_over()) {
            std::fprintf(stderr,
                         "zephlin: %s, but it has ended and is held by a share that does not answer, which keeps "
                         "some of its threads waiting; this copy runs in its place\n",
                         holds(held.pid).c_str());
            take();
            return self;
        }
        const bool ended = left != Left::runs;
        Asked asked = ended ? Asked{} : ask_first_copy(data_folder, m.dir_fd);
        if (asked.kind == Asked::Kind::answered) {
            std::fprintf(stderr, "zephlin: %s\n", handed_over(data_folder, asked.line).c_str());
            return std::unique_ptr<SingleInstance>();
        }
        // The copy holding the lock has said what it does, unless it has only just taken it.
        const State state = read_state(m.lock_fd);
        if (state.word == "ending") {
            // It no longer takes anyone in: this launch runs once it has ended.
            if (!waited_for_end) {
                deadline = std::chrono::steady_clock::now() + kAnswerWait;
                std::fprintf(stderr, "zephlin: %s and is ending; this copy starts once it has ended\n",
                             holds(state.pid).c_str());
            }
            waited_for_end = true;
        } else if (state.word == "unreachable" && !ended && !nothing_left(state.pid)) {
            return fail(holds(state.pid) + " but cannot be reached: it could not listen at " +
                        (data_folder / kSocketName).string() + " (" + state.why +
                        "); end that copy, then start Zephlin again");
        } else if (state.word == "answers" && asked.kind == Asked::Kind::no_socket) {
            // Unless it ended meanwhile, and took its socket with it.
            if (locked()) {
                take();
                return self;
            }
            // The lock is held under the word of a copy that has ended (one killed, whose socket
            // is left unanswered): by a start that took it after that copy's end and has not yet
            // written its own word, which the next look reads.
            if (!nothing_left(state.pid)) {
                return fail(holds(state.pid) + " but cannot be reached: nothing listens at " +
                            (data_folder / kSocketName).string() +
                            " any more; end that copy, then start Zephlin again");
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            if (waited_for_end) return fail(holds(state.pid) + " and has not ended within 30 s of its quit");
            return fail(holds("") + " and does not answer");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(waited_for_end || ended ? 20 : 100));
    }
}

bool SingleInstance::held_copy(pid_t pid) const {
    const std::string proc = "/proc/" + std::to_string(pid);
    if (left_of(std::to_string(pid)) != Left::held) return false;
    // A copy holds its data folder open (dir_fd) for as long as it holds its lock.
    struct stat folder;
    if (fstat(impl_->dir_fd, &folder) != 0) return false;
    for (const std::string& task : names_in(proc + "/task")) {
        const std::string fds = proc + "/task/" + task + "/fd/";
        for (const std::string& fd : names_in(fds)) {
            struct stat open_one;
            if (stat((fds + fd).c_str(), &open_one) == 0 && open_one.st_dev == folder.st_dev &&
                open_one.st_ino == folder.st_ino) {
                return true;
            }
        }
    }
    return false;
}

void SingleInstance::listen(std::function<std::string()> on_second) {
    std::lock_guard lock(impl_->mutex);
    impl_->on_second = std::move(on_second);
    if (impl_->listen_fd >= 0 && !impl_->source) {
        impl_->source = g_unix_fd_add(impl_->listen_fd, G_IO_IN, Impl::on_connection, impl_.get());
    }
}

void SingleInstance::stop_answering() {
    std::lock_guard lock(impl_->mutex);
    impl_->close_socket();
}

void SingleInstance::release() {
    std::lock_guard lock(impl_->mutex);
    impl_->close_socket();
    if (impl_->lock_fd >= 0) {
        close(impl_->lock_fd);  // releases the lock
        impl_->lock_fd = -1;
    }
}

}  // namespace host
