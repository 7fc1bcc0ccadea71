/*
 * Joins the stored list of NAS sources with the client held in the Engine's slot, and turns the
 * two into views, JSON and events. Functions given an Engine fetch the client through client_of,
 * and a null client is an ordinary case: views show as disconnected, recording a status does
 * nothing and connecting fails with stopped_text. sync_mirrors matches folders to sources,
 * connects each one on demand and copies into its local mirror. A source that fails there is
 * logged and turns the result to true instead of stopping the scan; only a cancel comes back as a
 * failure.
 */
#include "nas/status.h"

#include <exception>
#include <utility>

#include "base/applog.h"
#include "base/errors.h"
#include "cloud/secrets.h"
#include "engine/engine.h"

namespace nas {

namespace {

// A path shown to the user: bytes that are not UTF-8 become replacement characters.
std::string shown_path(const std::string& path) {
    std::string out;
    const auto* s = reinterpret_cast<const unsigned char*>(path.data());
    const size_t n = path.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        // The lead byte gives the sequence length; 0 marks a byte that cannot start one, such as a
        // stray continuation byte 0x80.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
        // Leads 0xC0 and 0xC1 could only spell ASCII in two bytes, a form UTF-8 forbids.
        if (ok && len == 2) ok = c >= 0xC2;
        if (ok && len == 3) {
            const unsigned cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
            // Refuses overlong forms and the surrogates: ED A0 80 decodes to 0xD800 and is
            // rejected.
            ok = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
        }
        if (ok && len == 4) {
            const unsigned cp =
                ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
            // F4 90 80 80 decodes to 0x110000, one past the last code point, and is rejected.
            ok = cp >= 0x10000 && cp <= 0x10FFFF;
        }
        if (ok) {
            out.append(path, i, len);
            i += len;
        } else {
            // Replaces one byte and moves on by one, so a good character right after a broken lead
            // survives: E4 41 becomes a replacement character and "A".
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

}  // namespace

void install_client(engine::Engine& engine, std::shared_ptr<NasClient> client) {
    if (client) {
        // The lookup holds its own copy of the folder, since the client can call it long after
        // this function has returned.
        const std::filesystem::path data = engine.data_folder;
        client->set_password_lookup(
            password_lookup([data](const std::string& name) { return secrets::get(data, name); }));
    }
    // Comes after the lookup is set, so whoever takes this client from the slot finds it able to
    // read passwords. A null client is stored too and empties the slot.
    engine.nas_client.set(std::move(client));
}

std::shared_ptr<NasClient> client_of(engine::Engine& engine) {
    return engine.nas_client.get();
}

bool is_connected(const NasClient& client, const std::string& id) {
    return client.is_connected(id);
}

void set_status(engine::Engine& engine, const std::string& id, const Result<void>& outcome) {
    if (auto client = client_of(engine)) client->set_status(id, outcome);
}

std::vector<NasView> list_with_status(engine::Engine& engine) {
    const std::string data = engine.data_folder.string();
    auto client = client_of(engine);
    std::vector<NasView> views;
    for (const Share& share : load_list(data)) {
        NasView view{share.id,   share.name,    share.host,
                     share.user, share.enabled, shown_path(mirror_folder(data, share.id)),
                     false,      std::nullopt};
        if (client) {
            view.connected = client->is_connected(share.id);
            // The error is read only for a disconnected source, which keeps a view from showing
            // both states at once.
            if (!view.connected) view.error = client->status(share.id);
        }
        views.push_back(std::move(view));
    }
    return views;
}

json::Value view_json(const NasView& view) {
    json::Object o(json::Order::insertion);
    o.set("id", view.id);
    o.set("name", view.name);
    o.set("host", view.host);
    o.set("user", view.user);
    o.set("enabled", view.enabled);
    o.set("local", view.local);
    o.set("connected", view.connected);
    // A missing error is written as null, so the key is present in every object.
    o.set("error", view.error ? json::Value(*view.error) : json::Value(nullptr));
    return json::Value(std::move(o));
}

Result<void> ensure_connected(engine::Engine& engine, const Share& share) {
    // The local pointer keeps the client alive through the connection attempt, even if the slot
    // changes meanwhile.
    auto client = client_of(engine);
    if (!client) return fail(std::string(stopped_text));
    return ensure_connected(*client, share);
}

void connect_all(std::shared_ptr<engine::Engine> engine) {
    try {
        for (const Share& share : load_list(engine->data_folder.string())) {
            if (!share.enabled) continue;
            auto outcome = ensure_connected(*engine, share);
            if (!outcome) applog::write("NAS " + share.name + ": " + outcome.error());
        }
        // Sent once after the last attempt, also when some sources failed, so listeners reload a
        // settled list.
        if (engine->events) engine->events("nas-changed", json::Value(nullptr));
    } catch (const std::exception& e) {
        applog::write(std::string("NAS start-up connect: ") + e.what());
    } catch (...) {
        applog::write("NAS start-up connect: unknown failure");
    }
    // Gives up this pass's hold on the Engine on the failure paths as well, after the last use of
    // it.
    engine.reset();
}

json::Value progress_json(const NasProgress& p) {
    json::Object o(json::Order::insertion);
    o.set("share", p.share);
    o.set("done", json::Value(static_cast<unsigned long long>(p.done)));
    o.set("total", json::Value(static_cast<unsigned long long>(p.total)));
    o.set("bytes_done", json::Value(static_cast<unsigned long long>(p.bytes_done)));
    o.set("bytes_total", json::Value(static_cast<unsigned long long>(p.bytes_total)));
    return json::Value(std::move(o));
}

void emit_progress(engine::Engine& engine, const NasProgress& progress) {
    if (engine.events) engine.events("nas-progress", progress_json(progress));
}

SyncProgress progress_hook(engine::Engine& engine) {
    // The caller waits for the Sync's reply, so the Engine outlives every call.
    return [&engine](const NasProgress& p) { emit_progress(engine, p); };
}

Result<bool> sync_mirrors(engine::Engine& engine, const std::vector<std::string>& folders,
                          const std::function<bool()>& cancelled) {
    const std::string data = engine.data_folder.string();
    const auto shares = load_list(data);
    bool offline = false;
    for (const auto& folder : folders) {
        auto located = mirror_locate(data, shares, folder);
        if (!located) continue;
        const Share& share = located->first;
        if (auto up = ensure_connected(engine, share); !up) {
            applog::write("NAS 连不上，用本机镜像里上次同步的照片：" + up.error());
            // One unreachable source does not hold up the others; its folder is scanned from what
            // the mirror already has.
            offline = true;
            continue;
        }
        auto client = client_of(engine);
        // Starts out as a failure, so a client that vanished after connecting takes the same path
        // below as a broken copy.
        Result<void> done = fail(std::string(stopped_text));
        if (client) {
            // An empty cancel function counts as not cancelled; calling it unchecked would throw.
            CancelHook cancel = [cancelled] { return cancelled && cancelled(); };
            done = sync(*client, share.id, located->second, mirror_folder(data, share.id), progress_hook(engine),
                        std::move(cancel));
        }
        if (done) continue;
        // The first letter is left out so that both "Cancelled" and "cancelled" match. The
        // remaining folders are not tried.
        if (done.error().find("ancelled") != std::string::npos) return fail("cancelled");
        const std::string text = errors::with_context(share.name, done.error());
        applog::write("NAS 同步没完成，用本机镜像里已有的照片：" + text);
        // The error is recorded only when the session is gone; a copy that failed over a live
        // session leaves the source shown as connected.
        if (client && !client->is_connected(share.id)) client->set_status(share.id, fail(text));
        offline = true;
    }
    return offline;
}

Result<bool> sync_for_probe(engine::Engine& engine, const std::vector<std::string>& folders) {
    // Read before the sync starts: if it is 4 here, the hook reports a cancel as soon as the
    // counter reads anything else, such as 5.
    const uint64_t generation = engine.cancel_generation.load();
    return sync_for_scan(engine, folders,
                         [&engine, generation] { return engine.cancel_generation.load() != generation; });
}

void install_mirror_sync() {
    set_mirror_sync(sync_mirrors);
}

}  // namespace nas
