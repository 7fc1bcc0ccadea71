// The scene text pass: one short English or Chinese text per scene of a shoot, from the
// compiled-in scene vocabulary when the photos' embeddings name the scene clearly, else
// from a caption of one photo (kept across runs in "scene-sentences.json"), shortened
// and translated. Texts leave as events; a newer call stops an older one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/engine.h"
#include "engine/scene_vectors.h"
#include "engine/scene_vocab.h"

namespace json {
class Value;
}

namespace engine {

struct Translator;

// The file of the English caption sentences in the data folder.
inline constexpr std::string_view kSceneSentences = "scene-sentences.json";

// One requested scene: the caller's id and its photo paths, best photo first.
struct SceneReq {
    uint64_t id = 0;
    std::vector<std::string> paths;
    bool operator==(const SceneReq&) const = default;
};

// Whether the pass may caption the scenes the vocabulary leaves unnamed.
enum class Captions : uint8_t { vocabulary_only, allowed };

// Scene requests from a command argument: a list whose items are {"id", "paths"} objects or
// [id, paths] pairs; an id must be a whole number from 0 to 2^64 - 1.
Result<std::vector<SceneReq>> parse_scene_reqs(const json::Value& value);

// Runs the pass: emits "scene-texts" (vocabulary names), "scene-text" (one captioned scene)
// and "scene-text-progress"; returns once all are out. Fails only with the text of a failed
// caption model load.
Result<void> scene_text(Engine& engine, const std::vector<SceneReq>& scenes, scene_vocab::Language language,
                        Captions captions);
// The same with `wait_for_vectors` in place of the wait for the made vectors (it answers the
// tables to use). The call counts as begun before the wait, so of two calls that wait
// together the one begun later is the one whose texts go out.
Result<void> scene_text(Engine& engine, const std::vector<SceneReq>& scenes, scene_vocab::Language language,
                        Captions captions, const std::function<scene_vectors::Tables()>& wait_for_vectors);
// The same against other vocabulary text vectors (565 x 512), without a wait.
Result<void> scene_text(Engine& engine, const std::vector<SceneReq>& scenes, scene_vocab::Language language,
                        Captions captions, std::span<const float> vocab_vectors);

// Writes the sentence map to "scene-sentences.json" under its lock when it has been read;
// a failed write is ignored.
void save_scene_texts(Engine& engine);

// The sentence map of a file's text: a JSON object of strings, else empty.
std::map<std::string, std::string> read_scene_sentences(std::string_view text);

// The compact file text of a sentence map.
std::string write_scene_sentences(const std::map<std::string, std::string>& sentences);

// True when a translation can stand as a scene text: not empty, no ASCII letter, no character
// repeated next to itself or one place on (AA, ABA, ABAB).
bool acceptable_translation(std::string_view text);

// The Chinese text of an English scene text: the first acceptable translation of four
// spellings, else the first translation, else (on any failure) the English text.
std::string chinese_text(Translator& translator, std::string_view english);

}  // namespace engine
