// The page's project list, kept verbatim in "projects.json" in the data folder. Saves
// replace the file through a synced temporary sibling; a file that cannot be read is
// set aside before the page starts over, so an empty list never replaces the user's
// projects, and when it cannot even be set aside, saves are refused until restart.
#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "base/applog.h"
#include "base/errors.h"
#include "base/fsys.h"
#include "base/room.h"
#include "base/text.h"
#include "cache/cache.h"
#include "commands/workspace.h"
#include "engine/engine.h"
#include "shell/app_state.h"
#include "shell/quit.h"

namespace lib {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProjectsFile = "projects.json";
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// Files that could be neither read nor set aside: they must never be replaced.
std::mutex read_only_mutex;
std::set<std::string> read_only_files;

bool is_read_only(const std::string& path) {
    std::lock_guard lock(read_only_mutex);
    return read_only_files.count(path) > 0;
}

std::string projects_path(const engine::Engine& engine) {
    return (engine.data_folder / kProjectsFile).string();
}

std::string temp_path(const std::string& path) {
    return path + ".tmp";  // "projects.json.tmp"
}

Result<json::Value> projects_load(const Call&, AppState& state) {
    const std::string path = projects_path(*state.engine);
    auto bytes = fsys::read_file(path);
    if (bytes && text::is_utf8(*bytes)) return json::Value(std::move(*bytes));
    if (!bytes && bytes.error().code == ENOENT) return Result<json::Value>(std::in_place);
    const std::string error = bytes ? path + ": " + kNotUtf8 : errors::io_text(bytes.error(), path);

    std::lock_guard lock(state.engine->projects_lock);
    const std::string aside = cache::set_aside_path(path).string();
    if (auto moved = fsys::rename(path, aside, fsys::RenameMode::no_replace); moved) {
        applog::write("项目列表读不出来，已移到 " + aside + "：" + error);
        // Not "no file": the page tells the user where the old list went.
        json::Object o;
        o.set("set_aside", json::Value(text::lossy_utf8(aside)));
        return json::Value(std::move(o));
    }
    if (!fs::exists(fs::symlink_status(path))) return Result<json::Value>(std::in_place);  // gone meanwhile
    {
        std::lock_guard ro(read_only_mutex);
        read_only_files.insert(path);
    }
    applog::write("项目列表读不出来，也移不开，不会再写入：" + error);
    return fail(error);
}

Result<json::Value> projects_save(const Call& call, AppState& state) {
    // The program's end waits for it: it may be a tab's last, sent as the tab went away.
    const PageSave running;
    auto text = TRY(arg<std::string>(call, "json"));
    engine::Engine& engine = *state.engine;
    const std::string path = projects_path(engine);
    const std::string temp = temp_path(path);
    std::lock_guard lock(engine.projects_lock);
    if (is_read_only(path)) return fail(path + ": cannot be read or set aside, so it is not replaced");
    const std::string data = engine.data_folder.string();
    if (auto made = fsys::make_dirs(data, 0700); !made)
        return fail(errors::written_text(made.error(), data, errors::room_for(data, 1)));
    // A save that failed takes its temporary with it (nothing would ever read it), before a
    // full disk is told with the data folder, the whole blocks this save needed there and the
    // room there is without it.
    std::string failed_at = temp;
    fsys::IoResult<void> written = [&]() -> fsys::IoResult<void> {
        auto fd = TRY(fsys::open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666));
        TRY(fsys::write_all(fd, text));
        TRY(fsys::fsync(fd));
        TRY(fd.close());
        failed_at = path;
        return fsys::rename(temp, path);
    }();
    if (!written) {
        (void)fsys::remove(temp);
        return fail(errors::written_text(written.error(), failed_at, errors::room_for(data, text.size())));
    }
    (void)fsys::fsync_dir(data);
    return Result<json::Value>(std::in_place);
}

Result<json::Value> projects_quarantine(const Call&, AppState& state) {
    engine::Engine& engine = *state.engine;
    const std::string path = projects_path(engine);
    std::lock_guard lock(engine.projects_lock);
    const std::string aside = cache::set_aside_path(path).string();
    TRY(fsys::on_path(fsys::rename(path, aside, fsys::RenameMode::no_replace), path));
    return json::Value(text::lossy_utf8(aside));
}

}  // namespace

void add_projects_commands(Commands& commands) {
    commands.add("projects_load", Kind::async, projects_load);
    commands.add("projects_save", Kind::async, projects_save);
    commands.add("projects_quarantine", Kind::async, projects_quarantine);
}

}  // namespace lib
