/*
 * Shrinks BGRA pictures on an OpenCL device in two kernel passes. init opens the device, builds
 * the program and fetches both kernels, giving up at the first step that fails. shrink then
 * uploads the picture, runs shrinkH into the intermediate, runs shrinkV from there into the
 * output, and reads that back. Buffers and their sizes stay in the object between calls without a
 * lock, so calls on one shrinker must not overlap.
 */
#include "gpu_shrink.h"

#include <atomic>

namespace image {

namespace {

// Atomic, so it can be set on one thread while another reads it. init reads it as its default
// argument at each call, so a change affects only shrinkers made afterwards.
std::atomic<opencl::Devices> devices{opencl::Devices::gpu};

// Texels are 0..1 floats as an 8-bit normalised texture reads them; the intermediate keeps them as halves.
constexpr const char* kSource = R"CL(
// The tent along one axis: destination coordinate o, `scale` source pixels per destination pixel.
void tent_span(int o, float scale, int len, float* center, float* support, int* lo, int* hi) {
    *center = (o + 0.5f) * scale;
    *support = fmax(scale, 1.0f);
    *lo = max(0, (int)floor(*center - *support));
    *hi = min(len - 1, (int)ceil(*center + *support));
}

float tent_weight(int i, float center, float support) {
    float d = fabs(i + 0.5f - center) / support;
    return d >= 1.0f ? 0.0f : 1.0f - d;
}

__kernel void shrinkH(__global const uchar4* src, int src_w, int src_h, __global half* mid, int w, float scale) {
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= w || y >= src_h) return;
    float center, support;
    int lo, hi;
    tent_span(x, scale, src_w, &center, &support, &lo, &hi);
    float4 sum = (float4)(0.0f);
    float total = 0.0f;
    for (int i = lo; i <= hi; ++i) {
        float wt = tent_weight(i, center, support);
        if (wt <= 0.0f) continue;
        sum += wt * convert_float4(src[(size_t)y * src_w + i]) * (1.0f / 255.0f);
        total += wt;
    }
    vstore_half4(total > 0.0f ? sum / total : sum, (size_t)y * w + x, mid);
}

__kernel void shrinkV(__global const half* mid, int w, int src_h, __global uchar4* out, int h, float scale) {
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= w || y >= h) return;
    float center, support;
    int lo, hi;
    tent_span(y, scale, src_h, &center, &support, &lo, &hi);
    float4 sum = (float4)(0.0f);
    float total = 0.0f;
    for (int i = lo; i <= hi; ++i) {
        float wt = tent_weight(i, center, support);
        if (wt <= 0.0f) continue;
        sum += wt * vload_half4((size_t)i * w + x, mid);
        total += wt;
    }
    float4 v = total > 0.0f ? sum / total : sum;
    out[(size_t)y * w + x] = convert_uchar4_sat_rte(v * 255.0f);
}
)CL";

// Rounds n up to a multiple of `to` by integer division: 100 with 16 gives 115 / 16 = 7, then 112.
// A multiple stays as it is.
std::size_t round_up(int n, int to) { return static_cast<std::size_t>((n + to - 1) / to * to); }

}  // namespace

void set_shrink_devices(opencl::Devices which) { devices = which; }
opencl::Devices shrink_devices() { return devices; }

std::unique_ptr<GPUShrinker> GPUShrinker::init(opencl::Devices which) {
    auto device = opencl::Device::open(which);
    if (!device) return nullptr;
    std::unique_ptr<GPUShrinker> s(new GPUShrinker);
    s->device_ = std::move(*device);
    auto program = s->device_->build(kSource);
    if (!program) return nullptr;
    s->program_ = std::move(*program);
    auto h = s->device_->kernel(s->program_, "shrinkH");
    auto v = s->device_->kernel(s->program_, "shrinkV");
    if (!h || !v) return nullptr;
    s->horizontal_ = std::move(*h);
    s->vertical_ = std::move(*v);
    return s;
}

bool GPUShrinker::shrink(const Pixels& bgra, int w, int h, std::uint8_t* dest) {
    const int W = bgra.w, H = bgra.h;
    // The upload below sends data.size() bytes into a buffer of W × H × 4, so the two must agree
    // exactly.
    if (bgra.channels != 4 || w <= 0 || h <= 0 || W <= 0 || H <= 0 ||
        bgra.data.size() != static_cast<std::size_t>(W) * H * 4)
        return false;
    // Reuses a buffer only when both dimensions match. Otherwise the old one is released before
    // the new one is requested, so the two need not fit on the device together, and the zeroed
    // size keeps a failed attempt from matching later.
    auto remake = [&](opencl::Buffer& b, int& bw, int& bh, int nw, int nh, std::size_t texel) {
        if (b && bw == nw && bh == nh) return true;
        b.reset();
        bw = bh = 0;
        auto made = device_->buffer(static_cast<std::size_t>(nw) * nh * texel);
        if (!made) return false;
        b = std::move(*made);
        bw = nw, bh = nh;
        return true;
    };
    if (!remake(src_, src_w_, src_h_, W, H, 4)) return false;
    // Must be worked out before the remakes below, which overwrite the recorded sizes. The source
    // buffer is left out of the count.
    const bool keep = mid_ && out_ && mid_w_ == w && mid_h_ == H && out_w_ == w && out_h_ == h;
    // The intermediate already has the final width but still the source height. Its texels take 8
    // bytes, four halves of 2 bytes each.
    if (!remake(mid_, mid_w_, mid_h_, w, H, 8) || !remake(out_, out_w_, out_h_, w, h, 4)) return false;
    if (!keep) ++buffers_made_;
    if (!device_->write(src_, bgra.data.data(), bgra.data.size())) return false;
    // Source pixels per destination pixel: 4000 shrunk to 1000 gives 4, and the tent then reaches
    // 4 source pixels to each side of its centre.
    const float sx = static_cast<float>(W) / static_cast<float>(w);
    const float sy = static_cast<float>(H) / static_cast<float>(h);
    const std::size_t local[2] = {16, 16};
    // The global size is padded to a multiple of the 16 × 16 work-group. For a width of 100 that
    // makes 112 columns, and the 12 extra return at the bounds check that opens each kernel.
    const std::size_t pass1[2] = {round_up(w, 16), round_up(H, 16)};
    const std::size_t pass2[2] = {round_up(w, 16), round_up(h, 16)};
    if (!opencl::set_args(horizontal_, 0, src_, W, H, mid_, w, sx) || !device_->run(horizontal_, 2, pass1, local))
        return false;
    // Reads what the horizontal pass wrote to mid_, so the two passes cannot change places.
    if (!opencl::set_args(vertical_, 0, mid_, w, H, out_, h, sy) || !device_->run(vertical_, 2, pass2, local))
        return false;
    return device_->read(out_, dest, static_cast<std::size_t>(w) * h * 4);
}

}  // namespace image
