// The commands whose whole body lives in the shell.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/errors.h"
#include "base/fsys.h"
#include "base/text.h"
#include "engine/engine.h"
#include "shell/app_state.h"
#include "shell/dispatch.h"
#include "taste/ops.h"

extern char** environ;

namespace lib {

namespace fs = std::filesystem;

namespace {

// Shows the item in the file manager: its folder opened by the desktop's opener. The
// path travels as one argument and never through a shell.
Result<json::Value> reveal(const Call& call, AppState&) {
    std::string path = TRY(arg<std::string>(call, "path"));
    fs::path item(path);
    std::string folder = item.has_parent_path() ? item.parent_path().string() : path;
    std::vector<std::string> argv_text{"xdg-open", folder};
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(errors::IoError::os(rc).text());
    // Nobody waits for the opener, but its exit is collected so that it leaves no zombie.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return Result<json::Value>(std::in_place);
}

Result<json::Value> scan_cancel(const Call& call, AppState& state) {
    auto key = TRY(opt_arg<std::string>(call, "key"));
    if (key) {
        engine::cancel_scan(*state.engine, *key);
    } else {
        engine::cancel_all_scans(*state.engine);
    }
    return Result<json::Value>(std::in_place);
}

Result<json::Value> diagnostics_dir(const Call&, AppState& state) {
    fs::path logs = state.engine->data_folder / "logs";
    (void)fsys::make_dirs(logs.string(), 0700);
    return json::Value(text::lossy_utf8(logs.string()));
}

// Makes a style the default (an unknown id changes nothing), saves, answers the list.
Result<json::Value> style_set_default(const Call& call, AppState& state) {
    std::string id = TRY(arg<std::string>(call, "id"));
    return json::to_value(TRY(prefs::style_set_default(*state.engine, id)));
}

}  // namespace

void add_shell_commands(Commands& commands) {
    commands.add("reveal", Kind::sync, reveal);
    commands.add("scan_cancel", Kind::sync, scan_cancel);
    commands.add("diagnostics_dir", Kind::sync, diagnostics_dir);
    commands.add("style_set_default", Kind::sync, style_set_default);
    add_window_commands(commands);
}

}  // namespace lib
