/*
 * Turns the JSON description of a word model into lookup tables and uses them to cut a piece of
 * text into ids. read_model fills a Model member by member and settles its kind last;
 * Model::tokenize then picks BPE merging, a Viterbi search or a whole-word lookup by that kind.
 * BPE and Unigram first split the piece at character ends, so their cuts do not fall inside a
 * valid UTF-8 sequence. Tokenizing leaves the Model unchanged and appends to the caller's vector.
 */
#include "models/tokenizer_models.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace tokenizer {

// U8_NEXT moves i past the bytes it consumed and gives a negative value for ill-formed ones, which
// still get an entry. The spans therefore cover the text without gaps, which char_ends relies on.
std::vector<Char> chars_of(std::string_view s) {
    std::vector<Char> out;
    const auto* b = reinterpret_cast<const uint8_t*>(s.data());
    const auto n = static_cast<int32_t>(s.size());
    int32_t i = 0;
    while (i < n) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(b, i, n, c);
        if (c < 0) c = 0xFFFD;
        out.push_back({c, static_cast<size_t>(start), static_cast<size_t>(i - start)});
    }
    return out;
}

namespace {

// The byte offset after each character.
std::vector<size_t> char_ends(std::string_view s) {
    std::vector<size_t> ends;
    for (const auto& ch : chars_of(s)) ends.push_back(ch.at + ch.len);
    return ends;
}

// The separator keeps pairs with the same joined text apart: "a" + "bc" and "ab" + "c" would
// otherwise share one rank.
std::string merge_key(std::string_view a, std::string_view b) {
    std::string key;
    key.reserve(a.size() + b.size() + 1);
    key.append(a);
    key.push_back('\xff');
    key.append(b);
    return key;
}

Result<std::optional<std::string>> read_opt_string(json::Reader& r) {
    if (TRY(r.peek()) == json::Kind::null) {
        TRY(r.read_null());
        return std::optional<std::string>();
    }
    return std::optional<std::string>(std::string(TRY(r.read_str())));
}

Result<bool> read_opt_bool(json::Reader& r) {
    if (TRY(r.peek()) == json::Kind::null) {
        TRY(r.read_null());
        return false;
    }
    return TRY(r.read_bool());
}

// A merge's rank is its position in the list. It may be written as "a b", split at the first
// space, or as ["a", "b"], where the left token can itself hold a space.
Result<void> read_merges(json::Reader& r, Model& m) {
    TRY(r.begin_array());
    uint32_t rank = 0;
    while (TRY(r.next_element())) {
        std::string a, b;
        if (TRY(r.peek()) == json::Kind::string) {
            const std::string_view s = TRY(r.read_str());
            const size_t sp = s.find(' ');
            if (sp == std::string_view::npos) return fail(r.error("a merge is not two tokens"));
            a = s.substr(0, sp);
            b = s.substr(sp + 1);
        } else {
            TRY(r.begin_array("a merge"));
            if (!TRY(r.next_element())) return fail(r.error("a merge is not two tokens"));
            a = TRY(r.read_str());
            if (!TRY(r.next_element())) return fail(r.error("a merge is not two tokens"));
            b = TRY(r.read_str());
            TRY(r.end_array());
        }
        // emplace keeps the first rank of a repeated pair, while rank still counts the repeat, so
        // ranks stay equal to list positions.
        m.ranks.emplace(merge_key(a, b), rank++);
    }
    return {};
}

// The JSON kind picks the layout, not the model type, because "type" may come after "vocab".
Result<void> read_vocab(json::Reader& r, Model& m) {
    if (TRY(r.peek()) == json::Kind::object) {
        TRY(r.begin_object());
        std::string_view key;
        while (TRY(r.next_member(key))) {
            std::string token(key);
            // The limit keeps the id from turning negative in the cast; tokenize_unigram uses -1
            // as its unknown mark.
            const auto id = static_cast<int64_t>(TRY(r.read_unsigned(std::numeric_limits<int64_t>::max(), "i64")));
            m.tokens[id] = token;
            m.vocab[std::move(token)] = id;
        }
        return {};
    }
    // Unigram: [[piece, score], ...], the id being the position.
    TRY(r.begin_array("a vocabulary"));
    int64_t id = 0;
    m.min_score = std::numeric_limits<double>::infinity();
    while (TRY(r.next_element())) {
        TRY(r.begin_array("a vocabulary entry"));
        if (!TRY(r.next_element())) return fail(r.error("a vocabulary entry is not a piece and a score"));
        std::string piece(TRY(r.read_str()));
        if (!TRY(r.next_element())) return fail(r.error("a vocabulary entry is not a piece and a score"));
        const double score = TRY(r.read_f64());
        TRY(r.end_array());
        m.longest_piece = std::max(m.longest_piece, piece.size());
        m.min_score = std::min(m.min_score, score);
        m.scores[id] = score;
        m.tokens[id] = piece;
        // A repeated piece keeps its first id here, though each position has its own token and
        // score. The move comes last because the lines above still need the piece.
        m.vocab.emplace(std::move(piece), id);
        ++id;
    }
    if (id == 0) m.min_score = 0;
    return {};
}

// Starts from single characters and joins the adjacent pair of lowest rank until no pair has one,
// then looks up each part. With "l o" at rank 0 and "lo w" at rank 1, "low" goes from l, o, w to
// lo, w to low. On failure, out may already hold ids of earlier parts.
Result<void> tokenize_bpe(const Model& m, std::string_view piece, std::vector<int64_t>& out) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t end : char_ends(piece)) {
        parts.emplace_back(piece.substr(from, end - from));
        from = end;
    }
    if (!m.continuing_prefix.empty()) {
        for (size_t i = 1; i < parts.size(); ++i) parts[i] = m.continuing_prefix + parts[i];
    }
    if (!m.end_suffix.empty() && !parts.empty()) parts.back() += m.end_suffix;
    while (parts.size() > 1) {
        uint32_t best = std::numeric_limits<uint32_t>::max();
        size_t at = 0;
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            std::string_view right = parts[i + 1];
            if (!m.continuing_prefix.empty() && right.starts_with(m.continuing_prefix)) {
                right.remove_prefix(m.continuing_prefix.size());
            }
            const auto it = m.ranks.find(merge_key(parts[i], right));
            // The strict comparison lets the leftmost pair win when the same pair occurs twice.
            if (it != m.ranks.end() && it->second < best) {
                best = it->second;
                at = i;
            }
        }
        if (best == std::numeric_limits<uint32_t>::max()) break;
        std::string_view right = parts[at + 1];
        // The right half loses its prefix, or it would end up inside the token: with "##", the
        // parts "##a" and "##b" join to "##ab".
        if (!m.continuing_prefix.empty() && right.starts_with(m.continuing_prefix)) {
            right.remove_prefix(m.continuing_prefix.size());
        }
        parts[at] += right;
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    }
    bool last_unk = false;
    for (const auto& p : parts) {
        if (const auto it = m.vocab.find(p); it != m.vocab.end()) {
            out.push_back(it->second);
            last_unk = false;
            continue;
        }
        // Fallback is all or nothing for a part: one missing byte token ends the loop, the counts
        // differ and the part becomes unknown. Byte 0xE4 is looked up as "<0xE4>".
        if (m.byte_fallback) {
            std::vector<int64_t> bytes;
            for (unsigned char c : p) {
                char name[8];
                std::snprintf(name, sizeof name, "<0x%02X>", c);
                const auto it = m.vocab.find(name);
                if (it == m.vocab.end()) break;
                bytes.push_back(it->second);
            }
            if (bytes.size() == p.size()) {
                out.insert(out.end(), bytes.begin(), bytes.end());
                last_unk = false;
                continue;
            }
        }
        const auto unk = m.unk_token ? m.vocab.find(*m.unk_token) : m.vocab.end();
        if (unk == m.vocab.end()) return fail("the tokenizer has no id for \"" + p + "\" and no unknown token");
        // With fuse_unk a run of unknown parts yields one id; a part that gets its own ids ends
        // the run.
        if (!(m.fuse_unk && last_unk)) out.push_back(unk->second);
        last_unk = true;
    }
    return {};
}

// The best-scoring cut of the piece into vocabulary pieces (Viterbi); a character that
// no piece covers becomes the unknown id, scored below every piece.
Result<void> tokenize_unigram(const Model& m, std::string_view piece, std::vector<int64_t>& out) {
    const auto ends = char_ends(piece);
    std::vector<size_t> starts(ends.size());
    for (size_t i = 0; i < ends.size(); ++i) starts[i] = i == 0 ? 0 : ends[i - 1];
    const size_t n = ends.size();
    const double unk_score = m.min_score - 10.0;
    struct Best {
        double score = -std::numeric_limits<double>::infinity();
        size_t from = 0;  // character index where the last piece starts
        int64_t id = -1;  // -1: unknown
        bool set = false;
    };
    // best[k] holds the best cut of the first k characters, hence one entry more than there are
    // characters.
    std::vector<Best> best(n + 1);
    best[0].score = 0;
    best[0].set = true;
    for (size_t i = 0; i < n; ++i) {
        if (!best[i].set) continue;
        bool covered = false;
        for (size_t j = i; j < n; ++j) {
            const size_t len = ends[j] - starts[i];
            if (len > m.longest_piece) break;
            const auto it = m.vocab.find(std::string(piece.substr(starts[i], len)));
            if (it == m.vocab.end()) continue;
            const auto sc = m.scores.find(it->second);
            const double s = best[i].score + (sc == m.scores.end() ? 0.0 : sc->second);
            if (j == i) covered = true;
            // With scores a = -2, b = -3 and ab = -4, "ab" sets best[2] to -4, and "a" then "b" at
            // -5 does not replace it. On equal scores the earlier start stays.
            if (!best[j + 1].set || s > best[j + 1].score) best[j + 1] = {s, i, it->second, true};
        }
        // Without a one-character piece the unknown step is offered, even if longer pieces start
        // here. This keeps each position reachable, so the walk back from n arrives at 0.
        if (!covered) {
            const double s = best[i].score + unk_score;
            if (!best[i + 1].set || s > best[i + 1].score) best[i + 1] = {s, i, -1, true};
        }
    }
    // The walk back yields the last id first, so the ids are reversed on output. Collecting them
    // apart leaves out untouched on failure.
    std::vector<int64_t> ids;
    for (size_t at = n; at > 0; at = best[at].from) {
        int64_t id = best[at].id;
        if (id < 0) {
            if (!m.unk_id) return fail("the tokenizer has no id for a character and no unknown id");
            id = *m.unk_id;
            if (m.fuse_unk && !ids.empty() && ids.back() == id) continue;
        }
        ids.push_back(id);
    }
    out.insert(out.end(), ids.rbegin(), ids.rend());
    return {};
}

}  // namespace

// An empty piece succeeds and adds nothing. Unknown runs are not fused across calls, and the
// word-level branch ignores fuse_unk.
Result<void> Model::tokenize(std::string_view piece, std::vector<int64_t>& out) const {
    if (piece.empty()) return {};
    switch (kind) {
        case Kind::bpe:
            return tokenize_bpe(*this, piece, out);
        case Kind::unigram:
            return tokenize_unigram(*this, piece, out);
        case Kind::word_level: {
            if (const auto it = vocab.find(std::string(piece)); it != vocab.end()) {
                out.push_back(it->second);
                return {};
            }
            const auto unk = unk_token ? vocab.find(*unk_token) : vocab.end();
            if (unk == vocab.end()) return fail("the tokenizer has no id for \"" + std::string(piece) + "\"");
            out.push_back(unk->second);
            return {};
        }
    }
    return {};
}

// Members may come in any order, so the type is kept as text and judged after the loop.
Result<Model> read_model(json::Reader& r) {
    Model m;
    std::string type;
    bool fuse_set = false;
    TRY(r.begin_object("a tokenizer model"));
    std::string_view key;
    while (TRY(r.next_member(key))) {
        if (key == "type") {
            type = TRY(r.read_str());
        } else if (key == "vocab") {
            TRY(read_vocab(r, m));
        } else if (key == "merges") {
            TRY(read_merges(r, m));
        } else if (key == "unk_token") {
            m.unk_token = TRY(read_opt_string(r));
        } else if (key == "unk_id") {
            if (TRY(r.peek()) == json::Kind::null) {
                TRY(r.read_null());
            } else {
                m.unk_id = static_cast<int64_t>(TRY(r.read_unsigned(std::numeric_limits<int64_t>::max(), "i64")));
            }
        } else if (key == "continuing_subword_prefix") {
            m.continuing_prefix = TRY(read_opt_string(r)).value_or("");
        } else if (key == "end_of_word_suffix") {
            m.end_suffix = TRY(read_opt_string(r)).value_or("");
        } else if (key == "byte_fallback") {
            m.byte_fallback = TRY(read_opt_bool(r));
        } else if (key == "fuse_unk") {
            m.fuse_unk = TRY(read_opt_bool(r));
            // Set even when the value is null, which reads as false, so the Unigram default below
            // applies just when the member is absent.
            fuse_set = true;
        } else {
            TRY(r.skip());
        }
    }
    // Without a type, merges are enough to choose BPE; with neither, reading fails.
    if (type == "BPE" || (type.empty() && !m.ranks.empty())) {
        m.kind = Model::Kind::bpe;
    } else if (type == "Unigram") {
        m.kind = Model::Kind::unigram;
        if (!fuse_set) m.fuse_unk = true;
    } else if (type == "WordLevel") {
        m.kind = Model::Kind::word_level;
    } else {
        return fail("unsupported tokenizer model \"" + type + "\"");
    }
    return m;
}

}  // namespace tokenizer
