// Tiny stand-ins for the caption model's four sessions and the translator's two, made
// by tools/models/gen_model.py: encoders that pass their input on and decoders whose
// logits follow a table of rows chosen by the sequence length, so a greedy decode
// produces the token sequence a test chose.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport.h"
#include "tokenizers.h"

namespace testsupport {

// The 24 past key/value inputs of a merged decoder, each [1, heads, p, 64], as JSON list items
// (each preceded by a comma).
inline std::string past_inputs(int heads) {
    std::string past;
    for (int layer = 0; layer < 6; ++layer) {
        for (const char* part : {"decoder.key", "decoder.value", "encoder.key", "encoder.value"}) {
            past += ",{\"name\":\"past_key_values." + std::to_string(layer) + "." + part + "\",\"shape\":[1," +
                    std::to_string(heads) + ",\"p\",64]}";
        }
    }
    return past;
}

// Sparse logit rows ({"id": value} maps) that make a greedy decode starting from `start`
// ids produce `ids` and then `end`.
inline std::string rows_for(const std::vector<int64_t>& ids, int64_t end, size_t start) {
    std::string rows = "[";
    for (size_t i = 1; i < start; ++i) rows += "{},";
    for (int64_t id : ids) rows += "{\"" + std::to_string(id) + "\":5},";
    return rows + "{\"" + std::to_string(end) + "\":5}]";
}

// The description of a translator decoder answering `rows` (JSON) over `vocab` ids, or the
// rows of `alt` (JSON {"input", "axis", "equals", "rows"}) while that input has that size.
inline std::string translator_decoder_spec(const std::string& rows, int vocab, const std::string& alt = "") {
    const std::string v = std::to_string(vocab);
    return R"({"kind":"steps","vocab":)" + v + R"(,"length":"input_ids","rows":)" + rows +
           (alt.empty() ? "" : ",\"alt\":" + alt) +
           R"(,"inputs":[{"name":"encoder_attention_mask","dtype":"int64","shape":[1,"n"]},)"
           R"({"name":"encoder_hidden_states","shape":[1,"n",512]},)"
           R"({"name":"input_ids","dtype":"int64","shape":[1,"T"]},)"
           R"({"name":"use_cache_branch","dtype":"bool","shape":[1]})" +
           past_inputs(8) + R"(],"outputs":[{"name":"logits","shape":[1,"T",)" + v + "]}]}";
}

// The translator's files in `dir`: the Unigram tokenizer of `pieces`, an encoder giving
// each id as a 512-wide row and the decoder of translator_decoder_spec.
inline void opus_mt_files(const std::filesystem::path& dir, const std::vector<std::string>& pieces,
                          const std::string& rows, int vocab, const std::string& alt = "") {
    write_file(dir / "opusmt_tokenizer.json", unigram_definition(pieces));
    const std::string encoder =
        R"({"kind":"pass","width":512,"inputs":[{"name":"input_ids","dtype":"int64","shape":[1,"n"]},)"
        R"({"name":"attention_mask","dtype":"int64","shape":[1,"n"]}],)"
        R"("outputs":[{"name":"last_hidden_state","shape":[1,"n",512]}]})";
    std::filesystem::copy_file(model(encoder), dir / "opusmt_encoder_model_int8.onnx");
    std::filesystem::copy_file(model(translator_decoder_spec(rows, vocab, alt)),
                               dir / "opusmt_decoder_model_merged_int8.onnx");
}

inline constexpr int kCaptionImageTokens = 4;
inline constexpr int kCaptionVocab = 1300;

// The caption model's files in `dir`: the BPE tokenizer of `words`, a vision encoder giving
// four image rows, a token embedding giving each id as a 768-wide row, an encoder that
// passes its rows on, and a decoder answering `grounding` rows while the encoder holds
// `grounding_prompt_len` prompt tokens and `caption` rows while it holds `caption_prompt_len`.
inline void florence_files(const std::filesystem::path& dir, const std::vector<std::string>& words,
                           const std::string& grounding, const std::string& caption, size_t caption_prompt_len) {
    write_file(dir / "florence_tokenizer.json", bpe_definition(words));
    const std::string vision = R"({"kind":"take","inputs":[{"name":"pixel_values","shape":[1,3,768,768]}],)"
                               R"("outputs":[{"name":"image_features","shape":[1,)" +
                               std::to_string(kCaptionImageTokens) + ",768]}]}";
    const std::string embed =
        R"({"kind":"pass","width":768,"inputs":[{"name":"input_ids","dtype":"int64","shape":[1,"L"]}],)"
        R"("outputs":[{"name":"inputs_embeds","shape":[1,"L",768]}]})";
    const std::string encoder = R"({"kind":"pass","inputs":[{"name":"inputs_embeds","shape":[1,"R",768]},)"
                                R"({"name":"attention_mask","dtype":"int64","shape":[1,"R"]}],)"
                                R"("outputs":[{"name":"last_hidden_state","shape":[1,"R",768]}]})";
    const std::string v = std::to_string(kCaptionVocab);
    const std::string decoder =
        R"({"kind":"steps","vocab":)" + v + R"(,"length":"inputs_embeds","rows":)" + grounding +
        R"(,"alt":{"input":"encoder_attention_mask","axis":1,"equals":)" +
        std::to_string(kCaptionImageTokens + caption_prompt_len) + R"(,"rows":)" + caption + "}," +
        R"("inputs":[{"name":"encoder_attention_mask","dtype":"int64","shape":[1,"R"]},)"
        R"({"name":"encoder_hidden_states","shape":[1,"R",768]},{"name":"inputs_embeds","shape":[1,"T",768]},)"
        R"({"name":"use_cache_branch","dtype":"bool","shape":[1]})" +
        past_inputs(12) + R"(],"outputs":[{"name":"logits","shape":[1,"T",)" + v + "]}]}";
    std::filesystem::copy_file(model(vision), dir / "florence_vision_encoder_int8.onnx");
    std::filesystem::copy_file(model(embed), dir / "florence_embed_tokens_int8.onnx");
    std::filesystem::copy_file(model(encoder), dir / "florence_encoder_model_int8.onnx");
    std::filesystem::copy_file(model(decoder), dir / "florence_decoder_model_merged_int8.onnx");
}

}  // namespace testsupport
