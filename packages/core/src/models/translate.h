// The English-to-Chinese translator: an encoder and a merged decoder run on the CPU,
// decoded greedily with a ban on repeated token pairs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "models/onnx.h"
#include "models/tokenizer.h"

namespace engine {

// The loaded translator, shared read-only by its callers; each session has its own lock.
struct Translator {
    tokenizer::Tokenizer tokenizer;  // opusmt_tokenizer.json
    onnx::SessionPool encoder;       // opusmt_encoder_model_int8.onnx
    onnx::SessionPool decoder;       // opusmt_decoder_model_merged_int8.onnx
};

}  // namespace engine

namespace translate {

using OpusMt = engine::Translator;

inline constexpr std::string_view kTokenizer = "opusmt_tokenizer.json";
inline constexpr std::string_view kEncoder = "opusmt_encoder_model_int8.onnx";
inline constexpr std::string_view kDecoder = "opusmt_decoder_model_merged_int8.onnx";

inline constexpr int64_t kStartId = 65000;  // starts every target sequence, never generated
inline constexpr int64_t kEndId = 0;
inline constexpr int kMaxSteps = 64;
inline constexpr int64_t kHidden = 512;
inline constexpr int64_t kHeads = 8;

// Reads the tokenizer, then opens the encoder and the decoder (two intra-op threads each);
// the first failure's text ends the load.
Result<OpusMt> load(const std::filesystem::path& models_folder);

// The Chinese text of an English text, blanks removed and trailing punctuation trimmed.
Result<std::string> translate(OpusMt& model, std::string_view english);

// The ids that followed an earlier occurrence of `last` in the sequence, in order (duplicates stay).
std::vector<int64_t> repeats(std::span<const int64_t> sequence, int64_t last);

// The index of the largest logit that is not the start id, not banned and not `last`;
// the later index on equal values; nothing when every index is excluded.
std::optional<int64_t> next_token(std::span<const float> logits, std::span<const int64_t> banned, int64_t last);

// The text without its trailing run of "!", ",", ".", "。", "，", "！".
std::string trim(std::string_view text);

}  // namespace translate
