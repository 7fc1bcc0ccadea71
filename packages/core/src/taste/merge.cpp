#include "taste/merge.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <vector>

#include "base/fsys.h"
#include "base/text.h"
#include "cache/cache.h"
#include "engine/engine.h"
#include "taste/prefs.h"
#include "taste/store.h"
#include "taste/train.h"

namespace prefs {

namespace {

// The bit pattern of a vector: equal only when every value has the same 32 bits
// (0.0 and -0.0 differ, a NaN equals a NaN of the same bits).
std::string bits_of(const std::vector<float>& v) {
    std::string out(v.size() * sizeof(float), '\0');
    if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
    return out;
}

// The identity of an imported example: its mark and its bit pattern.
std::string example_key(bool keep, const std::vector<float>& emb) {
    return (keep ? 'k' : 'r') + bits_of(emb);
}

// What vectors that are equal as floats share: their bits with -0.0 read as 0.0. Nothing
// for a vector holding a NaN, which equals no vector.
std::optional<std::string> numeric_key(const std::vector<float>& v) {
    std::string out(v.size() * sizeof(float), '\0');
    for (size_t i = 0; i < v.size(); ++i) {
        if (std::isnan(v[i])) return std::nullopt;
        const float f = v[i] == 0.0f ? 0.0f : v[i];
        std::memcpy(out.data() + i * sizeof(float), &f, sizeof(float));
    }
    return out;
}

// The style a packed style goes into: the first whose trimmed name matches, else a new
// one (or the default one for a blank name). Answers its id and whether it was made up.
std::pair<std::string, bool> target_of(Styles& styles, const std::string& packed_name) {
    const std::string wanted = text::trim(packed_name);
    for (const Style& s : styles.list)
        if (text::trim(s.name) == wanted) return {s.id, false};
    if (wanted.empty()) return {styles.pick(std::nullopt).id, true};
    return {styles.create(wanted), true};
}

Style& by_id(Styles& styles, const std::string& id) {
    return *std::find_if(styles.list.begin(), styles.list.end(), [&](const Style& s) { return s.id == id; });
}

void merge_style(Prefs& target, PackedStyle& packed, const cache::AnalysisCache& cache, TasteCounts& counts) {
    std::unordered_set<std::string> marked;
    for (const auto& [path, keep] : target.labels) {
        auto it = cache.entries.find(path);
        if (it != cache.entries.end() && it->second && !it->second->emb.empty())
            marked.insert(bits_of(it->second->emb));
    }
    if (!marked.empty())
        std::erase_if(target.imported, [&](const Example& x) { return marked.count(bits_of(x.emb)) > 0; });

    std::unordered_set<std::string> present;
    for (const Example& x : target.imported) present.insert(example_key(x.keep, x.emb));
    for (PackedExample& x : packed.examples) {
        if (x.emb.empty() || marked.count(bits_of(x.emb))) continue;
        if (!present.insert(example_key(x.keep, x.emb)).second) continue;
        target.imported.push_back(Example{std::move(x.emb), x.keep});
        ++counts.examples;
    }

    // Numeric equality here: 0.0 equals -0.0, and a NaN never matches anything. Looked up by
    // key, not compared one by one: a file may bring a hundred thousand references.
    std::unordered_set<std::string> refs;
    for (const Reference& t : target.refs)
        if (auto key = numeric_key(t.emb)) refs.insert(std::move(*key));
    for (PackedRef& r : packed.refs) {
        if (r.emb.empty()) continue;
        if (auto key = numeric_key(r.emb); key && !refs.insert(std::move(*key)).second) continue;
        target.refs.push_back(Reference{std::move(r.stem), std::move(r.emb)});
        ++counts.refs;
    }
    if (target.refs_from.empty() && !packed.refs_from.empty()) target.refs_from = packed.refs_from;
}

}  // namespace

Result<std::pair<TasteCounts, json::Value>> merge_taste(engine::Engine& engine, Pack pack) {
    if (pack.format != kTasteFormat) return fail("not a Zephlin taste file (" + pack.format + ")");
    TasteCounts counts;
    std::vector<std::string> touched;
    engine.styles.with([&](Styles& styles) {
        engine.cache.with([&](std::shared_ptr<cache::AnalysisCache>& slot) {
            const cache::AnalysisCache& cache = cache::ensure_loaded(slot, engine.data_folder);
            for (PackedStyle& packed : pack.styles) {
                auto [id, made] = target_of(styles, packed.name);
                counts.styles += made;
                merge_style(by_id(styles, id).prefs, packed, cache, counts);
                touched.push_back(id);
            }
        });
    });
    for (const std::string& id : touched) retrain(engine, id);
    // Written under the lock, so that no later save can land before this one.
    engine.styles.with([](const Styles& styles) { save_styles(styles); });
    return std::pair{counts, std::move(pack.settings)};
}

Result<std::pair<TasteCounts, json::Value>> import_taste_file(engine::Engine& engine, const std::string& path) {
    auto bytes = fsys::read_file(path, kMaxTasteFileBytes);
    if (!bytes) return fail(path + ": " + bytes.error().text());
    auto pack = Pack::deserialize(*bytes);
    if (!pack) return fail(path + ": " + pack.error());
    auto merged = merge_taste(engine, std::move(*pack));
    if (!merged) return fail(path + ": " + merged.error());
    return merged;
}

}  // namespace prefs
