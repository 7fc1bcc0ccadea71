// The SMB building blocks of the NAS client: the server text rule, signed-in sessions
// (one libsmbclient context each, owned by the thread that opened it), share listing,
// the classes of SMB failures with the one text each shows, shares connected on first
// use, folders, dated recycle names and the display orders of listings.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "library/files.h"

typedef struct _SMBCCTX SMBCCTX;
typedef struct _SMBCFILE SMBCFILE;

namespace nas {

// The SMB client library keeps process-wide state: a thread holds this lock while it
// uses sessions (the NAS client thread holds it for each request it handles).
std::mutex& client_lock();

// What kind of SMB failure happened; callers act on `connection` (the session is gone).
enum class FailureClass { auth, denied, missing, exists, connection, cancelled, other };

// A failure of the SMB client, or a local file failure reported as its I/O error.
struct SmbError {
    FailureClass kind = FailureClass::other;
    std::string description;  // the client's own words (or the local system's)
    bool operator==(const SmbError&) const = default;
};

template <typename T>
using SmbResult = std::expected<T, SmbError>;

// Where a failure was met: signing in reads a refusal as wrong credentials and a
// missing server as an unreachable one.
enum class SmbStage { sign_in, operation };

// The class of an errno that the SMB client reported at that stage.
SmbError smb_error(int code, SmbStage stage = SmbStage::operation);

// The cancelled failure.
SmbError cancelled_error();

// A local file failure, carried as the client's I/O error (class connection).
SmbError local_error(int code, std::string_view path);

// The failure's class.
FailureClass failure_class(const SmbError& error);

// The text shown to the user for the failure.
std::string error_text(const SmbError& error);

// The server text as typed, normalised: blanks and "smb://" prefixes off, trailing "/"
// off; fails when nothing is left or when it holds "/", "@" or a blank.
Result<std::string> parse_server(std::string_view typed);

// The host and port the server text names: the port after a single ":" when it is all
// digits, else 445 for the whole text.
std::pair<std::string, uint32_t> server_address(std::string_view server);

// One entry of a server's share enumeration.
struct ShareInfo {
    std::string name;
    uint32_t type = 0;  // 0 disk, 1 print queue, 2 device, 3 IPC; flag bits 0x80000000, 0x40000000
    std::string comment;
};

// The names a user can pick (disk shares not ending in "$"), sorted case-insensitively
// and stably.
std::vector<std::string> disk_share_names(const std::vector<ShareInfo>& shares);

// Information of a path on a share.
struct PathInfo {
    bool dir = false;
    uint64_t size = 0;
    timespec mtime{};  // last-write time
    timespec atime{};
};

// One entry of a folder listing with its last-write time.
struct ListedEntry {
    files::RemoteEntry entry;
    timespec mtime{};
};

// A file opened on a share, closed when dropped.
class SmbFile {
public:
    SmbFile() = default;
    SmbFile(SMBCCTX* ctx, SMBCFILE* file) : ctx_(ctx), file_(file) {}
    SmbFile(SmbFile&& other) noexcept : ctx_(other.ctx_), file_(std::exchange(other.file_, nullptr)) {}
    SmbFile& operator=(SmbFile&& other) noexcept;
    SmbFile(const SmbFile&) = delete;
    SmbFile& operator=(const SmbFile&) = delete;
    ~SmbFile();
    // Reads up to `size` bytes; 0 at the end of the file.
    SmbResult<size_t> read(char* buffer, size_t size);
    // Writes all of the bytes (the client splits and pipelines them).
    SmbResult<void> write_all(std::string_view bytes);
    // Closes now, reporting a failed close.
    SmbResult<void> close();

private:
    SMBCCTX* ctx_ = nullptr;
    SMBCFILE* file_ = nullptr;
};

// A share connected inside a session: the address prefix of its paths.
struct ConnectedShare {
    std::string name;
    std::string url;  // smb://host/share
};

// One signed-in connection to one server with its table of connected shares. Used by
// one thread at a time; closing it closes every connection it holds.
class Session {
public:
    Session();
    ~Session();
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The server's share list through IPC$ and srvsvc.
    SmbResult<std::vector<ShareInfo>> share_list();

    // Operations on paths inside a connected share ("" is its root; "/"-joined).
    SmbResult<PathInfo> stat(const ConnectedShare& share, std::string_view path);
    SmbResult<std::vector<ListedEntry>> list(const ConnectedShare& share, std::string_view folder);
    SmbResult<void> mkdir(const ConnectedShare& share, std::string_view path);
    SmbResult<SmbFile> open_read(const ConnectedShare& share, std::string_view path);
    SmbResult<SmbFile> create(const ConnectedShare& share, std::string_view path);
    // Sets the last-write time, keeping the access time as the server has it.
    SmbResult<void> set_mtime(const ConnectedShare& share, std::string_view path, const timespec& mtime);
    SmbResult<void> rename(const ConnectedShare& share, std::string_view from, std::string_view to);
    SmbResult<void> unlink(const ConnectedShare& share, std::string_view path);

    // The address of a share of this session's server.
    std::string share_url(std::string_view name) const;

    std::map<std::string, ConnectedShare> shares;  // connected shares by exact name

    struct State;

private:
    friend Result<Session> open_session(const std::string& server, const std::string& user,
                                        const std::string& password);
    std::unique_ptr<State> state_;
    std::string url(const ConnectedShare& share, std::string_view path) const;
};

// Connects to the server and signs in (an empty user asks for a guest session), with a
// 30-second time limit; failures come as error_text texts.
Result<Session> open_session(const std::string& server, const std::string& user, const std::string& password);

// The names of the server's shares a user can pick, in display order.
SmbResult<std::vector<std::string>> list_shares(Session& session);

// The share connected inside the session, connecting it on first use.
SmbResult<ConnectedShare> open_share(Session& session, const std::string& name);

// Creates the folder (its parent must exist); an existing name counts as success.
SmbResult<void> make_folder(Session& session, const ConnectedShare& share, std::string_view path);

// Today's UTC date as YYYY-MM-DD (1970-01-01 for a clock before 1970).
std::string today();

// The date of Unix seconds as YYYY-MM-DD (1970-01-01 before 1970).
std::string date_of(int64_t unix_seconds);

// Stem and extension split at the last "." unless it is the first character.
std::pair<std::string, std::string> split_name(std::string_view name);

// A NAS path split into share name and the rest, "/" trimmed off both ends.
std::pair<std::string, std::string> split_nas_path(std::string_view path);

}  // namespace nas
