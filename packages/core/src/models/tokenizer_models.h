// The tokenizer's word models (BPE, Unigram, word level): reading the "model" member of
// a definition and cutting one pre-tokenized piece into ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "json/reader.h"

namespace tokenizer {

// One character of UTF-8 text: its code point (U+FFFD for an invalid byte) and its bytes.
struct Char {
    int32_t c;
    size_t at;
    size_t len;
};

// The characters of a text.
std::vector<Char> chars_of(std::string_view s);

struct Model {
    enum class Kind : uint8_t { bpe, unigram, word_level };
    Kind kind = Kind::bpe;
    std::unordered_map<std::string, int64_t> vocab;   // token -> id
    std::unordered_map<int64_t, std::string> tokens;  // id -> token
    // BPE: merge ranks keyed by the two tokens joined with 0xFF (a byte no UTF-8 text holds).
    std::unordered_map<std::string, uint32_t> ranks;
    std::optional<std::string> unk_token;
    std::string continuing_prefix;
    std::string end_suffix;
    bool byte_fallback = false;
    bool fuse_unk = false;
    // Unigram: the score of each id and the unknown id.
    std::unordered_map<int64_t, double> scores;
    std::optional<int64_t> unk_id;
    size_t longest_piece = 0;  // bytes
    double min_score = 0;

    // The ids of one piece, appended to `out`; fails when a part has no id and there is no unknown token.
    Result<void> tokenize(std::string_view piece, std::vector<int64_t>& out) const;
};

// Reads the "model" object at the reader's position.
Result<Model> read_model(json::Reader& r);

}  // namespace tokenizer
