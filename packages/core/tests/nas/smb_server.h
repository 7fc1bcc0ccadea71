// A real Samba server on loopback for the NAS tests: smbd in the foreground with its
// own smb.conf and private, lock, state and cache folders in a temporary folder, on a
// high port. Started once per test program (first use) and stopped at exit.
//
// Shares: "photos" (guest, writable), "secure" (only the password user, writable),
// "Backup" and "archive" (guest), the hidden "ADMIN$" and a print queue "printer".
// The password user is the system account "daemon" (smbd acts as it on the files). An
// unknown user is offered a guest session, as many NAS devices do.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testsupport.h"

namespace testsupport {

class SambaServer {
public:
    // The one server of this program; check ok() (and skip with why()) before use.
    static SambaServer& shared() {
        static SambaServer server;
        return server;
    }

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    uint16_t port() const { return port_; }
    // The server text a user would type for it.
    std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::string user = "daemon";
    const std::string password = "zl-test-pw";
    // The folder a share serves.
    fs::path share_dir(const std::string& share) const { return root_.path() / "shares" / share; }

    // Stops the server (later connections are refused).
    void stop() {
        if (reaper_in_ >= 0) {
            ::close(reaper_in_);  // the reaper sweeps too, and ends
            reaper_in_ = -1;
            ::waitpid(reaper_, nullptr, 0);
        }
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            if (i == 99) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (pgid_ > 1) ::kill(-pgid_, SIGKILL);  // what is left of smbd and its children
        kill_helpers();                          // RPC helpers leave the group
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        pgid_ = -1;
    }

    ~SambaServer() { stop(); }

private:
    SambaServer() {
        if (::geteuid() != 0) {
            why_ = "the Samba test server needs root (smbd switches to the share users)";
            return;
        }
        if (!fs::exists("/usr/sbin/smbd") || !fs::exists("/usr/bin/smbpasswd")) {
            why_ = "smbd is not installed (Debian package samba)";
            return;
        }
        passwd* account = ::getpwnam(user.c_str());
        if (!account) {
            why_ = "the system account daemon is missing";
            return;
        }
        fs::permissions(root_.path(), fs::perms(0755));
        for (const char* d : {"private", "lock", "state", "cache", "pid", "ncalrpc", "log"})
            fs::create_directories(root_.path() / d);
        for (const char* s : {"photos", "secure", "Backup", "archive"}) {
            fs::create_directories(share_dir(s));
            fs::permissions(share_dir(s), fs::perms(0777));
        }
        std::mt19937 rng(std::random_device{}());
        for (int attempt = 0; attempt < 6 && !ok_; ++attempt) {
            port_ = static_cast<uint16_t>(14450 + rng() % 20000);
            write_conf();
            if (attempt == 0 && !add_user()) return;
            if (attempt == 0) start_reaper();
            start();
        }
    }

    std::string conf_path() const { return (root_.path() / "smb.conf").string(); }

    // Kills every process whose command line names this server's smb.conf (smbd starts
    // its RPC helpers in groups of their own).
    void kill_helpers() const {
        const std::string conf = conf_path();
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            pid_t pid = std::stoi(name);
            if (pid == ::getpid()) continue;
            if (read_file(entry.path() / "cmdline").find(conf) != std::string::npos) ::kill(pid, SIGKILL);
        }
    }

    // A watcher that does the same sweep when this program ends, however it ends: it
    // waits for the end of a pipe that only this process holds open.
    void start_reaper() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        const std::string env = "ZL_SMB_CONF=" + conf_path();
        pid_t child = ::fork();
        if (child == 0) {
            ::dup2(fds[0], 0);
            const char* script =
                "read _ 2>/dev/null\n"
                "for d in /proc/[0-9]*; do\n"
                "  p=${d#/proc/}; [ \"$p\" = \"$$\" ] && continue\n"
                "  case \"$({ tr '\\0' ' ' < \"$d/cmdline\"; } 2>/dev/null)\" in *\"$ZL_SMB_CONF\"*) kill -9 \"$p\" "
                "2>/dev/null;; esac\n"
                "done\n";
            char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script), nullptr};
            char* const envp[] = {const_cast<char*>(env.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
            ::execve("/bin/sh", argv, envp);
            ::_exit(127);
        }
        ::close(fds[0]);
        if (child < 0) {
            ::close(fds[1]);
            return;
        }
        reaper_ = child;
        reaper_in_ = fds[1];
    }

    void write_conf() {
        const fs::path r = root_.path();
        std::ofstream conf(r / "smb.conf");
        conf << "[global]\n"
             << "  smb ports = " << port_ << "\n"
             << "  interfaces = lo\n  bind interfaces only = yes\n  disable netbios = yes\n"
             << "  server role = standalone server\n  security = user\n  map to guest = bad user\n"
             << "  guest account = nobody\n  restrict anonymous = 0\n"
             << "  server min protocol = SMB2_02\n"
             << "  passdb backend = tdbsam:" << (r / "private" / "passdb.tdb").string() << "\n"
             << "  private dir = " << (r / "private").string() << "\n"
             << "  lock directory = " << (r / "lock").string() << "\n"
             << "  state directory = " << (r / "state").string() << "\n"
             << "  cache directory = " << (r / "cache").string() << "\n"
             << "  pid directory = " << (r / "pid").string() << "\n"
             << "  ncalrpc dir = " << (r / "ncalrpc").string() << "\n"
             << "  log file = " << (r / "log" / "log.%m").string() << "\n"
             << "  load printers = no\n  printing = bsd\n  printcap name = /dev/null\n"
             << "  store dos attributes = no\n  create mask = 0666\n  directory mask = 0777\n";
        auto share = [&](const std::string& name, const std::string& path, const std::string& extra) {
            conf << "[" << name << "]\n  path = " << path << "\n" << extra;
        };
        share("photos", share_dir("photos").string(), "  guest ok = yes\n  read only = no\n");
        share("secure", share_dir("secure").string(), "  valid users = " + user + "\n  read only = no\n");
        share("Backup", share_dir("Backup").string(), "  guest ok = yes\n");
        share("archive", share_dir("archive").string(), "  guest ok = yes\n");
        share("ADMIN$", share_dir("archive").string(), "  guest ok = yes\n");
        share("printer", share_dir("archive").string(),
              "  printable = yes\n  guest ok = yes\n  print command = /bin/true\n");
    }

    bool add_user() {
        std::string input = password + "\n" + password + "\n";
        int in[2];
        if (::pipe(in) != 0) return false;
        pid_t child = ::fork();
        if (child == 0) {
            ::dup2(in[0], 0);
            ::close(in[1]);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::string conf = (root_.path() / "smb.conf").string();
            ::execl("/usr/bin/smbpasswd", "smbpasswd", "-c", conf.c_str(), "-s", "-a", user.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        (void)!::write(in[1], input.data(), input.size());
        ::close(in[1]);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            why_ = "smbpasswd could not add the test user";
            return false;
        }
        return true;
    }

    static bool port_open(uint16_t port) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        return ok;
    }

    void start() {
        std::string conf = (root_.path() / "smb.conf").string();
        std::string out = (root_.path() / "log" / "smbd.out").string();
        pid_t child = ::fork();
        if (child == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(log, 1);
            ::dup2(log, 2);
            ::execl("/usr/sbin/smbd", "smbd", "--foreground", "--no-process-group", "--debug-stdout", "-d", "1", "-s",
                    conf.c_str(), nullptr);
            ::_exit(127);
        }
        pid_ = pgid_ = child;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                if (pgid_ > 1) ::kill(-pgid_, SIGKILL);
                pgid_ = -1;
                why_ = "smbd exited at start: " + read_file(out);
                return;
            }
            if (port_open(port_)) {
                ok_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        why_ = "smbd did not listen within 15 s: " + read_file(out);
        stop();
    }

    TempDir root_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    pid_t pgid_ = -1;
    pid_t reaper_ = -1;
    int reaper_in_ = -1;
    bool ok_ = false;
    std::string why_;
};

// Writes a file (and its folders) with the given modification time in Unix seconds
// (nanoseconds `nanos`, access time whole).
inline void put_file(const fs::path& p, std::string_view bytes, int64_t mtime, long nanos = 0) {
    fs::create_directories(p.parent_path());
    write_file(p, bytes);
    timespec times[2] = {{mtime, 0}, {mtime, nanos}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// A folder of a share for one test, emptied first and removed afterwards.
struct ShareFolder {
    ShareFolder(const SambaServer& server, const std::string& share, const std::string& name)
        : root(server.share_dir(share) / name), nas_path(share + "/" + name) {
        fs::remove_all(root);
        fs::create_directories(root);
        fs::permissions(root, fs::perms(0777));
    }
    ~ShareFolder() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    ShareFolder(const ShareFolder&) = delete;
    ShareFolder& operator=(const ShareFolder&) = delete;
    fs::path root;
    std::string nas_path;  // share, "/" and the folder name
};

// Opens a tree made by the tests (as root) to the share users: folders 0777, files 0666.
inline void open_up(const fs::path& root) {
    std::error_code ec;
    fs::permissions(root, fs::perms(0777), ec);
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        fs::permissions(it->path(), it->is_directory() ? fs::perms(0777) : fs::perms(0666), ec);
}

// The file's modification time in whole Unix seconds.
inline int64_t mtime_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mtim.tv_sec;
}

}  // namespace testsupport

// Skips the current test when the Samba server cannot run here.
#define REQUIRE_SAMBA(server)                            \
    auto& server = ::testsupport::SambaServer::shared(); \
    if (!server.ok()) GTEST_SKIP() << "no Samba server: " << server.why()
