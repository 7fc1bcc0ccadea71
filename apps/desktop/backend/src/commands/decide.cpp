// decide_photos: keep, review or reject for every photo of a scanned project, answered
// compactly (one letter per photo, the path list only when the page lacks it), with
// the full decisions kept in the DecideState for the inspector's reasons.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analyze/decide.h"
#include "commands/workspace.h"
#include "engine/engine.h"
#include "shell/app_state.h"

namespace lib {

namespace {

char letter(decide::State state) {
    switch (state) {
        case decide::State::keep:
            return 'k';
        case decide::State::review:
            return 'r';
        case decide::State::reject:
            break;
    }
    return 'x';
}

Result<json::Value> decide_photos(const Call& call, AppState& state) {
    DecideState& ds = *state.decide;
    const uint64_t ticket = ++ds.next_call;
    auto key = TRY(arg<std::string>(call, "key"));
    decide::Settings settings;
    settings.keep_ratio = TRY(arg<float>(call, "keepRatio"));
    settings.best_only = TRY(opt_arg<std::string>(call, "pickMode")) == std::optional<std::string>("best");
    settings.one_per_group = TRY(opt_arg<bool>(call, "onePerGroup")).value_or(false);
    settings.overrides = TRY((arg<std::map<std::string, std::string>>(call, "overrides")));
    auto known_rev = TRY(opt_arg<uint64_t>(call, "knownRev"));
    engine::Engine& engine = *state.engine;

    std::optional<decide::Decisions> decisions = engine.decide_lists.with(
        [&](const auto& lists) -> std::optional<decide::Decisions> {
            for (const auto& [project, photos] : lists) {
                if (project == key) return decide::decide(photos, settings);
            }
            return std::nullopt;
        });
    if (!decisions) return fail("stale");

    std::vector<std::string> paths;
    paths.reserve(decisions->size());
    for (const auto& [path, d] : *decisions) paths.push_back(path);
    std::sort(paths.begin(), paths.end());

    std::lock_guard lock(ds.lock);
    const bool newest = ticket > ds.stored_call;
    // Revision 0 names no stored list: an older call whose list is no longer the kept
    // one answers with its own paths.
    uint64_t rev = 0;
    if (newest) {
        ds.stored_call = ticket;
        if (ds.key != key || ds.paths != paths) {
            ++ds.rev;
            ds.key = key;
            ds.paths = std::move(paths);
        }
        rev = ds.rev;
    } else if (ds.key == key && ds.paths == paths) {
        rev = ds.rev;
    }
    const std::vector<std::string>& order = rev != 0 ? ds.paths : paths;
    std::string states;
    states.reserve(order.size());
    json::Array manual;
    for (size_t i = 0; i < order.size(); ++i) {
        const decide::Decision& d = decisions->at(order[i]);
        states.push_back(letter(d.state));
        if (d.manual) manual.push_back(json::Value(static_cast<uint64_t>(i)));
    }

    json::Object reply(json::Order::insertion);
    reply.set("rev", rev);
    if (rev == 0 || !known_rev || *known_rev != rev) {
        json::Array list;
        list.reserve(order.size());
        for (const std::string& p : order) list.push_back(json::Value(p));
        reply.set("paths", std::move(list));
    }
    if (newest) ds.decisions = std::move(*decisions);
    reply.set("states", std::move(states));
    reply.set("manual", std::move(manual));
    return json::Value(std::move(reply));
}

}  // namespace

void add_decide_commands(Commands& commands) {
    commands.add("decide_photos", Kind::async, decide_photos);
}

}  // namespace lib
