#include "loopback_keep.h"

#include "base/fsys.h"
#include "json/json.h"

namespace host {

namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

const std::string* text_of(const json::Value& entry, std::string_view key) {
    const json::Value* v = entry.find(key);
    return v ? v->get_string() : nullptr;
}

}  // namespace

LoopbackKeep load_loopback_keep(const std::filesystem::path& file) {
    LoopbackKeep keep;
    auto text = fsys::read_file(file.string(), 1u << 20);
    if (!text) return keep;
    auto root = json::parse(*text, json::Order::insertion);
    if (!root) return keep;
    if (const json::Value* port = root->find("port")) {
        if (auto p = port->get_u64(); p && *p > 0 && *p <= UINT16_MAX) keep.port = static_cast<uint16_t>(*p);
    }
    const json::Value* sessions = root->find("sessions");
    const json::Array* list = sessions ? sessions->get_array() : nullptr;
    if (!list) return keep;
    for (const json::Value& entry : *list) {
        const std::string* cookie = text_of(entry, "cookie");
        const std::string* key = text_of(entry, "key");
        const std::string* asset = text_of(entry, "asset");
        if (!cookie || !key || !asset) continue;
        KeptSession kept{PageSession{*cookie, *key, *asset}, std::nullopt};
        if (const json::Value* idle = entry.find("idle_since"); idle && !idle->is_null()) {
            auto ms = idle->get_i64();
            if (!ms) continue;
            kept.idle_since = system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(milliseconds(*ms)));
        }
        keep.sessions.push_back(std::move(kept));
    }
    return keep;
}

Result<void> save_loopback_keep(const std::filesystem::path& file, const LoopbackKeep& keep) {
    json::Object root(json::Order::insertion);
    root.set("port", static_cast<unsigned>(keep.port));
    json::Array sessions;
    for (const KeptSession& s : keep.sessions) {
        json::Object entry(json::Order::insertion);
        entry.set("cookie", s.session.cookie);
        entry.set("key", s.session.key);
        entry.set("asset", s.session.asset);
        if (s.idle_since) {
            auto ms = std::chrono::duration_cast<milliseconds>(s.idle_since->time_since_epoch()).count();
            entry.set("idle_since", static_cast<int64_t>(ms));
        } else {
            entry.set("idle_since", json::Value());
        }
        sessions.push_back(json::Value(std::move(entry)));
    }
    root.set("sessions", json::Value(std::move(sessions)));
    auto written = fsys::replace_file(file.string(), json::to_string(json::Value(std::move(root))) + "\n", 0600);
    if (!written) return fail(file.string() + ": " + written.error().text());
    return {};
}

}  // namespace host
