#include "taste/taste.h"

#include <fcntl.h>

#include <cmath>
#include <filesystem>

#include "base/fsys.h"
#include "base/seams.h"
#include "cache/cache.h"
#include "cache/entry.h"
#include "engine/engine.h"
#include "taste/prefs.h"

namespace prefs {

namespace fs = std::filesystem;

std::string model_key(size_t length) {
    switch (length) {
        case 512:
            return "clip-b32";
        case 768:
            return "clip-l14";
        case 1152:
            return "siglip-so400m";
        default:
            return "unknown";
    }
}

const json::Record<PackedExample>& PackedExample::json_record() {
    using json::field;
    using json::field_with;
    static constexpr json::Field<PackedExample> fields[] = {
        field<&PackedExample::model>("model"),
        field_with<&PackedExample::emb, cache::read_packed_vector, write_packed>("emb"),
        field<&PackedExample::keep>("keep"),
    };
    static constexpr json::Record<PackedExample> record{"PackedExample", fields};
    return record;
}

const json::Record<PackedRef>& PackedRef::json_record() {
    using json::field;
    using json::field_with;
    static constexpr json::Field<PackedRef> fields[] = {
        field<&PackedRef::model>("model"),
        field<&PackedRef::stem>("stem"),
        field_with<&PackedRef::emb, cache::read_packed_vector, write_packed>("emb"),
    };
    static constexpr json::Record<PackedRef> record{"PackedRef", fields};
    return record;
}

const json::Record<PackedWeights>& PackedWeights::json_record() {
    using json::field;
    using json::field_with;
    static constexpr json::Field<PackedWeights> fields[] = {
        field<&PackedWeights::model>("model"),
        field_with<&PackedWeights::w, cache::read_packed_vector, write_packed>("w"),
        field<&PackedWeights::b>("b"),
        field<&PackedWeights::n>("n"),
    };
    static constexpr json::Record<PackedWeights> record{"PackedWeights", fields};
    return record;
}

const json::Record<PackedStyle>& PackedStyle::json_record() {
    using json::field;
    using json::Need;
    static constexpr json::Field<PackedStyle> fields[] = {
        field<&PackedStyle::name>("name"),           field<&PackedStyle::is_default>("is_default"),
        field<&PackedStyle::examples>("examples"),   field<&PackedStyle::refs>("refs"),
        field<&PackedStyle::refs_from>("refs_from"), field<&PackedStyle::weights>("weights", Need::optional),
    };
    static constexpr json::Record<PackedStyle> record{"PackedStyle", fields};
    return record;
}

const json::Record<Pack>& Pack::json_record() {
    using json::field;
    using json::Need;
    static constexpr json::Field<Pack> fields[] = {
        field<&Pack::format>("format"),
        field<&Pack::exported_at>("exported_at"),
        field<&Pack::app_version>("app_version"),
        field<&Pack::device>("device", Need::optional),
        field<&Pack::platform>("platform", Need::optional),
        field<&Pack::settings>("settings"),
        field<&Pack::styles>("styles"),
    };
    static constexpr json::Record<Pack> record{"Pack", fields};
    return record;
}

const json::Record<TasteCounts>& TasteCounts::json_record() {
    using json::field;
    static constexpr json::Field<TasteCounts> fields[] = {
        field<&TasteCounts::styles>("styles"),
        field<&TasteCounts::examples>("examples"),
        field<&TasteCounts::refs>("refs"),
        field<&TasteCounts::skipped>("skipped"),
    };
    static constexpr json::Record<TasteCounts> record{"TasteCounts", fields};
    return record;
}

Result<Pack> Pack::deserialize(std::string_view bytes) {
    return json::from_text<Pack>(bytes);
}

std::string Pack::serialize() const {
    return json::to_text(*this, json::Style::pretty);
}

namespace {

// The settings with every object's keys in byte order, however the value was built.
json::Value sorted_settings(const json::Value& settings) {
    auto sorted = json::parse(json::to_string(settings), json::Order::sorted);
    return sorted ? std::move(*sorted) : settings;
}

uint64_t unix_seconds_now() {
    const int64_t s = seams::unix_seconds();
    return s > 0 ? static_cast<uint64_t>(s) : 0;
}

}  // namespace

Pack pack_styles(engine::Engine& engine, const json::Value& settings, TasteCounts& counts) {
    Pack pack;
    pack.format = kTasteFormat;
    pack.app_version = engine.version;
    pack.platform = kTastePlatform;
    pack.settings = sorted_settings(settings);
    counts = TasteCounts{};
    engine.styles.with([&](const Styles& styles) {
        pack.device = engine::device_name(engine);
        engine.cache.with([&](std::shared_ptr<cache::AnalysisCache>& slot) {
            const cache::AnalysisCache& cache = cache::ensure_loaded(slot, engine.data_folder);
            for (const Style& s : styles.list) {
                PackedStyle out;
                out.name = s.name;
                out.is_default = s.id == styles.default_id;
                out.refs_from = s.prefs.refs_from;
                for (const auto& [path, keep] : s.prefs.labels) {
                    auto it = cache.entries.find(path);
                    if (it == cache.entries.end() || !it->second || it->second->emb.empty()) {
                        ++counts.skipped;
                        continue;
                    }
                    const auto& emb = it->second->emb;
                    out.examples.push_back(PackedExample{model_key(emb.size()), emb, keep});
                }
                for (const Example& x : s.prefs.imported)
                    out.examples.push_back(PackedExample{model_key(x.emb.size()), x.emb, x.keep});
                for (const Reference& r : s.prefs.refs)
                    out.refs.push_back(PackedRef{model_key(r.emb.size()), r.stem, r.emb});
                // A bias that is not a number would be written as null, which no reader
                // accepts: the whole file could not be imported again. The import
                // retrains rather than using weights, so such weights are left out.
                if (s.prefs.trained() && std::isfinite(s.prefs.b))
                    out.weights = PackedWeights{model_key(s.prefs.w.size()), s.prefs.w, s.prefs.b, s.prefs.n};
                counts.examples += out.examples.size();
                counts.refs += out.refs.size();
                pack.styles.push_back(std::move(out));
            }
        });
    });
    counts.styles = pack.styles.size();
    pack.exported_at = unix_seconds_now();
    return pack;
}

Result<std::pair<std::string, TasteCounts>> export_taste(engine::Engine& engine, const json::Value& settings) {
    TasteCounts counts;
    const Pack pack = pack_styles(engine, settings, counts);
    return std::pair{pack.serialize(), counts};
}

Result<void> write_taste_file(const std::string& path, std::string_view text) {
    // The chosen file may be replaced, as a save dialog allows, but never written through
    // a link or put in place of something that is not a file.
    return fsys::on_path(fsys::replace_file(path, text, 0666, fsys::Target::regular_file), path, text.size());
}

}  // namespace prefs
