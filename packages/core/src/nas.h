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

#include "result.h"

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
                                                           const std::vector<Share>& shares,
                                                           const std::string& path);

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

// Puts local files into a folder of a share. The reply holds one outcome per file
// handled, in order; it is shorter than the file list when the cancel check stopped it.
struct Write {
    std::string id;                         // NAS id
    std::string remote_folder;              // as mirror_locate gives it: share first
    std::vector<std::string> local_paths;   // in order
    std::function<void(uint64_t)> progress; // files finished so far; called on the NAS thread
    std::function<bool()> cancel;           // true once the export should stop; polled by the client
    ReplySender<std::vector<WriteOutcome>> reply;
};

// Connects a NAS (dropping any older connection of that id) with a password
// (empty for guest); the thread marks the id connected on success.
struct Connect {
    Share share;
    std::string password;
    ReplySender<Result<void>> reply;
};

using NasRequest = std::variant<Write, Connect>;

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
    explicit NasClient(std::shared_ptr<RequestChannel> requests) : requests_(std::move(requests)) {}

    // Sends a request to the thread; false when it is gone.
    bool send(NasRequest request);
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
    mutable std::mutex connected_lock_;
    std::set<std::string> connected_;
    mutable std::mutex status_lock_;
    std::map<std::string, std::string> status_;
    std::function<std::optional<std::string>(const Share&)> password_lookup_;
};

// Sends Connect and waits for its reply; "the NAS client has stopped" when the thread is gone.
Result<void> connect(NasClient& client, const Share& share, const std::string& password);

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
