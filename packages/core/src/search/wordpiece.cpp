// The text encoder's tokenizer: WordPiece definitions with their BERT-style normaliser,
// pre-tokeniser and post-processor are read here; every other definition goes to the
// shared tokenizer reader.
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <unordered_map>

#include "base/text.h"
#include "json/json.h"
#include "models/tokenizer.h"
#include "search/textsearch.h"

namespace textsearch {

// Reads a tokenizer definition and turns text into the ids the text encoder takes. parse() looks
// at the model type: a WordPiece definition fills this struct, any other goes whole to
// tokenizer::Tokenizer, and encode() follows whichever of the two is set. For WordPiece, encode()
// runs normalise, pre_tokenize and word_ids in that order and puts the special ids around the
// result. The struct is filled once in parse() and then held as shared const, so copies of a
// QueryTokenizer use the same vocabulary.
struct QueryTokenizer::WordPiece {
    // All normalisers of a definition are merged into these flags, so the steps run in the fixed
    // order of normalise(), not in the order of the definition's list.
    struct Normaliser {
        bool clean_text = false;
        bool chinese_chars = false;
        bool strip_accents = false;
        bool lowercase = false;
        bool nfd = false;
    };
    // none keeps the whole text as one word, whitespace splits at white space only, bert also
    // makes each punctuation character a word, and words separates runs of word characters from
    // runs of other characters.
    enum class Split : uint8_t { none, whitespace, bert, words };

    Normaliser normaliser;
    Split split = Split::none;
    std::unordered_map<std::string, int64_t> vocab;
    // When empty, a word that cannot be built from the vocabulary makes encode() fail.
    std::optional<int64_t> unk;
    std::string prefix = "##";
    // Counted in characters, not bytes.
    size_t max_chars = 100;
    std::vector<int64_t> before;  // special ids ahead of the text's ids
    std::vector<int64_t> after;   // and after them

    std::string normalise(std::string_view text) const;
    std::vector<std::string> pre_tokenize(const std::string& text) const;
    Result<void> word_ids(std::string_view word, std::vector<int64_t>& out) const;
};

namespace {

using WordPiece = QueryTokenizer::WordPiece;

// The unsafe macro does not check its input, so c must be a valid code point. for_each_char sees
// to that by replacing malformed input.
void append_utf8(std::string& out, UChar32 c) {
    char buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    out.append(buf, static_cast<size_t>(n));
}

// Calls f with each code point. U8_NEXT moves i forward itself and gives a negative value for
// malformed bytes, which f receives as U+FFFD.
template <typename F>
void for_each_char(std::string_view s, F&& f) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto len = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < len;) {
        UChar32 c;
        U8_NEXT(p, i, len, c);
        f(c < 0 ? 0xFFFD : c);
    }
}

bool is_control(UChar32 c) {
    // These three are control characters by category, but normalise() has to turn them into
    // blanks; removing them would join the words on either side.
    if (c == '\t' || c == '\n' || c == '\r') return false;
    // Every "other" category: control, format, unassigned, private use, surrogate.
    const auto type = u_charType(c);
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_UNASSIGNED || type == U_PRIVATE_USE_CHAR ||
           type == U_SURROGATE;
}

// Covers ideographs only. Japanese kana and Korean hangul fall outside these ranges and stay
// joined to their neighbours.
bool is_cjk(UChar32 c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_punctuation(UChar32 c) {
    // The ASCII ranges also take in signs such as $, +, = and ~, which Unicode files under symbols
    // and the category test below would miss.
    if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
    return (U_GET_GC_MASK(c) & U_GC_P_MASK) != 0;
}

// Marks count as word characters, so a letter followed by a separate accent stays in one piece.
bool is_word_char(UChar32 c) {
    return c == '_' || (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_M_MASK)) != 0;
}

using tokenizer::definition::bool_member;
using tokenizer::definition::str_member;
using tokenizer::definition::type_of;

Result<void> read_normaliser(const json::Value& v, WordPiece::Normaliser& n) {
    if (v.is_null()) return {};
    const std::string type = type_of(v);
    if (type == "Sequence") {
        const json::Value* list = v.find("normalizers");
        if (!list || !list->get_array()) return fail("a tokenizer normalizer sequence has no list");
        // Every item writes to the same flags. A BertNormalizer assigns four of them outright and
        // so overrides items before it, while the other types only switch one on.
        for (const json::Value& item : *list->get_array()) TRY(read_normaliser(item, n));
        return {};
    }
    if (type == "BertNormalizer") {
        n.clean_text = bool_member(v, "clean_text").value_or(true);
        n.chinese_chars = bool_member(v, "handle_chinese_chars").value_or(true);
        n.lowercase = bool_member(v, "lowercase").value_or(true);
        // Accents follow the lower-casing unless the definition says otherwise.
        n.strip_accents = bool_member(v, "strip_accents").value_or(n.lowercase);
        return {};
    }
    if (type == "Lowercase") {
        n.lowercase = true;
        return {};
    }
    if (type == "StripAccents") {
        n.strip_accents = true;
        return {};
    }
    if (type == "NFD") {
        n.nfd = true;
        return {};
    }
    return fail("unsupported tokenizer normalizer \"" + type + "\"");
}

Result<WordPiece::Split> read_split(const json::Value& v) {
    if (v.is_null()) return WordPiece::Split::none;
    const std::string type = type_of(v);
    if (type == "BertPreTokenizer") return WordPiece::Split::bert;
    if (type == "WhitespaceSplit") return WordPiece::Split::whitespace;
    if (type == "Whitespace") return WordPiece::Split::words;
    // Refused rather than approximated: other word boundaries would give other ids than the
    // definition intends.
    return fail("unsupported tokenizer pre-tokenizer \"" + type + "\"");
}

Result<int64_t> id_of(const json::Value& v) {
    if (auto id = v.get_i64()) return *id;
    return fail("a tokenizer id is not a number");
}

Result<void> read_post_processor(const json::Value& v, WordPiece& wp) {
    auto single = TRY(tokenizer::definition::single_template(v));
    wp.before = std::move(single.before);
    wp.after = std::move(single.after);
    return {};
}

Result<void> read_model(const json::Value& m, WordPiece& wp) {
    const json::Value* vocab = m.find("vocab");
    if (!vocab || !vocab->get_object()) return fail("a WordPiece tokenizer has no vocabulary");
    // If a key comes up twice, the later id wins.
    for (const json::Member& entry : *vocab->get_object()) wp.vocab[entry.key] = TRY(id_of(entry.value));
    // Without an unk_token member, unk stays empty. A token that is named but absent from the
    // vocabulary is an error here, before any text is encoded.
    if (const std::string* unk = str_member(m, "unk_token")) {
        auto it = wp.vocab.find(*unk);
        if (it == wp.vocab.end()) return fail("the WordPiece unknown token is not in the vocabulary");
        wp.unk = it->second;
    }
    if (const std::string* prefix = str_member(m, "continuing_subword_prefix")) wp.prefix = *prefix;
    if (const json::Value* max = m.find("max_input_chars_per_word")) {
        // A value that cannot be read as an unsigned number leaves the limit at 100.
        if (auto n = max->get_u64()) wp.max_chars = static_cast<size_t>(*n);
    }
    return {};
}

}  // namespace

std::string WordPiece::normalise(std::string_view text) const {
    std::string out;
    for_each_char(text::lossy_utf8(text), [&](UChar32 c) {
        if (normaliser.clean_text) {
            // U+FFFD is removed with the control characters, so malformed bytes vanish instead of
            // making their word unknown.
            if (c == 0 || c == 0xFFFD || is_control(c)) return;
            if (u_isUWhiteSpace(c)) c = ' ';
        }
        // The added blanks make each ideograph a word of its own once the text is split: "a中b"
        // becomes "a 中 b".
        if (normaliser.chinese_chars && is_cjk(c)) {
            out += ' ';
            append_utf8(out, c);
            out += ' ';
            return;
        }
        append_utf8(out, c);
    });
    if (normaliser.lowercase) out = text::to_lower(out);
    // Accents can only be removed after decomposition, because a composed letter has no separate
    // mark. "É" is lower-cased to "é", decomposed to "e" and U+0301, and ends as "e". With nfd
    // alone the marks stay in the text.
    if (normaliser.strip_accents || normaliser.nfd) out = tokenizer::definition::nfd(out);
    if (normaliser.strip_accents) {
        std::string kept;
        for_each_char(out, [&](UChar32 c) {
            if (u_charType(c) != U_NON_SPACING_MARK) append_utf8(kept, c);
        });
        out = std::move(kept);
    }
    return out;
}

std::vector<std::string> WordPiece::pre_tokenize(const std::string& text) const {
    // Even an empty text comes back as one piece here; word_ids adds no ids for it.
    if (split == Split::none) return {text};
    std::vector<std::string> pieces;
    std::string cur;
    int cur_kind = -1;  // words: 1 word characters, 2 other
    // Ends the current piece. Empty ones are skipped, so runs of white space yield nothing, and
    // the clear() gives the moved-from string a known state again.
    auto flush = [&] {
        if (!cur.empty()) pieces.push_back(std::move(cur));
        cur.clear();
    };
    for_each_char(text, [&](UChar32 c) {
        if (u_isUWhiteSpace(c)) {
            flush();
            return;
        }
        // Flushing before and after puts the character in a piece of its own: "Hi, you" gives
        // "Hi", "," and "you".
        if (split == Split::bert && is_punctuation(c)) {
            flush();
            append_utf8(cur, c);
            flush();
            return;
        }
        if (split == Split::words) {
            const int kind = is_word_char(c) ? 1 : 2;
            // A change of kind ends the piece: "don't" gives "don", "'" and "t", while "--" stays
            // whole.
            if (kind != cur_kind) flush();
            cur_kind = kind;
        }
        append_utf8(cur, c);
    });
    flush();
    return pieces;
}

Result<void> WordPiece::word_ids(std::string_view word, std::vector<int64_t>& out) const {
    // Pieces are cut at these offsets, so no multi-byte character is ever split. Bytes of the form
    // 10xxxxxx continue a character and are not recorded.
    std::vector<size_t> starts;  // byte offset of each character, then the end
    for (size_t i = 0; i < word.size(); ++i) {
        if ((static_cast<unsigned char>(word[i]) & 0xC0) != 0x80) starts.push_back(i);
    }
    const size_t chars = starts.size();
    // The extra entry lets starts[to] give the end of a piece that reaches the end of the word.
    starts.push_back(word.size());
    auto unknown = [&]() -> Result<void> {
        if (!unk) return fail("a word has no WordPiece token and the tokenizer has no unknown token");
        out.push_back(*unk);
        return {};
    };
    if (chars > max_chars) return unknown();
    // Collected apart from out, so that a word failing halfway leaves none of its pieces behind.
    std::vector<int64_t> ids;
    size_t from = 0;
    while (from < chars) {
        std::optional<int64_t> found;
        // Takes the longest piece in the vocabulary first and shortens it from the right. With
        // "play" and "##ing" as the only matching entries, "playing" fails down to "play", then
        // continues at "i" with the prefix added and finds "##ing".
        size_t to = chars;
        for (; to > from; --to) {
            std::string piece(word.substr(starts[from], starts[to] - starts[from]));
            if (from > 0) piece = prefix + piece;
            auto it = vocab.find(piece);
            if (it != vocab.end()) {
                found = it->second;
                break;
            }
        }
        // One gap makes the whole word unknown: it yields a single unknown id, not the pieces
        // found so far.
        if (!found) return unknown();
        ids.push_back(*found);
        from = to;
    }
    out.insert(out.end(), ids.begin(), ids.end());
    return {};
}

Result<QueryTokenizer> QueryTokenizer::parse(std::string_view json_text) {
    const json::Value doc = TRY(json::parse(json_text));
    const json::Value* model = doc.find("model");
    QueryTokenizer out;
    if (!model || type_of(*model) != "WordPiece") {
        out.general_ = TRY(tokenizer::Tokenizer::parse(json_text));
        return out;
    }
    auto wp = std::make_shared<WordPiece>();
    // Static because member() returns a reference to it for an absent key. An absent section is
    // thus read just like one set to null.
    static const json::Value kNull;
    auto member = [&](std::string_view key) -> const json::Value& {
        const json::Value* v = doc.find(key);
        return v ? *v : kNull;
    };
    TRY(read_normaliser(member("normalizer"), wp->normaliser));
    wp->split = TRY(read_split(member("pre_tokenizer")));
    TRY(read_post_processor(member("post_processor"), *wp));
    TRY(read_model(*model, *wp));
    out.wordpiece_ = std::move(wp);
    return out;
}

Result<std::vector<int64_t>> QueryTokenizer::encode(std::string_view text) const {
    if (general_) return general_->encode(text, tokenizer::Specials::add);
    // Starts from a copy of the leading special ids, and word_ids appends to it. A text without
    // any words gives the special ids alone.
    std::vector<int64_t> ids = wordpiece_->before;
    // The normalised text is a temporary that is gone before the loop body runs, which is fine
    // because the pieces are strings of their own.
    for (const std::string& word : wordpiece_->pre_tokenize(wordpiece_->normalise(text))) {
        TRY(wordpiece_->word_ids(word, ids));
    }
    ids.insert(ids.end(), wordpiece_->after.begin(), wordpiece_->after.end());
    return ids;
}

}  // namespace textsearch
