/*
 * Turns the learning state and the styles into JSON and back, picks a style by id and reduces a
 * photo path to its stem. Each json_record lists a type's members, and the records nest from
 * Styles through Style and Prefs down to Reference and Example, so the parse and text functions
 * only start the JSON code at the right type. Embeddings travel as packed strings, the weights as
 * plain number lists.
 */
#include "taste/prefs.h"

#include "base/text.h"
#include "cache/entry.h"
#include "json/json.h"

namespace prefs {

void write_packed(json::Writer& w, const std::vector<float>& v) {
    std::string quoted;
    quoted += '"';
    quoted += cache::packed_text(v);
    quoted += '"';
    // The text goes out raw, without escaping. That works because base64 has no quote, backslash
    // or control character.
    w.raw(quoted);
}

namespace {

// The file is strict: a path given twice in "labels" makes it unreadable, like any
// member named twice, rather than one of the two marks silently winning.
Result<void> read_labels(json::Reader& r, std::unordered_map<std::string, bool>& out) {
    TRY(r.begin_object());
    out.clear();
    std::string_view key;
    while (TRY(r.next_member(key))) {
        // Copied before the reader moves on, since key is only a view and the name is still needed
        // for the map and the error text.
        std::string name(key);
        const bool keep = TRY(r.read_bool());
        // emplace keeps the first entry and answers false for a repeated path, so a photo listed
        // as true and then false fails at its second mention.
        if (!out.emplace(name, keep).second) return fail(r.error(json::detail::duplicate_field(name)));
    }
    return {};
}

void write_labels(json::Writer& w, const std::unordered_map<std::string, bool>& labels) {
    w.begin_object();
    // The map has no fixed order, so two equal Prefs can give different texts; compare the values,
    // not the texts.
    for (const auto& [path, keep] : labels) {
        w.key(path);
        w.boolean(keep);
    }
    w.end_object();
}

void write_f32_list(json::Writer& w, const std::vector<float>& v) {
    w.begin_array();
    for (float x : v) w.f32(x);
    w.end_array();
}

// Gives the field table a name with a single meaning, as read_f32_list has two overloads.
Result<void> read_f32_field(json::Reader& r, std::vector<float>& out) {
    return read_f32_list(r, out);
}

}  // namespace

const json::Record<Reference>& Reference::json_record() {
    using json::field;
    using json::field_with;
    static constexpr json::Field<Reference> fields[] = {
        field<&Reference::stem>("stem"),
        field_with<&Reference::emb, cache::read_packed_vector, write_packed>("emb"),
    };
    static constexpr json::Record<Reference> record{"Reference", fields};
    return record;
}

const json::Record<Example>& Example::json_record() {
    using json::field;
    using json::field_with;
    static constexpr json::Field<Example> fields[] = {
        field_with<&Example::emb, cache::read_packed_vector, write_packed>("emb"),
        field<&Example::keep>("keep"),
    };
    static constexpr json::Record<Example> record{"Example", fields};
    return record;
}

const json::Record<Prefs>& Prefs::json_record() {
    using json::field;
    using json::field_with;
    using json::Need;
    // Two members bring their own functions: labels to refuse repeated paths, and w to be written
    // as a number list.
    static constexpr json::Field<Prefs> fields[] = {
        field_with<&Prefs::labels, read_labels, write_labels>("labels"),
        field<&Prefs::refs>("refs", Need::optional),
        field<&Prefs::refs_from>("refs_from", Need::optional),
        field<&Prefs::imported>("imported", Need::optional),
        field_with<&Prefs::w, read_f32_field, write_f32_list>("w"),
        field<&Prefs::b>("b"),
        field<&Prefs::n>("n"),
        field<&Prefs::dim>("dim", Need::optional),
        field<&Prefs::other_dim>("other_dim", Need::optional),
    };
    static constexpr json::Record<Prefs> record{"Prefs", fields};
    return record;
}

const json::Record<Style>& Style::json_record() {
    using json::field;
    static constexpr json::Field<Style> fields[] = {
        field<&Style::id>("id"),
        field<&Style::name>("name"),
        field<&Style::prefs>("prefs"),
    };
    static constexpr json::Record<Style> record{"Style", fields};
    return record;
}

const json::Record<Styles>& Styles::json_record() {
    using json::field;
    static constexpr json::Field<Styles> fields[] = {
        field<&Styles::list>("list"),
        field<&Styles::default_id>("default_id"),
    };
    static constexpr json::Record<Styles> record{"Styles", fields};
    return record;
}

namespace {

// S may be const or not, and the result follows it, so pick and pick_mut share one rule and choose
// the same style.
template <typename S>
auto& pick_in(S& styles, std::optional<std::string_view> id) {
    const std::string_view wanted = id && !id->empty() ? *id : std::string_view(styles.default_id);
    for (auto& s : styles.list) {
        if (s.id == wanted) return s;
    }
    // Reached when no style has the wanted id: with styles "s1" and "s2" and default "s2", asking
    // for "s9" gives "s2".
    for (auto& s : styles.list) {
        if (s.id == styles.default_id) return s;
    }
    // Reached when default_id names no listed style either; on an empty list front() is undefined.
    return styles.list.front();
}

}  // namespace

const Style& Styles::pick(std::optional<std::string_view> id) const {
    return pick_in(*this, id);
}

Style& Styles::pick_mut(std::optional<std::string_view> id) {
    return pick_in(*this, id);
}

std::string file_stem(std::string_view path) {
    // The last component that names something: trailing separators and "." are not names.
    for (;;) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        // Only the dot goes here; the next pass takes the slash before it. "/a/IMG_1.CR2/./"
        // shrinks to "/a/IMG_1.CR2" and gives "img_1".
        if (path == "." || path.ends_with("/.")) {
            path.remove_suffix(1);
            continue;
        }
        break;
    }
    const size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Without this test ".." would lose its last dot as an extension and give the stem ".".
    if (name.empty() || name == "..") return {};
    const size_t dot = name.rfind('.');
    // Cuts at the last dot only, so "a.tar.gz" gives "a.tar", while ".hidden" stays whole because
    // its dot is at 0.
    if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    return text::to_lower(text::lossy_utf8(name));
}

Result<void> read_f32_list(json::Reader& r, std::vector<float>& out) {
    TRY(r.begin_array());
    // Earlier contents are dropped, and a failure part way leaves the numbers read so far in out.
    out.clear();
    while (TRY(r.next_element())) out.push_back(TRY(r.read_f32()));
    return {};
}

Result<std::vector<float>> read_f32_list(const json::Value& value) {
    return json::from_value<std::vector<float>>(value);
}

Result<Prefs> parse_prefs(std::string_view text) {
    return json::from_text<Prefs>(text);
}

std::string prefs_text(const Prefs& p) {
    return json::to_text(p);
}

Result<Styles> parse_styles(std::string_view text) {
    // The answer is a whole list or an error: a repeated label path in one style makes the entire
    // text unreadable.
    return json::from_text<Styles>(text);
}

std::string styles_text(const Styles& s) {
    return json::to_text(s);
}

}  // namespace prefs
