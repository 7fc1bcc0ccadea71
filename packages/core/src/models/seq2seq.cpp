/*
 * Collects named input tensors for an ONNX Runtime session and turns one float output into a plain
 * vector. The add methods copy their data into new tensors and append value and name at the same
 * position of two lists, which is how run_with pairs them. A callback then takes what is wanted
 * from the output: the whole of it, or the last position of the logits. Exceptions of ONNX Runtime
 * become failed Results.
 */
#include "models/seq2seq.h"

#include <cmath>
#include <cstring>

namespace seq2seq {

namespace {

// `shape` must multiply out to the number of elements in `data`. The tensor gets memory of its own
// from the allocator, so `data` need not outlive the call.
template <typename T>
Result<Ort::Value> make_tensor(std::span<const T> data, const std::vector<int64_t>& shape) {
    try {
        Ort::AllocatorWithDefaultOptions alloc;
        Ort::Value v = Ort::Value::CreateTensor<T>(alloc, shape.data(), shape.size());
        if (!data.empty()) std::memcpy(v.GetTensorMutableData<T>(), data.data(), data.size_bytes());
        return v;
    } catch (const Ort::Exception& e) {
        return fail(e.what());
    }
}

}  // namespace

Result<void> Inputs::add_f32(std::string name, std::span<const float> data, std::vector<int64_t> shape) {
    // The value goes in first: if make_tensor fails, TRY returns before names_ grows and both
    // lists keep the same length.
    values_.push_back(TRY(make_tensor(data, shape)));
    names_.push_back(std::move(name));
    return {};
}

Result<void> Inputs::add_i64(std::string name, std::span<const int64_t> data, std::vector<int64_t> shape) {
    values_.push_back(TRY(make_tensor(data, shape)));
    names_.push_back(std::move(name));
    return {};
}

Result<void> Inputs::add_bool(std::string name, bool value) {
    // A span needs real bools side by side in memory, which std::vector<bool> does not offer.
    const bool v[1] = {value};
    values_.push_back(TRY(make_tensor(std::span<const bool>(v), {1})));
    names_.push_back(std::move(name));
    return {};
}

std::vector<std::string> past_names() {
    std::vector<std::string> names;
    for (int layer = 0; layer < kLayers; ++layer) {
        for (const char* part : {"decoder.key", "decoder.value", "encoder.key", "encoder.value"}) {
            names.push_back("past_key_values." + std::to_string(layer) + "." + part);
        }
    }
    return names;
}

Result<void> Inputs::add_empty_past(int64_t heads) {
    // The 0 in the shape makes each tensor hold no elements, which is why empty data fits it.
    for (auto& name : past_names()) TRY(add_f32(std::move(name), {}, {1, heads, 0, kHeadWidth}));
    return {};
}

template <typename F>
Result<std::vector<float>> Inputs::run_with(onnx::SessionPool& pool, const std::string& output, F&& take) {
    return pool.with_session([&](onnx::Session& s, size_t) -> Result<std::vector<float>> {
        try {
            std::vector<const char*> in_names;
            for (const auto& n : names_) in_names.push_back(n.c_str());
            const char* out = output.c_str();
            auto outs = s.Run(Ort::RunOptions{nullptr}, in_names.data(), values_.data(), values_.size(), &out, 1);
            auto info = outs[0].GetTensorTypeAndShapeInfo();
            // The type is checked before the data is read through a float pointer.
            if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
                return fail("the output `" + output + "` is not a tensor of 32-bit floats");
            }
            const float* p = outs[0].GetTensorData<float>();
            // `take` must copy what it keeps, because the span points into `outs`, which dies when
            // this lambda returns.
            return take(std::span<const float>(p, info.GetElementCount()), info.GetShape());
        } catch (const Ort::Exception& e) {
            return fail(e.what());
        }
    });
}

Result<std::vector<float>> Inputs::run(onnx::SessionPool& pool, std::string_view output) {
    return run_with(pool, std::string(output), [](std::span<const float> data, const std::vector<int64_t>&) {
        return Result<std::vector<float>>(std::vector<float>(data.begin(), data.end()));
    });
}

Result<std::vector<float>> Inputs::run_logits(onnx::SessionPool& pool) {
    // Only the last position is copied out: a caption step's whole output is tens of megabytes.
    return run_with(pool, "logits", last_logits);
}

Result<std::vector<float>> last_logits(std::span<const float> data, const std::vector<int64_t>& shape) {
    if (shape.empty() || shape.back() <= 0) return fail("no logits");
    const auto v = static_cast<size_t>(shape.back());
    if (data.size() < v) return fail("no logits");
    // For shape [1, 3, 5] there are 15 values and the last 5, from index 10 on, are copied.
    std::vector<float> last(data.end() - static_cast<std::ptrdiff_t>(v), data.end());
    for (float x : last) {
        // NaN is refused, while infinities pass.
        if (std::isnan(x)) return fail("the logits are not numbers");
    }
    return last;
}

}  // namespace seq2seq
