/*
 * Turns text into token ids and back as a JSON tokenizer definition says. Tokenizer::parse reads
 * the definition once and builds the normalizer, pre-tokenizer and decoder as closures, next to
 * the model and a template of special ids. encode cuts the text at added tokens, sends the
 * stretches between them through normalizer, pre-tokenizer and model in that order, and wraps the
 * ids in the template. decode looks up each id's text and runs the decoder over the list. An empty
 * closure means that the stage is skipped, and a stage of an unsupported type fails the parse.
 */
#include "models/tokenizer.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>

#include "base/text.h"
#include "json/json.h"
#include "models/tokenizer_models.h"

namespace tokenizer {

namespace {

using Pieces = std::vector<std::string>;
using Normalize = std::function<std::string(std::string)>;
// Pieces to pieces; `first` is set for the stretch of text that starts the input.
using PreTokenize = std::function<Pieces(Pieces, bool first)>;
using Decode = std::function<std::vector<std::string>(std::vector<std::string>)>;

// A token that encode matches literally in the raw text, before any normalizing. `lstrip` and
// `rstrip` make a match swallow the blanks, tabs and newlines before or after it; `special` lets
// decode leave the token out.
struct AddedToken {
    int64_t id = 0;
    std::string content;
    bool special = false;
    bool lstrip = false;
    bool rstrip = false;
};

// One element of the single-text post-processing template: special ids, or the text's own ids.
struct TemplateItem {
    // When this is set, `ids` is not used.
    bool sequence = false;
    std::vector<int64_t> ids;
};

const char* kMetaspace = "\xe2\x96\x81";  // U+2581

// ---------------------------------------------------------------------------
// Characters

void append_utf8(std::string& out, UChar32 c) {
    // Four bytes are the longest UTF-8 form. The macro checks nothing, so `c` must be a valid code
    // point; the one caller passes values from byte_chars, which stay below 512.
    char buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    out.append(buf, static_cast<size_t>(n));
}

bool is_space(UChar32 c) {
    return u_isUWhiteSpace(c);
}
bool is_letter(UChar32 c) {
    // The mask has one bit for each general category, so one test covers upper, lower, title,
    // modifier and other letters.
    return (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0;
}
bool is_number(UChar32 c) {
    // Covers decimal digits, letter-like numbers such as Roman numerals, and others such as
    // superscripts.
    return (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

// The byte-level alphabet: printable bytes stand for themselves, the others for 256 + n.
const std::array<UChar32, 256>& byte_chars() {
    static const std::array<UChar32, 256> table = [] {
        std::array<UChar32, 256> t{};
        int next = 0;
        for (int b = 0; b < 256; ++b) {
            // 68 bytes are not printable by this test and get 256 to 323 in rising order. Byte 0
            // becomes 256, and the blank, byte 32, becomes 288 (U+0120) because the 32 bytes
            // before it are unprintable too.
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
            t[static_cast<size_t>(b)] = printable ? b : 256 + next++;
        }
        return t;
    }();
    return table;
}

std::string to_byte_level(std::string_view s) {
    std::string out;
    // Works on bytes, not characters: U+00E9 is C3 A9 in UTF-8 and comes out as the two characters
    // U+00C3 and U+00A9.
    for (unsigned char b : s) append_utf8(out, byte_chars()[b]);
    return out;
}

std::string from_byte_level(std::string_view s) {
    static const auto reverse = [] {
        // The alphabet ends at 323, so 512 slots hold it with room to spare; -1 marks a slot no
        // byte maps to.
        std::vector<int> r(512, -1);
        for (int b = 0; b < 256; ++b) r[static_cast<size_t>(byte_chars()[static_cast<size_t>(b)])] = b;
        return r;
    }();
    std::string out;
    for (const auto& ch : chars_of(s)) {
        if (ch.c >= 0 && ch.c < 512 && reverse[static_cast<size_t>(ch.c)] >= 0) {
            out.push_back(static_cast<char>(reverse[static_cast<size_t>(ch.c)]));
        } else {
            // A character outside the alphabet, as the content of an added token may hold, keeps
            // its own bytes.
            out.append(s.substr(ch.at, ch.len));
        }
    }
    return out;
}

// The pieces of the byte-level split: contractions, letters, numbers, other marks, each
// with at most one leading blank, and runs of white space.
Pieces gpt2_split(const std::string& s) {
    // Walks over characters, while `emit` turns character indices into byte offsets of `s`. "Hello
    // world 42!" with two blanks after the first word gives "Hello", " ", " world", " 42" and "!".
    const auto cs = chars_of(s);
    Pieces out;
    const size_t n = cs.size();
    auto emit = [&](size_t from, size_t to) {
        const size_t a = cs[from].at;
        const size_t b = to < n ? cs[to].at : s.size();
        out.push_back(s.substr(a, b - a));
    };
    // The comparison is case-sensitive, so "'s" is split off and "'S" is not.
    static const char* contractions[] = {"re", "ve", "ll", "s", "t", "m", "d"};
    size_t i = 0;
    while (i < n) {
        const UChar32 c = cs[i].c;
        if (c == '\'') {
            bool matched = false;
            for (const char* k : contractions) {
                const size_t len = std::char_traits<char>::length(k);
                // The contraction's last character sits at i + len, which must still be inside the
                // text.
                if (i + len < n) {
                    bool ok = true;
                    for (size_t j = 0; j < len && ok; ++j) ok = cs[i + 1 + j].c == k[j];
                    if (ok) {
                        emit(i, i + 1 + len);
                        i += 1 + len;
                        matched = true;
                        break;
                    }
                }
            }
            if (matched) continue;
        }
        // Just the plain blank U+0020 can join the piece after it; a tab or newline cannot.
        const bool prefixed = c == ' ' && i + 1 < n && !is_space(cs[i + 1].c);
        if (prefixed || !is_space(c)) {
            const size_t k = prefixed ? i + 1 : i;
            auto cls = [](UChar32 x) { return is_letter(x) ? 0 : is_number(x) ? 1 : is_space(x) ? 3 : 2; };
            // The class of the first character after the blank decides how far the piece runs.
            // White space has a class of its own, so it ends the run.
            const int want = cls(cs[k].c);
            size_t m = k + 1;
            while (m < n && cls(cs[m].c) == want) ++m;
            emit(i, m);
            i = m;
            continue;
        }
        size_t e = i;
        while (e < n && is_space(cs[e].c)) ++e;
        // A run that ends the text, or a single character, goes out whole. A longer run gives up
        // its last character, so that a blank there can lead the next piece. The run then has at
        // least two characters, so `i` still moves forward.
        if (e == n || e - i < 2) {
            emit(i, e);
            i = e;
        } else {
            emit(i, e - 1);
            i = e - 1;
        }
    }
    return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    // An empty `from` would be found at each position without moving on, and the loop would not
    // end.
    if (from.empty()) return s;
    std::string out;
    size_t at = 0;
    for (size_t f = s.find(from); f != std::string::npos; f = s.find(from, at)) {
        out.append(s, at, f - at);
        out.append(to);
        // The search goes on behind the match in the old text, so text put in by a replacement is
        // not searched again.
        at = f + from.size();
    }
    out.append(s, at);
    return out;
}

// The one kind of regular expression definitions use here: one character (possibly
// escaped) repeated, as "c", "c+" or "c{n,}"; answers the character and the least count.
std::optional<std::pair<char, size_t>> run_pattern(std::string_view re) {
    if (re.empty()) return std::nullopt;
    size_t i = 0;
    char c = re[i++];
    if (c == '\\') {
        if (re.size() < 2) return std::nullopt;
        c = re[i++];
        if (std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;  // a class such as \s
    } else if (std::string_view(".[](){}*+?|^$").find(c) != std::string_view::npos) {
        return std::nullopt;
    }
    // What follows the first byte must be a quantifier. A character of several bytes leaves its
    // other bytes here and is therefore refused.
    const std::string_view q = re.substr(i);
    if (q.empty()) return std::pair{c, size_t{1}};
    if (q == "+") return std::pair{c, size_t{1}};
    // For " {2,}" the quantifier is "{2,}"; without its first and its last two characters "2"
    // remains, and the answer is a blank and 2.
    if (q.size() >= 4 && q.front() == '{' && q.ends_with(",}")) {
        size_t n = 0;
        for (char d : q.substr(1, q.size() - 3)) {
            if (d < '0' || d > '9') return std::nullopt;
            n = n * 10 + static_cast<size_t>(d - '0');
        }
        // A least count of 0 is raised to 1, since replace_runs would otherwise also put its
        // replacement where the run is empty.
        return std::pair{c, std::max<size_t>(n, 1)};
    }
    return std::nullopt;
}

// Every run of at least `least` copies of `c` replaced by `to`.
std::string replace_runs(const std::string& s, char c, size_t least, const std::string& to) {
    // With c = ' ', least = 2 and to = "_", "a  b c" becomes "a_b c": the run of two is replaced
    // and the single blank is kept.
    std::string out;
    for (size_t i = 0; i < s.size();) {
        size_t j = i;
        while (j < s.size() && s[j] == c) ++j;
        if (j - i >= least) {
            out += to;
        } else {
            out.append(s, i, j - i);
        }
        // An empty run means that s[i] is some other character; it is copied and stepped over
        // here, or the loop would stand still.
        if (j == i) out.push_back(s[j++]);
        i = j;
    }
    return out;
}

// `form` names ICU's data and `mode` the direction, so NFD is "nfc" with UNORM2_DECOMPOSE. Errors
// have no way out of this function: when ICU fails, the text comes back unchanged.
std::string icu_normalize(const std::string& s, const char* form, UNormalization2Mode mode) {
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2* norm = icu::Normalizer2::getInstance(nullptr, form, mode, err);
    if (U_FAILURE(err) || norm == nullptr) return s;
    const icu::UnicodeString src = icu::UnicodeString::fromUTF8(text::lossy_utf8(s));
    const icu::UnicodeString dst = norm->normalize(src, err);
    if (U_FAILURE(err)) return s;
    std::string out;
    dst.toUTF8String(out);
    return out;
}

// ---------------------------------------------------------------------------
// Reading the generic parts of a definition

using definition::str_member;
using definition::type_of;

bool bool_member(const json::Value& v, std::string_view key, bool fallback) {
    return definition::bool_member(v, key).value_or(fallback);
}

// A "pattern" member: {"String": text} or {"Regex": text}.
Result<std::function<std::string(const std::string&, const std::string&)>> read_pattern(const json::Value& v) {
    // The result is a function of a text and its replacement. It captures copies, because the
    // json::Value it was read from does not live as long as the tokenizer.
    const json::Value* p = v.find("pattern");
    if (p) {
        if (const std::string* s = str_member(*p, "String")) {
            const std::string from = *s;
            return [from](const std::string& in, const std::string& to) { return replace_all(in, from, to); };
        }
        if (const std::string* s = str_member(*p, "Regex")) {
            const auto run = run_pattern(*s);
            if (!run) return fail("unsupported tokenizer pattern \"" + *s + "\"");
            const auto [ch, least] = *run;
            return
                [ch, least](const std::string& in, const std::string& to) { return replace_runs(in, ch, least, to); };
        }
    }
    return fail("a tokenizer pattern is missing");
}

Result<Normalize> read_normalizer(const json::Value& v) {
    // Null gives an empty function, which has to be tested before it is called, as encode_plain
    // does.
    if (v.is_null()) return Normalize{};
    const std::string type = type_of(v);
    if (type == "Sequence") {
        std::vector<Normalize> steps;
        if (const json::Value* list = v.find("normalizers"); list && list->get_array()) {
            for (const auto& item : *list->get_array()) {
                Normalize n = TRY(read_normalizer(item));
                // Empty steps are left out, since calling an empty std::function throws.
                if (n) steps.push_back(std::move(n));
            }
        }
        return Normalize([steps](std::string s) {
            for (const auto& n : steps) s = n(std::move(s));
            return s;
        });
    }
    if (type == "NFC") return Normalize([](std::string s) { return icu_normalize(s, "nfc", UNORM2_COMPOSE); });
    if (type == "NFD") return Normalize([](std::string s) { return icu_normalize(s, "nfc", UNORM2_DECOMPOSE); });
    if (type == "NFKD") return Normalize([](std::string s) { return icu_normalize(s, "nfkc", UNORM2_DECOMPOSE); });
    // The compiled character map of a SentencePiece model is its NFKC table with a few
    // additions; NFKC stands in for it.
    if (type == "NFKC" || type == "Precompiled") {
        return Normalize([](std::string s) { return icu_normalize(s, "nfkc", UNORM2_COMPOSE); });
    }
    if (type == "Lowercase") return Normalize([](std::string s) { return text::to_lower(s); });
    if (type == "Strip") {
        const bool left = bool_member(v, "left", true), right = bool_member(v, "right", true);
        return Normalize([left, right](std::string s) {
            const auto cs = chars_of(s);
            size_t a = 0, b = cs.size();
            while (left && a < b && is_space(cs[a].c)) ++a;
            while (right && b > a && is_space(cs[b - 1].c)) --b;
            // Nothing is left of a text of white space. Without this return, b could be 0 and cs[b
            // - 1] would reach before the start.
            if (a == b) return std::string();
            // `a` and `b` count characters; the offsets and the length of the last one kept turn
            // them into bytes.
            return s.substr(cs[a].at, cs[b - 1].at + cs[b - 1].len - cs[a].at);
        });
    }
    if (type == "Prepend") {
        const std::string pre = str_member(v, "prepend") ? *str_member(v, "prepend") : "";
        // An empty text stays empty and gets no prefix.
        return Normalize([pre](std::string s) { return s.empty() ? s : pre + s; });
    }
    if (type == "Replace") {
        auto pattern = TRY(read_pattern(v));
        const std::string to = str_member(v, "content") ? *str_member(v, "content") : "";
        return Normalize([pattern, to](std::string s) { return pattern(s, to); });
    }
    return fail("unsupported tokenizer normalizer \"" + type + "\"");
}

// How Metaspace puts its replacement in front of a text.
enum class Prepend : uint8_t { always, first, never };

Prepend prepend_of(const json::Value& v) {
    // "prepend_scheme" wins over "add_prefix_space", and a text other than "never" and "first"
    // counts as always. With neither member the answer is always.
    if (const std::string* s = str_member(v, "prepend_scheme")) {
        return *s == "never" ? Prepend::never : *s == "first" ? Prepend::first : Prepend::always;
    }
    return bool_member(v, "add_prefix_space", true) ? Prepend::always : Prepend::never;
}

Result<PreTokenize> read_pre_tokenizer(const json::Value& v) {
    if (v.is_null()) return PreTokenize{};
    const std::string type = type_of(v);
    if (type == "Sequence") {
        std::vector<PreTokenize> steps;
        if (const json::Value* list = v.find("pretokenizers"); list && list->get_array()) {
            for (const auto& item : *list->get_array()) {
                PreTokenize p = TRY(read_pre_tokenizer(item));
                if (p) steps.push_back(std::move(p));
            }
        }
        return PreTokenize([steps](Pieces p, bool first) {
            // Each step works on the pieces of the one before, and all of them get the same
            // `first`.
            for (const auto& s : steps) p = s(std::move(p), first);
            return p;
        });
    }
    if (type == "ByteLevel") {
        const bool prefix = bool_member(v, "add_prefix_space", true);
        const bool regex = bool_member(v, "use_regex", true);
        return PreTokenize([prefix, regex](Pieces in, bool) {
            Pieces out;
            for (auto& piece : in) {
                // The blank goes in front of each piece that lacks one, not just the one that
                // starts the input.
                if (prefix && !piece.empty() && piece[0] != ' ') piece.insert(piece.begin(), ' ');
                // The split has to come before the byte mapping, because it sorts real characters
                // into letters, numbers and white space, which the mapped ones no longer show.
                for (auto& part : regex ? gpt2_split(piece) : Pieces{piece}) out.push_back(to_byte_level(part));
            }
            return out;
        });
    }
    if (type == "Metaspace") {
        const std::string rep = str_member(v, "replacement") ? *str_member(v, "replacement") : kMetaspace;
        const Prepend prepend = prepend_of(v);
        const bool split = bool_member(v, "split", true);
        return PreTokenize([rep, prepend, split](Pieces in, bool first) {
            Pieces out;
            for (size_t k = 0; k < in.size(); ++k) {
                std::string s = replace_all(in[k], " ", rep);
                // Under Prepend::first the mark goes to piece 0 of the stretch that starts the
                // input; encode clears `first` once it has met an added token.
                const bool add = prepend == Prepend::always || (prepend == Prepend::first && first && k == 0);
                // A text that began with a blank already has its mark from the replacement above
                // and gets no second one.
                if (add && !s.starts_with(rep)) s = rep + s;
                if (!split) {
                    out.push_back(std::move(s));
                    continue;
                }
                // Each piece starts at a replacement character.
                size_t from = 0;
                for (size_t at = s.find(rep, rep.size()); at != std::string::npos; at = s.find(rep, at + rep.size())) {
                    if (at > from) out.push_back(s.substr(from, at - from));
                    from = at;
                }
                if (from < s.size()) out.push_back(s.substr(from));
            }
            return out;
        });
    }
    if (type == "WhitespaceSplit" || type == "Whitespace") {
        const bool punct = type == "Whitespace";
        return PreTokenize([punct](Pieces in, bool) {
            Pieces out;
            for (const auto& piece : in) {
                std::string cur;
                // -1 equals no class, so the first character starts a run of its own.
                int cur_cls = -1;
                for (const auto& ch : chars_of(piece)) {
                    // Class 0 is white space, 1 a word and 2 other marks. "Hi, you_2!" gives "Hi",
                    // ",", "you_2" and "!" for Whitespace. WhitespaceSplit has no class 2 and
                    // gives "Hi," and "you_2!".
                    const int cls = is_space(ch.c)                                                  ? 0
                                    : (!punct || is_letter(ch.c) || is_number(ch.c) || ch.c == '_') ? 1
                                                                                                    : 2;
                    if (cls != cur_cls || cls == 0) {
                        if (!cur.empty()) out.push_back(std::move(cur));
                        // A moved-from string has no defined content, so it is cleared before it
                        // is filled again.
                        cur.clear();
                        cur_cls = cls;
                    }
                    if (cls != 0) cur.append(piece, ch.at, ch.len);
                }
                if (!cur.empty()) out.push_back(std::move(cur));
            }
            return out;
        });
    }
    return fail("unsupported tokenizer pre-tokenizer \"" + type + "\"");
}

Result<int64_t> id_of(const json::Value& v) {
    if (auto id = v.get_i64()) return *id;
    return fail("a tokenizer id is not a number");
}

// The single-text template of a post-processor (an empty result: the text's ids alone).
Result<std::vector<TemplateItem>> read_post_processor(const json::Value& v) {
    // The default is one item that stands for the text's ids. An empty list would not do, since
    // encode would then answer no ids at all.
    std::vector<TemplateItem> plain{{true, {}}};
    if (v.is_null()) return plain;
    const std::string type = type_of(v);
    if (type == "TemplateProcessing") {
        std::vector<TemplateItem> items;
        const json::Value* single = v.find("single");
        const json::Value* specials = v.find("special_tokens");
        if (!single || !single->get_array()) return fail("a tokenizer template has no single form");
        for (const auto& piece : *single->get_array()) {
            // The presence of "Sequence" is enough; what it holds is not looked at.
            if (piece.find("Sequence")) {
                items.push_back({true, {}});
                continue;
            }
            const json::Value* sp = piece.find("SpecialToken");
            const std::string* name = sp ? str_member(*sp, "id") : nullptr;
            // Each lookup passes a null on to the next, so the single check below reports any
            // broken link of the chain. The template names a token, and its ids stand under that
            // name in "special_tokens".
            const json::Value* entry = name && specials ? specials->find(*name) : nullptr;
            const json::Value* ids = entry ? entry->find("ids") : nullptr;
            if (!ids || !ids->get_array()) return fail("a tokenizer template names an unknown special token");
            TemplateItem item;
            // One special token may stand for several ids.
            for (const auto& id : *ids->get_array()) item.ids.push_back(TRY(id_of(id)));
            items.push_back(std::move(item));
        }
        return items;
    }
    if (type == "RobertaProcessing" || type == "BertProcessing") {
        const json::Value* cls = v.find("cls");
        const json::Value* sep = v.find("sep");
        // Both members must be lists of two, of which the second element is the id; the first is
        // not read.
        if (!cls || !sep || !cls->get_array() || !sep->get_array() || cls->get_array()->size() != 2 ||
            sep->get_array()->size() != 2) {
            return fail("a tokenizer post-processor lacks its cls or sep token");
        }
        return std::vector<TemplateItem>{
            {false, {TRY(id_of((*cls->get_array())[1]))}}, {true, {}}, {false, {TRY(id_of((*sep->get_array())[1]))}}};
    }
    // As a post-processor this type adds no ids.
    if (type == "ByteLevel") return plain;
    if (type == "Sequence") {
        std::vector<TemplateItem> items = plain;
        if (const json::Value* list = v.find("processors"); list && list->get_array()) {
            for (const auto& p : *list->get_array()) {
                auto next = TRY(read_post_processor(p));
                // Each processor wraps what the one before it made.
                std::vector<TemplateItem> wrapped;
                // The text item of the next template is replaced by the items so far. From the
                // text alone, a processor [1, text, 2] gives 1, text, 2; another one [3, text]
                // then gives 3, 1, text, 2.
                for (const auto& it : next) {
                    if (it.sequence) {
                        wrapped.insert(wrapped.end(), items.begin(), items.end());
                    } else {
                        wrapped.push_back(it);
                    }
                }
                items = std::move(wrapped);
            }
        }
        return items;
    }
    return fail("unsupported tokenizer post-processor \"" + type + "\"");
}

Result<Decode> read_decoder(const json::Value& v) {
    if (v.is_null()) return Decode{};
    const std::string type = type_of(v);
    if (type == "Sequence") {
        std::vector<Decode> steps;
        if (const json::Value* list = v.find("decoders"); list && list->get_array()) {
            // Null decoders are kept as empty functions here, so the loop below tests each one
            // before the call.
            for (const auto& item : *list->get_array()) steps.push_back(TRY(read_decoder(item)));
        }
        return Decode([steps](std::vector<std::string> t) {
            for (const auto& s : steps) {
                if (s) t = s(std::move(t));
            }
            return t;
        });
    }
    if (type == "ByteLevel") {
        return Decode([](std::vector<std::string> t) {
            std::string joined;
            // The bytes are joined before they are treated as UTF-8, because one character's bytes
            // may be spread over several tokens. The result is a single text, so decoders after
            // this one see no token borders.
            for (const auto& s : t) joined += from_byte_level(s);
            return std::vector<std::string>{text::lossy_utf8(joined)};
        });
    }
    if (type == "Metaspace") {
        const std::string rep = str_member(v, "replacement") ? *str_member(v, "replacement") : kMetaspace;
        const Prepend prepend = prepend_of(v);
        return Decode([rep, prepend](std::vector<std::string> t) {
            for (size_t i = 0; i < t.size(); ++i) {
                t[i] = replace_all(std::move(t[i]), rep, " ");
                // Takes back the mark that encoding put in front: just the first token loses a
                // blank, and just one. Tokens for "Hello" and "world" that both carry the mark
                // become "Hello" and " world".
                if (i == 0 && prepend != Prepend::never && t[i].starts_with(' ')) t[i].erase(0, 1);
            }
            return t;
        });
    }
    if (type == "Replace") {
        auto pattern = TRY(read_pattern(v));
        const std::string to = str_member(v, "content") ? *str_member(v, "content") : "";
        return Decode([pattern, to](std::vector<std::string> t) {
            for (auto& s : t) s = pattern(s, to);
            return t;
        });
    }
    if (type == "Fuse") {
        return Decode([](std::vector<std::string> t) {
            std::string joined;
            // After this a following step such as Strip works on the ends of the whole text
            // instead of on each token.
            for (const auto& s : t) joined += s;
            return std::vector<std::string>{joined};
        });
    }
    if (type == "Strip") {
        const std::string content = str_member(v, "content") ? *str_member(v, "content") : " ";
        // `start` and `stop` are upper limits for the copies of `content` taken from each end; a
        // missing member counts as 0. The loops below stop early at the first mismatch.
        const auto start = v.find("start") ? v.find("start")->get_u64().value_or(0) : 0;
        const auto stop = v.find("stop") ? v.find("stop")->get_u64().value_or(0) : 0;
        return Decode([content, start, stop](std::vector<std::string> t) {
            for (auto& s : t) {
                for (uint64_t k = 0; k < start && !content.empty() && s.starts_with(content); ++k) {
                    s.erase(0, content.size());
                }
                for (uint64_t k = 0; k < stop && !content.empty() && s.ends_with(content); ++k) {
                    s.erase(s.size() - content.size());
                }
            }
            return t;
        });
    }
    if (type == "ByteFallback") {
        return Decode([](std::vector<std::string> t) {
            std::vector<std::string> out;
            std::string bytes;
            // Byte tokens in a row are gathered and turned into text together, since a character
            // may need several: "<0xC3>" and "<0xA9>" make the one character U+00E9.
            auto flush = [&] {
                if (bytes.empty()) return;
                out.push_back(text::lossy_utf8(bytes));
                bytes.clear();
            };
            for (auto& s : t) {
                if (s.size() == 6 && s.starts_with("<0x") && s.ends_with(">")) {
                    const int b = std::stoi(s.substr(3, 2), nullptr, 16);
                    bytes.push_back(static_cast<char>(b));
                    continue;
                }
                // An ordinary token ends the run of bytes, which must go out first to keep the
                // order.
                flush();
                out.push_back(std::move(s));
            }
            // The text may end in byte tokens that no ordinary token has flushed.
            flush();
            return out;
        });
    }
    if (type == "WordPiece") {
        const std::string prefix = str_member(v, "prefix") ? *str_member(v, "prefix") : "##";
        return Decode([prefix](std::vector<std::string> t) {
            for (size_t i = 0; i < t.size(); ++i) {
                // A token with the prefix continues the word before it, others start a new one:
                // "play", "##ing", "now" become "play", "ing", " now", which decode joins to
                // "playing now".
                if (t[i].starts_with(prefix)) {
                    t[i].erase(0, prefix.size());
                } else if (i > 0) {
                    t[i].insert(t[i].begin(), ' ');
                }
            }
            return t;
        });
    }
    return fail("unsupported tokenizer decoder \"" + type + "\"");
}

}  // namespace

// What parse builds and the const methods then read. `added_by_id` holds positions in `added`, so
// the order of `added` must not change once the map is filled.
struct Tokenizer::Impl {
    Model model;
    std::vector<AddedToken> added;  // longest content first
    std::unordered_map<int64_t, size_t> added_by_id;
    Normalize normalize;
    PreTokenize pre_tokenize;
    // Stays as it is when the definition has no post-processor: the text's ids alone.
    std::vector<TemplateItem> single{{true, {}}};
    Decode decoder;

    // The ids of one stretch of text between added tokens.
    Result<void> encode_plain(std::string s, bool first, std::vector<int64_t>& out) const {
        // Stretches are often empty, as between two added tokens side by side. Going on would let
        // Metaspace put its mark in front of nothing and yield ids for it.
        if (s.empty()) return {};
        if (normalize) s = normalize(std::move(s));
        Pieces pieces{std::move(s)};
        if (pre_tokenize) pieces = pre_tokenize(std::move(pieces), first);
        // The ids are appended to `out`, behind those of earlier stretches.
        for (const auto& p : pieces) TRY(model.tokenize(p, out));
        return {};
    }
};

Result<Tokenizer> Tokenizer::parse(std::string_view json_text) {
    auto impl = std::make_shared<Impl>();
    json::Reader r(json_text);
    bool has_model = false;
    TRY(r.begin_object("a tokenizer definition"));
    std::string_view key;
    while (TRY(r.next_member(key))) {
        if (key == "model") {
            // The model is read straight from the reader, while the other parts go through a
            // json::Value first.
            impl->model = TRY(read_model(r));
            has_model = true;
            continue;
        }
        const std::string name(key);
        if (name != "added_tokens" && name != "normalizer" && name != "pre_tokenizer" && name != "post_processor" &&
            name != "decoder") {
            // The value of an unused member has to be skipped, or the reader would not stand at
            // the next member.
            TRY(r.skip());
            continue;
        }
        const json::Value v = TRY(json::read_value(r));
        if (name == "added_tokens") {
            if (!v.get_array()) return fail("the tokenizer's added tokens are not a list");
            for (const auto& t : *v.get_array()) {
                const std::string* content = str_member(t, "content");
                const json::Value* id = t.find("id");
                if (!content || !id || !id->get_i64()) return fail("an added token lacks its id or content");
                impl->added.push_back({*id->get_i64(), *content, bool_member(t, "special", false),
                                       bool_member(t, "lstrip", false), bool_member(t, "rstrip", false)});
            }
        } else if (name == "normalizer") {
            impl->normalize = TRY(read_normalizer(v));
        } else if (name == "pre_tokenizer") {
            impl->pre_tokenize = TRY(read_pre_tokenizer(v));
        } else if (name == "post_processor") {
            impl->single = TRY(read_post_processor(v));
        } else {
            impl->decoder = TRY(read_decoder(v));
        }
    }
    TRY(r.finish());
    if (!has_model) return fail("the tokenizer definition has no model");
    // encode takes the first match, so longest first makes "<ab>" win over "<a" where both fit.
    // The stable sort keeps the definition's order among equal lengths.
    std::stable_sort(impl->added.begin(), impl->added.end(),
                     [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });
    // The map is filled after the sort because it stores positions. If an id occurs twice, the
    // later position stays.
    for (size_t i = 0; i < impl->added.size(); ++i) impl->added_by_id[impl->added[i].id] = i;
    return Tokenizer(std::move(impl));
}

// Bytes gather in `pending` until an added token matches; then that stretch is encoded, the
// token's id follows and the search goes on behind it. The template is applied once at the end, to
// the ids of the whole text.
Result<std::vector<int64_t>> Tokenizer::encode(std::string_view text, Specials specials) const {
    const Impl& t = *impl_;
    std::vector<int64_t> ids;
    std::string pending;
    bool first = true;
    size_t i = 0;
    while (i < text.size()) {
        const AddedToken* hit = nullptr;
        for (const auto& a : t.added) {
            // Empty content would match everywhere without moving `i` forward.
            if (!a.content.empty() && text.substr(i).starts_with(a.content)) {
                hit = &a;
                break;
            }
        }
        if (!hit) {
            pending.push_back(text[i++]);
            continue;
        }
        if (hit->lstrip) {
            // `pending` holds just the text since the last added token, so stripping cannot touch
            // ids already made.
            while (!pending.empty() && (pending.back() == ' ' || pending.back() == '\t' || pending.back() == '\n')) {
                pending.pop_back();
            }
        }
        // The stretch must be encoded before the token's id is added, or the ids would be out of
        // order.
        TRY(t.encode_plain(std::move(pending), first, ids));
        pending.clear();
        // This holds even when the stretch was empty: in a text that begins with an added token,
        // no stretch counts as the first.
        first = false;
        ids.push_back(hit->id);
        i += hit->content.size();
        if (hit->rstrip) {
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
        }
    }
    // Encodes what follows the last added token, or the whole text when none matched.
    TRY(t.encode_plain(std::move(pending), first, ids));
    if (specials == Specials::none) return ids;
    std::vector<int64_t> out;
    // With a template of 1, text, 2 and the text ids 5 and 6, the result is 1, 5, 6, 2.
    for (const auto& item : t.single) {
        if (item.sequence) {
            out.insert(out.end(), ids.begin(), ids.end());
        } else {
            out.insert(out.end(), item.ids.begin(), item.ids.end());
        }
    }
    return out;
}

Result<std::string> Tokenizer::decode(std::span<const int64_t> ids, Decoding decoding) const {
    const Impl& t = *impl_;
    std::vector<std::string> tokens;
    for (int64_t id : ids) {
        // Added tokens are looked up before the model's, so they win when both know an id. An id
        // that neither knows is left out without an error.
        if (const auto it = t.added_by_id.find(id); it != t.added_by_id.end()) {
            const AddedToken& a = t.added[it->second];
            if (a.special && decoding == Decoding::skip_special) continue;
            tokens.push_back(a.content);
        } else if (const auto m = t.model.tokens.find(id); m != t.model.tokens.end()) {
            tokens.push_back(m->second);
        }
    }
    // Without a decoder the tokens are joined with a blank between them.
    if (!t.decoder) {
        std::string out;
        for (size_t i = 0; i < tokens.size(); ++i) out += (i ? " " : "") + tokens[i];
        return out;
    }
    std::string out;
    for (const auto& s : t.decoder(std::move(tokens))) out += s;
    return out;
}

std::optional<int64_t> Tokenizer::token_to_id(std::string_view token) const {
    // Added tokens win over the vocabulary, as in decode. Where two have the same content, the one
    // listed first in the definition is found.
    for (const auto& a : impl_->added) {
        if (a.content == token) return a.id;
    }
    const auto it = impl_->model.vocab.find(std::string(token));
    if (it == impl_->model.vocab.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> Tokenizer::id_to_token(int64_t id) const {
    // Looks in the same order as decode, but answers special tokens as well.
    if (const auto it = impl_->added_by_id.find(id); it != impl_->added_by_id.end()) {
        return impl_->added[it->second].content;
    }
    const auto m = impl_->model.tokens.find(id);
    if (m == impl_->model.tokens.end()) return std::nullopt;
    return m->second;
}

namespace definition {

// Answers null for a missing member. The text belongs to `v`, so whoever needs it longer must copy
// it, as the closures above do.
const std::string* str_member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m ? m->get_string() : nullptr;
}

std::optional<bool> bool_member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    // A missing member gives nothing instead of false, which lets each caller choose its own
    // default.
    return m ? m->get_bool() : std::nullopt;
}

std::string type_of(const json::Value& v) {
    const std::string* t = str_member(v, "type");
    // A missing type becomes an empty text, which matches no known type, so the readers above
    // refuse it as unsupported.
    return t ? *t : std::string();
}

// Splits characters into base and marks: U+00E9 becomes "e" followed by U+0301.
std::string nfd(const std::string& s) { return icu_normalize(s, "nfc", UNORM2_DECOMPOSE); }

// Flattens the template into the ids before and after the text: 1, text, 2 gives before = {1} and
// after = {2}. Ids go to `after` from the first text item on, and a template without one puts them
// all into `before`.
Result<SingleTemplate> single_template(const json::Value& post_processor) {
    SingleTemplate out;
    bool seen_text = false;
    for (const auto& item : TRY(read_post_processor(post_processor))) {
        if (item.sequence) {
            seen_text = true;
        } else {
            auto& side = seen_text ? out.after : out.before;
            side.insert(side.end(), item.ids.begin(), item.ids.end());
        }
    }
    return out;
}

}  // namespace definition

}  // namespace tokenizer
