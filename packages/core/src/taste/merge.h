// Importing a taste file: each packed style's examples and references go into the
// style of the same (trimmed) name, made when there is none; every style that received
// something is retrained and the styles are saved. Nothing of the user's own marks or
// references is removed; imported examples that repeat a marked photo's embedding are.
#pragma once

#include <string>
#include <utility>

#include "base/result.h"
#include "json/value.h"
#include "taste/taste.h"

namespace engine {
class Engine;
}

namespace prefs {

// Merges the pack into the Engine's styles, retrains every style it went into (once per
// packed style) and saves. Answers the counts (styles made, examples and references
// added) with the pack's settings value; fails only on a format other than
// "zephlin-taste/1", before anything changes.
Result<std::pair<TasteCounts, json::Value>> merge_taste(engine::Engine& engine, Pack pack);

// The largest taste file that is read: far above what a real shoot's labels give.
inline constexpr uint64_t kMaxTasteFileBytes = uint64_t{256} << 20;

// Reads the taste file at `path` (a regular file of at most kMaxTasteFileBytes) and
// merges it; every failure reads "<path>: <reason>".
Result<std::pair<TasteCounts, json::Value>> import_taste_file(engine::Engine& engine, const std::string& path);

}  // namespace prefs
