/*
 * Runs SMB work for callers on one background thread. start_client makes a channel and hands it to
 * client_thread, which takes each request, locks the client lock and calls serve, where Server
 * picks the handler by request type. Handlers that need a live session take it out of the table,
 * run the work on it and pass the outcome to finish, which puts the session back or drops it when
 * the connection was lost. The session table and the connected set change together, and the reply
 * goes out once both are up to date.
 */
#include "nas/serve.h"

#include <pthread.h>

#include <set>
#include <thread>
#include <utility>

#include "base/applog.h"
#include "nas/mirror.h"
#include "nas/write.h"

namespace nas {

namespace {

constexpr std::string_view kNotConnected = "not connected";

// The session of a request, taken out of the table while the request runs.
struct Taken {
    std::string id;
    // Empty when the id has no live session; handlers check this before they run anything and
    // before finish, which dereferences it.
    std::optional<Session> session;
};

// Extracting the node moves the session out, so the id is absent from the table until finish puts
// it back.
Taken take(SessionTable& sessions, const std::string& id) {
    auto node = sessions.extract(id);
    if (node.empty()) return {id, std::nullopt};
    return {id, std::move(node.mapped())};
}

// Puts the session back, unless the failure says the connection is gone.
void finish(Taken& taken, const SmbError* failure, SessionTable& sessions, ConnectedSet& connected) {
    // Only a lost connection costs the session: a denied or missing folder leaves it usable, so it
    // goes back. On a loss the id leaves the connected set and the session is closed, and later
    // requests for that id get the not-connected reply until Connect runs again.
    if (failure && failure_class(*failure) == FailureClass::connection) {
        connected.erase(taken.id);
        taken.session.reset();
        return;
    }
    sessions.insert_or_assign(taken.id, std::move(*taken.session));
}

template <typename T>
const SmbError* failure_of(const SmbResult<T>& r) {
    return r ? nullptr : &r.error();
}

std::string join(const std::string& a, const std::string& b) {
    return a.empty() ? b : a + "/" + b;
}

SmbResult<std::vector<NasEntry>> browse_on(Session& session, const std::string& path) {
    auto [share_name, rest] = split_nas_path(path);
    std::vector<NasEntry> out;
    if (share_name.empty()) {
        auto names = list_shares(session);
        if (!names) return std::unexpected(names.error());
        for (auto& n : *names) out.push_back(NasEntry{std::move(n), true, 0});
        return out;
    }
    auto share = open_share(session, share_name);
    if (!share) return std::unexpected(share.error());
    auto listed = session.list(*share, rest);
    if (!listed) return std::unexpected(listed.error());
    for (const ListedEntry& e : *listed)
        if (auto kept = files::nas_entry(e.entry)) out.push_back(std::move(*kept));
    files::sort_listing(out);
    return out;
}

// Trash: the batch's outcomes, or the failure that ended it.
SmbResult<std::vector<TrashOutcome>> trash_on(Session& session, const std::vector<std::string>& paths) {
    // The date is taken once, so a batch that runs past midnight still lands in one folder.
    const std::string dated = std::string(kRecycleFolder) + "/" + today();
    std::set<std::string> prepared;
    std::vector<TrashOutcome> out;
    for (const std::string& path : paths) {
        auto [share_name, rest] = split_nas_path(path);
        auto share = open_share(session, share_name);
        if (!share) return std::unexpected(share.error());
        // insert reports true only the first time a share is seen, so the two folders are made
        // once per share in a batch. The parent has to come first, since mkdir makes a single
        // level.
        if (prepared.insert(share_name).second) {
            if (auto made = make_folder(session, *share, kRecycleFolder); !made) return std::unexpected(made.error());
            if (auto made = make_folder(session, *share, dated); !made) return std::unexpected(made.error());
        }
        size_t slash = rest.rfind('/');
        std::string name = slash == std::string::npos ? rest : rest.substr(slash + 1);
        auto [stem, ext] = split_name(name);
        std::string dest = dated + "/" + name;
        // Looks for a free name: with "a.txt" already there it tries "a (1).txt", then "a
        // (2).txt". Any stat failure ends the search, not just a missing file; if the connection
        // was lost, the rename below is left to report it.
        for (uint64_t n = 1; session.stat(*share, dest); ++n)
            dest = dated + "/" + stem + " (" + std::to_string(n) + ")" + ext;
        auto moved = session.rename(*share, rest, dest);
        if (moved) {
            out.push_back(share_name + "/" + dest);
        } else if (failure_class(moved.error()) == FailureClass::connection) {
            return std::unexpected(moved.error());
        } else {
            out.push_back(fail(error_text(moved.error())));
        }
    }
    return out;
}

SmbResult<std::vector<UntrashOutcome>> untrash_on(Session& session,
                                                  const std::vector<std::pair<std::string, std::string>>& items) {
    std::vector<UntrashOutcome> out;
    for (const auto& [at, from] : items) {
        auto [at_share, at_rest] = split_nas_path(at);
        auto [from_share, from_rest] = split_nas_path(from);
        if (at_share != from_share || at_rest.empty() || from_rest.empty()) {
            out.push_back(fail("denied:not the same share"));
            continue;
        }
        auto share = open_share(session, at_share);
        if (!share) return std::unexpected(share.error());
        // Something already at the old place is not overwritten; the item stays where it is and
        // its outcome says so.
        if (session.stat(*share, from_rest)) {
            out.push_back(fail("exists"));
            continue;
        }
        // Makes the missing folders above the target one level at a time: for "a/b/c.txt" it makes
        // "a", then "a/b", and stops as no slash follows "c.txt".
        std::string parent;
        for (size_t start = 0;;) {
            size_t slash = from_rest.find('/', start);
            if (slash == std::string::npos) break;
            parent = join(parent, from_rest.substr(start, slash - start));
            start = slash + 1;
            if (parent.empty() || parent.back() == '/') continue;
            if (auto made = make_folder(session, *share, parent); !made) return std::unexpected(made.error());
        }
        auto moved = session.rename(*share, at_rest, from_rest);
        if (moved) {
            out.push_back({});
        } else if (failure_class(moved.error()) == FailureClass::connection) {
            return std::unexpected(moved.error());
        } else {
            out.push_back(fail(error_text(moved.error())));
        }
    }
    return out;
}

struct Server {
    SessionTable& sessions;
    ConnectedSet& connected;

    void operator()(Probe& r) {
        auto host = parse_server(r.host);
        if (!host) return r.reply.send(fail(host.error()));
        // This session is never put in the table; it closes when the handler returns, so a probe
        // leaves the sessions of connected ids alone.
        auto session = open_session(*host, r.user, r.password);
        if (!session) return r.reply.send(fail(session.error()));
        auto names = list_shares(*session);
        if (!names) return r.reply.send(fail(error_text(names.error())));
        r.reply.send(std::move(*names));
    }

    void operator()(Connect& r) {
        // The old session goes first, so a failed sign-in leaves the id disconnected instead of on
        // the former account.
        sessions.erase(r.share.id);
        connected.erase(r.share.id);
        auto session = open_session(r.share.host, r.share.user, r.password);
        if (!session) return r.reply.send(fail(session.error()));
        sessions.insert_or_assign(r.share.id, std::move(*session));
        connected.insert(r.share.id);
        r.reply.send({});
    }

    void operator()(Disconnect& r) {
        sessions.erase(r.id);
        connected.erase(r.id);
        r.reply.send(std::monostate{});
    }

    void operator()(Browse& r) {
        Taken taken = take(sessions, r.id);
        if (!taken.session) return r.reply.send(fail(std::string(kNotConnected)));
        auto entries = browse_on(*taken.session, r.path);
        // Has to come before the reply: a caller that reads the connected set on receiving it must
        // see the loss. It also moves the session away, so taken.session is not to be used after
        // it.
        finish(taken, failure_of(entries), sessions, connected);
        if (!entries) return r.reply.send(fail(error_text(entries.error())));
        r.reply.send(std::move(*entries));
    }

    void operator()(Sync& r) {
        if (split_nas_path(r.remote_path).first.empty())
            return r.reply.send(fail("pick a share (or a folder in one) first"));
        Taken taken = take(sessions, r.id);
        if (!taken.session) return r.reply.send(fail(std::string(kNotConnected)));
        auto synced = sync_share(*taken.session, r.remote_path, r.mirror_root, r.progress, r.cancel);
        finish(taken, failure_of(synced), sessions, connected);
        if (!synced) return r.reply.send(fail(error_text(synced.error())));
        r.reply.send({});
    }

    // A batch request: one outcome per item, or the same failure for every item.
    template <typename Outcome, typename Failed, typename Run>
    void batch(ReplySender<std::vector<Outcome>>& reply, const std::string& id, size_t count, Failed failed, Run run) {
        Taken taken = take(sessions, id);
        if (!taken.session) return reply.send(repeat_result(failed(std::string(kNotConnected)), count));
        auto outcomes = run(*taken.session);
        finish(taken, failure_of(outcomes), sessions, connected);
        if (!outcomes) return reply.send(repeat_result(failed(error_text(outcomes.error())), count));
        reply.send(std::move(*outcomes));
    }

    void operator()(Trash& r) {
        batch(
            r.reply, r.id, r.paths.size(), [](std::string t) -> TrashOutcome { return fail(std::move(t)); },
            [&](Session& s) { return trash_on(s, r.paths); });
    }

    void operator()(Untrash& r) {
        batch(
            r.reply, r.id, r.items.size(), [](std::string t) -> UntrashOutcome { return fail(std::move(t)); },
            [&](Session& s) { return untrash_on(s, r.items); });
    }

    void operator()(Write& r) {
        batch(
            r.reply, r.id, r.local_paths.size(),
            [](std::string t) {
                return WriteOutcome{WriteKind::failed, std::move(t)};
            },
            [&](Session& s) { return write_files(s, r.remote_folder, r.local_paths, r.progress, r.cancel); });
    }
};

}  // namespace

void serve(NasRequest request, SessionTable& sessions, ConnectedSet& connected) {
    std::visit(Server{sessions, connected}, request);
}

void client_thread(std::shared_ptr<RequestChannel> requests, std::shared_ptr<ConnectedSet> connected) {
    ::pthread_setname_np(::pthread_self(), "nas");
    try {
        SessionTable sessions;
        while (auto request = requests->receive()) {
            std::lock_guard lock(client_lock());
            serve(std::move(*request), sessions, *connected);
        }
        // The lock is declared after the table and so is released before the table's destructor
        // runs; clearing here closes the sessions while the lock is still held.
        std::lock_guard lock(client_lock());
        sessions.clear();
    } catch (const std::exception& e) {
        applog::write(std::string("NAS 客户端线程意外结束：") + e.what());
        // An exception leaving a thread's function would end the whole process, so it stops here;
        // the channel is closed because this thread no longer receives from it.
        requests->close();
    } catch (...) {
        applog::write("NAS 客户端线程意外结束");
        requests->close();
    }
}

Result<std::shared_ptr<NasClient>> start_client() {
    auto requests = std::make_shared<RequestChannel>();
    auto connected = std::make_shared<ConnectedSet>();
    try {
        // The thread holds its own shared pointers, so the channel and the set stay alive even if
        // the client object goes first. std::thread throws system_error when no thread can be
        // started.
        std::thread(client_thread, requests, connected).detach();
    } catch (const std::system_error&) {
        return fail("NAS client thread");
    }
    return std::make_shared<NasClient>(requests, connected);
}

}  // namespace nas
