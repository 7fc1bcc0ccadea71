// The taste file ("zephlin-taste/1"): what the styles learned, carried out of the
// machine as one pretty-printed JSON document. Marked photos travel as their
// embeddings with the mark, reference photos as stem and embedding; the only path in
// it is a style's refs_from. The export builds it from the styles and the analysis
// cache; the import (taste/merge.h) reads it back and merges it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "json/record.h"
#include "json/value.h"

namespace engine {
class Engine;
}

namespace prefs {

inline constexpr const char* kTasteFormat = "zephlin-taste/1";
inline constexpr const char* kTastePlatform = "linux";

// The embedding model named by a vector's length: 512 "clip-b32", 768 "clip-l14",
// 1152 "siglip-so400m", any other "unknown".
std::string model_key(size_t length);

// The length of the vectors of a model key: 512, 768 or 1152, and 0 for any other key.
size_t model_length(std::string_view key);

// What a taste file may hold. Its reader refuses a file beyond any of these before the
// rest is read: each vector exactly the length of its model key (at most 1,152 floats
// under any other key), settings of at most
// 256 KiB of text, at most 1,000 styles of at most 100,000 examples and 100,000
// references each, and no more floats in all than a file at the size cap can carry in
// its own base64 form, so that memory and "styles.json" stay of the file's order.
inline constexpr size_t kMaxTasteSettingsBytes = size_t{256} << 10;
inline constexpr size_t kMaxTasteStyles = 1000;
inline constexpr size_t kMaxStyleExamples = 100'000;
inline constexpr size_t kMaxStyleRefs = 100'000;
inline constexpr uint64_t kMaxTasteFloats = uint64_t{48} << 20;

// A marked photo or an imported example.
struct PackedExample {
    std::string model;
    std::vector<float> emb;
    bool keep = false;

    static const json::Record<PackedExample>& json_record();
    bool operator==(const PackedExample&) const = default;
};

// A reference photo.
struct PackedRef {
    std::string model;
    std::string stem;
    std::vector<float> emb;

    static const json::Record<PackedRef>& json_record();
    bool operator==(const PackedRef&) const = default;
};

// A trained style's weights (carried along; an import retrains instead of using them).
struct PackedWeights {
    std::string model;
    std::vector<float> w;
    float b = 0.0f;
    uint64_t n = 0;

    static const json::Record<PackedWeights>& json_record();
    bool operator==(const PackedWeights&) const = default;
};

// One style.
struct PackedStyle {
    std::string name;
    bool is_default = false;
    std::vector<PackedExample> examples;
    std::vector<PackedRef> refs;
    std::string refs_from;
    std::optional<PackedWeights> weights;  // absent or null: none

    static const json::Record<PackedStyle>& json_record();
    bool operator==(const PackedStyle&) const = default;
};

// The whole file.
struct Pack {
    std::string format;
    uint64_t exported_at = 0;
    std::string app_version;
    std::string device;    // absent reads as empty
    std::string platform;  // absent reads as empty
    json::Value settings;  // the web UI's settings, null included
    std::vector<PackedStyle> styles;

    static const json::Record<Pack>& json_record();

    // Reads a whole taste file; errors are the JSON reader's, with line and column (a
    // bound exceeded reads "invalid length N, expected ...").
    static Result<Pack> deserialize(std::string_view bytes);
    // The file's text: two-space indentation, settings' object keys in byte order,
    // no newline after the closing brace.
    std::string serialize() const;
};

// What an export wrote or an import added.
struct TasteCounts {
    uint64_t styles = 0;
    uint64_t examples = 0;
    uint64_t refs = 0;
    uint64_t skipped = 0;  // marked photos without a cached embedding (export only)

    static const json::Record<TasteCounts>& json_record();
    bool operator==(const TasteCounts&) const = default;
};

// The Pack of the Engine's styles: every marked photo with a cached embedding, every
// imported example and reference, the weights of trained styles, the given settings.
// Takes the styles lock, then the cache lock (loading the cache when the Engine has
// none yet); the vectors are copied under them. Changes no stored data.
Pack pack_styles(engine::Engine& engine, const json::Value& settings, TasteCounts& counts);

// The taste file's text of the Engine's styles, with its counts.
Result<std::pair<std::string, TasteCounts>> export_taste(engine::Engine& engine, const json::Value& settings);

// Writes a taste file's text at `path` through a new temporary sibling (synced, renamed
// over `path`). `path` may be a regular file, which is replaced, or nothing; a link or
// anything else is refused. Errors name `path`; the temporary file never stays.
Result<void> write_taste_file(const std::string& path, std::string_view text);

}  // namespace prefs
