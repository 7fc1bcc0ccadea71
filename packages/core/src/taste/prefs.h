// A taste style's learning state (Prefs) with its JSON form, the styles that
// hold it and the choice of a style by id. The store's file and its commands
// live elsewhere; this is what the scan, the group pass and the scorer read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "json/record.h"

namespace prefs {

// One reference photo: the lower-cased file stem of its path and its image embedding.
struct Reference {
    std::string stem;
    std::vector<float> emb;

    static const json::Record<Reference>& json_record();
    bool operator==(const Reference&) const = default;
};

// One example taken over from a taste file: an image embedding and whether it was kept.
struct Example {
    std::vector<float> emb;
    bool keep = false;

    static const json::Record<Example>& json_record();
    bool operator==(const Example&) const = default;
};

// The learning state of one style. w, b and n are set together by the training only.
struct Prefs {
    std::unordered_map<std::string, bool> labels;  // photo path -> true kept, false rejected
    std::vector<Reference> refs;
    std::string refs_from;
    std::vector<Example> imported;
    std::vector<float> w;
    float b = 0.0f;
    uint64_t n = 0;
    uint64_t dim = 0;
    uint64_t other_dim = 0;

    // True when the weights may shift scores: at least 6 examples and some weights.
    bool trained() const { return n >= 6 && !w.empty(); }

    // The prefs object: keys in order, "labels", "w", "b", "n" required, the others optional.
    static const json::Record<Prefs>& json_record();
    bool operator==(const Prefs&) const = default;
};

// One named taste.
struct Style {
    std::string id;
    std::string name;
    Prefs prefs;

    static const json::Record<Style>& json_record();
    bool operator==(const Style&) const = default;
};

// All styles; `path` is the file they are kept in and is not part of the JSON form.
struct Styles {
    std::vector<Style> list;
    std::string default_id;
    std::string path;

    // The style with the given id (absent or empty: the default one); an unknown id gives
    // the default style, and without one the first style. The list must not be empty.
    const Style& pick(std::optional<std::string_view> id) const;
    // The same style, for changing.
    Style& pick_mut(std::optional<std::string_view> id);

    // Appends a style with an empty Prefs, named `name` without surrounding white space,
    // and answers its id: "s" and the Unix time in milliseconds, counted on past the ids
    // already taken when two styles are made within one millisecond. The caller saves.
    std::string create(std::string_view name);
    // Names the first style with this id `name` without surrounding white space; an
    // unknown id changes nothing. The caller saves.
    void rename(std::string_view id, std::string_view name);
    // Removes every style with this id, unless it is the default's id (the default style
    // is never removed, so the list never empties). The caller saves.
    void remove(std::string_view id);

    // The file's object: "list" and "default_id", both required.
    static const json::Record<Styles>& json_record();
};

// The lower-cased file stem of a path, by which a reference photo is recognised: the
// file name without its last extension (a name whose only dot leads keeps it), invalid
// UTF-8 replaced, lower-cased with the Unicode rules; empty when the path names no file.
std::string file_stem(std::string_view path);

// Reads an array of numbers as 32-bit floats, each to the nearest; anything else fails
// with the JSON reader's error text.
Result<std::vector<float>> read_f32_list(const json::Value& value);
// The same, reading the next value of a reader (for record fields).
Result<void> read_f32_list(json::Reader& r, std::vector<float>& out);

// Writes a float vector as a packed string (base64 of little-endian floats; "" when empty).
void write_packed(json::Writer& w, const std::vector<float>& v);

// Reads one prefs object (the whole text; only white space may follow).
Result<Prefs> parse_prefs(std::string_view text);
// The compact JSON text of a prefs object.
std::string prefs_text(const Prefs& p);

// Reads the styles file's object (the whole text); `path` stays empty.
Result<Styles> parse_styles(std::string_view text);
// The compact JSON text of the styles file (without `path`).
std::string styles_text(const Styles& s);

}  // namespace prefs
