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

}  // namespace

void fill_presence_input(RgbView picture, const Box& box, std::span<float> input) {
    const double side = kCropShare * std::max(box.w, box.h);
    const double left = box.x + box.w / 2 - side / 2, top = box.y + box.h / 2 - side / 2;
    const double step = side / kPresenceSide;
    const int n = std::clamp(static_cast<int>(std::ceil(step)), 1, kMostSamples);
    const float scale = 1.0f / (255.0f * static_cast<float>(n * n));
    const long w = picture.width, h = picture.height;
    // Bilinear weights of one sample along an axis: the two pixels and the second one's share, a pixel outside the
    // picture counting as black.
    struct Tap {
        long first;
        float share;
    };
    auto taps = [&](double start) {
        std::vector<Tap> out(static_cast<std::size_t>(kPresenceSide * n));
        for (long i = 0; i < kPresenceSide * n; ++i) {
            const double at = start + (static_cast<double>(i) + 0.5) / n * step - 0.5;
            const long first = static_cast<long>(std::floor(at));
            out[static_cast<std::size_t>(i)] = {first, static_cast<float>(at - static_cast<double>(first))};
        }
        return out;
    };
    const std::vector<Tap> across = taps(left), down = taps(top);
    auto pixel = [&](long x, long y, int c) -> float {
        if (x < 0 || y < 0 || x >= w || y >= h) return 0.0f;
        return picture.pixels[static_cast<std::size_t>((y * w + x) * 3 + c)];
    };
    for (long v = 0; v < kPresenceSide; ++v)
        for (long u = 0; u < kPresenceSide; ++u) {
            float sum[3] = {0, 0, 0};
            for (int j = 0; j < n; ++j) {
                const Tap& ty = down[static_cast<std::size_t>(v * n + j)];
                for (int i = 0; i < n; ++i) {
                    const Tap& tx = across[static_cast<std::size_t>(u * n + i)];
                    for (int c = 0; c < 3; ++c) {
                        const float upper = pixel(tx.first, ty.first, c) * (1 - tx.share) +
                                            pixel(tx.first + 1, ty.first, c) * tx.share;
                        const float lower = pixel(tx.first, ty.first + 1, c) * (1 - tx.share) +
                                            pixel(tx.first + 1, ty.first + 1, c) * tx.share;
                        sum[c] += upper * (1 - ty.share) + lower * ty.share;
                    }
                }
            }
            float* out = input.data() + (v * kPresenceSide + u) * 3;
            for (int c = 0; c < 3; ++c) out[c] = sum[c] * scale;
        }
}

struct PresenceModel::Session {
    Ort::Session session{nullptr};
};

PresenceModel::PresenceModel(std::unique_ptr<Session> session) : session_(std::move(session)) {}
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
        if (shape.size() != 4 || shape[0] > 1 || shape[0] == 0 || shape[1] != kPresenceSide ||
            shape[2] != kPresenceSide || shape[3] != 3)
            return std::unexpected("\"input_12\" has another shape");
        bool found = false;
        for (std::size_t i = 0; i < s->session.GetOutputCount(); ++i)
            found = found || std::string_view(s->session.GetOutputNameAllocated(i, alloc).get()) == "Identity_1";
        if (!found) return std::unexpected("no \"Identity_1\"");
        return std::unique_ptr<PresenceModel>(new PresenceModel(std::move(s)));
    } catch (const Ort::Exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<float, std::string> PresenceModel::presence(RgbView picture, const Box& box) const {
    thread_local std::vector<float> input(static_cast<std::size_t>(kPresenceSide * kPresenceSide * 3));
    fill_presence_input(picture, box, input);
    try {
        const auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
        const std::array<std::int64_t, 4> shape{1, kPresenceSide, kPresenceSide, 3};
        Ort::Value in = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape.data(), shape.size());
        const char* in_names[] = {"input_12"};
        const char* out_names[] = {"Identity_1"};
        auto out = session_->session.Run(Ort::RunOptions{nullptr}, in_names, &in, 1, out_names, 1);
        auto info = out[0].GetTensorTypeAndShapeInfo();
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || info.GetElementCount() < 1)
            return std::unexpected("the face presence score is not a number");
        return out[0].GetTensorData<float>()[0];
    } catch (const Ort::Exception& e) {
        return std::unexpected(std::string("face confirmation failed: ") + e.what());
    }
}

const PresenceModel* compiled_in_presence_model() {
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
