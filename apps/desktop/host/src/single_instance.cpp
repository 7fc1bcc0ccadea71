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

#include "base/fsys.h"
#include "shell/setup.h"

namespace host {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockName = ".instance.lock";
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

// Asks the running copy to take the user in: its answer line, or nothing when no copy of
// this user answered (none listens yet, or it ended meanwhile).
std::optional<std::string> ask_first_copy(const fs::path& folder, int dir) {
    sockaddr_un addr;
    if (!socket_address(folder, dir, addr)) return std::nullopt;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    // A copy still starting takes the call once its loop runs; the call waits in its queue.
    timeval timeout{static_cast<time_t>(kAnswerWait.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::optional<std::string> answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && same_user(fd) &&
        write(fd, "show\n", 5) == 5) {
        std::string line;
        char c;
        ssize_t n;
        while ((n = read(fd, &c, 1)) == 1 && c != '\n' && line.size() < 8192) line += c;
        if (n == 1 && c == '\n') answer = std::move(line);
    }
    close(fd);
    return answer;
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
    fs::path folder;
    std::function<std::string()> on_second;

    // Listens from the moment the lock is held, so that a later launch's call waits in the
    // queue until the loop takes it.
    void bind_socket() {
        sockaddr_un addr;
        if (!socket_address(folder, dir_fd, addr)) return;
        // Holding the lock makes any socket left here a stale one of a copy that died.
        unlinkat(dir_fd, kSocketName, 0);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return;
        mode_t old = umask(077);
        bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 16) == 0;
        umask(old);
        if (!ok) {
            close(fd);
            return;
        }
        listen_fd = fd;
    }

    static gboolean on_connection(gint fd, GIOCondition, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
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

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const fs::path& data_folder) {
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
    const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
    for (;;) {
        if (flock(m.lock_fd, LOCK_EX | LOCK_NB) == 0) {
            m.bind_socket();
            return self;
        }
        if (errno != EWOULDBLOCK) return fail(lock_path.string() + ": " + std::strerror(errno));
        if (auto answer = ask_first_copy(data_folder, m.dir_fd)) {
            std::fprintf(stderr, "zephlin: %s\n", handed_over(data_folder, *answer).c_str());
            return std::unique_ptr<SingleInstance>();
        }
        // The first copy has not bound its socket yet, or it ended: the lock says which.
        if (std::chrono::steady_clock::now() > deadline) {
            return fail("another copy of Zephlin holds this data folder (" + data_folder.string() +
                        ") and does not answer");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void SingleInstance::listen(std::function<std::string()> on_second) {
    std::lock_guard lock(impl_->mutex);
    impl_->on_second = std::move(on_second);
    if (impl_->listen_fd >= 0 && !impl_->source) {
        impl_->source = g_unix_fd_add(impl_->listen_fd, G_IO_IN, Impl::on_connection, impl_.get());
    }
}

void SingleInstance::release() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->listen_fd >= 0) {
        if (impl_->source) g_source_remove(impl_->source);
        impl_->source = 0;
        close(impl_->listen_fd);
        impl_->listen_fd = -1;
        unlinkat(impl_->dir_fd, kSocketName, 0);
    }
    if (impl_->lock_fd >= 0) {
        close(impl_->lock_fd);  // releases the lock
        impl_->lock_fd = -1;
    }
}

}  // namespace host
