// export_photos and export_cancel: the picked photos (with their RAW files on request)
// copied into a folder or a NAS share, and the flag that stops a running export.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "commands/files.h"
#include "engine/engine.h"
#include "library/exporter.h"
#include "shell/app_state.h"

namespace lib {
namespace {

Result<json::Value> export_photos(const Call& call, AppState& state) {
    auto paths = TRY(paths_arg(call, "paths"));
    auto dest = TRY(path_arg(call, "dest"));
    auto with_raw = TRY(opt_arg<bool>(call, "withRaw")).value_or(false);
    auto nas = state.nas ? state.nas : state.engine->nas_client.get();
    auto result = TRY(exporter::export_photos(*state.engine, std::move(nas), paths, dest,
                                              with_raw ? exporter::WithRaw::yes : exporter::WithRaw::no));
    return exporter::to_json(result);
}

// Runs on the main thread while an export runs; the export reads the flag between files.
Result<json::Value> export_cancel(const Call&, AppState& state) {
    state.engine->export_cancel->store(true, std::memory_order_relaxed);
    return Result<json::Value>(std::in_place);
}

}  // namespace

void add_export_commands(Commands& commands) {
    commands.add("export_photos", Kind::async, export_photos);
    commands.add("export_cancel", Kind::sync, export_cancel);
}

}  // namespace lib
