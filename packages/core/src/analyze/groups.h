// The group pass over all photos of a scan: near-identical frames into groups,
// similar photos taken close together into scenes, a scene class per photo, the
// closed-eyes flag, overall scores blended with the learned taste, the best photo
// of each group and the people who recur.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "library/photo.h"
#include "taste/prefs.h"

namespace analyze {

// The scene class words; a word's index is its class number and its row in the tables.
inline constexpr std::array<std::string_view, 14> SCENE_LABELS = {
    "portrait", "people", "landscape", "architecture", "food",  "animal", "object",
    "document", "street", "night",     "sport",        "macro", "stage",  "vehicle",
};

// Text vectors of the classes, class after class: 14 x 512 and 14 x 768 floats.
// A table that was not compiled in is empty, and embeddings of its length get no class.
struct SceneTables {
    std::span<const float> v512;
    std::span<const float> v768;
};

// The compiled-in tables (read-only, shared by every thread).
const SceneTables& scene_tables();

// The scene class of one embedding: the class whose vector is most like it (on a tie
// the later class); "people" instead of object, landscape, food or architecture when
// the photo has faces. Without a usable embedding (empty, non-finite, a length with no
// table): "people" with faces, else the empty text.
std::string_view scene_class(std::span<const float> emb, uint32_t face_count, const SceneTables& tables);

// The share of the learned taste in a photo's score: min(n / 300 + 0.08, 0.35).
float taste_strength(uint64_t n);

// Fills group, scene, kind, the "eyes" flag, score, pref_score, pref_delta, group_best
// and people of every photo in place; the photos keep their positions and every other
// field. prefs is used only when trained and as long as the photo's embedding. Never fails.
void group_pass(std::vector<photo::Photo>& photos, const std::optional<prefs::Prefs>& prefs);
// The same with other class tables (tests, tools).
void group_pass(std::vector<photo::Photo>& photos, const std::optional<prefs::Prefs>& prefs, const SceneTables& tables);

// The dot product of two vectors over the shorter length, in 32-bit floats.
float dot(std::span<const float> a, std::span<const float> b);

}  // namespace analyze
