// The model pack commands: which packs are present, what a pack still needs, one
// download at a time with its cancel switch, and removal. After every change of the
// models folder the loaded models are let go, so the next analysis reads the files anew.
#include <algorithm>

#include "base/text.h"
#include "commands/settings.h"
#include "engine/engine.h"
#include "engine/scene_vectors.h"
#include "models/modelpacks.h"
#include "shell/app_state.h"

namespace lib {

namespace {

Result<json::Value> packs_status(const Call&, AppState& state) {
    json::Array out;
    for (const auto& p : modelpacks::packs_status(state.engine->models_folder)) {
        if (p.id == "detect") continue;  // compiled in, never shown
        json::Object o(json::Order::insertion);
        o.set("id", p.id);
        o.set("installed", p.installed);
        o.set("bundled", p.bundled);
        o.set("bytes", p.bytes);
        // A pack the catalogue cannot complete says why, so the page offers no download that must fail.
        o.set("available", p.available);
        if (!p.available) o.set("reason", p.reason);
        // What a pack not installed needs, so that the page can say which files to put where
        // when it cannot be downloaded, and why a file put there by hand is not taken.
        if (!p.installed) {
            o.set("folder", text::lossy_utf8(state.engine->models_folder.string()));
            json::Array needs;
            const modelpacks::Manifest& catalogue = modelpacks::manifest();
            for (const auto& name : p.needs) {
                json::Object f(json::Order::insertion);
                f.set("file", name);
                const auto entry = catalogue.find(name);
                f.set("size", entry != catalogue.end() ? entry->second.size : 0);
                needs.emplace_back(std::move(f));
            }
            o.set("needs", json::Value(std::move(needs)));
            json::Array refused;
            for (const auto& r : p.refused) {
                json::Object f(json::Order::insertion);
                f.set("file", r.file);
                f.set("why", std::string(modelpacks::refusal_code(r.why)));
                f.set("size", r.size);
                f.set("listed", r.listed);
                refused.emplace_back(std::move(f));
            }
            o.set("refused", json::Value(std::move(refused)));
        }
        out.emplace_back(std::move(o));
    }
    return json::Value(std::move(out));
}

Result<json::Value> pack_size(const Call& call, AppState& state) {
    std::string id = TRY(arg<std::string>(call, "id"));
    return json::Value(TRY(modelpacks::pack_size(state.engine->models_folder, id)));
}

Result<json::Value> pack_download(const Call& call, AppState& state) {
    std::string id = TRY(arg<std::string>(call, "id"));
    engine::Engine& engine = *state.engine;
    Result<void> outcome;
    {
        auto claim = TRY(modelpacks::begin_download(engine, id));
        outcome = modelpacks::download_pack(engine.packs_folder, id, engine.pack_cancel, engine);
    }
    engine::drop_models(engine);
    TRY(outcome);
    // The scene vectors come from the search pack's text encoder: made now, off the reply's way.
    if (id == "search") scene_vectors::prepare_in_background(state.engine);
    return json::Value();
}

Result<json::Value> pack_remove(const Call& call, AppState& state) {
    std::string id = TRY(arg<std::string>(call, "id"));
    TRY(modelpacks::pack_remove(*state.engine, id));
    if (id == "search") scene_vectors::prepare_in_background(state.engine);
    return json::Value();
}

Result<json::Value> pack_cancel(const Call&, AppState& state) {
    state.engine->pack_cancel.store(true);
    return json::Value();
}

}  // namespace

void add_pack_commands(Commands& commands) {
    // Both may hash a model file of hundreds of MB not seen before: never on the host's thread.
    commands.add("packs_status", Kind::async, packs_status);
    commands.add("pack_size", Kind::async, pack_size);
    commands.add("pack_download", Kind::async, pack_download);
    commands.add("pack_remove", Kind::async, pack_remove);
    commands.add("pack_cancel", Kind::sync, pack_cancel);
}

}  // namespace lib
