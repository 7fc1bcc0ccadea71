// The commands whose whole body lives in the shell.
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "base/errors.h"
#include "base/fsys.h"
#include "base/room.h"
#include "base/pathorder.h"
#include "base/text.h"
#include "engine/engine.h"
#include "library/files.h"
#include "shell/app_state.h"
#include "shell/dispatch.h"
#include "shell/setup.h"
#include "taste/ops.h"

namespace lib {

namespace fs = std::filesystem;

namespace {

// Opens a folder with the desktop's opener: the path travels as one argument and never
// through a shell. Nobody waits for the opener, but its exit is collected.
void open_folder(const std::string& folder) {
    auto pid = spawn_program({"xdg-open", folder});
    if (!pid) return;
    std::thread([pid = *pid] { (void)exited_well(pid); }).detach();
}

std::string parent_folder(const std::string& path) {
    fs::path item(path);
    return item.has_parent_path() ? item.parent_path().string() : path;
}

// Without a session bus there is no file manager to ask; looking for one could start
// a bus of its own.
bool session_bus_known() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    return runtime && *runtime && fs::is_socket(fs::path(runtime) / "bus", ec);
}

// Asks the file manager to show the item selected (org.freedesktop.FileManager1), and
// opens its folder when no file manager answers. Both run from the program's main loop
// (the default context), whichever thread asks.
void show_item(const std::string& path) {
    if (!session_bus_known()) return open_folder(parent_folder(path));
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::string> path(static_cast<std::string*>(data));
            GDBusConnection* bus = g_bus_get_finish(result, nullptr);
            gchar* uri = bus ? g_filename_to_uri(path->c_str(), nullptr, nullptr) : nullptr;
            if (!uri) {
                if (bus) g_object_unref(bus);
                return open_folder(parent_folder(*path));
            }
            const gchar* uris[] = {uri, nullptr};
            g_dbus_connection_call(
                bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                [](GObject* source, GAsyncResult* res, gpointer data) {
                    std::unique_ptr<std::string> path(static_cast<std::string*>(data));
                    GError* error = nullptr;
                    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
                    if (reply) {
                        g_variant_unref(reply);
                    } else {
                        g_error_free(error);
                        open_folder(parent_folder(*path));
                    }
                },
                path.release());
            g_free(uri);
            g_object_unref(bus);
        },
        new std::string(path));
}

// Shows an existing local item in the file manager; the path is checked first, since it
// travels to other programs.
Result<json::Value> reveal(const Call& call, AppState&) {
    std::string path = TRY(arg<std::string>(call, "path"));
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
        return fail(path + ": not an absolute path");
    }
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return fail(path + ": " + errors::IoError::os(errno).text());
    show_item(path);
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

// The user's home: $HOME when it is an absolute path.
std::optional<fs::path> home_folder() {
    const char* home = std::getenv("HOME");
    if (home && *home == '/') return fs::path(home);
    return std::nullopt;
}

// The desktop's download folder: XDG_DOWNLOAD_DIR of user-dirs.dirs, else ~/Downloads.
std::optional<fs::path> download_folder(const fs::path& home) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    fs::path dirs = (config && *config == '/' ? fs::path(config) : home / ".config") / "user-dirs.dirs";
    std::ifstream in(dirs);
    for (std::string line; std::getline(in, line);) {
        constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
        if (!line.starts_with(key) || line.size() < key.size() + 1 || line.back() != '"') continue;
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        if (value.starts_with("$HOME/")) return home / value.substr(6);
        if (value.starts_with("/")) return fs::path(value);
    }
    return home / "Downloads";
}

// True when a folder missing at `path` can be made: the nearest folder above it that is
// there is a folder the user may write into (not a file in the way).
bool can_make_folder(const fs::path& path) {
    std::error_code ec;
    fs::path at = path;
    while (!fs::exists(fs::symlink_status(at, ec)) && at.has_relative_path()) at = at.parent_path();
    return at != path && fs::is_directory(at, ec) && access(at.c_str(), W_OK | X_OK) == 0;
}

// A path typed in a browser, where no folder dialog exists: "~" is the home, a path
// without a leading "/" is taken from the home, and a bare file name to save goes to the
// download folder. The kinds: "folder" and "file" to open, "save" a file to write, "target"
// a folder to write into. Answers the full path and, when it cannot be used as it is, why:
// "missing", "not_folder", "not_file" (also a folder given as the name to save),
// "no_parent" (no folder to save into), "exists" (a file to save over, which the user
// must agree to), "unlisted" with "reason" (a folder to open whose entries cannot be read,
// the reason as the listing names it) or "create" with "folder": the folder to save into
// (or the target) is not there yet but can be made, which `create` true then does.
Result<json::Value> typed_path(const Call& call, AppState&) {
    std::string typed = text::trim(TRY(arg<std::string>(call, "path")));
    std::string kind = TRY(arg<std::string>(call, "kind"));
    const bool create = TRY(opt_arg<bool>(call, "create")).value_or(false);
    if (kind != "folder" && kind != "file" && kind != "save" && kind != "target") {
        return fail(invalid_args("kind", call.name, "unknown kind " + kind));
    }
    if (typed.empty() || typed.find('\0') != std::string::npos) return fail("no path given");
    const auto home = home_folder();
    fs::path path;
    if (typed == "~" || typed.starts_with("~/")) {
        if (!home) return fail("the home folder is not known");
        path = *home / typed.substr(std::min<size_t>(typed.size(), 2));
    } else if (typed.front() == '/') {
        path = typed;
    } else if (!home) {
        return fail("the home folder is not known");
    } else if (kind == "save" && typed.find('/') == std::string::npos) {
        fs::path downloads = *download_folder(*home);
        (void)fsys::make_dirs(downloads.string(), 0700);
        path = downloads / typed;
    } else {
        path = *home / typed;
    }
    path = path.lexically_normal();
    std::string full = path.string();
    if (full.size() > 1 && full.back() == '/') full.pop_back();
    std::error_code ec;
    std::optional<std::string> problem;
    std::optional<fs::path> to_make;  // the folder that is missing, when it can be made
    // A missing folder that can be made is made when asked, else named for the question.
    auto missing_folder = [&](const fs::path& folder, const char* otherwise) -> Result<void> {
        if (!can_make_folder(folder)) {
            problem = otherwise;
        } else if (!create) {
            problem = "create";
            to_make = folder;
        } else if (auto made = fsys::make_dirs(folder.string(), 0777); !made) {
            // A full disk names the folder that had no room for it.
            const std::string in(pathorder::parent(folder.string()));
            return fail(errors::space_in(made.error(), in, errors::room_for(in, 1)).value_or(made.error().text()));
        }
        return {};
    };
    std::optional<int> unlisted;  // why a folder to open cannot be read
    if (kind == "folder") {
        struct stat st {};
        if (::stat(full.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) problem = "missing";
            else unlisted = errno;
        } else if (!S_ISDIR(st.st_mode)) {
            problem = "not_folder";
        } else {
            unlisted = files::unlistable(full);
        }
        if (unlisted) problem = "unlisted";
    } else if (kind == "file") {
        if (!fs::exists(path, ec)) problem = "missing";
        else if (!fs::is_regular_file(path, ec)) problem = "not_file";
    } else if (kind == "target") {
        if (fs::exists(fs::symlink_status(path, ec))) {
            if (!fs::is_directory(path, ec)) problem = "not_folder";
        } else {
            TRY(missing_folder(fs::path(full), "missing"));
        }
    } else if (fs::is_directory(path, ec)) {
        problem = "not_file";
    } else if (!fs::is_directory(fs::path(full).parent_path(), ec)) {
        TRY(missing_folder(fs::path(full).parent_path(), "no_parent"));
    } else if (fs::exists(fs::symlink_status(path, ec))) {
        problem = "exists";
    }
    json::Object o(json::Order::insertion);
    o.set("path", json::Value(text::lossy_utf8(full)));
    o.set("problem", problem ? json::Value(*problem) : json::Value());
    if (to_make) o.set("folder", json::Value(text::lossy_utf8(to_make->string())));
    if (unlisted) o.set("reason", json::Value(files::unlisted_reason(*unlisted)));
    return json::Value(std::move(o));
}

}  // namespace

void add_shell_commands(Commands& commands) {
    // These touch the path they are given, which may lie on a share that stops answering.
    commands.add("reveal", Kind::async, reveal);
    commands.add("typed_path", Kind::look, typed_path);
    commands.add("scan_cancel", Kind::sync, scan_cancel);
    commands.add("diagnostics_dir", Kind::sync, diagnostics_dir);
    commands.add("style_set_default", Kind::sync, style_set_default);
    add_window_commands(commands);
    add_overlay_shell_commands(commands);
}

}  // namespace lib
