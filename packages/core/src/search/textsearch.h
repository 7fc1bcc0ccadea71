// Text search over the analysis cache: a free-text query in English or Chinese is
// read into a people condition, colour and background conditions and one or two
// prompts (fixed rules and word tables, no state), the prompts go through the
// multilingual text encoder into one query vector, and the photos of the chosen
// folders are ranked by their stored search embeddings, colour signatures and face
// counts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "cache/cache.h"
#include "engine/engine.h"
#include "json/json.h"
#include "models/onnx.h"
#include "models/tokenizer.h"

namespace textsearch {

// The text encoder's tokenizer: a WordPiece definition (with its BERT-style normaliser,
// pre-tokeniser and post-processor) is read here, any other by tokenizer::Tokenizer.
class QueryTokenizer {
public:
    // Reads a definition; a part it cannot read fails with a text naming that part.
    static Result<QueryTokenizer> parse(std::string_view json_text);
    // The ids of one text with the post-processor's special tokens.
    Result<std::vector<int64_t>> encode(std::string_view text) const;

    struct WordPiece;

private:
    QueryTokenizer() = default;
    std::shared_ptr<const WordPiece> wordpiece_;
    std::optional<tokenizer::Tokenizer> general_;
};

}  // namespace textsearch

namespace engine {

// The loaded multilingual text encoder, shared by the Engine's slot and the searches
// that hold it.
struct TextEncoder {
    textsearch::QueryTokenizer tokenizer;  // text_multilingual_tokenizer.json
    std::vector<float> projection;         // 512 x 768, row j holds the weights of output j
    onnx::SessionPool session;             // text_multilingual_qint8.onnx: one copy, one run at a time
};

}  // namespace engine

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

// ---------------------------------------------------------------------------
// Text embedding and ranking

inline constexpr std::string_view kEncoderFile = "text_multilingual_qint8.onnx";
inline constexpr std::string_view kTokenizerFile = "text_multilingual_tokenizer.json";
inline constexpr std::string_view kProjectionFile = "text_multilingual_dense.bin";
inline constexpr size_t kMaxTokens = 64;
inline constexpr size_t kTokenWidth = 768;
inline constexpr size_t kQueryDim = 512;
inline constexpr size_t kMaxHits = 500;

// One result, best first in the list; the JSON keys are the field names.
struct SearchHit {
    std::string path;
    std::string name;
    std::string thumb;
    uint32_t width = 0;
    uint32_t height = 0;
    float score = 0;
};

// One photo of the listed folders that has a cache entry. Views into the cache: use
// them while holding its lock.
struct SearchCandidate {
    cache::SharedEntry entry;
    std::optional<std::span<const float>> embedding;
    std::optional<std::span<const uint8_t>> signature;
    uint32_t face_count = 0;
};

// The photos of the folders matching the query, best first (at most 500), or the first failure.
Result<std::vector<SearchHit>> search(engine::Engine& engine, const std::vector<std::string>& dirs,
                                      std::string_view query);

// An encoder of the caller's own, loaded from the three files of a models folder.
Result<std::shared_ptr<engine::TextEncoder>> open_encoder(const std::filesystem::path& models);

// The Engine's encoder, loaded from the models folder into the empty slot by the first caller.
Result<std::shared_ptr<engine::TextEncoder>> load_encoder(engine::Engine& engine);

// The unit-length mean of the prompts' unit-length projected embeddings (512 values).
Result<std::vector<float>> embed_text(engine::TextEncoder& encoder, const std::vector<std::string>& prompts);

// Moves `at` past paths without a cache entry and answers the next indexed one; nothing at the end.
std::optional<SearchCandidate> next_indexed(std::span<const std::string> paths, size_t& at,
                                            const cache::AnalysisCache& cache);

// Stable sort of (candidate position, score) pairs by score, highest first; a NaN compares as equal.
void sort_hits(std::vector<std::pair<size_t, float>>& hits);

// The hits as a JSON list of objects with the six fields as keys, in field order.
json::Value hits_json(const std::vector<SearchHit>& hits);

// True when the photo has a search embedding and a colour signature in the cache.
bool is_ready(const cache::AnalysisCache& cache, const std::string& path);

// True when all three text model files are in the models folder or compiled in.
bool available(const std::filesystem::path& models_folder);

}  // namespace textsearch
