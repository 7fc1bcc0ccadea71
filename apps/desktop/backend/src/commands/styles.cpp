// The style and preference commands: the learning summary of one style and the style
// list, read and changed on the main thread.
#include "commands/settings.h"
#include "engine/engine.h"
#include "shell/app_state.h"
#include "taste/ops.h"

namespace lib {

namespace {

// An absent, null or empty `style` picks the default style.
Result<json::Value> prefs_info(const Call& call, AppState& state) {
    auto style = TRY(opt_arg<std::string>(call, "style"));
    return json::to_value(prefs::prefs_info(*state.engine, style));
}

Result<json::Value> prefs_reset(const Call& call, AppState& state) {
    auto style = TRY(opt_arg<std::string>(call, "style"));
    return json::to_value(TRY(prefs::prefs_reset(*state.engine, style)));
}

Result<json::Value> styles_list(const Call&, AppState& state) {
    return json::to_value(prefs::styles_info(*state.engine));
}

Result<json::Value> style_create(const Call& call, AppState& state) {
    std::string name = TRY(arg<std::string>(call, "name"));
    return json::to_value(TRY(prefs::style_create(*state.engine, name)));
}

Result<json::Value> style_rename(const Call& call, AppState& state) {
    std::string id = TRY(arg<std::string>(call, "id"));
    std::string name = TRY(arg<std::string>(call, "name"));
    return json::to_value(TRY(prefs::style_rename(*state.engine, id, name)));
}

Result<json::Value> style_delete(const Call& call, AppState& state) {
    std::string id = TRY(arg<std::string>(call, "id"));
    return json::to_value(TRY(prefs::style_delete(*state.engine, id)));
}

}  // namespace

void add_style_commands(Commands& commands) {
    commands.add("prefs_info", Kind::sync, prefs_info);
    commands.add("prefs_reset", Kind::sync, prefs_reset);
    commands.add("styles_list", Kind::sync, styles_list);
    commands.add("style_create", Kind::sync, style_create);
    commands.add("style_rename", Kind::sync, style_rename);
    commands.add("style_delete", Kind::sync, style_delete);
}

}  // namespace lib
