// `GPUShrinker`: the hardware path's scaler on an OpenCL device: a separable tent filter, rows first into a
// half-float intermediate, then columns into 8-bit BGRA, with the intermediate and output buffers kept for
// the next picture of the same size.
#pragma once

#include <cstdint>
#include <memory>

#include "opencl/opencl.h"
#include "pixels.h"

namespace image {

// Which OpenCL devices a shrinker made without naming them may run on: a GPU unless told otherwise.
void set_shrink_devices(opencl::Devices which);
opencl::Devices shrink_devices();

class GPUShrinker {
public:
    // The device, the kernels built from the carried source; nothing when any step fails.
    static std::unique_ptr<GPUShrinker> init(opencl::Devices which = shrink_devices());

    // Shrinks a W × H BGRA picture to w × h into `dest` (w × 4 bytes per row); false on any failure.
    bool shrink(const Pixels& bgra, int w, int h, std::uint8_t* dest);

    // For tests: how many times the intermediate and output buffers were made.
    int buffers_made() const { return buffers_made_; }

private:
    GPUShrinker() = default;
    std::shared_ptr<opencl::Device> device_;
    opencl::Program program_;
    opencl::Kernel horizontal_, vertical_;
    opencl::Buffer src_, mid_, out_;
    int src_w_ = 0, src_h_ = 0, mid_w_ = 0, mid_h_ = 0, out_w_ = 0, out_h_ = 0;
    int buffers_made_ = 0;
};

}  // namespace image
