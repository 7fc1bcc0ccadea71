// The self-update commands: asking the release feed, installing the release found, and
// starting the installed version.
#include "commands/settings.h"
#include "engine/engine.h"
#include "shell/app_state.h"
#include "shell/quit.h"
#include "shell/update.h"

namespace lib {

namespace {

// Whether a check can be asked for at all; the page shows no update controls without.
Result<json::Value> update_available(const Call&, AppState& state) {
    return json::Value(state.updates && update::available(state.updates->config));
}

Result<json::Value> update_check(const Call&, AppState& state) {
    if (!state.updates) return fail(std::string(update::kNotAvailable));
    update::Updates& u = *state.updates;
    auto found = TRY(update::check(u.config, state.engine->version));
    {
        std::lock_guard lock(u.pending.lock);
        u.pending.release = found;
    }
    return found ? update::release_json(*found) : json::Value();
}

Result<json::Value> update_install(const Call&, AppState& state) {
    if (!state.updates) return fail("no update checked");
    update::Updates& u = *state.updates;
    std::optional<update::Release> release;
    {
        std::lock_guard lock(u.pending.lock);
        release = u.pending.release;
    }
    if (!release) return fail("no update checked");
    engine::Engine& engine = *state.engine;
    auto progress = [&engine](uint64_t done, std::optional<uint64_t> total) {
        json::Object o(json::Order::insertion);
        o.set("done", done);
        o.set("total", total ? json::Value(*total) : json::Value());
        if (engine.events) engine.events("update-progress", json::Value(std::move(o)));
    };
    auto downloaded = [&engine] {
        if (engine.events) engine.events("update-downloaded", json::Value());
    };
    TRY(update::install(u.config, *release, progress, downloaded));
    return json::Value();
}

// Starts the installed version: the shell ends this copy and starts a new one.
Result<json::Value> update_restart(const Call&, AppState& state) {
    if (state.host) restart(*state.host);
    return json::Value();
}

}  // namespace

void add_update_commands(Commands& commands) {
    commands.add("update_available", Kind::sync, update_available);
    commands.add("update_check", Kind::async, update_check);
    commands.add("update_install", Kind::async, update_install);
    commands.add("update_restart", Kind::sync, update_restart);
}

}  // namespace lib
