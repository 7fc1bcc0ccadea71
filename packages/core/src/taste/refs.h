// Learning from a reference folder: every photo of the folder is embedded with the
// current image model, the embeddings become the style's reference photos (replacing
// the earlier ones), and the style is retrained at once with them as its positives.
// While the photos are embedded the web UI receives "reference-progress" {done, total}.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyze/scorer.h"
#include "base/result.h"
#include "taste/ops.h"
#include "taste/prefs.h"

namespace engine {
class Engine;
}

namespace prefs {

inline constexpr const char* kReferenceProgress = "reference-progress";
// Fewer embedded photos than this teach nothing.
inline constexpr size_t kMinReferences = 6;

// Embeds each photo (decoded, at most 1024 pixels on the long side) and answers its
// stem and embedding, in the photos' order; a photo that fails is left out silently.
// Each photo, failed or not, adds 1 to `done`; every 4th and the last of `total`
// send "reference-progress".
std::vector<Reference> embed_references(std::span<const std::string> photos, scorer::Scorer& scorer,
                                        std::atomic<uint64_t>& done, uint64_t total, const engine::Engine& engine);

// Replaces the picked style's references with the embedded photos of the folder and its
// sub-folders, remembers the folder, retrains the style for their embedding length and
// saves; answers the style's new summary. Fails, changing nothing, with "no photos in
// that folder", the scorer's own error, or "at least 6 readable photos are needed to
// learn from a folder".
Result<PrefsInfo> learn_from_folder(engine::Engine& engine, const std::string& folder,
                                    std::optional<std::string_view> style_id, std::optional<std::string_view> compute,
                                    std::optional<std::string_view> quality);

}  // namespace prefs
