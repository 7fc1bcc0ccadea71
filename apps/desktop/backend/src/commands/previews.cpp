// The commands that show a photo: its facts (photo_info), small thumbnails before a
// scan (preview_thumbs), the large preview of the single-photo view, a full-resolution
// crop of a zoomed part (photo_detail) and the video of a motion photo (motion_clip).
// Each answers the path of a file in the preview folder that the page then loads.
#include <optional>
#include <string>
#include <vector>

#include "base/fsys.h"
#include "commands/files.h"
#include "engine/cache.h"
#include "engine/engine.h"
#include "engine/passes.h"
#include "json/json.h"
#include "library/photo_info.h"
#include "library/previews.h"
#include "shell/app_state.h"
#include "shell/asset_scope.h"

namespace lib {
namespace {

previews::Look look_of(engine::Engine& engine, const std::string& path) {
    engine::CachedLook look = engine::cached_entry(engine, path);
    return previews::Look{look.width, look.height, look.rotation};
}

// Each path may cost a decode, so one call is held to what a page shows at once.
constexpr size_t kMaxThumbPaths = 1000;

Result<json::Value> photo_info(const Call& call, AppState&) {
    auto path = TRY(path_arg(call, "path"));
    return photoinfo::to_json(photoinfo::photo_info(path));
}

Result<json::Value> preview_thumbs(const Call& call, AppState& state) {
    auto paths = TRY(paths_arg(call, "paths", kMaxThumbPaths));
    const auto& folder = state.engine->previews_folder;
    (void)fsys::make_dirs(folder.string(), 0777);  // a failure shows as null thumbnails
    json::Array out;
    for (auto& thumb : engine::preview_thumbs(paths, folder)) {
        out.push_back(thumb ? json::Value(std::move(*thumb)) : json::Value());
    }
    return out;
}

Result<json::Value> large_preview(const Call& call, AppState& state) {
    auto path = TRY(path_arg(call, "path"));
    bool full = TRY(opt_arg<bool>(call, "full")).value_or(false);
    bool allowed = full && lib::asset_scope().allows(path);
    auto shown = TRY(previews::large_preview(state.engine->previews_folder, path, full, allowed,
                                             look_of(*state.engine, path)));
    if (shown == path) lib::asset_scope().allow_file(path);  // the page loads the photo itself
    return json::Value(std::move(shown));
}

Result<json::Value> photo_detail(const Call& call, AppState& state) {
    auto path = TRY(path_arg(call, "path"));
    previews::Rect rect;
    rect.x = TRY(arg<double>(call, "x"));
    rect.y = TRY(arg<double>(call, "y"));
    rect.w = TRY(arg<double>(call, "w"));
    rect.h = TRY(arg<double>(call, "h"));
    auto out_width = TRY(arg<uint32_t>(call, "outW"));
    return json::Value(TRY(previews::detail_crop(state.engine->previews_folder, path, rect, out_width,
                                                 look_of(*state.engine, path))));
}

Result<json::Value> motion_clip(const Call& call, AppState& state) {
    auto path = TRY(path_arg(call, "path"));
    return json::Value(TRY(previews::motion_clip(state.engine->previews_folder, path)));
}

}  // namespace

void add_preview_commands(Commands& commands) {
    commands.add("photo_info", Kind::async, photo_info);
    commands.add("preview_thumbs", Kind::async, preview_thumbs);
    commands.add("large_preview", Kind::async, large_preview);
    commands.add("photo_detail", Kind::async, photo_detail);
    commands.add("motion_clip", Kind::async, motion_clip);
}

}  // namespace lib
