// scene_text: one line per scene of a shoot, sent as events while the work runs.
#include "commands/workspace.h"
#include "engine/engine.h"
#include "engine/scene.h"
#include "shell/app_state.h"

namespace lib {

namespace {

Result<json::Value> scene_text(const Call& call, AppState& state) {
    const json::Value* value = call.args.find("scenes");
    if (!value) return fail(invalid_args("scenes", call.name, "command scene_text missing required key scenes"));
    auto scenes = engine::parse_scene_reqs(*value);
    if (!scenes) return fail(invalid_args("scenes", call.name, scenes.error()));
    const bool zh = TRY(arg<bool>(call, "zh"));
    const bool caption = TRY(arg<bool>(call, "caption"));
    TRY(engine::scene_text(*state.engine, *scenes,
                           zh ? scene_vocab::Language::chinese : scene_vocab::Language::english,
                           caption ? engine::Captions::allowed : engine::Captions::vocabulary_only));
    return json::Value();
}

}  // namespace

void add_scene_commands(Commands& commands) {
    commands.add("scene_text", Kind::async, scene_text);
}

}  // namespace lib
