/*
 * Turns pictures into embedding vectors by running a vision transformer as OpenCL kernels. The C
 * functions at the end wrap a ClipGPU; its creation checks the shape, walks the weight blob twice
 * with a Consumer (sizes first, then values) and keeps only offsets, while the weights go into
 * device buffers. Embedding then writes the pixels, queues the kernels layer by layer and reads
 * the result back. Calls on one encoder share its kernels and activation buffers, so a lock lets
 * them through one at a time.
 */
#include "gpu/clip_graph.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace clipgpu {

namespace {

// Read once while an encoder is being built; a later change leaves existing encoders on the device
// they opened.
std::atomic<opencl::Devices> chosen{opencl::Devices::gpu};

// Floats in one picture: three planes of 224 × 224, or 150528.
constexpr std::size_t kPictureFloats = 3 * 224 * 224;
constexpr int kRowBlock = 4;  // rows per work-item of a matrix product: each weight is read once for four rows

// Weights are binary16 in one buffer (offsets in halves); biases, norms and tables are floats in another.
// Activations are float32 rows of [batch × tokens, width].
constexpr const char* kSource = R"CL(
__kernel void embed_patches(__global const float* px, __global const half* W, ulong w_off,
                            __global const float* V, ulong cls_off, ulong pos_off, __global float* x,
                            int width, int grid, int p) {
    int c = get_global_id(0), t = get_global_id(1), b = get_global_id(2);
    int tokens = grid * grid + 1;
    float v;
    if (t == 0) {
        v = V[cls_off + c];
    } else {
        int py = (t - 1) / grid, pxi = (t - 1) % grid;
        float acc = 0.0f;
        for (int ci = 0; ci < 3; ++ci)
            for (int ky = 0; ky < p; ++ky) {
                __global const float* row = px + ((size_t)(b * 3 + ci) * 224 + py * p + ky) * 224 + pxi * p;
                ulong wrow = w_off + ((ulong)(c * 3 + ci) * p + ky) * p;
                for (int kx = 0; kx < p; ++kx) acc += row[kx] * vload_half(wrow + kx, W);
            }
        v = acc;
    }
    x[((size_t)b * tokens + t) * width + c] = v + V[pos_off + (ulong)t * width + c];
}

__kernel void layer_norm(__global const float* in, int in_step, __global float* out, __global const float* V,
                         ulong w_off, ulong b_off, int width) {
    int r = get_global_id(0);
    __global const float* row = in + (size_t)r * in_step * width;
    float mean = 0.0f;
    for (int i = 0; i < width; ++i) mean += row[i];
    mean /= width;
    float var = 0.0f;
    for (int i = 0; i < width; ++i) {
        float c = row[i] - mean;
        var += c * c;
    }
    float inv = 1.0f / sqrt(var / width + 1e-5f);
    __global float* o = out + (size_t)r * width;
    for (int i = 0; i < width; ++i) o[i] = (row[i] - mean) * inv * V[w_off + i] + V[b_off + i];
}

// out[r, n] (=, or += for a residual) act(scale * (in[r, :] · W[:, n] + bias[n])); mode 0 store, 1 add, 2 quick GELU.
// One work-item: RB rows by eight columns, so each weight row piece is loaded once as a vector for RB rows.
void finish_linear(float v, __global float* out, size_t at, float scale, int mode) {
    v *= scale;
    if (mode == 2) v = v / (1.0f + exp(-1.702f * v));
    if (mode == 1) out[at] += v; else out[at] = v;
}

__kernel void linear(__global const float* in, int rows, int K, __global const half* W, ulong w_off,
                     __global const float* V, long b_off, __global float* out, int N, float scale, int mode) {
    int n0 = get_global_id(0) * 8, r0 = get_global_id(1) * RB;
    if (n0 >= N || r0 >= rows) return;
    int m = min(RB, rows - r0), cols = min(8, N - n0);
    float8 acc[RB];
    for (int j = 0; j < RB; ++j) acc[j] = (float8)(0.0f);
    __global const half* w = W + w_off + n0;
    if (cols == 8) {
        for (int k = 0; k < K; ++k) {
            float8 wk = vload_half8(0, w + (size_t)k * N);
            for (int j = 0; j < RB; ++j)
                if (j < m) acc[j] += in[(size_t)(r0 + j) * K + k] * wk;
        }
    } else {
        for (int k = 0; k < K; ++k)
            for (int c = 0; c < cols; ++c) {
                float wk = vload_half(c, w + (size_t)k * N);
                for (int j = 0; j < m; ++j) ((float*)&acc[j])[c] += in[(size_t)(r0 + j) * K + k] * wk;
            }
    }
    for (int j = 0; j < m; ++j) {
        float a[8];
        vstore8(acc[j], 0, a);
        for (int c = 0; c < cols; ++c)
            finish_linear(a[c] + (b_off >= 0 ? V[b_off + n0 + c] : 0.0f), out, (size_t)(r0 + j) * N + n0 + c, scale, mode);
    }
}

__kernel void attention(__global const float* Q, __global const float* K, __global const float* Vv,
                        __global float* O, int tokens, int width) {
    int i = get_global_id(0), h = get_global_id(1), b = get_global_id(2);
    size_t base = (size_t)b * tokens * width + h * HD;
    float q[HD], acc[HD];
    for (int d = 0; d < HD; ++d) q[d] = Q[base + (size_t)i * width + d], acc[d] = 0.0f;
    float top = -INFINITY;
    for (int j = 0; j < tokens; ++j) {
        float s = 0.0f;
        for (int d = 0; d < HD; ++d) s += q[d] * K[base + (size_t)j * width + d];
        top = fmax(top, s);
    }
    float sum = 0.0f;
    for (int j = 0; j < tokens; ++j) {
        float s = 0.0f;
        for (int d = 0; d < HD; ++d) s += q[d] * K[base + (size_t)j * width + d];
        float e = exp(s - top);
        sum += e;
        for (int d = 0; d < HD; ++d) acc[d] += e * Vv[base + (size_t)j * width + d];
    }
    for (int d = 0; d < HD; ++d) O[base + (size_t)i * width + d] = acc[d] / sum;
}
)CL";

// Offsets only, in two units. The weights of q, k, v, o, fc1 and fc2 count halves in weights_; the
// biases and both norms' scales count floats in vectors_.
struct Layer {
    std::uint64_t norm1_w, norm1_b, q_w, q_b, k_w, k_b, v_w, v_b, o_w, o_b, norm2_w, norm2_b, fc1_w, fc1_b, fc2_w,
        fc2_b;
};

// Walks the tensors in the builder's order, checking each length against the shape expected at its place.
class Consumer {
public:
    // A dry walk checks the sizes alone, so that no byte is read before they are known to fit.
    Consumer(const std::uint8_t* blob, const std::int64_t* sizes, std::int32_t count, bool dry)
        : blob_(blob), sizes_(sizes), count_(count), dry_(dry) {}
    // A matrix: its offset in halves within the blob.
    bool matrix(std::uint64_t elements, std::uint64_t& at) {
        if (!next(elements)) return false;
        // Each tensor moves the byte offset by an even amount, so the halving is exact.
        at = offset_ / 2;
        offset_ += elements * 2;
        return true;
    }
    // A vector: widened to floats, its offset in the float table.
    bool vector(std::uint64_t elements, std::vector<float>& table, std::uint64_t& at) {
        if (!next(elements)) return false;
        // In a dry walk the table stays empty and this is 0; the second walk stores the real
        // position.
        at = table.size();
        for (std::uint64_t i = 0; !dry_ && i < elements; ++i) {
            const std::uint8_t* h = blob_ + offset_ + i * 2;
            // The half is put together from two bytes, low byte first, so the blob needs no
            // alignment here.
            table.push_back(half_to_float(static_cast<std::uint16_t>(h[0] | (h[1] << 8))));
        }
        // Vectors still take up room in the blob, which is uploaded whole, so later matrix offsets
        // must count them.
        offset_ += elements * 2;
        return true;
    }
    // Catches a list with tensors left over; next() catches one that is too short.
    bool all_consumed() const { return index_ == count_; }
    std::uint64_t bytes() const { return offset_; }

    // Widens a binary16 value exactly, by moving its fields into binary32 places. For example
    // 0x3C00 has exponent 15 and mantissa 0, which becomes exponent 127, the value 1.0.
    static float half_to_float(std::uint16_t h) {
        const std::uint32_t sign = (h & 0x8000u) << 16, exp = (h >> 10) & 0x1F, mant = h & 0x3FF;
        std::uint32_t bits;
        if (exp == 0) {
            if (mant == 0) {
                bits = sign;
            } else {  // subnormal: normalise
                int e = -1;
                std::uint32_t m = mant;
                do {
                    ++e;
                    m <<= 1;
                } while (!(m & 0x400));
                // The loop shifts until the implicit leading bit appears, and e counts the shifts
                // less one. Mantissa 1 takes ten shifts, so e is 9 and the exponent 103, giving
                // 2^-24, the smallest binary16 value above zero.
                bits = sign | static_cast<std::uint32_t>(127 - 15 - e) << 23 | (m & 0x3FF) << 13;
            }
        } else if (exp == 31) {
            // Infinity and NaN: a zero mantissa stays infinity, any other stays a NaN.
            bits = sign | 0x7F800000u | mant << 13;
        } else {
            // Changes the exponent bias from 15 to 127; the mantissa grows from 10 bits to 23 by a
            // shift of 13.
            bits = sign | (exp + 127 - 15) << 23 | mant << 13;
        }
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }

private:
    // Accepts the next tensor only if its byte length is that of `elements` halves. The negative
    // test comes before the cast, which would turn a negative length into a huge one. A refusal
    // leaves the position where it was.
    bool next(std::uint64_t elements) {
        if (index_ >= count_ || sizes_[index_] < 0 || static_cast<std::uint64_t>(sizes_[index_]) != elements * 2)
            return false;
        ++index_;
        return true;
    }
    const std::uint8_t* blob_;
    const std::int64_t* sizes_;
    std::int32_t count_;
    bool dry_;
    std::int32_t index_ = 0;
    std::uint64_t offset_ = 0;
};

}  // namespace

void set_devices(opencl::Devices which) { chosen = which; }
opencl::Devices devices() { return chosen; }

// The encoder: weights on the device, activation buffers for the largest batch, the kernels.
class ClipGPU {
public:
    // The patch must divide 224 and the heads must divide the width, since the kernels use both
    // quotients as whole numbers. The token count is one per patch plus the class token: patch 32
    // gives 7 × 7 + 1 = 50. The caller owns the encoder returned.
    static ClipGPU* create(const ClipConfig& c, const std::uint8_t* blob, const std::int64_t* sizes,
                           std::int32_t count) {
        if (c.width <= 0 || c.patch <= 0 || 224 % c.patch != 0 || c.layers < 0 || c.heads <= 0 ||
            c.width % c.heads != 0 || c.output <= 0 || c.mlp <= 0 ||
            c.tokens != (224 / c.patch) * (224 / c.patch) + 1 || !blob || !sizes || count < 0)
            return nullptr;
        auto* g = new ClipGPU(c);
        if (!g->init(blob, sizes, count)) {
            delete g;
            return nullptr;
        }
        return g;
    }

    // Runs either one picture or the full batch, never a size between. With a maximum of 8, three
    // pictures run as eight, the last five all zeros, and only the first three results are copied.
    // `out` is written only once everything has succeeded.
    bool embed(const float* pictures, int n, float* out) {
        if (n < 1 || n > max_batch_ || !pictures || !out) return false;
        // Held from the upload to the read-back: another call in between would overwrite the
        // pixels, the activations or the kernel arguments.
        std::lock_guard g(lock_);
        const int B = n == 1 ? 1 : max_batch_;
        std::vector<float> input(static_cast<std::size_t>(B) * kPictureFloats, 0.0f);
        std::copy(pictures, pictures + static_cast<std::size_t>(n) * kPictureFloats, input.begin());
        if (!device_->write(pixels_, input.data(), input.size() * sizeof(float))) return false;
        if (!run(B)) return false;
        std::vector<float> result(static_cast<std::size_t>(B) * c_.output);
        if (!device_->read(result_, result.data(), result.size() * sizeof(float))) return false;
        std::copy(result.begin(), result.begin() + static_cast<std::ptrdiff_t>(n) * c_.output, out);
        return true;
    }

private:
    // A configured maximum below 2 is raised to 2, so a call with two pictures is always within
    // range.
    explicit ClipGPU(const ClipConfig& c) : c_(c), max_batch_(std::max(c.max_batch, 2)) {}

    bool init(const std::uint8_t* blob, const std::int64_t* sizes, std::int32_t count) {
        // Widened to 64 bits before the products below, which could overflow 32-bit integers.
        const std::uint64_t w = static_cast<std::uint64_t>(c_.width), t = static_cast<std::uint64_t>(c_.tokens);
        const std::uint64_t p = static_cast<std::uint64_t>(c_.patch), mlp = static_cast<std::uint64_t>(c_.mlp);
        std::vector<float> table;
        // Fixes the order in which the blob is read. The length check can't tell apart tensors of
        // equal size, such as the q, k and v matrices, so swapping two of them here would pass and
        // give wrong embeddings. Both lists are cleared first because the walk runs twice.
        auto walk = [&](Consumer& take) {
            layers_.clear();
            table.clear();
            bool ok = take.matrix(w * 3 * p * p, patch_) && take.vector(w, table, cls_) &&
                      take.vector(t * w, table, pos_) && take.vector(w, table, pre_w_) && take.vector(w, table, pre_b_);
            for (int i = 0; ok && i < c_.layers; ++i) {
                Layer l{};
                ok = take.vector(w, table, l.norm1_w) && take.vector(w, table, l.norm1_b) &&
                     take.matrix(w * w, l.q_w) && take.vector(w, table, l.q_b) && take.matrix(w * w, l.k_w) &&
                     take.vector(w, table, l.k_b) && take.matrix(w * w, l.v_w) && take.vector(w, table, l.v_b) &&
                     take.matrix(w * w, l.o_w) && take.vector(w, table, l.o_b) && take.vector(w, table, l.norm2_w) &&
                     take.vector(w, table, l.norm2_b) && take.matrix(w * mlp, l.fc1_w) &&
                     take.vector(mlp, table, l.fc1_b) && take.matrix(mlp * w, l.fc2_w) &&
                     take.vector(w, table, l.fc2_b);
                layers_.push_back(l);
            }
            return ok && take.vector(w, table, post_w_) && take.vector(w, table, post_b_) &&
                   take.matrix(w * static_cast<std::uint64_t>(c_.output), proj_) && take.all_consumed();
        };
        Consumer check(blob, sizes, count, true), take(blob, sizes, count, false);
        if (!walk(check) || !walk(take)) return false;

        auto device = opencl::Device::open(devices());
        if (!device) return false;
        device_ = std::move(*device);
        // HD is the width of one head, which sizes the arrays in the attention kernel: width 768
        // with 12 heads gives 64. RB must equal the row block linear() divides by, or rows would
        // be skipped or computed twice.
        const std::string options =
            "-DHD=" + std::to_string(c_.width / c_.heads) + " -DRB=" + std::to_string(kRowBlock);
        auto program = device_->build(kSource, options.c_str());
        if (!program) return false;
        program_ = std::move(*program);
        for (auto [k, name] : {std::pair{&embed_k_, "embed_patches"}, {&norm_k_, "layer_norm"},
                               {&linear_k_, "linear"}, {&attention_k_, "attention"}}) {
            auto made = device_->kernel(program_, name);
            if (!made) return false;
            *k = std::move(*made);
        }
        // Token rows of the largest batch; a single picture uses only the front of each buffer.
        const std::size_t rows = static_cast<std::size_t>(max_batch_) * t;
        auto buffer = [&](opencl::Buffer& b, std::size_t bytes, const void* host = nullptr) {
            auto made = device_->buffer(bytes, host);
            if (made) b = std::move(*made);
            return static_cast<bool>(made);
        };
        // The blob goes up unchanged, vectors included, so the offsets from matrix() index it
        // directly. The norms and biases are read from the widened table instead.
        return buffer(weights_, take.bytes(), blob) && buffer(vectors_, table.size() * sizeof(float), table.data()) &&
               buffer(pixels_, max_batch_ * kPictureFloats * sizeof(float)) &&
               buffer(x_, rows * w * sizeof(float)) && buffer(h_, rows * w * sizeof(float)) &&
               buffer(q_, rows * w * sizeof(float)) && buffer(k_, rows * w * sizeof(float)) &&
               buffer(v_, rows * w * sizeof(float)) && buffer(o_, rows * w * sizeof(float)) &&
               buffer(m_, rows * mlp * sizeof(float)) && buffer(cls_rows_, max_batch_ * w * sizeof(float)) &&
               buffer(result_, static_cast<std::size_t>(max_batch_) * c_.output * sizeof(float));
    }

    // Output row r comes from input row r × step. Input and output may be the same buffer only
    // with step 1: the kernel finishes a row's mean and variance before overwriting it, and no
    // work-item touches another's row.
    bool norm(const opencl::Buffer& in, int step, const opencl::Buffer& out, std::uint64_t wo, std::uint64_t bo,
              int rows) {
        const std::size_t global[1] = {static_cast<std::size_t>(rows)};
        return opencl::set_args(norm_k_, 0, in, step, out, vectors_, wo, bo, c_.width) &&
               device_->run(norm_k_, 1, global);
    }

    // Multiplies `rows` rows of width K by a K × N matrix. `bo` is signed so that -1 can mean no
    // bias. `out` must not be `in`, as several work-items read the same input row while others
    // write.
    bool linear(const opencl::Buffer& in, int rows, int K, std::uint64_t wo, std::int64_t bo,
                const opencl::Buffer& out, int N, float scale, int mode) {
        // Both counts round up, and the kernel trims the last block itself: 50 rows make 13 blocks
        // of four, the last with two rows.
        const std::size_t global[2] = {static_cast<std::size_t>((N + 7) / 8),
                                       static_cast<std::size_t>((rows + kRowBlock - 1) / kRowBlock)};
        return opencl::set_args(linear_k_, 0, in, rows, K, weights_, wo, vectors_, bo, out, N, scale, mode) &&
               device_->run(linear_k_, 2, global);
    }

    // Queues the whole network for B pictures. x_ carries the running sum through the layers, and
    // the patch embedding overwrites every row in use, so nothing remains from an earlier or
    // failed run.
    bool run(int B) {
        const int T = c_.tokens, W = c_.width, rows = B * T, grid = 224 / c_.patch;
        // The order matches the kernel's global ids: column, token, picture.
        const std::size_t patches[3] = {static_cast<std::size_t>(W), static_cast<std::size_t>(T),
                                        static_cast<std::size_t>(B)};
        if (!opencl::set_args(embed_k_, 0, pixels_, weights_, patch_, vectors_, cls_, pos_, x_, W, grid, c_.patch) ||
            !device_->run(embed_k_, 3, patches))
            return false;
        if (!norm(x_, 1, x_, pre_w_, pre_b_, rows)) return false;
        // Applied to the queries alone, so the attention kernel's dot products arrive already
        // scaled; a head width of 64 gives 0.125.
        const float scale = 1.0f / std::sqrt(static_cast<float>(W / c_.heads));
        const auto I = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
        const std::size_t heads[3] = {static_cast<std::size_t>(T), static_cast<std::size_t>(c_.heads),
                                      static_cast<std::size_t>(B)};
        // Each layer normalises x_ into h_, computes from it and adds back to x_ (mode 1). q, k
        // and v must all be computed before the second norm reuses h_, and that norm must read x_
        // with the attention output already added.
        for (const Layer& l : layers_) {
            const bool ok =
                norm(x_, 1, h_, l.norm1_w, l.norm1_b, rows) && linear(h_, rows, W, l.q_w, I(l.q_b), q_, W, scale, 0) &&
                linear(h_, rows, W, l.k_w, I(l.k_b), k_, W, 1, 0) && linear(h_, rows, W, l.v_w, I(l.v_b), v_, W, 1, 0) &&
                opencl::set_args(attention_k_, 0, q_, k_, v_, o_, T, W) && device_->run(attention_k_, 3, heads) &&
                linear(o_, rows, W, l.o_w, I(l.o_b), x_, W, 1, 1) && norm(x_, 1, h_, l.norm2_w, l.norm2_b, rows) &&
                linear(h_, rows, W, l.fc1_w, I(l.fc1_b), m_, c_.mlp, 1, 2) &&
                linear(m_, rows, c_.mlp, l.fc2_w, I(l.fc2_b), x_, W, 1, 1);
            if (!ok) return false;
        }
        // The class token of each picture: every T-th row.
        return norm(x_, T, cls_rows_, post_w_, post_b_, B) &&
               linear(cls_rows_, B, W, proj_, -1, result_, c_.output, 1, 0) && device_->finish();
    }

    ClipConfig c_;
    int max_batch_;
    std::mutex lock_;
    // Declared before the program, kernels and buffers: members are destroyed in reverse order, so
    // those go before this reference to the device.
    std::shared_ptr<opencl::Device> device_;
    opencl::Program program_;
    opencl::Kernel embed_k_, norm_k_, linear_k_, attention_k_;
    // x_ to o_ hold one row of the model's width per token, m_ one of the mlp width; cls_rows_ and
    // result_ hold one row per picture.
    opencl::Buffer weights_, vectors_, pixels_, x_, h_, q_, k_, v_, o_, m_, cls_rows_, result_;
    // patch_ and proj_ count halves in weights_, the rest floats in vectors_.
    std::uint64_t patch_ = 0, cls_ = 0, pos_ = 0, pre_w_ = 0, pre_b_ = 0, post_w_ = 0, post_b_ = 0, proj_ = 0;
    std::vector<Layer> layers_;
};

}  // namespace clipgpu

extern "C" {

// `config` must point to eight integers in the field order of ClipConfig. Exceptions end here as
// null, since they must not cross into a C caller.
void* zl_clip_create(const std::int32_t* config, const std::uint8_t* blob, const std::int64_t* sizes,
                     std::int32_t count) {
    if (!config) return nullptr;
    ClipConfig c{config[0], config[1], config[2], config[3], config[4], config[5], config[6], config[7]};
    try {
        return clipgpu::ClipGPU::create(c, blob, sizes, count);
    } catch (...) {
        return nullptr;
    }
}

// Returns 0 alike for a null handle, a count outside 1 to the maximum batch, a device failure or
// an exception.
std::int32_t zl_clip_embed(void* handle, const float* pictures, std::int32_t n, float* out) {
    if (!handle) return 0;
    try {
        return static_cast<clipgpu::ClipGPU*>(handle)->embed(pictures, n, out) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// A null handle does nothing. No embed may still be running on the handle, because the lock is
// destroyed with the encoder.
void zl_clip_free(void* handle) { delete static_cast<clipgpu::ClipGPU*>(handle); }
}
