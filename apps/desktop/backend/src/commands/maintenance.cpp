// The cache and diagnostics commands: the preview folder's size and its clearing, and
// the diagnostics report written where the user chose. All run on the blocking-task pool.
#include <filesystem>
#include <system_error>

#include "base/diagnostics_report.h"
#include "base/errors.h"
#include "base/fsys.h"
#include "commands/settings.h"
#include "engine/engine.h"
#include "shell/app_state.h"

namespace lib {

namespace fs = std::filesystem;

namespace {

// The bytes of the regular files below a folder; links are not followed and unreadable
// entries count nothing.
uint64_t folder_bytes(const fs::path& folder) {
    uint64_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code e;
        if (it->is_symlink(e) || !it->is_regular_file(e)) continue;
        const uint64_t size = it->file_size(e);
        if (!e) total += size;
    }
    return total;
}

Result<json::Value> cache_size(const Call&, AppState& state) {
    return json::Value(static_cast<uint64_t>(folder_bytes(state.engine->previews_folder)));
}

Result<json::Value> clear_cache(const Call&, AppState& state) {
    const fs::path& previews = state.engine->previews_folder;
    std::error_code ec;
    fs::remove_all(previews, ec);
    if (ec) return fail(errors::IoError::os(ec.value()).text());
    if (auto made = fsys::make_dirs(previews.string(), 0777); !made) return fail(made.error().text());
    return json::Value();
}

Result<json::Value> diagnostics_export(const Call& call, AppState& state) {
    std::string out = TRY(path_arg(call, "out"));
    return json::Value(TRY(diagnostics::report(*state.engine, out, state.nas.get())));
}

}  // namespace

void add_maintenance_commands(Commands& commands) {
    commands.add("cache_size", Kind::async, cache_size);
    commands.add("clear_cache", Kind::async, clear_cache);
    commands.add("diagnostics_export", Kind::async, diagnostics_export);
}

}  // namespace lib
