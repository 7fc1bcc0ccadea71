/*
 * Two separate jobs meet here: naming a picture's scene from its embedding, and cutting a caption
 * sentence down to a short scene text. For the first, classify turns the similarity to every text
 * vector into shares of one total, picks the heaviest category, then the heaviest row inside it,
 * and that row index is what vocab_text takes. For the second, display_text uses no table rows: it
 * splits the sentence into clauses and tests their words against the fixed lists below. The only
 * state kept between calls is the float copy of the compiled-in vectors.
 */
#include "engine/scene_vocab.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "analyze/groups.h"
#include "base/text.h"

namespace scene_vocab {

namespace {

constexpr size_t kCategories = 16;
constexpr float kCategoryFloor = 0.45f;
// A share of the winning category's mass, not of the whole: in a category holding 0.50, the best
// row needs at least 0.04.
constexpr float kRowShareFloor = 0.08f;

// The order matters: were " of it" removed first, " on top of it" would leave " on top" behind.
constexpr std::array<std::string_view, 3> kFillers = {" on top of it", " in the background", " of it"};
// Lower case, because split_at lowers only the text it searches. The blanks around the words keep
// "sand" from being cut at "and".
constexpr std::array<std::string_view, 7> kJoiners = {" with ", " and ",     " that ", " which ",
                                                      ", ",     " next to ", " while "};
constexpr std::array<std::string_view, 14> kPersonWords = {"man",   "men",    "boy",    "face",  "girl",
                                                           "lady",  "woman",  "women",  "faces", "child",
                                                           "human", "person", "people", "couple"};
// Compared with whole lower-cased words, so a plural counts only where it is listed itself.
constexpr std::array<std::string_view, 74> kPlaceWords = {
    "garden",    "street",    "room",    "forest",     "woods",    "beach",     "field",      "fields",    "park",
    "city",      "town",      "village", "road",       "lake",     "river",     "sea",        "ocean",     "mountain",
    "mountains", "hill",      "hills",   "valley",     "kitchen",  "bedroom",   "restaurant", "cafe",      "church",
    "building",  "buildings", "house",   "bridge",     "desert",   "island",    "pool",       "stage",     "market",
    "shop",      "store",     "station", "airport",    "hall",     "yard",      "farm",       "meadow",    "lawn",
    "path",      "trail",     "temple",  "castle",     "palace",   "courtyard", "square",     "plaza",     "harbor",
    "harbour",   "coast",     "shore",   "waterfall",  "cave",     "bar",       "gym",        "office",    "classroom",
    "library",   "museum",    "stadium", "playground", "campsite", "tent",      "stairs",     "staircase", "sky",
    "sunset",    "snow",
};

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// Code points of UTF-8 text (invalid bytes read as U+FFFD).
template <typename F>
void for_each_code_point(std::string_view s, F&& f) {
    int32_t i = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const auto len = static_cast<int32_t>(s.size());
    while (i < len) {
        const int32_t start = i;
        UChar32 c;
        // Moves `i` past the sequence even when it is malformed, so the loop always ends; a
        // negative `c` marks the bad bytes.
        U8_NEXT(bytes, i, len, c);
        if (c < 0) c = 0xFFFD;
        f(c, static_cast<size_t>(start), static_cast<size_t>(i - start));
    }
}

// The lower-cased words of a text, split at every character that is not alphabetic.
std::vector<std::string> words_of(std::string_view s) {
    std::vector<std::string> words;
    const std::string lower = text::to_lower(s);
    std::string current;
    // The offsets refer to `lower`, not `s`, since lower-casing can change a character's byte
    // length.
    for_each_code_point(lower, [&](UChar32 c, size_t at, size_t len) {
        if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) {
            current.append(lower, at, len);
        } else if (!current.empty()) {
            words.push_back(std::move(current));
            current.clear();
        }
    });
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

// Cuts at every occurrence of `sep`, ignoring ASCII case; empty pieces stay.
std::vector<std::string> split_at(const std::string& s, std::string_view sep) {
    std::vector<std::string> pieces;
    // Offsets found in the lowered copy are applied to `s`, which holds because ASCII lowering
    // moves no byte.
    const std::string lower = text::ascii_lower(s);
    size_t from = 0;
    for (size_t at = lower.find(sep); at != std::string::npos; at = lower.find(sep, from)) {
        pieces.push_back(s.substr(from, at - from));
        from = at + sep.size();
    }
    // Pushed even when empty, so the result has at least one piece; display_text relies on that
    // when it takes the first clause.
    pieces.push_back(s.substr(from));
    return pieces;
}

std::string remove_all(const std::string& s, std::string_view part) {
    std::string out;
    for (const auto& piece : split_at(s, part)) out += piece;
    return out;
}

// Words split at Unicode white space, empty pieces dropped.
std::vector<std::string> blank_words(std::string_view s) {
    std::vector<std::string> words;
    std::string current;
    for_each_code_point(s, [&](UChar32 c, size_t at, size_t len) {
        if (u_isUWhiteSpace(c)) {
            if (!current.empty()) words.push_back(std::move(current));
            current.clear();
        } else {
            current.append(s.substr(at, len));
        }
    });
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

}  // namespace

std::span<const scene_data::VocabRow> rows() {
    return scene_data::vocab_rows();
}

std::span<const float> vectors() {
    // Converted once, on the first call. A table of the wrong size yields an empty span, which
    // classify answers with nothing.
    static const std::vector<float> v = scene_data::as_floats(scene_data::vocab_vectors());
    return v.size() == kVectors * kDim ? std::span<const float>(v) : std::span<const float>();
}

std::optional<size_t> classify(std::span<const float> embedding) {
    return classify(embedding, vectors());
}

std::optional<size_t> classify(std::span<const float> embedding, std::span<const float> text_vectors) {
    if (text_vectors.size() != kVectors * kDim || rows().size() != kRows) return std::nullopt;
    std::vector<float> p(kVectors);
    float top = -INFINITY;
    for (size_t i = 0; i < kVectors; ++i) {
        // The factor sharpens small differences: dot products of 0.30 and 0.27 end 3 apart, about
        // 20 times the weight after the exponential.
        p[i] = 100.0f * analyze::dot(embedding, text_vectors.subspan(i * kDim, kDim));
        top = std::max(top, p[i]);
    }
    float total = 0.0f;
    for (float& v : p) {
        // Taking off the largest score caps each exponential at 1; a raw score of 100 would
        // overflow a float.
        v = std::exp(v - top);
        total += v;
    }
    for (float& v : p) v /= total;

    std::array<float, kCategories> mass{};
    const auto table = rows();
    for (size_t i = 0; i < kRows; ++i) mass[table[i].category % kCategories] += p[i];
    size_t best = 0;
    for (size_t c = 1; c < kCategories; ++c) {
        // On equal mass the later category wins, as the later row does below.
        if (mass[c] >= mass[best]) best = c;
    }
    float rejection = 0.0f;
    for (size_t i = kRows; i < kVectors; ++i) rejection += p[i];
    // Written as a negated comparison so that a NaN mass is refused too. A rejection share equal
    // to the category's mass still passes.
    if (!(mass[best] >= kCategoryFloor) || rejection > mass[best]) return std::nullopt;

    std::optional<size_t> row;
    for (size_t i = 0; i < kRows; ++i) {
        if (table[i].category != best) continue;
        if (!row || p[i] >= p[*row]) row = i;
    }
    if (!row || !(p[*row] / mass[best] >= kRowShareFloor)) return std::nullopt;
    return row;
}

std::string vocab_text(size_t row, Language language) {
    const auto table = rows();
    if (row >= table.size()) return {};
    if (language == Language::chinese) return std::string(table[row].zh);
    std::string_view phrase = table[row].phrase;
    // Each article includes its blank, so "another" is left whole, and only one is removed: "a
    // beach" becomes "Beach".
    for (std::string_view article : {"a ", "an ", "the "}) {
        if (phrase.starts_with(article)) {
            phrase.remove_prefix(article.size());
            break;
        }
    }
    return text::upper_first(phrase);
}

// "A woman walking a dog next to a quiet mountain lake." loses its full stop, splits at " next to
// ", drops the first clause for "woman" and gives "A quiet mountain lake".
std::optional<std::string> display_text(std::string_view sentence) {
    std::string s = text::trim(sentence);
    while (!s.empty() && s.back() == '.') s.pop_back();
    for (std::string_view filler : kFillers) s = remove_all(s, filler);

    std::vector<std::string> clauses{s};
    for (std::string_view joiner : kJoiners) {
        std::vector<std::string> next;
        for (const auto& c : clauses) {
            for (auto& piece : split_at(c, joiner)) next.push_back(std::move(piece));
        }
        clauses = std::move(next);
    }

    // The fallback when every clause names a person. It points into `clauses`, which must not
    // change from here on.
    const std::string* chosen = &clauses.front();
    for (const auto& c : clauses) {
        // A blank clause names no person and would otherwise be chosen.
        if (text::trim(c).empty()) continue;
        const auto words = words_of(c);
        if (std::none_of(words.begin(), words.end(), [](const std::string& w) { return contains(kPersonWords, w); })) {
            chosen = &c;
            break;
        }
    }

    auto words = blank_words(*chosen);
    if (words.size() > 8) words.resize(8);
    std::string joined;
    for (const auto& w : words) {
        if (!joined.empty()) joined += ' ';
        joined += w;
    }
    std::string result = text::upper_first(joined);

    const auto check = words_of(result);
    if (check.empty()) return std::nullopt;
    // Counts alphabetic words, not blank-separated ones. "A beach" passes by its second word,
    // while "A dog" gives nothing.
    if (check.size() <= 2) {
        const bool place = contains(kPlaceWords, check[0]) || (check.size() == 2 && contains(kPlaceWords, check[1]));
        if (!place) return std::nullopt;
    }
    return result;
}

}  // namespace scene_vocab
