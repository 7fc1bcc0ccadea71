// The native CLIP vision encoder: the transformer of a CLIP image model as OpenCL kernels, built from the
// sizes of a `ClipConfig` and a blob of binary16 weights in the builder's order. C-callable, so that the
// builder sees nothing but a handle.
#pragma once

#include <cstdint>

#include "opencl/opencl.h"

extern "C" {

// width, tokens, patch p, layers, heads, output width, mlp width, maximum batch.
struct ClipConfig {
    std::int32_t width, tokens, patch, layers, heads, output, mlp, max_batch;
};

// A new encoder, or null when the network cannot be built (no device, sizes that do not fit the weights).
// The blob and sizes are copied; the caller keeps them.
void* zl_clip_create(const std::int32_t* config, const std::uint8_t* blob, const std::int64_t* sizes,
                     std::int32_t count);
// Embeds n pictures of 3 × 224 × 224 floats into n × output floats; 1 on success, 0 otherwise.
std::int32_t zl_clip_embed(void* handle, const float* pictures, std::int32_t n, float* out);
void zl_clip_free(void* handle);
}

namespace clipgpu {

// Which OpenCL devices new encoders may use: a GPU unless told otherwise (tests and the benchmark run on pocl).
void set_devices(opencl::Devices which);
opencl::Devices devices();

}  // namespace clipgpu
