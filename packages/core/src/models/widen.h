// A half-precision model rewritten as the same model in single precision, as a stream of
// bytes. On a processor without half-precision arithmetic ONNX Runtime widens the weights
// of such a model itself while it loads, but then holds the half weights and the widened
// ones; a session made from the widened stream holds one copy.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace widen {

// Receives the widened model in order, piece by piece; false stops the writing.
using Sink = std::function<bool(std::span<const uint8_t>)>;

// What plan() found out about a model.
struct Plan {
    uint64_t size = 0;          // bytes of the widened model
    uint64_t half_tensors = 0;  // float16 tensors that become float32
};

// The widened model's size, or nothing when the model holds no float16 tensor or cannot be
// widened here (weights in external files, sparse weights, bytes that are not a model).
// Every float16 tensor becomes float32 (the same values), every float16 type in the graph
// becomes float32, and so does every cast to float16 and every "dtype" of float16; nothing
// else changes.
std::optional<Plan> plan(std::span<const uint8_t> model);

// Told of each stretch of the model's float16 values once they have been written widened,
// so that a caller that mapped the file can let those pages go.
using Release = std::function<void(std::span<const uint8_t>)>;

// Writes the widened model of a model plan() accepted; false when the sink stopped it.
bool write(std::span<const uint8_t> model, const Sink& sink, const Release& release = {});

}  // namespace widen
