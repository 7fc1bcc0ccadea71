// What the encoder-decoder models (the caption model and the translator) share: named
// input tensors, the empty past key/value inputs of a merged decoder run without its
// cache, one output by name and the last position's logits.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "models/onnx.h"

namespace seq2seq {

// The decoder layers and the width of one attention head of both models.
inline constexpr int kLayers = 6;
inline constexpr int64_t kHeadWidth = 64;

// The inputs of one run, in the order they were added; each tensor owns its data.
class Inputs {
public:
    Result<void> add_f32(std::string name, std::span<const float> data, std::vector<int64_t> shape);
    Result<void> add_i64(std::string name, std::span<const int64_t> data, std::vector<int64_t> shape);
    Result<void> add_bool(std::string name, bool value);
    // The 24 inputs "past_key_values.{layer}.{decoder|encoder}.{key|value}", each [1, heads, 0, 64].
    Result<void> add_empty_past(int64_t heads);
    // Runs the session (under its lock) and answers the f32 data of one output.
    Result<std::vector<float>> run(onnx::SessionPool& pool, std::string_view output);
    // Runs a decoder (under its lock) and answers the last position of its "logits" (last_logits).
    Result<std::vector<float>> run_logits(onnx::SessionPool& pool);

private:
    // Runs the session and hands the one output, a tensor of 32-bit floats, to `take`.
    template <typename F>
    Result<std::vector<float>> run_with(onnx::SessionPool& pool, const std::string& output, F&& take);
    std::vector<std::string> names_;
    std::vector<Ort::Value> values_;
};

// The names of the past inputs in the order the decoder lists them.
std::vector<std::string> past_names();

// The values of the last position of "logits" [1, T, V]: "no logits" for an output without
// dimensions, another text for values that are not numbers.
Result<std::vector<float>> last_logits(std::span<const float> data, const std::vector<int64_t>& shape);

}  // namespace seq2seq
