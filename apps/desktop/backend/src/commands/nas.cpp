// The NAS commands: the list of NAS sources, connecting, probing and browsing them
// through the NAS client thread, and the local mirror folders of their photos. Every
// command runs on the blocking-task pool and answers the whole list where it changes it.
// Passwords travel only to the NAS client and the secret store; nothing here logs them.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/errors.h"
#include "base/seams.h"
#include "base/text.h"
#include "cloud/secrets.h"
#include "commands/settings.h"
#include "engine/engine.h"
#include "nas/mirror.h"
#include "nas/nas.h"
#include "nas/smb.h"
#include "nas/status.h"
#include "shell/app_state.h"

namespace lib {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnknownNas = "unknown NAS";
// Answered by nas_connect and nas_browse; the other commands that refuse an id not in the list
// answer kUnknownNas.
constexpr std::string_view kUnknownShare = "unknown share";
constexpr std::string_view kDuplicate = "this NAS is already in the list";

std::string data_of(const AppState& state) {
    return state.engine->data_folder.string();
}

// The NAS list answer.
json::Value list_answer(AppState& state) {
    json::Array out;
    // The engine is all that is passed here, not the caller's list, so a command saves its changed
    // list before it answers.
    for (const nas::NasView& view : nas::list_with_status(*state.engine)) out.push_back(nas::view_json(view));
    return json::Value(std::move(out));
}

// The pointer may be empty, and each caller tests it: connect, nas_probe and nas_browse then fail
// with nas::stopped_text, while disconnect and nas_remove skip their step. Holding the shared_ptr
// keeps the client alive during the call.
std::shared_ptr<nas::NasClient> client(AppState& state) {
    return nas::client_of(*state.engine);
}

// Reports the outcome only to its caller. nas_update and nas_connect record it themselves with
// nas::set_status, on failure too.
Result<void> connect(AppState& state, const nas::Share& share, const std::string& password) {
    auto c = client(state);
    if (!c) return fail(std::string(nas::stopped_text));
    return nas::connect(*c, share, password);
}

void disconnect(AppState& state, const std::string& id) {
    if (auto c = client(state)) nas::disconnect(*c, id);
}

// The result points into the given list, so that list must outlive it and must not be changed
// while it is in use. Null means that no entry has this id.
const nas::Share* find(const std::vector<nas::Share>& list, std::string_view id) {
    for (const auto& s : list) {
        if (s.id == id) return &s;
    }
    return nullptr;
}

// Only A to Z are folded, all other bytes must match exactly. The sizes are compared first because
// std::equal reads as many characters from b as a has.
bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Another NAS of the same server (letter case aside) and user (exactly).
bool duplicate(const std::vector<nas::Share>& list, const std::string& host, const std::string& user,
               std::string_view except_id = {}) {
    // nas_update passes its own id as except_id, otherwise saving a NAS with its server unchanged
    // would find itself. With "nas.local" and user "photo" in the list, "NAS.local" with "photo"
    // is a duplicate, but with "Photo" it is not.
    return std::any_of(list.begin(), list.end(), [&](const nas::Share& s) {
        return s.id != except_id && ascii_iequals(s.host, host) && s.user == user;
    });
}

// The id is "n" and the milliseconds since the epoch, such as "n1700000000000"; a clock set before
// the epoch gives "n0". Letters and digits alone always pass safe_id.
std::string new_id() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(seams::now().time_since_epoch()).count();
    return "n" + std::to_string(ms > 0 ? ms : 0);
}

// A NAS id names a folder below "nas" in the data folder: only a plain name may be
// used for that, so that a damaged or edited "nas.json" can never send a removal (or a
// mirror path) outside the mirrors.
bool safe_id(std::string_view id) {
    // "n17" passes; "", "..", and "a/b" do not. An empty id would name the folder that holds all
    // mirrors, and a NUL would cut the path short when it reaches the system.
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

// The NAS folder path without leading and trailing "/"; a "." or ".." component could
// point the local mirror path out of the mirror folder, so such a path names nothing
// on the server.
Result<std::string> nas_folder_path(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Looks at one component per round. "/a/../b/" is first trimmed to "a/../b"; then start 0
    // gives "a", start 2 gives ".." and the path is refused. After the last component, start is
    // one past the size, which ends the loop. An empty path skips the loop and is returned as it
    // is.
    for (size_t start = 0; start <= path.size() && !path.empty();) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part == "." || part == "..") return fail("no such share or folder on that server");
        start = end + 1;
    }
    return std::string(path);
}

Result<json::Value> nas_list(const Call&, AppState& state) {
    return list_answer(state);
}

// Connects before anything is stored, so a NAS that cannot be reached with this password leaves
// neither a list entry nor a secret.
Result<json::Value> nas_add(const Call& call, AppState& state) {
    std::string name = TRY(arg<std::string>(call, "name"));
    std::string host_typed = TRY(arg<std::string>(call, "host"));
    std::string user = TRY(arg<std::string>(call, "user"));
    std::string password = TRY(arg<std::string>(call, "password"));
    bool remember = TRY(arg<bool>(call, "remember"));

    std::string host = TRY(nas::parse_server(host_typed));
    auto list = nas::load_list(data_of(state));
    user = text::trim(user);
    // Checked before connecting, so a refused duplicate opens no connection.
    if (duplicate(list, host, user)) return fail(std::string(kDuplicate));
    name = text::trim(name);
    // A name that is blank after trimming falls back to the host, and a new NAS starts enabled.
    nas::Share share{new_id(), name.empty() ? host : name, host, user, true};
    TRY(connect(state, share, password));
    // Without a user no password is stored, and the commands that read or remove secrets skip an
    // empty user likewise.
    if (remember && !user.empty()) {
        if (auto stored = secrets::set(data_of(state), nas::secret_name(share), password); !stored) {
            // The NAS is not in the list: no connection may stay open for it.
            disconnect(state, share.id);
            return fail(stored.error());
        }
    }
    list.push_back(share);
    TRY(nas::save_list(data_of(state), list));
    return list_answer(state);
}

// The edited values must connect first. If they do not, the saved list and the stored password
// stay as they were and only the status changes.
Result<json::Value> nas_update(const Call& call, AppState& state) {
    std::string id = TRY(arg<std::string>(call, "id"));
    std::string name = TRY(arg<std::string>(call, "name"));
    std::string host_typed = TRY(arg<std::string>(call, "host"));
    std::string user = TRY(arg<std::string>(call, "user"));
    std::string password = TRY(arg<std::string>(call, "password"));
    bool remember = TRY(arg<bool>(call, "remember"));

    std::string host = TRY(nas::parse_server(host_typed));
    auto list = nas::load_list(data_of(state));
    auto it = std::find_if(list.begin(), list.end(), [&](const nas::Share& s) { return s.id == id; });
    if (it == list.end()) return fail(std::string(kUnknownNas));
    user = text::trim(user);
    if (duplicate(list, host, user, id)) return fail(std::string(kDuplicate));
    // A copy, because the old host and user are still needed to find the old secret and the
    // enabled switch has to carry over.
    const nas::Share old = *it;
    name = text::trim(name);
    nas::Share share{id, name.empty() ? host : name, host, user, old.enabled};
    // The host is compared exactly here, unlike in duplicate: one that differs only in letter case
    // counts as another account.
    const bool same_account = host == old.host && user == old.user;

    std::string used = password;
    // An empty password field means the stored one, but only while server and user are unchanged.
    // If none is stored, the connection is tried with an empty password.
    if (used.empty() && same_account && !old.user.empty()) {
        used = secrets::get(data_of(state), nas::secret_name(old)).value_or("");
    }
    auto outcome = connect(state, share, used);
    // Recorded before TRY returns, so that a failed attempt shows in the status as well.
    nas::set_status(*state.engine, id, outcome);
    TRY(outcome);

    if (same_account) {
        // An empty password is not written, so it cannot replace a stored one.
        if (remember && !used.empty()) TRY(secrets::set(data_of(state), nas::secret_name(share), used));
    } else {
        // The old secret goes even when the new password is not to be remembered. Removing comes
        // before setting, so the new password would survive even if both entries had the same
        // secret name.
        if (!old.user.empty()) secrets::remove(data_of(state), nas::secret_name(old));
        if (remember && !user.empty()) TRY(secrets::set(data_of(state), nas::secret_name(share), used));
    }
    *it = share;
    TRY(nas::save_list(data_of(state), list));
    return list_answer(state);
}

Result<json::Value> nas_remove(const Call& call, AppState& state) {
    std::string id = TRY(arg<std::string>(call, "id"));
    auto list = nas::load_list(data_of(state));
    const nas::Share* share = find(list, id);
    // An id that is already gone counts as success, so removing twice does no harm.
    if (!share) return list_answer(state);
    disconnect(state, id);
    // share points into the list, so everything that reads it has to come before the erase_if
    // below.
    if (!share->user.empty()) secrets::remove(data_of(state), nas::secret_name(*share));
    // A success outcome replaces whatever error was last recorded for this id.
    if (auto c = client(state)) c->set_status(id, Result<void>{});
    // With an id that is no plain folder name the files are left alone, but the entry still leaves
    // the list. An error while deleting does not keep the NAS in the list either.
    if (safe_id(id)) {
        std::error_code ec;
        fs::remove_all(nas::mirror_folder(data_of(state), id), ec);
    }
    std::erase_if(list, [&](const nas::Share& s) { return s.id == id; });
    TRY(nas::save_list(data_of(state), list));
    return list_answer(state);
}

Result<json::Value> nas_set_enabled(const Call& call, AppState& state) {
    std::string id = TRY(arg<std::string>(call, "id"));
    bool enabled = TRY(arg<bool>(call, "enabled"));
    auto list = nas::load_list(data_of(state));
    auto it = std::find_if(list.begin(), list.end(), [&](const nas::Share& s) { return s.id == id; });
    if (it == list.end()) return fail(std::string(kUnknownNas));
    it->enabled = enabled;
    // The switch is saved before connecting, and the outcome of connecting is dropped: a NAS that
    // is away can still be enabled.
    TRY(nas::save_list(data_of(state), list));
    if (enabled) {
        (void)nas::ensure_connected(*state.engine, *it);
    } else {
        disconnect(state, id);
    }
    return list_answer(state);
}

// A stored password goes only where it was stored for: the same user on the same
// server (letter case aside). While a NAS is edited with a new server typed, the probe
// asks that server without it, so a password never reaches a host it was not given for.
Result<json::Value> nas_probe(const Call& call, AppState& state) {
    std::string host = TRY(arg<std::string>(call, "host"));
    std::string user = TRY(arg<std::string>(call, "user"));
    std::string password = TRY(arg<std::string>(call, "password"));
    auto id = TRY(opt_arg<std::string>(call, "id"));
    user = text::trim(user);
    // A typed password is used as it is; the list is read only when the field is empty and an id
    // is given.
    if (password.empty() && id) {
        auto list = nas::load_list(data_of(state));
        const nas::Share* share = find(list, *id);
        if (!share) return fail(std::string(kUnknownNas));
        auto typed = nas::parse_server(host);
        // typed is tested before it is read, since parse_server may fail. Whenever a condition is
        // not met the password stays empty and the probe still runs.
        if (!user.empty() && user == share->user && typed && ascii_iequals(*typed, share->host)) {
            password = secrets::get(data_of(state), nas::secret_name(*share)).value_or("");
        }
    }
    auto c = client(state);
    if (!c) return fail(std::string(nas::stopped_text));
    return json::to_value(TRY(nas::probe(*c, host, user, password)));
}

Result<json::Value> nas_connect(const Call& call, AppState& state) {
    std::string id = TRY(arg<std::string>(call, "id"));
    auto password = TRY(opt_arg<std::string>(call, "password"));
    auto list = nas::load_list(data_of(state));
    const nas::Share* share = find(list, id);
    if (!share) return fail(std::string(kUnknownShare));
    // A password given here is stored once the connection succeeds, without asking whether to
    // remember it. A missing or empty one leaves the connection to ensure_connected, whose failure
    // fails this command.
    if (password && !password->empty()) {
        auto outcome = connect(state, *share, *password);
        nas::set_status(*state.engine, id, outcome);
        TRY(outcome);
        if (!share->user.empty()) TRY(secrets::set(data_of(state), nas::secret_name(*share), *password));
    } else {
        TRY(nas::ensure_connected(*state.engine, *share));
    }
    return list_answer(state);
}

Result<json::Value> nas_disconnect(const Call& call, AppState& state) {
    std::string id = TRY(arg<std::string>(call, "id"));
    // The id is not looked up, so an unknown one also ends in the list answer.
    disconnect(state, id);
    return list_answer(state);
}

Result<json::Value> nas_browse(const Call& call, AppState& state) {
    std::string id = TRY(arg<std::string>(call, "id"));
    std::string path_arg = TRY(arg<std::string>(call, "path"));
    auto list = nas::load_list(data_of(state));
    const nas::Share* share = find(list, id);
    // The id becomes part of the local path below, so it must be a plain name as well as a known
    // one.
    if (!share || !safe_id(id)) return fail(std::string(kUnknownShare));
    TRY(nas::ensure_connected(*state.engine, *share));
    std::string path = TRY(nas_folder_path(path_arg));
    auto c = client(state);
    if (!c) return fail(std::string(nas::stopped_text));
    auto entries = TRY(nas::browse(*c, id, path));
    json::Object out(json::Order::insertion);
    out.set("path", path);
    // The root has no local folder and answers "". Otherwise "a/b" is put below the mirror folder;
    // this relies on nas_folder_path having removed the leading "/", because joining an absolute
    // path would discard the mirror folder.
    out.set("local", path.empty() ? std::string()
                                  : text::lossy_utf8((fs::path(nas::mirror_folder(data_of(state), id)) / path).string()));
    json::Array items;
    for (const auto& e : entries) {
        json::Object item(json::Order::insertion);
        item.set("name", e.name);
        item.set("dir", e.dir);
        item.set("size", static_cast<uint64_t>(e.dir ? 0 : e.size));
        items.emplace_back(std::move(item));
    }
    out.set("entries", json::Value(std::move(items)));
    return json::Value(std::move(out));
}

Result<json::Value> nas_ensure(const Call& call, AppState& state) {
    auto dirs = TRY(paths_arg(call, "dirs"));
    auto list = nas::load_list(data_of(state));
    json::Array out;
    for (const nas::Share& share : list) {
        // Each share is tried alone, so a hit means that the folder belongs to this very share.
        // With no folders given, nothing matches and the answer is empty.
        bool counts = std::any_of(dirs.begin(), dirs.end(), [&](const std::string& d) {
            auto found = nas::mirror_locate(data_of(state), {share}, d);
            return found.has_value();
        });
        if (!counts) continue;
        (void)nas::ensure_connected(*state.engine, share);
        // The status is read after the connection attempt, so the answer shows how it went; a
        // failure does not stop the remaining shares.
        for (const nas::NasView& view : nas::list_with_status(*state.engine)) {
            if (view.id == share.id) {
                out.push_back(nas::view_json(view));
                break;
            }
        }
    }
    return json::Value(std::move(out));
}

json::Value usage_of(const std::string& data, const nas::Share& share) {
    json::Object o(json::Order::insertion);
    o.set("id", share.id);
    o.set("name", share.name);
    // An id that is no plain folder name reports 0 bytes without its folder being looked at.
    o.set("bytes", static_cast<uint64_t>(safe_id(share.id) ? nas::mirror_size(data, share.id) : 0));
    return json::Value(std::move(o));
}

Result<json::Value> nas_mirror_usage(const Call&, AppState& state) {
    json::Array out;
    for (const nas::Share& share : nas::load_list(data_of(state))) out.push_back(usage_of(data_of(state), share));
    return json::Value(std::move(out));
}

Result<json::Value> nas_mirror_clear(const Call& call, AppState& state) {
    std::string id = TRY(arg<std::string>(call, "id"));
    auto list = nas::load_list(data_of(state));
    if (!find(list, id) || !safe_id(id)) return fail(std::string(kUnknownNas));
    const std::string folder = nas::mirror_folder(data_of(state), id);
    // Measured before the removal, because afterwards there is nothing left to count. This is the
    // number the command answers.
    const uint64_t bytes = nas::mirror_size(data_of(state), id);
    std::error_code ec;
    fs::remove_all(folder, ec);
    // Unlike in nas_remove, a failed deletion is reported, since freeing the space is the whole
    // purpose here. A mirror folder that does not exist is no error.
    if (ec) return fail(errors::io_text(errors::IoError::os(ec.value()), text::lossy_utf8(folder)));
    return json::Value(bytes);
}

}  // namespace

// The handlers are local to this file, so a command can be called by name only once it is added
// here.
void add_nas_commands(Commands& commands) {
    commands.add("nas_list", Kind::async, nas_list);
    commands.add("nas_add", Kind::async, nas_add);
    commands.add("nas_update", Kind::async, nas_update);
    commands.add("nas_remove", Kind::async, nas_remove);
    commands.add("nas_set_enabled", Kind::async, nas_set_enabled);
    commands.add("nas_probe", Kind::async, nas_probe);
    commands.add("nas_connect", Kind::async, nas_connect);
    commands.add("nas_disconnect", Kind::async, nas_disconnect);
    commands.add("nas_browse", Kind::async, nas_browse);
    commands.add("nas_ensure", Kind::async, nas_ensure);
    commands.add("nas_mirror_usage", Kind::async, nas_mirror_usage);
    commands.add("nas_mirror_clear", Kind::async, nas_mirror_clear);
}

}  // namespace lib
