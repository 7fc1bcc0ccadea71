/*
 * Keeps the NAS list in a JSON file, maps local mirror paths back to their NAS, and carries
 * requests from callers to the thread that serves them. A request travels through the client
 * handle into a locked queue together with the sending end of a one-shot reply channel, on which
 * the caller then blocks. Closing the queue drops what is waiting in it, which closes those
 * replies and wakes their callers with an error. Before a scan, folders inside a mirror go to an
 * installed synchroniser, held in one process-wide slot under its own lock.
 */
#include "nas/nas.h"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/errors.h"
#include "base/fsys.h"
#include "engine/engine.h"
#include "json/value.h"
#include "json/writer.h"

namespace nas {

namespace {

// Reads one record of the list. The id, name and host must be present as strings; user and enabled
// may be absent, but when present with another type they reject the record instead of falling back
// to the default.
std::optional<Share> share_of(const json::Value& v) {
    if (!v.get_object()) return std::nullopt;
    auto text = [&](std::string_view key) -> const std::string* {
        const json::Value* m = v.find(key);
        return m ? m->get_string() : nullptr;
    };
    const std::string* id = text("id");
    const std::string* name = text("name");
    const std::string* host = text("host");
    if (!id || !name || !host) return std::nullopt;
    Share share{*id, *name, *host, "", true};
    if (const json::Value* user = v.find("user")) {
        if (!user->get_string()) return std::nullopt;
        share.user = *user->get_string();
    }
    if (const json::Value* enabled = v.find("enabled")) {
        if (!enabled->get_bool()) return std::nullopt;
        share.enabled = *enabled->get_bool();
    }
    return share;
}

// The path's components, without empty ones (a trailing or doubled "/").
std::vector<std::string> components(const std::string& path) {
    // The root counts as a component: "/data//nas/n1/" gives "/", "data", "nas", "n1". A trailing
    // slash makes the path iterator yield an empty last element, which is dropped so that both
    // spellings compare equal.
    std::vector<std::string> out;
    for (const auto& part : std::filesystem::path(path)) {
        std::string s = part.string();
        if (!s.empty()) out.push_back(std::move(s));
    }
    return out;
}

// The system's description of a failed call, without its number.
std::string describe(const errors::IoError& e) {
    // Code 0 means there is no system error to look up, so the error's own message is used.
    if (e.code == 0) return e.message;
    return std::system_category().message(e.code);
}

}  // namespace

std::vector<Share> load_list(const std::string& data_folder) {
    auto bytes = fsys::read_file((std::filesystem::path(data_folder) / "nas.json").string());
    if (!bytes) return {};
    auto doc = json::parse(*bytes);
    if (!doc) return {};
    const json::Value* list = doc->find("list");
    if (!list || !list->get_array()) return {};
    std::vector<Share> shares;
    for (const json::Value& item : *list->get_array()) {
        auto share = share_of(item);
        // One bad record discards the whole list: with three records of which the second has no
        // host, the result is empty, not two entries.
        if (!share) return {};
        shares.push_back(std::move(*share));
    }
    return shares;
}

std::string list_json(const std::vector<Share>& shares) {
    std::string out = "{\n  \"list\": ";
    if (shares.empty()) {
        out += "[]";
    } else {
        out += "[\n";
        for (size_t i = 0; i < shares.size(); ++i) {
            const Share& s = shares[i];
            // Writes one string member, with the value escaped by the JSON writer. The keys are
            // literals and need no escaping.
            auto field = [&](std::string_view key, std::string_view value, bool last) {
                out += "      \"";
                out += key;
                out += "\": ";
                json::write_string(out, value);
                out += last ? "\n" : ",\n";
            };
            out += "    {\n";
            field("id", s.id, false);
            field("name", s.name, false);
            field("host", s.host, false);
            // An empty user is written too, so a guest entry reads back as equal to the one saved.
            field("user", s.user, false);
            out += "      \"enabled\": ";
            out += s.enabled ? "true\n" : "false\n";
            out += i + 1 < shares.size() ? "    },\n" : "    }\n";
        }
        out += "  ]";
    }
    out += "\n}";
    return out;
}

Result<void> save_list(const std::string& data_folder, const std::vector<Share>& shares) {
    namespace fs = std::filesystem;
    // Built before anything is opened, because its size also goes into the message for a full
    // disk.
    const std::string bytes = list_json(shares);
    // A full disk is told as every writer tells it, naming the data folder.
    auto failure = [&](const errors::IoError& error, std::string said) {
        return fail(errors::space_in(error, data_folder, bytes.size()).value_or(std::move(said)));
    };
    if (auto made = fsys::make_dirs(data_folder, 0777); !made) return failure(made.error(), describe(made.error()));
    const std::string path = (fs::path(data_folder) / "nas.json").string();
    // The temporary file lies in the same folder as the target, so the rename stays within one
    // folder and swaps the name in one step; a reader finds either the old list or the new one.
    const std::string temp = (fs::path(data_folder) / "nas.json.tmp").string();
    auto written = [&]() -> fsys::IoResult<void> {
        // O_TRUNC reuses a leftover from an interrupted save, and O_NOFOLLOW makes the open fail
        // if the temporary name is a symbolic link.
        auto fd = fsys::open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
        if (!fd) return std::unexpected(fd.error());
        if (auto w = fsys::write_all(*fd, bytes); !w) return w;
        // The data must reach the disk before the rename; otherwise a crash could leave the final
        // name on an incomplete file.
        if (auto f = fsys::fsync(*fd); !f) return f;
        // The result of closing counts as well, since some file systems report a failed write only
        // then.
        return fd->close();
    }();
    // Up to here the previous list is untouched, so a failed write costs only the temporary file.
    if (!written) {
        (void)fsys::remove(temp);
        return failure(written.error(), temp + ": " + describe(written.error()));
    }
    if (auto renamed = fsys::rename(temp, path); !renamed)
        return failure(renamed.error(), path + ": " + describe(renamed.error()));
    (void)fsys::fsync_dir(data_folder);
    return {};
}

void release_shares(std::vector<Share>& shares) {
    shares.clear();
    // Clearing keeps the vector's capacity; this asks for the memory back as well.
    shares.shrink_to_fit();
}

std::string secret_name(const Share& share) {
    std::string_view host = share.host;
    // The last colon is taken, and what follows it is cut only if it is all digits:
    // "box.local:4450" with user "scan" gives "nas:box.local:scan". For a guest the name ends in
    // the colon.
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos &&
        std::all_of(host.begin() + colon + 1, host.end(), [](char c) { return c >= '0' && c <= '9'; }))
        host = host.substr(0, colon);
    return "nas:" + std::string(host) + ":" + share.user;
}

std::function<std::optional<std::string>(const Share&)> password_lookup(
    std::function<std::optional<std::string>(const std::string& name)> get) {
    // With an empty getter the lookup still works and finds no password.
    return [get = std::move(get)](const Share& share) { return get ? get(secret_name(share)) : std::nullopt; };
}

std::string mirror_folder(const std::string& data_folder, const std::string& id) {
    return (std::filesystem::path(data_folder) / "nas" / id).string();
}

std::optional<std::pair<Share, std::string>> mirror_locate(const std::string& data_folder,
                                                           const std::vector<Share>& shares, const std::string& path) {
    std::vector<std::string> target = components(path);
    for (const Share& share : shares) {
        // With an empty id the mirror folder would be "nas" itself, which contains the mirrors of
        // the other NASes and would claim their paths.
        if (share.id.empty()) continue;
        std::vector<std::string> mirror = components(mirror_folder(data_folder, share.id));
        // The size test must come first, as the comparison reads as many target components as the
        // mirror has. Comparing whole components keeps "nas/n1" from matching "nas/n12".
        if (mirror.size() > target.size() || !std::equal(mirror.begin(), mirror.end(), target.begin())) continue;
        std::string rest;
        // For data folder "/d", id "n1" and path "/d/nas/n1/photos/2024" the mirror has four
        // components, so the loop starts at index 4 and builds "photos/2024".
        for (size_t i = mirror.size(); i < target.size(); ++i) {
            if (!rest.empty()) rest += "/";
            rest += target[i];
        }
        return std::make_pair(share, rest);
    }
    return std::nullopt;
}

bool RequestChannel::send(NasRequest request) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        queue_.push_back(std::move(request));
    }
    ready_.notify_one();
    return true;
}

std::optional<NasRequest> RequestChannel::receive() {
    std::unique_lock lock(mutex_);
    // The condition is tested under the lock, so a request queued before the wait starts is not
    // missed, and a wake-up without a request just waits again.
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    NasRequest r = std::move(queue_.front());
    queue_.pop_front();
    return r;
}

void RequestChannel::close() {
    std::deque<NasRequest> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Emptying the queue in the same locked step as setting the flag means no request can slip
        // in between and stay behind with its caller waiting.
        dropped.swap(queue_);
    }
    ready_.notify_all();
    // `dropped` dies here, outside the lock: each reply channel closes.
}

bool NasClient::send(NasRequest request) {
    // The pointer is copied so that the channel is used without holding this lock, and the copy
    // keeps the channel alive during the call.
    std::shared_ptr<RequestChannel> channel;
    {
        std::lock_guard lock(requests_lock_);
        channel = requests_;
    }
    return channel && channel->send(std::move(request));
}

void NasClient::shutdown() {
    std::shared_ptr<RequestChannel> channel;
    {
        std::lock_guard lock(requests_lock_);
        channel = requests_;
    }
    // The pointer stays set: later sends reach the closed channel and are refused there. Calling
    // this again is harmless, which the destructor relies on after an explicit shutdown.
    if (channel) channel->close();
}

bool NasClient::is_connected(const std::string& id) const {
    return connected_->contains(id);
}

void NasClient::set_connected(const std::string& id, bool connected) {
    if (connected) {
        connected_->insert(id);
    } else {
        connected_->erase(id);
    }
}

std::optional<std::string> NasClient::status(const std::string& id) const {
    std::lock_guard lock(status_lock_);
    auto it = status_.find(id);
    if (it == status_.end()) return std::nullopt;
    return it->second;
}

void NasClient::set_status(const std::string& id, const Result<void>& outcome) {
    std::lock_guard lock(status_lock_);
    if (outcome) {
        // A success removes the entry, so having no status means no failure is on record.
        status_.erase(id);
    } else {
        status_[id] = outcome.error();
    }
}

void NasClient::set_password_lookup(std::function<std::optional<std::string>(const Share&)> lookup) {
    std::lock_guard lock(status_lock_);
    password_lookup_ = std::move(lookup);
}

std::optional<std::string> NasClient::password_for(const Share& share) const {
    // The lookup runs on a copy, outside the lock. It may therefore take long, or call back into
    // the status methods, without blocking others or deadlocking on this non-recursive mutex.
    std::function<std::optional<std::string>(const Share&)> lookup;
    {
        std::lock_guard lock(status_lock_);
        lookup = password_lookup_;
    }
    return lookup ? lookup(share) : std::nullopt;
}

namespace {

// Sends the request that `build` makes around a new reply channel and waits for the reply.
template <typename Reply, typename Build>
Result<Reply> call(NasClient& client, Build build) {
    // The sender moves into the request, so its life decides the wait: if the request is destroyed
    // unanswered, the channel closes and the wait ends. The builder runs once only, which lets
    // callers move their hooks into the request.
    auto [sender, receiver] = reply_channel<Reply>();
    if (!client.send(build(std::move(sender)))) return fail(std::string(stopped_text));
    auto reply = receiver.wait();
    if (!reply) return fail(std::string(stopped_text));
    return std::move(*reply);
}

// Joins two layers of failure: the outer one says that no reply came, the inner one is the error
// the reply carried. Either way the caller sees a single error text.
template <typename T>
Result<T> flatten(Result<Result<T>> r) {
    if (!r) return fail(r.error());
    return std::move(*r);
}

}  // namespace

Result<std::vector<std::string>> probe(NasClient& client, const std::string& host, const std::string& user,
                                       const std::string& password) {
    return flatten(call<Result<std::vector<std::string>>>(client, [&](auto reply) {
        return Probe{host, user, password, std::move(reply)};
    }));
}

Result<void> connect(NasClient& client, const Share& share, const std::string& password) {
    return flatten(call<Result<void>>(client, [&](auto reply) { return Connect{share, password, std::move(reply)}; }));
}

void disconnect(NasClient& client, const std::string& id) {
    (void)call<std::monostate>(client, [&](auto reply) { return Disconnect{id, std::move(reply)}; });
}

Result<std::vector<NasEntry>> browse(NasClient& client, const std::string& id, const std::string& path) {
    return flatten(call<Result<std::vector<NasEntry>>>(client, [&](auto reply) {
        return Browse{id, path, std::move(reply)};
    }));
}

Result<void> sync(NasClient& client, const std::string& id, const std::string& remote_path,
                  const std::string& mirror_root, SyncProgressHook progress, CancelHook cancel) {
    return flatten(call<Result<void>>(client, [&](auto reply) {
        return Sync{id, remote_path, mirror_root, std::move(progress), std::move(cancel), std::move(reply)};
    }));
}

Result<std::vector<TrashOutcome>> trash(NasClient& client, const std::string& id,
                                        const std::vector<std::string>& paths) {
    // Not flattened: the outer result fails only when no reply came, while the errors of single
    // paths stay inside the vector.
    return call<std::vector<TrashOutcome>>(client, [&](auto reply) { return Trash{id, paths, std::move(reply)}; });
}

Result<std::vector<UntrashOutcome>> untrash(NasClient& client, const std::string& id,
                                            const std::vector<std::pair<std::string, std::string>>& items) {
    return call<std::vector<UntrashOutcome>>(client, [&](auto reply) { return Untrash{id, items, std::move(reply)}; });
}

Result<void> ensure_connected(NasClient& client, const Share& share) {
    // Tested before the enabled switch, so a NAS with a live session succeeds even when it is
    // turned off.
    if (client.is_connected(share.id)) return {};
    if (!share.enabled) return fail("the NAS \"" + share.name + "\" is turned off in Settings");
    std::string password;
    if (!share.user.empty()) {
        auto stored = client.password_for(share);
        if (!stored) {
            Result<void> outcome =
                fail("auth:the NAS \"" + share.name + "\" needs its password: connect it in Settings");
            // Recorded although no connection was tried, so the status shows why the NAS is not
            // connected. The turned-off case above records nothing.
            client.set_status(share.id, outcome);
            return outcome;
        }
        password = std::move(*stored);
    }
    Result<void> outcome = connect(client, share, password);
    // The name is added before the status is stored, so the stored text and the returned error are
    // the same.
    if (!outcome) outcome = fail(errors::with_context(share.name, outcome.error()));
    client.set_status(share.id, outcome);
    return outcome;
}

std::vector<WriteOutcome> write(NasClient& client, const std::string& id, const std::string& remote_folder,
                                const std::vector<std::string>& local_paths, std::function<void(uint64_t)> progress,
                                std::function<bool()> cancel) {
    auto outcomes = call<std::vector<WriteOutcome>>(client, [&](auto reply) {
        return Write{id, remote_folder, local_paths, std::move(progress), std::move(cancel), std::move(reply)};
    });
    // Without a reply there is still one outcome per file: three paths give three failures with
    // the same text. A real reply is passed on as it is.
    if (!outcomes) return repeat_result(WriteOutcome{WriteKind::failed, outcomes.error()}, local_paths.size());
    return std::move(*outcomes);
}

namespace {

std::mutex& mirror_sync_lock() {
    // A static inside a function is built on first use, so installing a synchroniser also works
    // during the start-up of other static objects.
    static std::mutex m;
    return m;
}

// Hands out a reference, so the caller must hold the mirror sync lock for as long as it uses it.
MirrorSync& mirror_sync_slot() {
    static MirrorSync sync;
    return sync;
}

}  // namespace

MirrorSync set_mirror_sync(MirrorSync sync) {
    std::lock_guard lock(mirror_sync_lock());
    // Returning the previous function lets a caller put it back later.
    return std::exchange(mirror_sync_slot(), std::move(sync));
}

Result<bool> sync_for_scan(engine::Engine& engine, const std::vector<std::string>& folders,
                           const std::function<bool()>& cancelled) {
    const std::string data = engine.data_folder.string();
    auto shares = load_list(data);
    std::vector<std::string> mirrors;
    // The folder is passed on as the caller spelled it; the located NAS serves only as the test.
    // If the list cannot be loaded, no folder counts as a mirror and the answer is false.
    for (const auto& folder : folders)
        if (mirror_locate(data, shares, folder)) mirrors.push_back(folder);
    if (mirrors.empty()) return false;
    MirrorSync sync;
    {
        std::lock_guard lock(mirror_sync_lock());
        // Copied so that the synchroniser runs without the lock; a replacement installed meanwhile
        // neither waits for this run nor changes it.
        sync = mirror_sync_slot();
    }
    if (!sync) return true;
    return sync(engine, mirrors, cancelled);
}

}  // namespace nas
