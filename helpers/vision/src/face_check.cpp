/*
 * Crops a square around a box, scales it to the input of an ONNX model and returns the one number
 * the model answers. fill_presence_input works out each axis separately with axis_taps, then
 * reduces source rows across and adds them up downwards. PresenceModel::load refuses a model whose
 * input or output differs from what presence() feeds and reads, so presence() runs without
 * checking shapes. Input, result and tensors belong to the calling thread, while the session is
 * shared by the callers of one model.
 */
#include "face_check.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "cnn_detector.h"
#include "detector_model.h"

namespace vision {

namespace {

constexpr double kCropShare = 1.5;  // of the box's larger side
constexpr int kMostSamples = 4;     // per output pixel and axis

// The source pixels one output pixel takes along an axis and their weights: its samples' bilinear weights added up
// per pixel, the pixels outside the picture left out (they count as black).
struct Tap {
    long at = 0;
    float weight = 0;
};

struct AxisTaps {
    // Only the first count[o] entries of taps[o] hold values; a count of 0 means that no sample of
    // the output pixel touched the picture.
    std::array<int, kPresenceSide> count{};
    // A sample adds at most two taps, so this is enough as long as n does not exceed kMostSamples.
    std::array<std::array<Tap, 2 * kMostSamples>, kPresenceSide> taps{};
};

// `n` samples per output pixel, `step` source pixels apart, from `start` on an axis of `size` pixels.
AxisTaps axis_taps(double start, double step, int n, long size) {
    AxisTaps out;
    for (long o = 0; o < kPresenceSide; ++o) {
        auto& taps = out.taps[static_cast<std::size_t>(o)];
        int& count = out.count[static_cast<std::size_t>(o)];
        auto add = [&](long at, float weight) {
            if (at < 0 || at >= size) return;
            // Only the last tap is compared, so a pixel can have two entries when samples lie
            // close together; the readers add up all entries, which gives the same sum.
            if (count > 0 && taps[static_cast<std::size_t>(count - 1)].at == at)
                taps[static_cast<std::size_t>(count - 1)].weight += weight;
            else
                taps[static_cast<std::size_t>(count++)] = {at, weight};
        };
        for (int i = 0; i < n; ++i) {
            // Source pixel centres lie at i + 0.5, hence the final - 0.5. With start 0, step 1.5
            // and n 2, output pixel 0 samples at -0.125 and 0.625. The first gives 0.125 to pixel
            // -1, which is dropped, and 0.875 to pixel 0; the second gives 0.375 to pixel 0 and
            // 0.625 to pixel 1. The taps become 1.25 and 0.625, together 1.875 instead of 2, so
            // the edge darkens.
            const double at = start + (static_cast<double>(o * n + i) + 0.5) / n * step - 0.5;
            // A plain cast would turn -0.125 into 0 with a negative share; floor gives -1 and a
            // share of 0.875.
            const long first = static_cast<long>(std::floor(at));
            const auto share = static_cast<float>(at - static_cast<double>(first));
            add(first, 1 - share);
            add(first + 1, share);
        }
    }
    return out;
}

}  // namespace

void fill_presence_input(RgbView picture, const Box& box, std::span<float> input) {
    // A box of 100 x 80 at (50, 40) gives a side of 150 around the centre (100, 80), so left is 25
    // and top is 5.
    const double side = kCropShare * std::max(box.w, box.h);
    const double left = box.x + box.w / 2 - side / 2, top = box.y + box.h / 2 - side / 2;
    const double step = side / kPresenceSide;
    // A step of 2.5 source pixels takes 3 samples, a step of 10 takes the limit of 4, and a box
    // without size still takes 1.
    const int n = std::clamp(static_cast<int>(std::ceil(step)), 1, kMostSamples);
    // Inside the picture the weights add up to n on each axis, so a sum is n * n times too large.
    // White with n 2 sums to 255 * 4 and ends at 1.
    const float scale = 1.0f / (255.0f * static_cast<float>(n * n));
    const AxisTaps across = axis_taps(left, step, n, picture.width);
    const AxisTaps down = axis_taps(top, step, n, picture.height);
    // Across first, each source row once: the rows an output row takes follow on from the last one's, so a few
    // reduced rows are kept, by row number.
    constexpr long kRow = kPresenceSide * 3;
    constexpr std::size_t kKept = 4 * kMostSamples;
    thread_local std::vector<float> kept(kKept * kRow);
    std::array<long, kKept> held;
    // The buffer outlives the call and may hold rows of an earlier picture, so each slot has to
    // start as not held.
    held.fill(-1);
    auto reduced = [&](long y) -> const float* {
        // Rows 5 and 21 share slot 5, and the later one overwrites the earlier. The returned
        // pointer is therefore good only until the next call; the loop below uses up each row
        // before asking for another.
        const std::size_t slot = static_cast<std::size_t>(y) % kKept;
        float* out = kept.data() + slot * kRow;
        if (held[slot] == y) return out;
        held[slot] = y;
        const std::uint8_t* src = picture.pixels + static_cast<std::size_t>(y * picture.width * 3);
        for (long u = 0; u < kPresenceSide; ++u) {
            float r = 0, g = 0, b = 0;
            const auto& taps = across.taps[static_cast<std::size_t>(u)];
            for (int k = 0; k < across.count[static_cast<std::size_t>(u)]; ++k) {
                const std::uint8_t* p = src + taps[static_cast<std::size_t>(k)].at * 3;
                const float w = taps[static_cast<std::size_t>(k)].weight;
                r += w * p[0];
                g += w * p[1];
                b += w * p[2];
            }
            // Channels are interleaved, as the model's {1, side, side, 3} input wants them.
            out[u * 3] = r;
            out[u * 3 + 1] = g;
            out[u * 3 + 2] = b;
        }
        return out;
    };
    for (long v = 0; v < kPresenceSide; ++v) {
        float* out = input.data() + v * kRow;
        std::fill(out, out + kRow, 0.0f);
        const auto& taps = down.taps[static_cast<std::size_t>(v)];
        for (int k = 0; k < down.count[static_cast<std::size_t>(v)]; ++k) {
            const float w = taps[static_cast<std::size_t>(k)].weight;
            const float* row = reduced(taps[static_cast<std::size_t>(k)].at);
            for (long i = 0; i < kRow; ++i) out[i] += w * row[i];
        }
        for (long i = 0; i < kRow; ++i) out[i] *= scale;
    }
}

struct PresenceModel::Session {
    Ort::Session session{nullptr};
};

PresenceModel::PresenceModel(std::unique_ptr<Session> session) : session_(std::move(session)) {}
// Defined where Session is complete, which unique_ptr needs to destroy it.
PresenceModel::~PresenceModel() = default;

std::expected<std::unique_ptr<PresenceModel>, std::string> PresenceModel::load(std::string_view model) {
    if (model.empty()) return std::unexpected("no model");
    try {
        auto s = std::make_unique<Session>();
        s->session = single_thread_session(model);
        Ort::AllocatorWithDefaultOptions alloc;
        if (s->session.GetInputCount() != 1 ||
            std::string_view(s->session.GetInputNameAllocated(0, alloc).get()) != "input_12")
            return std::unexpected("no \"input_12\"");
        // One picture a run; the model may leave its batch size free.
        auto shape = s->session.GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
        // ONNX Runtime reports a free batch size as -1, which passes here; 0 and sizes above 1 do
        // not.
        if (shape.size() != 4 || shape[0] > 1 || shape[0] == 0 || shape[1] != kPresenceSide ||
            shape[2] != kPresenceSide || shape[3] != 3)
            return std::unexpected("\"input_12\" has another shape");
        bool found = false;
        for (std::size_t i = 0; i < s->session.GetOutputCount() && !found; ++i) {
            if (std::string_view(s->session.GetOutputNameAllocated(i, alloc).get()) != "Identity_1") continue;
            // One number a picture, which each run writes in place.
            const Ort::TypeInfo type = s->session.GetOutputTypeInfo(i);
            // This is a view into the type info, which therefore has to stay a named local while
            // the view is used.
            const auto tensor = type.GetTensorTypeAndShapeInfo();
            const auto out = tensor.GetShape();
            if (tensor.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || out.size() != 4 || out[0] > 1 ||
                out[0] == 0 || out[1] != 1 || out[2] != 1 || out[3] != 1)
                return std::unexpected("\"Identity_1\" has another shape");
            found = true;
        }
        if (!found) return std::unexpected("no \"Identity_1\"");
        return std::unique_ptr<PresenceModel>(new PresenceModel(std::move(s)));
    } catch (const Ort::Exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<float, std::string> PresenceModel::presence(RgbView picture, const Box& box) const {
    // Each thread keeps its input, its one output number and the tensors over them.
    struct Buffers {
        std::vector<float> input = std::vector<float>(static_cast<std::size_t>(kPresenceSide * kPresenceSide * 3));
        float presence = 0;
        Ort::Value in{nullptr};
        Ort::Value out{nullptr};
    };
    thread_local Buffers b;
    fill_presence_input(picture, box, b.input);
    try {
        // The tensors only refer to b.input and b.presence, so neither may be resized or moved.
        // Later calls on the thread reuse them and just refill the input.
        if (!b.in) {
            const auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
            const std::array<std::int64_t, 4> in_shape{1, kPresenceSide, kPresenceSide, 3};
            const std::array<std::int64_t, 4> out_shape{1, 1, 1, 1};
            b.in = Ort::Value::CreateTensor<float>(memory, b.input.data(), b.input.size(), in_shape.data(),
                                                   in_shape.size());
            b.out = Ort::Value::CreateTensor<float>(memory, &b.presence, 1, out_shape.data(), out_shape.size());
        }
        const char* in_names[] = {"input_12"};
        const char* out_names[] = {"Identity_1"};
        session_->session.Run(Ort::RunOptions{nullptr}, in_names, &b.in, 1, out_names, &b.out, 1);
        return b.presence;
    } catch (const Ort::Exception& e) {
        return std::unexpected(std::string("face confirmation failed: ") + e.what());
    }
}

const PresenceModel* compiled_in_presence_model() {
    // Initialised once, even when threads make the first call together. A failure is kept as
    // nullptr, so neither the load nor the message is repeated. A loaded model is released and
    // never destroyed, so threads still running at exit can go on using it.
    static const PresenceModel* model = []() -> const PresenceModel* {
        auto loaded = PresenceModel::load(presence_model_bytes());
        if (loaded) return loaded->release();
        std::fprintf(stderr, "zl-vision: the face presence model cannot be loaded (%s); faces are confirmed by their "
                             "landmarks alone\n",
                     loaded.error().c_str());
        return nullptr;
    }();
    return model;
}

}  // namespace vision
