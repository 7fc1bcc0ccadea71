#include "taste/taste.h"

#include <fcntl.h>

#include <cmath>
#include <filesystem>
#include <utility>

#include "base/fsys.h"
#include "base/room.h"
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

size_t model_length(std::string_view key) {
    if (key == "clip-b32") return 512;
    if (key == "clip-l14") return 768;
    if (key == "siglip-so400m") return 1152;
    return 0;
}

namespace {

constexpr size_t kMaxVectorFloats = 1152;

// The floats the taste file being read may still bring. The record tables hand their readers
// nothing but the reader and the record, so the one document's readers share it here.
thread_local uint64_t* floats_left = nullptr;

std::string invalid_length(uint64_t n, const std::string& expected) {
    return "invalid length " + std::to_string(n) + ", expected " + expected;
}

// A vector of at most the longest model's length, refused before anything longer is held.
Result<void> read_vector(json::Reader& r, std::vector<float>& out) {
    const std::string longest = "at most " + std::to_string(kMaxVectorFloats) + " floats";
    const json::Kind kind = TRY(r.peek());
    if (kind == json::Kind::array) {
        TRY(r.begin_array());
        out.clear();
        uint64_t n = 0;
        while (TRY(r.next_element())) {
            if (n++ < kMaxVectorFloats) {
                out.push_back(TRY(r.read_f32()));
            } else {
                TRY(r.skip());
            }
        }
        if (n > kMaxVectorFloats) return fail(r.error(invalid_length(n, longest)));
    } else if (kind == json::Kind::string) {
        const std::string_view text = TRY(r.read_str());
        const uint64_t n = text.size() / 4 * 3 / sizeof(float);
        if (n > kMaxVectorFloats) return fail(r.error(invalid_length(n, longest)));
        if (!cache::decode_packed_into(text, out)) return fail(r.error("bad packed vector"));
    } else {
        return cache::read_packed_vector(r, out);  // the reader's own type error
    }
    if (floats_left) {
        if (out.size() > *floats_left) {
            return fail(r.error(invalid_length(kMaxTasteFloats - *floats_left + out.size(),
                                               "vectors of at most " + std::to_string(kMaxTasteFloats) +
                                                   " floats in all")));
        }
        *floats_left -= out.size();
    }
    return {};
}

// A vector of a known model must have its length: nothing else can be trained on or
// compared with. One of no known model ("unknown", as the export writes vectors an earlier
// import brought) is bounded by the longest model's length only.
Result<void> check_length(json::Reader& r, const std::string& model, const std::vector<float>& v) {
    const size_t want = model_length(model);
    if (want == 0 || v.size() == want) return {};
    return fail(r.error(invalid_length(v.size(), std::to_string(want) + " floats for model `" + model + "`")));
}
Result<void> check_length(json::Reader& r, const PackedExample& x) {
    return check_length(r, x.model, x.emb);
}
Result<void> check_length(json::Reader& r, const PackedRef& x) {
    return check_length(r, x.model, x.emb);
}
Result<void> check_length(json::Reader&, const PackedStyle&) {
    return {};
}

// A list of at most Max records, each checked as it is read; a longer one is counted to
// its end (without holding the rest) for the message.
template <typename T, size_t Max>
Result<void> read_list(json::Reader& r, std::vector<T>& out, std::string_view what) {
    TRY(r.begin_array());
    out.clear();
    uint64_t n = 0;
    while (TRY(r.next_element())) {
        if (n++ >= Max) {
            TRY(r.skip());
            continue;
        }
        TRY(json::read(r, out.emplace_back()));
        TRY(check_length(r, out.back()));
    }
    if (n > Max) return fail(r.error(invalid_length(n, "at most " + std::to_string(Max) + " " + std::string(what))));
    return {};
}

Result<void> read_examples(json::Reader& r, std::vector<PackedExample>& out) {
    return read_list<PackedExample, kMaxStyleExamples>(r, out, "examples");
}
Result<void> read_refs(json::Reader& r, std::vector<PackedRef>& out) {
    return read_list<PackedRef, kMaxStyleRefs>(r, out, "references");
}
Result<void> read_styles(json::Reader& r, std::vector<PackedStyle>& out) {
    return read_list<PackedStyle, kMaxTasteStyles>(r, out, "styles");
}

Result<void> read_weights(json::Reader& r, std::optional<PackedWeights>& out) {
    TRY(json::read(r, out));
    return out ? check_length(r, out->model, out->w) : Result<void>{};
}

// Settings as any JSON value, refused unbuilt when their text is longer than the bound:
// a long list would take tens of times its text as values.
Result<void> read_settings(json::Reader& r, json::Value& out) {
    TRY(r.peek());
    const size_t start = r.offset();
    TRY(r.skip());
    const size_t length = r.offset() - start;
    if (length > kMaxTasteSettingsBytes) {
        return fail(
            r.error(invalid_length(length, "settings of at most " + std::to_string(kMaxTasteSettingsBytes) + " bytes")));
    }
    out = TRY(json::parse(r.slice(start, r.offset())));
    return {};
}

template <typename T>
void write_as(json::Writer& w, const T& v) {
    json::Codec<T>::write(w, v);
}

}  // namespace

const json::Record<PackedExample>& PackedExample::json_record() {
    using json::field;
    using json::field_with;
    static constexpr json::Field<PackedExample> fields[] = {
        field<&PackedExample::model>("model"),
        field_with<&PackedExample::emb, read_vector, write_packed>("emb"),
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
        field_with<&PackedRef::emb, read_vector, write_packed>("emb"),
    };
    static constexpr json::Record<PackedRef> record{"PackedRef", fields};
    return record;
}

const json::Record<PackedWeights>& PackedWeights::json_record() {
    using json::field;
    using json::field_with;
    static constexpr json::Field<PackedWeights> fields[] = {
        field<&PackedWeights::model>("model"),
        field_with<&PackedWeights::w, read_vector, write_packed>("w"),
        field<&PackedWeights::b>("b"),
        field<&PackedWeights::n>("n"),
    };
    static constexpr json::Record<PackedWeights> record{"PackedWeights", fields};
    return record;
}

const json::Record<PackedStyle>& PackedStyle::json_record() {
    using json::field;
    using json::field_with;
    using json::Need;
    static constexpr json::Field<PackedStyle> fields[] = {
        field<&PackedStyle::name>("name"),
        field<&PackedStyle::is_default>("is_default"),
        field_with<&PackedStyle::examples, read_examples, write_as<std::vector<PackedExample>>>("examples"),
        field_with<&PackedStyle::refs, read_refs, write_as<std::vector<PackedRef>>>("refs"),
        field<&PackedStyle::refs_from>("refs_from"),
        field_with<&PackedStyle::weights, read_weights, write_as<std::optional<PackedWeights>>>("weights",
                                                                                                Need::optional),
    };
    static constexpr json::Record<PackedStyle> record{"PackedStyle", fields};
    return record;
}

const json::Record<Pack>& Pack::json_record() {
    using json::field;
    using json::field_with;
    using json::Need;
    static constexpr json::Field<Pack> fields[] = {
        field<&Pack::format>("format"),
        field<&Pack::exported_at>("exported_at"),
        field<&Pack::app_version>("app_version"),
        field<&Pack::device>("device", Need::optional),
        field<&Pack::platform>("platform", Need::optional),
        field_with<&Pack::settings, read_settings, write_as<json::Value>>("settings"),
        field_with<&Pack::styles, read_styles, write_as<std::vector<PackedStyle>>>("styles"),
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
    uint64_t left = kMaxTasteFloats;
    struct Budget {
        uint64_t* saved;
        ~Budget() { floats_left = saved; }
    } budget{std::exchange(floats_left, &left)};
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
    return fsys::on_file(fsys::replace_file(path, text, 0666, fsys::Target::regular_file), path, text.size());
}

}  // namespace prefs
