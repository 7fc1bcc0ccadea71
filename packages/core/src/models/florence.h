// The caption and object model: a vision-language model of four sessions (vision
// encoder, token embedding, encoder, merged decoder) run on the CPU. One photo is
// grounded (objects with boxes), its people are blurred, and its caption is cleaned
// into one English sentence.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "library/pixels.h"
#include "models/onnx.h"
#include "models/tokenizer.h"

namespace engine {

// The loaded caption model set, shared read-only by its callers; each session has its own lock.
struct CaptionModel {
    tokenizer::Tokenizer tokenizer;  // florence_tokenizer.json
    onnx::SessionPool vision;        // florence_vision_encoder_int8.onnx
    onnx::SessionPool embed;         // florence_embed_tokens_int8.onnx
    onnx::SessionPool encoder;       // florence_encoder_model_int8.onnx
    onnx::SessionPool decoder;       // florence_decoder_model_merged_int8.onnx
};

}  // namespace engine

namespace florence {

using FlorenceModels = engine::CaptionModel;

inline constexpr std::string_view kVisionEncoder = "florence_vision_encoder_int8.onnx";
inline constexpr std::string_view kEmbedTokens = "florence_embed_tokens_int8.onnx";
inline constexpr std::string_view kEncoder = "florence_encoder_model_int8.onnx";
inline constexpr std::string_view kDecoder = "florence_decoder_model_merged_int8.onnx";
inline constexpr std::string_view kTokenizer = "florence_tokenizer.json";
// The five files of the set, sessions in load order, then the tokenizer.
inline constexpr std::string_view kFiles[] = {kVisionEncoder, kEmbedTokens, kEncoder, kDecoder, kTokenizer};

inline constexpr std::string_view kGroundingPrompt = "Locate the objects with category name in the image.";
inline constexpr std::string_view kCaptionPrompt = "What does the image describe?";
inline constexpr uint32_t kSide = 768;
inline constexpr int64_t kHidden = 768;
inline constexpr int64_t kHeads = 12;
inline constexpr int64_t kEndId = 2;
inline constexpr size_t kGroundingSteps = 120;
inline constexpr size_t kCaptionSteps = 40;

// A box as fractions of the picture: left, top, right, bottom.
struct Box {
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    bool operator==(const Box&) const = default;
};

// Reads the tokenizer, then opens the four sessions (two intra-op threads each) in the
// order vision encoder, token embedding, encoder, decoder; the first failure's text ends the load.
Result<FlorenceModels> load(const std::filesystem::path& models_folder);

// The embeddings [1, L, 768] of token ids, as L x 768 values.
Result<std::vector<float>> embed_tokens(FlorenceModels& models, std::span<const int64_t> ids);

// One greedy generation for one image and one prompt: at most `max_new` new tokens,
// decoded (special tokens skipped or kept) and trimmed.
Result<std::string> generate(FlorenceModels& models, const pixels::Image& image, std::string_view prompt,
                             size_t max_new, tokenizer::Decoding decoding);

// The English sentence for an image (grounding, people blurred, caption, clean-up);
// nothing when a generation fails or the sentence comes out empty.
std::optional<std::string> describe(FlorenceModels& models, const pixels::Image& image);

// True when the lower-cased label contains a person word ("snowman" counts).
bool is_person_label(std::string_view label);

// The boxes of the grounding text whose label names a person, in text order.
std::vector<Box> person_boxes(std::string_view grounding);

// The RGB image with each box's pixels replaced by a strongly blurred copy of the image.
pixels::Image blur_boxes(const pixels::Image& rgb, std::span<const Box> boxes);

// The stored sentence of a raw caption: no trailing periods, no "blurry ", at most three
// leading caption prefixes removed, first character upper-cased; nothing when empty.
std::optional<std::string> clean_caption(std::string_view raw);

}  // namespace florence
