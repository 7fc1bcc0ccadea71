// Start-up: the one place where the program's own state comes into being. It fills
// the core's registration points, fixes the folders, loads the taste styles, starts
// the NAS client thread, builds the one shared Engine and the managed states.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "shell/app_state.h"

namespace lib {

inline constexpr const char* kAppIdentifier = "com.zephlin.app";

// The folders of a run; none is created by resolving it.
struct AppFolders {
    std::filesystem::path data;      // app_data_dir()
    std::filesystem::path cache;     // the per-application cache folder (not kept itself)
    std::filesystem::path previews;  // "thumbs" in the cache folder
    std::filesystem::path models;    // "models" in the data folder
    std::filesystem::path logs;      // "logs" in the data folder
};

// The per-application data folder: $XDG_DATA_HOME (else ~/.local/share) joined with the
// identifier; "zephlin" in the system temporary folder when neither can be resolved.
// Resolved afresh on every call; never fails.
std::filesystem::path app_data_dir();

// The per-application cache folder: $XDG_CACHE_HOME (else ~/.cache) joined with the
// identifier; "zephlin-cache" in the system temporary folder when neither can be resolved.
std::filesystem::path app_cache_dir();

// All folders of a run, from app_data_dir and app_cache_dir.
AppFolders resolve_folders();

// Starts a program (looked up on PATH) with `argv` (its name first) as they are, never
// through a shell; its standard input is /dev/null, and so is its standard output when
// `quiet`. Answers its process id, or the error of the start.
Result<pid_t> spawn_program(const std::vector<std::string>& argv, bool quiet = false);

// Waits for the process started by spawn_program; true when it exited with status 0.
bool exited_well(pid_t pid);

// Runs a program (looked up on PATH) with the arguments, capturing its output, and
// waits for it: its standard output decoded as UTF-8 (invalid sequences replaced)
// and trimmed, when it exited with status 0 and printed something; otherwise nothing.
std::optional<std::string> command_output(const std::string& program, const std::vector<std::string>& args = {});

// The name of this computer for the Engine: the host name, else "Linux".
std::string machine_name();

// Removes from the data folder the temporary files an earlier run left when it was
// killed or its disk filled up: the fixed names its files are written through, changed
// before this run started, and fresh temporaries (fsys::temp_name) of processes that
// are gone. Answers how many went.
size_t remove_stale_temporaries(const std::filesystem::path& data_folder);

// Builds the program's state: registration points (image and vision helpers, trash),
// the proxy follower's first pass, folders (data and logs folders created 0700), log and
// crash folders with the crash hook, styles, the NAS client thread, the Engine with its
// event sink around `emit`, the device name and the preview trim thread. Answers the
// managed states; fails only when the NAS client thread cannot be started.
Result<std::shared_ptr<AppState>> setup(Emit emit);

// A failed setup as the fatal error it is: "Failed to setup app: {error}" on standard
// error and as a crash report in the logs folder (named by setup, or found here when
// setup failed before it got that far).
void report_setup_failure(const std::string& error);

}  // namespace lib
