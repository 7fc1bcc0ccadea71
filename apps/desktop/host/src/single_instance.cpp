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
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace host {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockName = "com.zephlin.app.lock";
constexpr const char* kSocketName = "com.zephlin.app.sock";

bool socket_address(const fs::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof addr.sun_path) return false;
    std::strcpy(addr.sun_path, path.c_str());
    return true;
}

// Tells the running copy to show its window; waits a little for its word that it did.
bool wake_first_copy(const fs::path& socket_path) {
    sockaddr_un addr;
    if (!socket_address(socket_path, addr)) return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    timeval timeout{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && write(fd, "show\n", 5) == 5;
    char answer[8];
    ok = ok && read(fd, answer, sizeof answer) > 0;
    close(fd);
    return ok;
}

}  // namespace

Result<fs::path> runtime_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime && fs::path(runtime).is_absolute()) return fs::path(runtime);
    fs::path folder = "/tmp/zephlin-" + std::to_string(getuid());
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(folder.string() + ": " + std::strerror(errno));
    }
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0) return fail(folder.string() + ": " + std::strerror(errno));
    // Someone else's folder could hand our window to their program.
    if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
        return fail(folder.string() + ": not a private folder of this user");
    }
    return folder;
}

struct SingleInstance::Impl {
    std::mutex mutex;
    int lock_fd = -1;
    int listen_fd = -1;
    guint source = 0;
    fs::path socket_path;
    std::function<void()> on_second;

    static gboolean on_connection(gint fd, GIOCondition, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return G_SOURCE_CONTINUE;
        // Only this user's own launches may call the window back.
        ucred peer{};
        socklen_t len = sizeof peer;
        bool same_user = getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == getuid();
        if (same_user) {
            timeval timeout{1, 0};
            setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            char buffer[64];
            ssize_t n = read(conn, buffer, sizeof buffer);
            if (n > 0 && impl->on_second) {
                impl->on_second();
                (void)!write(conn, "ok\n", 3);
            }
        }
        close(conn);
        return G_SOURCE_CONTINUE;
    }
};

SingleInstance::SingleInstance() : impl_(std::make_unique<Impl>()) {}

SingleInstance::~SingleInstance() {
    release();
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const fs::path& folder) {
    fs::path lock_path = folder / kLockName;
    fs::path socket_path = folder / kSocketName;
    int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(lock_path.string() + ": " + std::strerror(errno));
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        if (errno != EWOULDBLOCK) return fail(lock_path.string() + ": " + std::strerror(errno));
        // The first copy may still be starting and not listening yet: try a few times.
        for (int i = 0; i < 50; ++i) {
            if (wake_first_copy(socket_path)) break;
            usleep(100'000);
        }
        return std::unique_ptr<SingleInstance>();
    }
    std::unique_ptr<SingleInstance> self(new SingleInstance());
    self->impl_->lock_fd = fd;
    self->impl_->socket_path = socket_path;
    return self;
}

void SingleInstance::listen(std::function<void()> on_second) {
    std::lock_guard lock(impl_->mutex);
    impl_->on_second = std::move(on_second);
    sockaddr_un addr;
    if (!socket_address(impl_->socket_path, addr)) return;
    // Holding the lock makes any socket left here a stale one of a copy that died.
    unlink(impl_->socket_path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    mode_t old = umask(077);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 8) == 0;
    umask(old);
    if (!ok) {
        close(fd);
        return;
    }
    impl_->listen_fd = fd;
    impl_->source = g_unix_fd_add(fd, G_IO_IN, Impl::on_connection, impl_.get());
}

void SingleInstance::release() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->listen_fd >= 0) {
        if (impl_->source) g_source_remove(impl_->source);
        impl_->source = 0;
        close(impl_->listen_fd);
        impl_->listen_fd = -1;
        unlink(impl_->socket_path.c_str());
    }
    if (impl_->lock_fd >= 0) {
        close(impl_->lock_fd);  // releases the lock
        impl_->lock_fd = -1;
    }
}

}  // namespace host
