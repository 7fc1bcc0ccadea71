// The styles store on disk: "styles.json" in the data folder, read once at start-up
// (taking over the older single-style "preferences.json" when there is no style yet,
// setting unparsable files aside) and rewritten whole through "styles.tmp" on every
// save. A save's text is taken while the Engine's styles lock is held and numbered; the
// writes themselves go one at a time and never put an older text over a newer one, so
// the file always ends with the latest state even when a write follows the lock's release.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "taste/prefs.h"

namespace cache {
struct AnalysisCache;
}

namespace prefs {

inline constexpr const char* kStylesName = "styles.json";
inline constexpr const char* kOldPrefsName = "preferences.json";
inline constexpr const char* kDefaultStyleId = "default";
// The largest "styles.json" (or "preferences.json") that start-up reads: twice the taste
// file's cap, room for the largest import besides the user's own marks and references.
inline constexpr uint64_t kMaxStylesFileBytes = uint64_t{512} << 20;

// The store of a first start, in memory only: one empty style "default" that is the
// default, kept in the data folder's "styles.json". Reads and writes nothing.
Styles fresh_styles(const std::filesystem::path& data_folder);

// The styles of the data folder for start-up; never fails. An unreadable "styles.json"
// counts as absent; an unparsable one, or one larger than kMaxStylesFileBytes, is set
// aside as "<name>.corrupt-<unix seconds>" with one log line. Without any style, "preferences.json" (read the same way) becomes
// the style "default", which is saved at once. A default id naming no style is
// repaired to the first style, in memory only.
Styles load_styles(const std::filesystem::path& data_folder);

// The path of "styles.json" with the file's text, from the styles as they are now.
std::pair<std::string, std::string> encode_styles(const Styles& styles);

// Replaces the file with the text through its "tmp" sibling (full sync, rename),
// creating missing folders first. A failure leaves the old file and is not reported.
void write_file(const std::string& path, const std::string& text);

// encode_styles then write_file. Call while holding the styles lock.
void save_styles(const Styles& styles);

// The styles as they are now, ready to be written after the styles lock is let go:
// snapshots are numbered in the order they are taken (take them under the lock), and
// a snapshot older than one already written is not written over it.
struct StylesSnapshot {
    std::string path;
    std::string text;
    uint64_t seq = 0;
};
StylesSnapshot snapshot_styles(const Styles& styles);

// Writes a snapshot as write_file does, one writer at a time, reporting a failure as
// the path, a colon, a blank and the reason. A snapshot overtaken by a newer one
// answers the newer one's outcome without writing.
Result<void> write_snapshot(const StylesSnapshot& snapshot);

// A copy of the image embedding the analysis cache holds for exactly this path;
// nothing without an entry or with an empty embedding. The caller holds the cache lock.
std::optional<std::vector<float>> cached_embedding(const cache::AnalysisCache& cache, const std::string& path);

}  // namespace prefs
