// scene_text: one line per scene of a shoot, sent as events while the work runs.
#include <string>
#include <vector>

#include "commands/workspace.h"
#include "engine/engine.h"
#include "engine/scene.h"
#include "json/record.h"
#include "shell/app_state.h"

namespace lib {

namespace {

// One scene as the page sends it: {"id", "paths"} or [id, paths].
struct SceneArg {
    uint64_t id = 0;
    std::vector<std::string> paths;

    static const json::Record<SceneArg>& json_record() {
        static constexpr json::Field<SceneArg> fields[] = {
            json::field<&SceneArg::id>("id"),
            json::field<&SceneArg::paths>("paths"),
        };
        static constexpr json::Record<SceneArg> record{"SceneReq", fields};
        return record;
    }
};

Result<json::Value> scene_text(const Call& call, AppState& state) {
    auto args = TRY(arg<std::vector<SceneArg>>(call, "scenes"));
    const bool zh = TRY(arg<bool>(call, "zh"));
    const bool caption = TRY(arg<bool>(call, "caption"));
    std::vector<engine::SceneReq> scenes;
    scenes.reserve(args.size());
    for (auto& a : args) scenes.push_back({a.id, std::move(a.paths)});
    TRY(engine::scene_text(*state.engine, scenes,
                           zh ? scene_vocab::Language::chinese : scene_vocab::Language::english,
                           caption ? engine::Captions::allowed : engine::Captions::vocabulary_only));
    return Result<json::Value>(std::in_place);
}

}  // namespace

void add_scene_commands(Commands& commands) {
    commands.add("scene_text", Kind::async, scene_text);
}

}  // namespace lib
