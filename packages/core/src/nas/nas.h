// What the core relies on of NAS access: the stored NAS list, finding which NAS a
// local mirror path belongs to, the handle on the NAS client thread with its request
// channel (each request carries its own one-shot reply channel), connecting, and the
// Write request through which an export puts files on a share.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "library/files.h"
#include "nas/mirror.h"

namespace engine {
class Engine;
}

namespace nas {

// The text every caller gets when the NAS client thread is gone.
inline constexpr std::string_view stopped_text = "the NAS client has stopped";

// One stored NAS.
struct Share {
    std::string id;    // "n" and the Unix time in milliseconds when it was added
    std::string name;  // shown to the user
    std::string host;  // normalised server address, optionally ":port"
    std::string user;  // empty: guest login
    bool enabled = true;
    bool operator==(const Share&) const = default;
};

// The NAS list of "nas.json" in the data folder, in stored order; a missing,
// unreadable or unparsable file gives an empty list. A record without "user" is a
// guest source, one without "enabled" is turned on.
std::vector<Share> load_list(const std::string& data_folder);

// Replaces "nas.json" (through "nas.json.tmp", flushed) with exactly this list,
// pretty-printed with two blanks per level.
Result<void> save_list(const std::string& data_folder, const std::vector<Share>& shares);

// The text of "nas.json" for a list.
std::string list_json(const std::vector<Share>& shares);

// Drops a list that was built or loaded and is not wanted.
void release_shares(std::vector<Share>& shares);

// The name of the source's password in the secret store: "nas:{host without a trailing
// all-digit port}:{user}", so one server and user share one password.
std::string secret_name(const Share& share);

// The password lookup of a NasClient over a store that reads secrets by name.
std::function<std::optional<std::string>(const Share&)> password_lookup(
    std::function<std::optional<std::string>(const std::string& name)> get);

// The local mirror folder of a NAS: "nas/<id>" in the data folder.
std::string mirror_folder(const std::string& data_folder, const std::string& id);

// The first NAS whose mirror folder is the path or one of its ancestors (compared
// component by component), with the "/"-joined components below the mirror folder
// (share first; empty for the mirror folder itself); nothing outside every mirror.
std::optional<std::pair<Share, std::string>> mirror_locate(const std::string& data_folder,
                                                           const std::vector<Share>& shares, const std::string& path);

// ---------------------------------------------------------------------------
// One-shot reply channels

template <typename T>
struct ReplyState {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool closed = false;
};

// The answering end: sends one value; dropping it unsent closes the channel.
template <typename T>
class ReplySender {
public:
    explicit ReplySender(std::shared_ptr<ReplyState<T>> state) : state_(std::move(state)) {}
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&& other) noexcept {
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;
    ~ReplySender() { close(); }
    // Delivers the reply; later calls do nothing.
    void send(T value) {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->closed) state_->value = std::move(value);
            state_->closed = true;
        }
        state_->ready.notify_all();
        state_.reset();
    }

private:
    void close() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
        }
        state_->ready.notify_all();
        state_.reset();
    }
    std::shared_ptr<ReplyState<T>> state_;
};

// The waiting end.
template <typename T>
class ReplyReceiver {
public:
    explicit ReplyReceiver(std::shared_ptr<ReplyState<T>> state) : state_(std::move(state)) {}
    // Blocks until the reply comes; nothing when the channel closed without one.
    std::optional<T> wait() {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return state_->closed; });
        return std::move(state_->value);
    }

private:
    std::shared_ptr<ReplyState<T>> state_;
};

template <typename T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel() {
    auto state = std::make_shared<ReplyState<T>>();
    return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

// ---------------------------------------------------------------------------
// Requests to the NAS client thread

// The outcome for one file of a Write.
enum class WriteKind { written, skipped, failed };
struct WriteOutcome {
    WriteKind kind = WriteKind::failed;
    std::string text;  // written, skipped: "share/path" on the NAS; failed: the error text
    bool operator==(const WriteOutcome&) const = default;
};

using NasEntry = files::NasEntry;

// Progress and cancel hooks of Sync and Write; called on the NAS client thread.
using SyncProgressHook = SyncProgress;
using WriteProgressHook = std::function<void(uint64_t)>;  // files finished so far
using CancelHook = CancelCheck;                           // true once the work must stop

// The outcome of one Trash path: its new NAS path inside the recycle folder, or the error.
using TrashOutcome = Result<std::string>;
// The outcome of one Untrash item.
using UntrashOutcome = Result<void>;

// Lists the shares of a server: the server text as typed, user (empty: guest), password.
struct Probe {
    std::string host;
    std::string user;
    std::string password;
    ReplySender<Result<std::vector<std::string>>> reply;
};

// Connects a NAS (dropping any older connection of that id) with a password
// (empty for guest); the thread marks the id connected on success.
struct Connect {
    Share share;
    std::string password;
    ReplySender<Result<void>> reply;
};

// Ends a NAS's session, also when it has none.
struct Disconnect {
    std::string id;
    ReplySender<std::monostate> reply;
};

// Lists a folder ("share/folders"); "" or "/" lists the server's shares.
struct Browse {
    std::string id;
    std::string path;
    ReplySender<Result<std::vector<NasEntry>>> reply;
};

// Brings the local mirror of a NAS path up to date below the NAS's mirror root.
struct Sync {
    std::string id;
    std::string remote_path;
    std::string mirror_root;
    SyncProgressHook progress;
    CancelHook cancel;
    ReplySender<Result<void>> reply;
};

// Moves files ("share/path" each) into the dated recycle folder of their share.
struct Trash {
    std::string id;
    std::vector<std::string> paths;
    ReplySender<std::vector<TrashOutcome>> reply;
};

// Moves files back from the recycle folder: pairs of (at, from) NAS paths.
struct Untrash {
    std::string id;
    std::vector<std::pair<std::string, std::string>> items;
    ReplySender<std::vector<UntrashOutcome>> reply;
};

// Puts local files into a folder of a share. The reply holds one outcome per file
// handled, in order; it is shorter than the file list when the cancel check stopped it.
struct Write {
    std::string id;                        // NAS id
    std::string remote_folder;             // as mirror_locate gives it: share first
    std::vector<std::string> local_paths;  // in order
    WriteProgressHook progress;            // files finished so far; called on the NAS thread
    CancelHook cancel;                     // true once the export should stop; polled by the client
    ReplySender<std::vector<WriteOutcome>> reply;
};

// The eight kinds, in this order (the index is the kind's number).
using NasRequest = std::variant<Probe, Connect, Disconnect, Browse, Sync, Trash, Untrash, Write>;

// n independent copies of one outcome.
template <typename T>
std::vector<T> repeat_result(const T& outcome, size_t n) {
    return std::vector<T>(n, outcome);
}

// The NAS ids with a live session: written by the NAS client thread, read by anyone.
class ConnectedSet {
public:
    bool contains(const std::string& id) const {
        std::lock_guard lock(mutex_);
        return ids_.contains(id);
    }
    void insert(const std::string& id) {
        std::lock_guard lock(mutex_);
        ids_.insert(id);
    }
    void erase(const std::string& id) {
        std::lock_guard lock(mutex_);
        ids_.erase(id);
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string> ids_;
};

// The request queue between callers and the NAS client thread.
class RequestChannel {
public:
    // Queues a request; false (and the request dropped, closing its reply) once closed.
    bool send(NasRequest request);
    // The next request, waiting for one; nothing once closed and drained.
    std::optional<NasRequest> receive();
    // Refuses further requests and drops the queued ones (their callers see a closed reply).
    void close();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<NasRequest> queue_;
    bool closed_ = false;
};

// The handle on the NAS client thread: its request sender and the NAS ids with a
// live connection (kept by the thread), each under its own lock; plus the status
// map of the last failed connection attempt per id, and the secret lookup that
// gives a NAS's stored password.
class NasClient {
public:
    explicit NasClient(std::shared_ptr<RequestChannel> requests,
                       std::shared_ptr<ConnectedSet> connected = std::make_shared<ConnectedSet>())
        : requests_(std::move(requests)), connected_(std::move(connected)) {}
    ~NasClient() { shutdown(); }
    NasClient(const NasClient&) = delete;
    NasClient& operator=(const NasClient&) = delete;

    // Sends a request to the thread; false when it is gone.
    bool send(NasRequest request);
    // Closes the request channel: the thread ends after the request in hand, and every
    // later call answers "the NAS client has stopped".
    void shutdown();
    // The connected set, shared with the thread that writes it.
    const std::shared_ptr<ConnectedSet>& connected_set() const { return connected_; }
    bool is_connected(const std::string& id) const;
    void set_connected(const std::string& id, bool connected);
    // The stored status text of the id's last failed connection attempt.
    std::optional<std::string> status(const std::string& id) const;
    void set_status(const std::string& id, const Result<void>& outcome);
    // Installs the lookup of stored passwords (the secret store); without one no password is known.
    void set_password_lookup(std::function<std::optional<std::string>(const Share&)> lookup);
    std::optional<std::string> password_for(const Share& share) const;

private:
    mutable std::mutex requests_lock_;
    std::shared_ptr<RequestChannel> requests_;
    std::shared_ptr<ConnectedSet> connected_;
    mutable std::mutex status_lock_;
    std::map<std::string, std::string> status_;
    std::function<std::optional<std::string>(const Share&)> password_lookup_;
};

// Each of these sends one request and waits for its reply, without a time-out; when
// the thread is gone the result is "the NAS client has stopped".

// The share names of a server, or the error text.
Result<std::vector<std::string>> probe(NasClient& client, const std::string& host, const std::string& user,
                                       const std::string& password);
// Connects the NAS; after a success its id is in the connected set.
Result<void> connect(NasClient& client, const Share& share, const std::string& password);
// Ends the NAS's session; quiet in every case.
void disconnect(NasClient& client, const std::string& id);
// The entries of a NAS folder (folders first), or the server's shares for "" and "/".
Result<std::vector<NasEntry>> browse(NasClient& client, const std::string& id, const std::string& path);
// Brings the mirror of the NAS path up to date below the mirror root.
Result<void> sync(NasClient& client, const std::string& id, const std::string& remote_path,
                  const std::string& mirror_root, SyncProgressHook progress, CancelHook cancel);
// Moves the files into their share's recycle folder: one outcome per path.
Result<std::vector<TrashOutcome>> trash(NasClient& client, const std::string& id,
                                        const std::vector<std::string>& paths);
// Moves files back from the recycle folder: one outcome per (at, from) item.
Result<std::vector<UntrashOutcome>> untrash(NasClient& client, const std::string& id,
                                            const std::vector<std::pair<std::string, std::string>>& items);

// Makes sure the NAS has a live connection: nothing when connected; a NAS turned off
// fails with "the NAS \"name\" is turned off in Settings"; a user without a stored
// password fails with "auth:the NAS \"name\" needs its password: connect it in
// Settings"; otherwise it connects, and a failure carries the NAS name as context.
Result<void> ensure_connected(NasClient& client, const Share& share);

// Sends a Write and waits for its outcomes; when the request cannot be sent or the
// reply channel closes, every file fails with "the NAS client has stopped".
std::vector<WriteOutcome> write(NasClient& client, const std::string& id, const std::string& remote_folder,
                                const std::vector<std::string>& local_paths, std::function<void(uint64_t)> progress,
                                std::function<bool()> cancel);

// ---------------------------------------------------------------------------
// Mirrors before a scan

// Brings a set of NAS mirror folders up to date: true when some could not be brought
// up to date (the scan goes on with what they hold), "cancelled" when the cancel test
// stopped it. Installed by the NAS client; tests install fakes.
using MirrorSync = std::function<Result<bool>(engine::Engine& engine, const std::vector<std::string>& mirror_folders,
                                              const std::function<bool()>& cancelled)>;

// Installs the mirror synchroniser (an empty function removes it); answers the previous one.
MirrorSync set_mirror_sync(MirrorSync sync);

// Before a scan: hands the folders that lie inside a local NAS mirror to the mirror
// synchroniser. Answers true when some NAS folder was not brought up to date (also
// when no synchroniser is installed), false when all were or none is a mirror, or
// "cancelled". Folders outside every mirror are left alone.
Result<bool> sync_for_scan(engine::Engine& engine, const std::vector<std::string>& folders,
                           const std::function<bool()>& cancelled);

}  // namespace nas
