/*
 * Builds the native encoder from a model file and lets many threads share it. Each embed call
 * queues its picture with a slot for the answer; whichever waiting thread gets gpu_ becomes the
 * leader and runs a batch for itself and others. queue_lock_ guards the queue and the run sizes
 * and is not held during a GPU run, so new requests can gather meanwhile. gpu_ keeps runs from
 * overlapping.
 */
#include "gpu/clipgpu.h"

#include <chrono>

#include "gpu/clip_graph.h"
#include "opencl/opencl.h"

namespace clipgpu {

namespace {

constexpr std::size_t kPictureFloats = 3 * 224 * 224;
// Equals the batch size that prepare writes into the last config slot; the two must change
// together.
constexpr std::size_t kBatch = 4;

}  // namespace

Result<std::unique_ptr<engine::GpuEncoder>> GpuEncoderBuilder::build(std::span<const std::uint8_t> model_bytes) {
    auto prep = TRY(prepare(model_bytes));
    void* handle = zl_clip_create(prep.config, prep.blob.data(), prep.sizes.data(),
                                  static_cast<std::int32_t>(prep.sizes.size()));
    if (!handle) return fail("the GPU could not build the network");
    return std::unique_ptr<engine::GpuEncoder>(
        std::make_unique<ClipGpuEncoder>(handle, static_cast<std::size_t>(prep.config[5])));
}

// No embed call may still be running, since a leader uses the handle.
ClipGpuEncoder::~ClipGpuEncoder() { zl_clip_free(handle_); }

std::vector<int> ClipGpuEncoder::runs() {
    std::lock_guard g(queue_lock_);
    return runs_;
}

std::size_t ClipGpuEncoder::queued() {
    std::lock_guard g(queue_lock_);
    return queue_.size();
}

// The caller must hold gpu_. Requests leave in arrival order: with five waiting, one run takes
// four and the next takes one.
void ClipGpuEncoder::lead() {
    std::vector<Request> batch;
    {
        std::lock_guard g(queue_lock_);
        while (!queue_.empty() && batch.size() < kBatch) {
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        if (!batch.empty()) runs_.push_back(static_cast<int>(batch.size()));
    }
    // Happens when an earlier leader answered this thread's request just before it got gpu_.
    if (batch.empty()) return;
    const std::size_t n = batch.size();
    // Every taken request gets an answer, even when the buffers cannot be had: its owner waits for nothing else.
    std::vector<float> out;
    bool ok = false;
    try {
        std::vector<float> pictures;
        pictures.reserve(n * kPictureFloats);
        for (const auto& r : batch) pictures.insert(pictures.end(), r.picture.begin(), r.picture.end());
        out.resize(n * dim_);
        ok = zl_clip_embed(handle_, pictures.data(), static_cast<std::int32_t>(n), out.data()) == 1;
    } catch (...) {
        ok = false;
    }
    for (std::size_t k = 0; k < n; ++k) {
        Result<std::vector<float>> r = fail("the GPU run failed");
        if (ok) {
            try {
                r = std::vector<float>(out.begin() + static_cast<std::ptrdiff_t>(k * dim_),
                                       out.begin() + static_cast<std::ptrdiff_t>((k + 1) * dim_));
            } catch (...) {
            }
        }
        std::lock_guard g(batch[k].slot->lock);
        batch[k].slot->result = std::move(r);
        batch[k].slot->ready.notify_all();
    }
}

Result<std::vector<float>> ClipGpuEncoder::embed(std::span<const float> picture) {
    if (picture.size() != kPictureFloats) return fail("the picture is not 3 x 224 x 224");
    auto slot = std::make_shared<Slot>();
    {
        std::lock_guard g(queue_lock_);
        queue_.push_back({std::vector<float>(picture.begin(), picture.end()), slot});
    }
    for (;;) {
        {
            std::lock_guard g(slot->lock);
            if (slot->result) return std::move(*slot->result);
        }
        if (gpu_.try_lock()) {
            std::lock_guard g(gpu_, std::adopt_lock);
            lead();
            // The batch may have held only older requests, so the slot is checked again.
            continue;
        }
        std::unique_lock g(slot->lock);
        // An answer wakes the waiter, but a released gpu_ notifies nobody; the short timeout makes
        // it try for the lead again.
        if (!slot->result) slot->ready.wait_for(g, std::chrono::milliseconds(1));
    }
}

void register_gpu_encoder() {
    if (opencl::has_device(opencl::Devices::gpu)) engine::GPU_ENCODER.set(std::make_unique<GpuEncoderBuilder>());
}

}  // namespace clipgpu
