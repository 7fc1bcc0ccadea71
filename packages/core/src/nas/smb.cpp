// The libsmbclient binding: every call into the library lives in this file.
#include "nas/smb.h"

#include <libsmbclient.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/fsys.h"
#include "base/text.h"
#include "engine/engine.h"

namespace nas {

namespace {

constexpr std::string_view kExampleHost = "nas.local";
constexpr std::string_view kExampleAddress = "192.168.1.20";
constexpr int kTimeoutMs = 30'000;

std::string describe(int code) {
    return std::system_category().message(code);
}

// The client's own configuration, in a private folder: libsmbclient reads
// $HOME/.smb/smb.conf in place of the machine's smb.conf when that file exists, and
// keeps its caches in the folders named there.
Result<std::string> client_home() {
    static std::mutex lock;
    static std::optional<std::string> home;
    std::lock_guard guard(lock);
    // Only a success is remembered, so a failed setup is tried again on the next call. The mutex
    // keeps two threads from writing the folder at the same time.
    if (home) return *home;
    auto scratch = engine::data_dir();
    if (!scratch) return fail("the SMB client cannot be set up: " + scratch.error());
    std::filesystem::path dir = *scratch / "smbclient";
    std::string state = (dir / "state").string();
    if (auto made = fsys::make_dirs((dir / ".smb").string(), 0700); !made)
        return fail("the SMB client cannot be set up: " + errors::io_text(made.error(), dir.string()));
    if (auto made = fsys::make_dirs(state, 0700); !made)
        return fail("the SMB client cannot be set up: " + errors::io_text(made.error(), state));
    // Written once per process, on the first successful call, so changes made to the file by hand
    // are replaced at the next start. The minimum protocol keeps SMB1 out, and the cache, lock,
    // state and private folders all point at the state folder made above.
    std::string conf =
        "[global]\n"
        "  client min protocol = SMB2_02\n"
        "  client max protocol = SMB3\n"
        "  client use kerberos = off\n"
        // Every answer signed: a server that would hand out a guest session in place of
        // the account asked for cannot sign it, and the sign-in fails as a refusal.
        "  client signing = required\n"
        "  workgroup = WORKGROUP\n"
        "  name resolve order = host bcast\n"
        "  load printers = no\n"
        "  log level = 0\n"
        "  cache directory = " +
        state +
        "\n"
        "  lock directory = " +
        state +
        "\n"
        "  state directory = " +
        state +
        "\n"
        "  private dir = " +
        state + "\n";
    std::string path = (dir / ".smb" / "smb.conf").string();
    if (auto written = fsys::replace_file(path, conf, 0600); !written)
        return fail("the SMB client cannot be set up: " + errors::io_text(written.error(), path));
    home = dir.string();
    return *home;
}

void quiet_log(void*, int, const char*) {}

// A new library context that read only the private configuration. The library reads
// HOME while the context is made, so HOME points at the private folder just then.
Result<SMBCCTX*> new_context() {
    static std::mutex lock;
    std::string home = TRY(client_home());
    std::lock_guard guard(lock);
    const char* old = std::getenv("HOME");
    // Copied, because setenv may invalidate the pointer getenv returned. A missing value is kept
    // apart from an empty one, so HOME can be removed again afterwards.
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("HOME", home.c_str(), 1);
    SMBCCTX* ctx = smbc_new_context();
    // Saved at once, since setting HOME back can change errno.
    int code = errno;
    if (saved) {
        ::setenv("HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
    if (!ctx) return fail("net:the server cannot be reached (" + describe(code) + ")");
    return ctx;
}

bool keep_raw(unsigned char c) {
    // Bytes from 0x80 up stay as they are, so UTF-8 names pass through whole, and the slash stays
    // so a path keeps its levels.
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c >= 0x80;
}

std::string encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (keep_raw(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string digits_only(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }) ? std::string(s)
                                                                                                      : std::string();
}

}  // namespace

// One mutex for the process, made on first use. client_thread holds it for a whole request, and
// std::mutex is not recursive, so code running inside a request must not lock it again.
std::mutex& client_lock() {
    static std::mutex lock;
    return lock;
}

// ---------------------------------------------------------------------------
// Failures

SmbError smb_error(int code, SmbStage stage) {
    FailureClass kind = FailureClass::other;
    switch (code) {
        case ECANCELED:
            kind = FailureClass::cancelled;
            break;
        case EACCES:
        case EPERM:
            // The same code means different things by stage: while signing in it is a wrong name
            // or password, afterwards it is a lack of rights on a share or folder.
            kind = stage == SmbStage::sign_in ? FailureClass::auth : FailureClass::denied;
            break;
        case ENOENT:
            kind = stage == SmbStage::sign_in ? FailureClass::connection : FailureClass::missing;
            break;
        case EEXIST:
            kind = FailureClass::exists;
            break;
        case ECONNREFUSED:
        case ECONNRESET:
        case ECONNABORTED:
        case ETIMEDOUT:
        case ETIME:
        case EHOSTUNREACH:
        case EHOSTDOWN:
        case ENETUNREACH:
        case ENETDOWN:
        case ENETRESET:
        case ENOTCONN:
        case EPIPE:
        case EIO:
        case EBADF:
        case EADDRNOTAVAIL:
            // This class has consequences beyond the text: finish drops the session for it. EIO
            // also comes from write_all when a write makes no progress, and EADDRNOTAVAIL from
            // open_session for a port out of range.
            kind = FailureClass::connection;
            break;
        default:
            break;
    }
    if (kind == FailureClass::cancelled) return cancelled_error();
    return SmbError{kind, describe(code)};
}

SmbError cancelled_error() {
    return SmbError{FailureClass::cancelled, "cancelled"};
}

SmbError local_error(int code, std::string_view path) {
    return SmbError{FailureClass::connection, std::string(path) + ": " + describe(code)};
}

FailureClass failure_class(const SmbError& error) {
    return error.kind;
}

std::string error_text(const SmbError& error) {
    // The request handlers send on this text and not the class, so the prefixes auth:, denied: and
    // net: are what still tells those kinds apart.
    switch (error.kind) {
        case FailureClass::auth:
            return "auth:wrong user name or password";
        case FailureClass::denied:
            return "denied:this account has no access to that share or folder (" + error.description + ")";
        case FailureClass::missing:
            return "no such share or folder on that server";
        case FailureClass::connection:
            return "net:the server cannot be reached (" + error.description + ")";
        case FailureClass::cancelled:
            return "cancelled";
        case FailureClass::exists:
        case FailureClass::other:
            break;
    }
    return error.description;
}

// ---------------------------------------------------------------------------
// Names and orders

Result<std::string> parse_server(std::string_view typed) {
    std::string s = text::trim(typed);
    while (s.starts_with("smb://")) s.erase(0, 6);
    while (s.starts_with("SMB://")) s.erase(0, 6);
    while (!s.empty() && s.back() == '/') s.pop_back();
    std::string examples = std::string(kExampleHost) + " or " + std::string(kExampleAddress);
    if (s.empty()) return fail("the server's address is needed, like " + examples);
    if (s.find_first_of("/@ ") != std::string::npos)
        return fail("give the server's address only, like " + examples +
                    "; the share and the folder are picked when a project is started");
    return s;
}

std::pair<std::string, uint32_t> server_address(std::string_view server) {
    // One colon followed by digits is a port: "nas.local:1445" gives nas.local and 1445. With two
    // or more colons, as in a bare IPv6 address, the whole text is the host and the port is 445.
    size_t colon = server.find(':');
    if (colon != std::string_view::npos && server.find(':', colon + 1) == std::string_view::npos) {
        std::string port = digits_only(server.substr(colon + 1));
        if (!port.empty()) {
            uint64_t value = 0;
            // Capped at each digit so a long number cannot overflow or wrap back into range;
            // "99999999999" stops at 1,000,000, which open_session refuses as above 65,535.
            for (char c : port) value = std::min<uint64_t>(value * 10 + (c - '0'), 1'000'000);
            return {std::string(server.substr(0, colon)), static_cast<uint32_t>(value)};
        }
    }
    return {std::string(server), 445};
}

std::vector<std::string> disk_share_names(const std::vector<ShareInfo>& shares) {
    std::vector<std::pair<std::string, std::string>> kept;  // lowered, name
    for (const ShareInfo& s : shares) {
        // The two top bits are masked off, so 0x80000000 still counts as type 0, a disk share,
        // while type 3 is dropped. Names ending in $ are hidden shares by Windows convention.
        if ((s.type & ~0xC0000000u) != 0 || s.name.ends_with('$')) continue;
        kept.emplace_back(text::to_lower(s.name), s.name);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> names;
    for (auto& k : kept) names.push_back(std::move(k.second));
    return names;
}

std::string date_of(int64_t unix_seconds) {
    // Times before 1970 are clamped to 1970-01-01, which also keeps the divisions below on
    // positive numbers.
    int64_t days = unix_seconds < 0 ? 0 : unix_seconds / 86'400;
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    days += 719'468;
    // The calendar repeats every 400 years, which is 146,097 days. For 2000-02-29, day 11,016, the
    // shifted count is 730,484, which gives era 4 and day 146,096 of it, the last one.
    int64_t era = days / 146'097;
    int64_t doe = days - era * 146'097;
    // Takes the leap days out before dividing by 365, so the last day of a leap year does not
    // spill into the next: 146,096 gives (146,096 - 100 + 4 - 1) / 365 = 399, and so year 1999
    // counted from March.
    int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    int64_t year = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Years start in March here, so the leap day comes last, and the months follow a 153-day
    // pattern every five. Day 365 gives month 11 and, on the next line, 365 - 337 + 1 = 29.
    int64_t mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the next calendar year: month 2 turns 1999 into 2000, and the
    // example ends as 2000-02-29.
    if (month <= 2) ++year;
    char out[64];
    std::snprintf(out, sizeof out, "%04lld-%02lld-%02lld", static_cast<long long>(year), static_cast<long long>(month),
                  static_cast<long long>(day));
    return out;
}

std::string today() {
    // Counted in UTC with no time zone applied, so 22:00 at UTC-5 already gives the next day's
    // date, and the dated recycle folder is named after that.
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return date_of(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::pair<std::string, std::string> split_name(std::string_view name) {
    size_t dot = name.rfind('.');
    // The last dot decides, and it stays with the extension, so stem plus extension is the name
    // again: "a.tar.gz" gives "a.tar" and ".gz". A name whose only dot is the first character,
    // such as ".profile", has no extension.
    if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::pair<std::string, std::string> split_nas_path(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // "/Media/films/" gives "Media" and "films"; a lone share name gives an empty rest, and "" or
    // "/" gives two empty parts, which browse_on takes as a request for the list of shares.
    size_t slash = path.find('/');
    if (slash == std::string_view::npos) return {std::string(path), {}};
    return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

// ---------------------------------------------------------------------------
// Files

SmbFile& SmbFile::operator=(SmbFile&& other) noexcept {
    if (this != &other) {
        (void)close();
        // Borrowed from the session, not owned: a file has to be closed before its session goes.
        ctx_ = other.ctx_;
        file_ = std::exchange(other.file_, nullptr);
    }
    return *this;
}

SmbFile::~SmbFile() {
    (void)close();
}

SmbResult<size_t> SmbFile::read(char* buffer, size_t size) {
    ssize_t n = smbc_getFunctionRead(ctx_)(ctx_, file_, buffer, size);
    if (n < 0) return std::unexpected(smb_error(errno));
    return static_cast<size_t>(n);
}

SmbResult<void> SmbFile::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = smbc_getFunctionWrite(ctx_)(ctx_, file_, bytes.data(), bytes.size());
        if (n < 0) return std::unexpected(smb_error(errno));
        // Treated as a failure, as going round again without progress could loop forever.
        if (n == 0) return std::unexpected(smb_error(EIO));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

SmbResult<void> SmbFile::close() {
    if (!file_) return {};
    // Cleared before the call, so a failed close is not tried a second time by the destructor.
    // Code that wrote a file should call close itself, since the destructor discards the error.
    SMBCFILE* f = std::exchange(file_, nullptr);
    if (smbc_getFunctionClose(ctx_)(ctx_, f) < 0) return std::unexpected(smb_error(errno));
    return {};
}

// ---------------------------------------------------------------------------
// Sessions

static std::string server_url(const std::string& host) {
    return "smb://" + host + "/";
}

// Lives on the heap, so its address stays the same when the Session is moved; the library context
// keeps that address as its user data.
struct Session::State {
    SMBCCTX* ctx = nullptr;
    std::string host;  // as it goes into an address
    std::string user;
    std::string password;
    ~State() {
        // The 1 makes the library close open files and connections as well; ctx is still null when
        // new_context failed.
        if (ctx) smbc_free_context(ctx, 1);
    }
};

Session::Session() = default;
Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

std::string Session::share_url(std::string_view name) const {
    return server_url(state_->host) + encode(name);
}

std::string Session::url(const ConnectedShare& share, std::string_view path) const {
    // An empty path stands for the share's root; open_share relies on that. Only the path is
    // encoded here, since share.url already is.
    std::string u = share.url;
    if (!path.empty()) u += "/" + encode(path);
    return u;
}

namespace {

// Applies to each address in turn, so a name with two silent addresses takes up to six seconds.
constexpr int kAnswerMs = 3'000;

// libsmbclient reports nearly every failure to reach a server as a refused connection, so
// what failed is found out afterwards: whether the name is known at all, then whether
// anything takes a connection on the port. When both are fine, nothing is said here and
// the client's own text stands.
std::optional<std::string> unreachable_reason(std::string host, uint32_t port) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL || rc == EAI_AGAIN) {
        return "no computer named " + host + " was found";
    }
    if (rc != 0) return std::nullopt;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    for (const addrinfo* a = found; a; a = a->ai_next) {
        // Non-blocking, so connect returns at once and poll can bound the wait; a blocking connect
        // could hang much longer.
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        bool answered = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
        if (!answered && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            // A refused connection makes the socket ready as well, so SO_ERROR has to tell success
            // from failure.
            if (::poll(&p, 1, kAnswerMs) == 1) {
                int error = 0;
                socklen_t length = sizeof error;
                answered = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
            }
        }
        ::close(fd);
        if (answered) return std::nullopt;
    }
    return host + " does not answer on port " + std::to_string(port);
}

void give_credentials(SMBCCTX* ctx, const char*, const char*, char*, int, char* user, int user_len, char* password,
                      int password_len) {
    auto* st = static_cast<const Session::State*>(smbc_getOptionUserData(ctx));
    if (!st) return;
    std::snprintf(user, static_cast<size_t>(user_len), "%s", st->user.c_str());
    std::snprintf(password, static_cast<size_t>(password_len), "%s", st->password.c_str());
}

}  // namespace

Result<Session> open_session(const std::string& server, const std::string& user, const std::string& password) {
    auto [host, port] = server_address(server);
    // Checked before anything is opened, since the cast to 16 bits further down would turn 65,981
    // into 445.
    if (port == 0 || port > 65'535) return fail(error_text(smb_error(EADDRNOTAVAIL, SmbStage::sign_in)));
    Session session;
    session.state_ = std::make_unique<Session::State>();
    Session::State& st = *session.state_;
    // Colons would be mistaken for a port in the address, so a bare IPv6 host gets brackets:
    // "fe80::1" becomes "[fe80::1]". Brackets already there are kept.
    st.host = host.find(':') != std::string::npos && !host.starts_with('[') ? "[" + host + "]" : encode(host);
    st.user = user;
    st.password = password;
    st.ctx = TRY(new_context());
    smbc_setDebug(st.ctx, 0);
    smbc_setLogCallback(st.ctx, nullptr, quiet_log);
    // Without this the library would try again anonymously after a refusal, and a wrong password
    // could look like a working sign-in.
    smbc_setOptionNoAutoAnonymousLogin(st.ctx, 1);
    smbc_setOptionUseKerberos(st.ctx, 0);
    smbc_setOptionUseCCache(st.ctx, 0);
    smbc_setTimeout(st.ctx, kTimeoutMs);
    smbc_setPort(st.ctx, static_cast<uint16_t>(port));
    smbc_setOptionProtocols(st.ctx, "SMB2_02", "SMB3");
    smbc_setOptionUserData(st.ctx, &st);  // read by the sign-in callback
    smbc_setFunctionAuthDataWithContext(st.ctx, give_credentials);
    if (!smbc_init_context(st.ctx)) {
        int code = errno;
        return fail(error_text(smb_error(code, SmbStage::sign_in)));
    }
    // Signing in: the server's IPC$ share is connected with the credentials.
    SMBCFILE* dir = smbc_getFunctionOpendir(st.ctx)(st.ctx, server_url(st.host).c_str());
    int code = errno;
    if (!dir) {
        SmbError error = smb_error(code, SmbStage::sign_in);
        if (error.kind == FailureClass::connection) {
            // The plain host is passed, not st.host, whose encoding is meant for addresses only. A
            // reason found here replaces the system's text; no reason leaves it.
            if (auto why = unreachable_reason(host, port)) error.description = *why;
        }
        return fail(error_text(error));
    }
    smbc_getFunctionClosedir(st.ctx)(st.ctx, dir);
    return session;
}

SmbResult<std::vector<ShareInfo>> Session::share_list() {
    SMBCCTX* ctx = state_->ctx;
    SMBCFILE* dir = smbc_getFunctionOpendir(ctx)(ctx, server_url(state_->host).c_str());
    if (!dir) return std::unexpected(smb_error(errno));
    std::vector<ShareInfo> out;
    // The entry belongs to the library and is only good until the next read, so name and comment
    // are copied.
    while (const smbc_dirent* e = smbc_getFunctionReaddir(ctx)(ctx, dir)) {
        uint32_t type = 0;
        switch (e->smbc_type) {
            case SMBC_FILE_SHARE:
                type = 0;
                break;
            case SMBC_PRINTER_SHARE:
                type = 1;
                break;
            case SMBC_COMMS_SHARE:
                type = 2;
                break;
            case SMBC_IPC_SHARE:
                type = 3;
                break;
            default:
                continue;
        }
        out.push_back(ShareInfo{e->name, type, e->comment ? e->comment : ""});
    }
    smbc_getFunctionClosedir(ctx)(ctx, dir);
    return out;
}

SmbResult<PathInfo> Session::stat(const ConnectedShare& share, std::string_view path) {
    struct stat st {};
    if (smbc_getFunctionStat(state_->ctx)(state_->ctx, url(share, path).c_str(), &st) < 0)
        return std::unexpected(smb_error(errno));
    return PathInfo{S_ISDIR(st.st_mode), static_cast<uint64_t>(st.st_size), st.st_mtim, st.st_atim};
}

SmbResult<std::vector<ListedEntry>> Session::list(const ConnectedShare& share, std::string_view folder) {
    SMBCCTX* ctx = state_->ctx;
    SMBCFILE* dir = smbc_getFunctionOpendir(ctx)(ctx, url(share, folder).c_str());
    if (!dir) return std::unexpected(smb_error(errno));
    std::vector<ListedEntry> out;
    struct stat st {};
    while (const libsmb_file_info* e = smbc_getFunctionReaddirPlus2(ctx)(ctx, dir, &st)) {
        ListedEntry item;
        item.entry.name = e->name ? e->name : "";
        item.entry.attributes = e->attrs;
        item.entry.dir = (e->attrs & 0x10) != 0;
        item.entry.size = e->size;
        // The library does not pass the reparse tag on; a folder that is a reparse point
        // is taken for a link or mount point.
        if (item.entry.dir && (e->attrs & 0x400) != 0) item.entry.reparse_tag = 0x20000000;
        item.mtime = e->mtime_ts;
        out.push_back(std::move(item));
    }
    smbc_getFunctionClosedir(ctx)(ctx, dir);
    return out;
}

SmbResult<void> Session::mkdir(const ConnectedShare& share, std::string_view path) {
    if (smbc_getFunctionMkdir(state_->ctx)(state_->ctx, url(share, path).c_str(), 0777) < 0)
        return std::unexpected(smb_error(errno));
    return {};
}

SmbResult<SmbFile> Session::open_read(const ConnectedShare& share, std::string_view path) {
    SMBCFILE* f = smbc_getFunctionOpen(state_->ctx)(state_->ctx, url(share, path).c_str(), O_RDONLY, 0);
    if (!f) return std::unexpected(smb_error(errno));
    return SmbFile(state_->ctx, f);
}

SmbResult<SmbFile> Session::create(const ConnectedShare& share, std::string_view path) {
    SMBCFILE* f =
        smbc_getFunctionOpen(state_->ctx)(state_->ctx, url(share, path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!f) return std::unexpected(smb_error(errno));
    return SmbFile(state_->ctx, f);
}

SmbResult<void> Session::set_mtime(const ConnectedShare& share, std::string_view path, const timespec& mtime) {
    // The library sets both times at once: the access time goes back as the server had it.
    timespec atime = mtime;
    // If the stat fails, the access time falls back to the new modification time and the call goes
    // on.
    if (auto info = stat(share, path)) atime = info->atime;
    timeval times[2] = {{atime.tv_sec, static_cast<suseconds_t>(atime.tv_nsec / 1000)},
                        {mtime.tv_sec, static_cast<suseconds_t>(mtime.tv_nsec / 1000)}};
    if (smbc_getFunctionUtimes(state_->ctx)(state_->ctx, url(share, path).c_str(), times) < 0)
        return std::unexpected(smb_error(errno));
    return {};
}

SmbResult<void> Session::rename(const ConnectedShare& share, std::string_view from, std::string_view to) {
    SMBCCTX* ctx = state_->ctx;
    if (smbc_getFunctionRename(ctx)(ctx, url(share, from).c_str(), ctx, url(share, to).c_str()) < 0)
        return std::unexpected(smb_error(errno));
    return {};
}

SmbResult<void> Session::unlink(const ConnectedShare& share, std::string_view path) {
    if (smbc_getFunctionUnlink(state_->ctx)(state_->ctx, url(share, path).c_str()) < 0)
        return std::unexpected(smb_error(errno));
    return {};
}

SmbResult<std::vector<std::string>> list_shares(Session& session) {
    auto shares = session.share_list();
    if (!shares) return std::unexpected(shares.error());
    return disk_share_names(*shares);
}

SmbResult<ConnectedShare> open_share(Session& session, const std::string& name) {
    // Shares opened before come from the session's own table with no request to the server, so the
    // answer does not show whether the share is still reachable.
    if (auto it = session.shares.find(name); it != session.shares.end()) return it->second;
    ConnectedShare share{name, session.share_url(name)};
    // Stat of the root shows that the account can reach the share; a failure is not remembered, so
    // the next call asks again.
    auto root = session.stat(share, "");
    if (!root) return std::unexpected(root.error());
    session.shares.emplace(name, share);
    return share;
}

SmbResult<void> make_folder(Session& session, const ConnectedShare& share, std::string_view path) {
    auto made = session.mkdir(share, path);
    // A folder that is already there counts as success, so callers can ask for it each time. One
    // level only: trash_on and untrash_on make the parents first.
    if (!made && made.error().kind != FailureClass::exists) return made;
    return {};
}

}  // namespace nas
