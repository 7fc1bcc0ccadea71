// The commands of the window's own life: the menu's language and the page's answer
// to "flush-before-quit".
#include "shell/app_state.h"
#include "shell/dispatch.h"
#include "shell/host.h"
#include "shell/quit.h"

namespace lib {

namespace {

// Rebuilds the menu for the page's language, and tells the host the language the user chose
// ("choice": "system" or a locale); the back end keeps no locale of its own.
Result<json::Value> set_locale(const Call& call, AppState& state) {
    std::string locale = TRY(arg<std::string>(call, "locale"));
    auto choice = TRY(opt_arg<std::string>(call, "choice"));
    // The host keeps the choice from run to run: only the page's own choices are kept.
    if (choice && *choice != "system" && *choice != "en" && *choice != "zh-CN") {
        return fail("choice must be \"system\", \"en\" or \"zh-CN\"");
    }
    if (!state.host) return fail("the window is not available");
    if (choice) state.host->set_page_language(*choice == "system" ? std::string_view() : std::string_view(*choice));
    TRY(state.host->set_menu(locale));
    return Result<json::Value>(std::in_place);
}

Result<json::Value> quit_ready_command(const Call&, AppState& state) {
    if (state.host) quit_ready(*state.host);
    return Result<json::Value>(std::in_place);
}

}  // namespace

void add_window_commands(Commands& commands) {
    commands.add("set_locale", Kind::sync, set_locale);
    commands.add("quit_ready", Kind::sync, quit_ready_command);
}

}  // namespace lib
