// The taste file: every style's taste written where the user chose, with the page's
// settings, and read back into the styles on another computer.
#include "commands/workspace.h"
#include "engine/engine.h"
#include "shell/app_state.h"
#include "taste/merge.h"
#include "taste/taste.h"

namespace lib {

namespace {

Result<json::Value> taste_export(const Call& call, AppState& state) {
    auto path = TRY(path_arg(call, "path"));
    auto settings = TRY(arg<json::Value>(call, "settings"));
    auto [text, counts] = TRY(prefs::export_taste(*state.engine, settings));
    TRY(prefs::write_taste_file(path, text));
    return json::to_value(counts);
}

Result<json::Value> taste_import(const Call& call, AppState& state) {
    auto path = TRY(path_arg(call, "path"));
    auto [counts, settings] = TRY(prefs::import_taste_file(*state.engine, path));
    return json::Value(json::Array{json::to_value(counts), std::move(settings)});
}

}  // namespace

void add_taste_commands(Commands& commands) {
    commands.add("taste_export", Kind::async, taste_export);
    commands.add("taste_import", Kind::async, taste_import);
}

}  // namespace lib
