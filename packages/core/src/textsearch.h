// Text search: a free-text query in English or Chinese is read into a people
// condition, colour and background conditions and one or two prompts (fixed rules
// and word tables, no state).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace textsearch {

// ---------------------------------------------------------------------------
// Query interpretation

inline constexpr std::string_view kChinesePrompt = "一张{}的照片";
inline constexpr std::string_view kEnglishPrompt = "a photo of {}";

// What a query asks for.
struct ParsedQuery {
    std::optional<uint32_t> people;    // people category 1..6
    std::vector<uint8_t> colours;      // colour indexes 0..9 in colour-table order, no repeats
    bool background = false;           // the colours are asked of the picture's border
    std::optional<std::string> text;   // lower-cased remainder, single blanks, trimmed
    std::vector<std::string> prompts;  // one or two texts to encode; empty without text
};

// One Chinese phrase of the word table and its English text (empty for a particle).
struct WordPair {
    std::string_view chinese;
    std::string_view english;
};

// One found table phrase in the translation's working text.
struct PhraseMatch {
    size_t pos = 0;  // byte offset
    std::string_view english;
};

// The 115 pairs of the Chinese-to-English word table, in table order.
std::span<const WordPair> word_table();

// The whole interpretation of one query. Never fails.
ParsedQuery parse_query(std::string_view query);

// The pairs ordered longest Chinese phrase first (in characters); equal lengths keep their order.
std::vector<WordPair> sort_phrases(std::span<const WordPair> pairs);

// The matches ordered by byte offset, ascending; equal offsets keep their order.
void sort_matches(std::vector<PhraseMatch>& matches);

// Splits at runs of Unicode white space, drops empty pieces, joins with single blanks.
std::string collapse(std::string_view utf8);

}  // namespace textsearch
