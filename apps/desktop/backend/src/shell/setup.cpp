/*
 * Builds the application's shared state at start-up, and holds the folder, child process and
 * failure report functions that go with it. Setup works out the folders, clears leftovers, directs
 * crash reports and logs, loads the styles, starts the NAS client and then makes the engine, since
 * later steps use what earlier ones prepared. The engine's events leave through the scan row sink,
 * while the state keeps its own copy of the emitter. The proxy, the NAS connections and the
 * trimming of previews are handed to threads, so the state is returned without waiting for them.
 */
#include "shell/setup.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/applog.h"
#include "base/diagnostics.h"
#include "base/errors.h"
#include "base/fsys.h"
#include "base/text.h"
#include "base/version.h"
#include "engine/engine.h"
#include "engine/scene_vectors.h"
#include "gpu/clipgpu.h"
#include "helpers/image_client.h"
#include "helpers/vision.h"
#include "library/thumbcache.h"
#include "nas/serve.h"
#include "nas/status.h"
#include "shell/app_config.h"
#include "shell/update.h"
#include "shell/dispatch.h"
#include "shell/proxy.h"
#include "shell/resources.h"
#include "shell/scan_rows.h"
#include "shell/trash.h"
#include "taste/store.h"

extern char** environ;

namespace lib {

namespace fs = std::filesystem;

// Waits for the scene vector work on the engine before the state lets go of its reference. The
// engine is still null when setup gave up early because the NAS client did not start.
AppState::~AppState() {
    if (engine) scene_vectors::wait_idle(*engine);
}

namespace {
// A relative path counts as unset, so the result never depends on the working directory:
// XDG_DATA_HOME=data with HOME=/home/u gives /home/u/.local/share. Nothing comes back when neither
// variable holds an absolute path.
std::optional<fs::path> xdg_folder(const char* variable, const char* home_default) {
    const char* set = std::getenv(variable);
    if (set && *set && fs::path(set).is_absolute()) return fs::path(set);
    const char* home = std::getenv("HOME");
    if (home && *home && fs::path(home).is_absolute()) return fs::path(home) / home_default;
    return std::nullopt;
}

fs::path temp_folder() {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : tmp;
}
}  // namespace

fs::path app_data_dir() {
    auto base = xdg_folder("XDG_DATA_HOME", ".local/share");
    return base ? *base / kAppIdentifier : temp_folder() / "zephlin";
}

// The fallback name differs from that of the data folder, so the two stay apart even when both end
// up in the temporary folder.
fs::path app_cache_dir() {
    auto base = xdg_folder("XDG_CACHE_HOME", ".cache");
    return base ? *base / kAppIdentifier : temp_folder() / "zephlin-cache";
}

AppFolders resolve_folders() {
    AppFolders f;
    f.data = app_data_dir();
    f.cache = app_cache_dir();
    f.previews = f.cache / "thumbs";
    f.models = f.data / "models";
    f.logs = f.data / "logs";
    return f;
}

// Needs at least one element, since the first is the program looked up on PATH. The child reads
// from /dev/null; quiet silences its standard output, while its error output still goes where ours
// does. On success the caller owns the process id and has to wait for it, as exited_well does, or
// the ended child remains a zombie.
Result<pid_t> spawn_program(const std::vector<std::string>& argv_text, bool quiet) {
    std::vector<std::string> args = argv_text;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (quiet) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // The error number is the return value here, not errno.
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(errors::IoError::os(rc).text());
    return pid;
}

// A signal that interrupts the wait only repeats it. A child killed by a signal counts as failed,
// as does one that cannot be waited for.
bool exited_well(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs the program to its end and gives its trimmed output; a failed start, a non-zero exit and
// blank output all give nothing. It blocks the caller until the child closes its output and exits,
// with no time limit.
std::optional<std::string> command_output(const std::string& program, const std::vector<std::string>& args) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of children. The duplicate made on the child's
    // standard output does not inherit the flag, so that one stays open.
    if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Our copy of the writing end must go before the reading starts: while it is open, the read
    // below would never see the end of the output.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(out[0]);
    // The output is read to the end before the wait; the other way round, a child that fills the
    // pipe would block on writing while we wait for its exit.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    std::string trimmed = text::trim(text::lossy_utf8(text));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::string machine_name() {
    // The zeroed buffer and the length one short of its size keep the name terminated even when it
    // is cut off.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) {
        std::string name = text::trim(text::lossy_utf8(host));
        if (!name.empty()) return name;
    }
    if (auto name = command_output("hostname")) return *name;
    return "Linux";
}

namespace {
// Starts a detached thread; a thread that cannot start stops the program with `what`.
void spawn_detached(const char* what, std::function<void()> body) {
    try {
        std::thread([body = std::move(body)] {
            try {
                // An exception that left the thread's function would end the whole program through
                // std::terminate, so a failed background job is logged and dropped.
                body();
            } catch (const std::exception& e) {
                applog::write(std::string("background thread failed: ") + e.what());
            } catch (...) {
                applog::write("background thread failed");
            }
        }).detach();
    } catch (const std::system_error&) {
        applog::write(what);
        std::abort();
    }
}

// The fixed temporary names the data folder's files are written through.
constexpr std::array<std::string_view, 7> kDataTemporaries = {
    "projects.json.tmp", "nas.json.tmp", "backup.json.tmp",    "secrets.json.tmp",
    "secrets.key.tmp",   "styles.tmp",   "analysis-cache.tmp",
};

}  // namespace

// The fixed names contain no process id, so they are reported with owner 0; for other names
// temp_owner decides whether there is an owner to report.
size_t remove_stale_temporaries(const std::filesystem::path& data_folder) {
    return fsys::remove_stale(data_folder.string(), [](std::string_view name) -> std::optional<pid_t> {
        for (std::string_view fixed : kDataTemporaries) {
            if (name == fixed) return pid_t{0};
        }
        return fsys::temp_owner(name);
    });
}

void report_setup_failure(const std::string& error) {
    const std::string message = "Failed to setup app: " + error;
    std::fprintf(stderr, "%s\n", message.c_str());
    // Setup sets this folder before its first step that can return an error, so the branch serves
    // a failure that came earlier. The folder must be known before the hook is called below.
    if (!engine::CRASH_DIR.get()) {
        AppFolders folders = resolve_folders();
        (void)fsys::make_dirs(folders.logs.string(), 0700);
        engine::CRASH_DIR.set(folders.logs);
    }
    diagnostics::panic_hook(diagnostics::PanicInfo{message, {}, 0, 0}, [](const auto&) {});
}

Result<std::shared_ptr<AppState>> setup(Emit emit) {
    register_image_helper();
    vision::register_vision_launcher();
    // Only a real graphics card is worth the build; without one the scorer stays on ONNX Runtime.
    clipgpu::register_gpu_encoder();
    trash::register_trash();
    AppFolders folders = resolve_folders();
    spawn_refresh_proxy(folders.data);

    // The data folder holds the taste and the NAS list: closed to other users.
    (void)fsys::make_dirs(folders.data.string(), 0700);
    (void)fsys::make_dirs(folders.logs.string(), 0700);
    // What an earlier run left half written when it was killed or its disk filled up.
    (void)remove_stale_temporaries(folders.data);
    // Set before the hook is installed, so that a panic from then on finds its folder.
    engine::CRASH_DIR.set(folders.logs);
    engine::LOG_DIR.set(folders.logs);
    diagnostics::install_panic_hook();
    // A command body that fails without going through the hook still leaves a report.
    set_body_failure_hook([](std::string_view message) {
        diagnostics::panic_hook(diagnostics::PanicInfo{std::string(message), {}, 0, 0}, [](const auto&) {});
    });
    (void)fsys::make_dirs(folders.previews.string(), 0700);

    // Read only after the leftovers are cleared, and handed over to the engine further down.
    prefs::Styles styles = prefs::load_styles(folders.data);

    auto state = std::make_shared<AppState>();
    // Copied here because the original is moved into the engine's event sink below.
    state->emit = emit;
    // A failure returns from setup here, before an engine exists; the proxy thread is already
    // running by then and carries on.
    state->nas = TRY(nas::start_client());
    engine::Folders engine_folders{folders.data, folders.previews, folders.models, folders.models};
    // The update feed and key of the compiled-in configuration (the feed possibly replaced
    // by one's own); a broken configuration leaves the updater without a feed unless one is
    // named, and without a key (nothing can be installed then).
    state->updates = std::make_shared<update::Updates>();
    if (auto config = generated_context()) {
        state->updates->config = update::config_for(
            update::asked_endpoints(config->update_endpoints, config->update_pubkey), config->update_pubkey);
    } else {
        state->updates->config = update::config_for(update::asked_endpoints({}, {}), {});
    }
    state->engine = std::make_shared<engine::Engine>(std::move(engine_folders), std::string(version::text()),
                                                     make_event_sink(std::move(emit)), std::move(styles));
    // The name may come from running a child process, which setup waits for.
    engine::set_device_name(*state->engine, machine_name());
    nas::install_client(*state->engine, state->nas);
    nas::install_mirror_sync();
    // Connecting every enabled source can take seconds per server: never on the way to the window.
    spawn_detached("failed to spawn thread", [engine = state->engine] { nas::connect_all(engine); });
    // The scene vectors made at an earlier run are read back and checked (or made) in the background.
    scene_vectors::prepare_in_background(state->engine);

    // The path is captured by value because the thread can outlive this function and its local
    // folders.
    spawn_detached("failed to spawn thread", [previews = folders.previews] { thumbcache::trim(previews); });
    return state;
}

}  // namespace lib
