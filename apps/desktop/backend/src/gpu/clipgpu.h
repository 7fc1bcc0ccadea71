// `GpuEncoderBuilder`: reads the weights of a CLIP vision model file with a protobuf reader of its own, checks
// that the model has the expected architecture, converts every weight to binary16 in one blob in a fixed
// order and has the native encoder build the network. `ClipGpuEncoder` gathers the calls of many threads into
// runs of up to four pictures.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "engine/engine.h"
#include "gpu/clip_weights.h"

namespace clipgpu {

class ClipGpuEncoder : public engine::GpuEncoder {
public:
    ClipGpuEncoder(void* handle, std::size_t dim) : handle_(handle), dim_(dim) {}
    ~ClipGpuEncoder() override;
    Result<std::vector<float>> embed(std::span<const float> picture) override;
    std::size_t dim() const override { return dim_; }

    // For tests: the sizes of the runs so far, the waiting requests, and the GPU lock held from outside.
    std::vector<int> runs();
    std::size_t queued();
    std::unique_lock<std::mutex> hold_gpu_for_test() { return std::unique_lock(gpu_); }

private:
    struct Slot {
        std::mutex lock;
        std::condition_variable ready;
        std::optional<Result<std::vector<float>>> result;
    };
    struct Request {
        std::vector<float> picture;
        std::shared_ptr<Slot> slot;
    };
    void lead();

    std::mutex gpu_;
    void* handle_;
    std::size_t dim_;
    std::mutex queue_lock_;
    std::deque<Request> queue_;
    std::vector<int> runs_;  // under queue_lock_
};

class GpuEncoderBuilder : public engine::GpuEncoderBuilder {
public:
    Result<std::unique_ptr<engine::GpuEncoder>> build(std::span<const std::uint8_t> model_bytes) override;
};

// Registers the builder in GPU_ENCODER when an OpenCL GPU device exists.
void register_gpu_encoder();

}  // namespace clipgpu
