// The page's small helpers: the machine's size, the sample photos, the folders of paths
// dropped on the window, the folders that cannot be read, the shares that paths lie on, and
// the reasons of one photo's decision.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "analyze/decide.h"
#include "base/errors.h"
#include "base/fsys.h"
#include "base/room.h"
#include "base/text.h"
#include "commands/samples.h"
#include "commands/settings.h"
#include "engine/engine.h"
#include "engine/scan.h"
#include "library/files.h"
#include "shell/app_state.h"
#include "shell/dispatch.h"

namespace lib {

namespace fs = std::filesystem;

namespace {

Result<json::Value> machine_info(const Call&, AppState&) {
    const engine::MachineInfo info = engine::machine_info();
    json::Object out(json::Order::insertion);
    out.set("memory_gb", info.memory_gb);
    out.set("cores", static_cast<uint64_t>(info.cores));
    out.set("accelerator", info.accelerator);
    return json::Value(std::move(out));
}

// Writes the samples that are missing or whose size is not the compiled-in one; other
// files in the folder, and samples of the right size, are left alone.
Result<json::Value> samples_folder(const Call&, AppState& state) {
    const fs::path folder = state.engine->data_folder / "samples";
    const std::string data = state.engine->data_folder.string();
    if (auto made = fsys::make_dirs(folder.string(), 0777); !made)
        return fail(errors::space_in(made.error(), data, errors::room_for(data, 1)).value_or(made.error().text()));
    for (const samples::File& sample : samples::files()) {
        const std::string path = (folder / sample.name).string();
        auto st = fsys::stat(path, fsys::Follow::no);
        if (st && S_ISREG(st->st_mode) && static_cast<uint64_t>(st->st_size) == sample.bytes.size()) continue;
        std::string_view bytes(reinterpret_cast<const char*>(sample.bytes.data()), sample.bytes.size());
        if (auto written = fsys::replace_file(path, bytes); !written)
            return fail(
                errors::space_in(written.error(), folder.string(), bytes.size()).value_or(written.error().text()));
    }
    return json::Value(text::lossy_utf8(folder.string()));
}

// The folder a dropped path stands for: a folder itself, or the folder of a photo.
std::optional<std::string> dropped_folder(const std::string& path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    fs::path candidate;
    if (fs::is_directory(st)) {
        candidate = path;
    } else if (fs::is_regular_file(st) && files::is_photo_name(path)) {
        fs::path p(path);
        if (!p.has_parent_path()) return std::nullopt;
        candidate = p.parent_path();
    } else {
        return std::nullopt;
    }
    std::string text = text::lossy_utf8(candidate.string());
    while (!text.empty() && text.back() == '/') text.pop_back();
    if (text.empty()) return std::nullopt;
    return text;
}

Result<json::Value> dropped_folders(const Call& call, AppState&) {
    auto paths = TRY(paths_arg(call, "paths"));
    std::vector<std::string> folders;
    for (const std::string& path : paths) {
        auto folder = dropped_folder(path);
        if (folder && std::find(folders.begin(), folders.end(), *folder) == folders.end()) {
            folders.push_back(std::move(*folder));
        }
    }
    return json::to_value(folders);
}

// The given folders whose entries cannot be read, each with why ({path, reason}); a folder
// that is not there is no such folder (`dropped_folders` tells those). Each folder itself
// is tried, not what lies below it: the projects home asks this of every project.
Result<json::Value> unlisted_folders(const Call& call, AppState&) {
    auto paths = TRY(paths_arg(call, "paths"));
    json::Array out;
    for (const std::string& path : paths) {
        if (auto code = files::unlistable(path)) out.push_back(engine::unlisted_value(files::Unlisted{path, *code}));
    }
    return json::Value(std::move(out));
}

// The shares the paths lie on, from the mount table alone: the page names the share it
// waits for without waiting on it.
Result<json::Value> shares_of_paths(const Call& call, AppState&) {
    auto paths = TRY(paths_arg(call, "paths"));
    return json::to_value(lib::path_shares(paths));
}

// The reasons of one photo's last decision in that project; null for another project,
// a photo without a decision, or before any decision.
Result<json::Value> decide_reasons(const Call& call, AppState& state) {
    std::string key = TRY(arg<std::string>(call, "key"));
    std::string path = TRY(arg<std::string>(call, "path"));
    std::optional<std::vector<decide::Reason>> reasons;
    {
        DecideState& d = *state.decide;
        std::lock_guard lock(d.lock);
        if (d.key == key) {
            if (auto it = d.decisions.find(path); it != d.decisions.end()) reasons = it->second.reasons;
        }
    }
    return reasons ? decide::reasons_value(*reasons) : json::Value();
}

}  // namespace

void add_page_commands(Commands& commands) {
    commands.add("machine_info", Kind::sync, machine_info);
    commands.add("samples_folder", Kind::sync, samples_folder);
    // It looks at each path, which may lie on a share that stops answering.
    commands.add("dropped_folders", Kind::look, dropped_folders);
    commands.add("unlisted_folders", Kind::look, unlisted_folders);
    commands.add("path_shares", Kind::sync, shares_of_paths);
    commands.add("decide_reasons", Kind::sync, decide_reasons);
}

}  // namespace lib
