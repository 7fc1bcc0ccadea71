// Start-up: the one place where the program's own state comes into being. It fills
// the core's registration points, fixes the folders, loads the taste styles, starts
// the NAS client thread, builds the one shared Engine and the managed states.
#pragma once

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

// Runs a program (looked up on PATH) with the arguments, capturing its output, and
// waits for it: its standard output decoded as UTF-8 (invalid sequences replaced)
// and trimmed, when it exited with status 0 and printed something; otherwise nothing.
std::optional<std::string> command_output(const std::string& program, const std::vector<std::string>& args = {});

// The name of this computer for the Engine: the host name, else "Linux".
std::string machine_name();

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
