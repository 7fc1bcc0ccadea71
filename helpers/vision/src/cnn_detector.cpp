#include "cnn_detector.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "detector_model.h"

namespace vision {

namespace {

// Overlapping detections of one face: the lower scoring of two boxes whose intersection over union exceeds this
// is dropped, and only the best candidates are compared at all.
constexpr float kOverlap = 0.3f;
constexpr std::size_t kMostCandidates = 200;
constexpr float kMean = 127.0f;
constexpr float kScale = 1.0f / 128.0f;

// The source pixels and weights that make one output pixel along one axis.
struct Taps {
    long first = 0;
    std::vector<float> weights;
};

// A triangle filter widened by the reduction, so that a reduced picture averages every source pixel instead of
// sampling some of them.
std::vector<Taps> resample_taps(long in, long out) {
    const double scale = static_cast<double>(in) / out;
    const double widen = std::max(scale, 1.0);
    std::vector<Taps> taps(static_cast<std::size_t>(out));
    for (long i = 0; i < out; ++i) {
        const double centre = (i + 0.5) * scale;
        const long lo = std::max(0L, static_cast<long>(centre - widen + 0.5));
        const long hi = std::min(in, static_cast<long>(centre + widen + 0.5));
        Taps& t = taps[static_cast<std::size_t>(i)];
        t.first = lo;
        double sum = 0;
        for (long x = lo; x < hi; ++x) {
            const double w = std::max(0.0, 1.0 - std::abs((x - centre + 0.5) / widen));
            t.weights.push_back(static_cast<float>(w));
            sum += w;
        }
        if (sum <= 0) {  // a pixel between two source pixels of no weight: the nearer one
            t.first = std::clamp(static_cast<long>(centre), 0L, in - 1);
            t.weights.assign(1, 1.0f);
            continue;
        }
        for (float& w : t.weights) w = static_cast<float>(w / sum);
    }
    return taps;
}

float area(const Box& b) { return std::max(0.0, b.w) * std::max(0.0, b.h); }

float overlap(const Box& a, const Box& b) {
    const double x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const double x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
    const double inter = std::max(0.0, x1 - x0) * std::max(0.0, y1 - y0);
    const double both = area(a) + area(b) - inter;
    return both > 0 ? static_cast<float>(inter / both) : 0.0f;
}

std::expected<std::vector<std::int64_t>, std::string> shape_of(const Ort::TypeInfo& info) {
    if (info.GetONNXType() != ONNX_TYPE_TENSOR) return std::unexpected("not a tensor");
    auto tensor = info.GetTensorTypeAndShapeInfo();
    if (tensor.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return std::unexpected("not float");
    return tensor.GetShape();
}

// The protocol buffer wire format, as far as reading a model's graph needs it.
class Fields {
public:
    explicit Fields(std::string_view bytes) : rest_(bytes) {}
    struct Field {
        std::uint64_t number = 0;
        std::string_view whole;  // the tag, the length and the value, as they are
        std::string_view body;   // of a length-delimited field: its value
    };
    // The next field; nothing at the end, and `broken()` when the bytes are not a message.
    std::optional<Field> next() {
        if (rest_.empty() || broken_) return std::nullopt;
        const std::string_view start = rest_;
        auto tag = varint();
        if (!tag) return fail();
        Field f;
        f.number = *tag >> 3;
        switch (*tag & 7) {
            case 0:
                if (!varint()) return fail();
                break;
            case 1:
                if (!skip(8)) return fail();
                break;
            case 5:
                if (!skip(4)) return fail();
                break;
            case 2: {
                auto n = varint();
                if (!n || *n > rest_.size()) return fail();
                f.body = rest_.substr(0, static_cast<std::size_t>(*n));
                rest_.remove_prefix(static_cast<std::size_t>(*n));
                break;
            }
            default:
                return fail();
        }
        f.whole = start.substr(0, start.size() - rest_.size());
        return f;
    }
    bool broken() const { return broken_; }

private:
    std::optional<std::uint64_t> varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64 && !rest_.empty(); shift += 7) {
            const auto b = static_cast<std::uint8_t>(rest_.front());
            rest_.remove_prefix(1);
            v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
        return std::nullopt;
    }
    bool skip(std::size_t n) {
        if (n > rest_.size()) return false;
        rest_.remove_prefix(n);
        return true;
    }
    std::optional<Field> fail() {
        broken_ = true;
        return std::nullopt;
    }
    std::string_view rest_;
    bool broken_ = false;
};

void append_varint(std::string& out, std::uint64_t v) {
    do {
        const auto low = static_cast<char>(v & 0x7F);
        v >>= 7;
        out += static_cast<char>(low | (v ? 0x80 : 0));
    } while (v);
}

// The first length-delimited field `number` of a message; empty when there is none.
std::string_view first_text(std::string_view message, std::uint64_t number) {
    Fields fields(message);
    while (auto f = fields.next())
        if (f->number == number) return f->body;
    return {};
}

}  // namespace

std::string with_constant_weights(std::string_view model) {
    // ModelProto: graph = 7. GraphProto: initializer = 5 (TensorProto, name = 8), input = 11 (ValueInfoProto,
    // name = 1).
    constexpr std::uint64_t kGraph = 7, kInitializer = 5, kInput = 11, kTensorName = 8, kValueName = 1;
    std::string_view graph;
    Fields top(model);
    while (auto f = top.next())
        if (f->number == kGraph) graph = f->body;
    if (top.broken() || graph.empty()) return std::string(model);
    std::vector<std::string_view> weights;
    Fields scan(graph);
    while (auto f = scan.next())
        if (f->number == kInitializer) weights.push_back(first_text(f->body, kTensorName));
    if (scan.broken()) return std::string(model);
    std::sort(weights.begin(), weights.end());
    std::string new_graph;
    Fields copy(graph);
    while (auto f = copy.next()) {
        if (f->number == kInput && std::binary_search(weights.begin(), weights.end(), first_text(f->body, kValueName)))
            continue;
        new_graph += f->whole;
    }
    std::string out;
    Fields rebuild(model);
    while (auto f = rebuild.next()) {
        if (f->number != kGraph) {
            out += f->whole;
            continue;
        }
        append_varint(out, kGraph << 3 | 2);
        append_varint(out, new_graph.size());
        out += new_graph;
    }
    return out;
}

namespace {

Ort::Env& environment() {
    // Never destroyed: worker threads may still run a detection while the process exits.
    static Ort::Env* env = new Ort::Env(ORT_LOGGING_LEVEL_ERROR, "zl-vision");
    return *env;
}

}  // namespace

Ort::Session single_thread_session(std::string_view model) {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    const std::string constant = with_constant_weights(model);
    return Ort::Session(environment(), constant.data(), constant.size(), options);
}

Letterbox letterbox_of(long picture_width, long picture_height) {
    const double scale = std::min(static_cast<double>(kCnnInputWidth) / picture_width,
                                  static_cast<double>(kCnnInputHeight) / picture_height);
    return {std::clamp(std::lround(picture_width * scale), 1L, kCnnInputWidth),
            std::clamp(std::lround(picture_height * scale), 1L, kCnnInputHeight)};
}

void fill_input(RgbView picture, const Letterbox& fit, std::span<float> input) {
    const std::size_t plane = static_cast<std::size_t>(kCnnInputWidth * kCnnInputHeight);
    // (127 - 127) / 128: the grey around the picture. Only the border is written here: the picture's own
    // fit.width x fit.height corner of each plane is written whole below.
    for (std::size_t c = 0; c < 3; ++c) {
        float* p = input.data() + c * plane;
        for (long y = 0; y < fit.height; ++y)
            std::fill(p + y * kCnnInputWidth + fit.width, p + (y + 1) * kCnnInputWidth, 0.0f);
        std::fill(p + fit.height * kCnnInputWidth, p + plane, 0.0f);
    }
    // A helper's pictures mostly come in a few sizes: the taps of the last sizes and the scratch row stay with the
    // thread, so a picture costs no allocation and no fresh pages.
    struct Scratch {
        long in_width = -1, out_width = -1, in_height = -1, out_height = -1;
        std::vector<Taps> across, down;
        std::vector<float> row;
    };
    thread_local Scratch scratch;
    if (scratch.in_width != picture.width || scratch.out_width != fit.width) {
        scratch.across = resample_taps(picture.width, fit.width);
        scratch.in_width = picture.width;
        scratch.out_width = fit.width;
    }
    if (scratch.in_height != picture.height || scratch.out_height != fit.height) {
        scratch.down = resample_taps(picture.height, fit.height);
        scratch.in_height = picture.height;
        scratch.out_height = fit.height;
    }
    const auto& across = scratch.across;
    const auto& down = scratch.down;
    // Down first, then across, one output row at a time: the row's source rows are added up across the picture's
    // whole width (a sum the compiler makes wide), then each output pixel takes its few source pixels of that sum.
    std::vector<float>& row = scratch.row;
    const std::size_t source_row = static_cast<std::size_t>(picture.width * 3);
    row.resize(source_row);
    for (long oy = 0; oy < fit.height; ++oy) {
        const Taps& t = down[static_cast<std::size_t>(oy)];
        std::fill(row.begin(), row.end(), 0.0f);
        for (std::size_t k = 0; k < t.weights.size(); ++k) {
            const float w = t.weights[k];
            const std::uint8_t* src =
                picture.pixels + static_cast<std::size_t>(t.first + static_cast<long>(k)) * source_row;
            for (std::size_t i = 0; i < source_row; ++i) row[i] += w * static_cast<float>(src[i]);
        }
        float* r = input.data() + static_cast<std::size_t>(oy * kCnnInputWidth);
        float* g = r + plane;
        float* b = g + plane;
        for (long x = 0; x < fit.width; ++x) {
            const Taps& a = across[static_cast<std::size_t>(x)];
            float sr = 0, sg = 0, sb = 0;
            const float* p = row.data() + a.first * 3;
            for (float w : a.weights) {
                sr += w * p[0];
                sg += w * p[1];
                sb += w * p[2];
                p += 3;
            }
            r[x] = (sr - kMean) * kScale;
            g[x] = (sg - kMean) * kScale;
            b[x] = (sb - kMean) * kScale;
        }
    }
}

std::vector<ScoredBox> faces_of_outputs(std::span<const float> scores, std::span<const float> boxes,
                                        const Letterbox& fit, long picture_width, long picture_height,
                                        float threshold) {
    const std::size_t n = std::min(scores.size() / 2, boxes.size() / 4);
    // From fractions of the input to pixels of the picture: the picture fills fit.width x fit.height of it.
    const double to_x = static_cast<double>(kCnnInputWidth) * picture_width / fit.width;
    const double to_y = static_cast<double>(kCnnInputHeight) * picture_height / fit.height;
    std::vector<ScoredBox> candidates;
    for (std::size_t i = 0; i < n; ++i) {
        const float p = scores[i * 2 + 1];
        if (!(p >= threshold)) continue;
        const float* c = &boxes[i * 4];
        const double x0 = std::clamp(c[0] * to_x, 0.0, static_cast<double>(picture_width));
        const double y0 = std::clamp(c[1] * to_y, 0.0, static_cast<double>(picture_height));
        const double x1 = std::clamp(c[2] * to_x, 0.0, static_cast<double>(picture_width));
        const double y1 = std::clamp(c[3] * to_y, 0.0, static_cast<double>(picture_height));
        if (!(x1 > x0 && y1 > y0)) continue;
        candidates.push_back({{x0, y0, x1 - x0, y1 - y0}, p});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const ScoredBox& a, const ScoredBox& b) { return a.score > b.score; });
    if (candidates.size() > kMostCandidates) candidates.resize(kMostCandidates);
    std::vector<ScoredBox> kept;
    for (const ScoredBox& c : candidates) {
        bool covered = false;
        for (const ScoredBox& k : kept) covered = covered || overlap(c.box, k.box) > kOverlap;
        if (!covered) kept.push_back(c);
    }
    return kept;
}

struct CnnDetector::Session {
    Ort::Session session{nullptr};
};

CnnDetector::CnnDetector(std::unique_ptr<Session> session) : session_(std::move(session)) {}
CnnDetector::~CnnDetector() = default;

std::expected<std::unique_ptr<CnnDetector>, std::string> CnnDetector::load(std::string_view model) {
    if (model.empty()) return std::unexpected("no model");
    try {
        auto s = std::make_unique<Session>();
        s->session = single_thread_session(model);
        // The input and outputs this detector feeds and reads, with their exact shapes.
        Ort::AllocatorWithDefaultOptions alloc;
        struct Want {
            bool input;
            const char* name;
            std::vector<std::int64_t> shape;
        } wants[] = {{true, "input", {1, 3, kCnnInputHeight, kCnnInputWidth}},
                     {false, "scores", {1, static_cast<std::int64_t>(kCnnCandidates), 2}},
                     {false, "boxes", {1, static_cast<std::int64_t>(kCnnCandidates), 4}}};
        for (const Want& w : wants) {
            const std::size_t count = w.input ? s->session.GetInputCount() : s->session.GetOutputCount();
            bool found = false;
            for (std::size_t i = 0; i < count && !found; ++i) {
                auto name = w.input ? s->session.GetInputNameAllocated(i, alloc)
                                    : s->session.GetOutputNameAllocated(i, alloc);
                if (std::string_view(name.get()) != w.name) continue;
                auto shape = shape_of(w.input ? s->session.GetInputTypeInfo(i) : s->session.GetOutputTypeInfo(i));
                if (!shape || *shape != w.shape) return std::unexpected(std::string("\"") + w.name + "\" has another shape");
                found = true;
            }
            if (!found) return std::unexpected(std::string("no \"") + w.name + "\"");
        }
        return std::unique_ptr<CnnDetector>(new CnnDetector(std::move(s)));
    } catch (const Ort::Exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<std::vector<ScoredBox>, std::string> CnnDetector::detect(RgbView picture) const {
    // Each thread keeps its own buffers: the input is almost 4 MB, too much to make again for every picture.
    struct Buffers {
        std::vector<float> input = std::vector<float>(3 * kCnnInputWidth * kCnnInputHeight);
        std::vector<float> scores = std::vector<float>(kCnnCandidates * 2);
        std::vector<float> boxes = std::vector<float>(kCnnCandidates * 4);
    };
    thread_local Buffers b;
    const Letterbox fit = letterbox_of(picture.width, picture.height);
    fill_input(picture, fit, b.input);
    try {
        const auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
        const std::array<std::int64_t, 4> in_shape{1, 3, kCnnInputHeight, kCnnInputWidth};
        const std::array<std::int64_t, 3> scores_shape{1, static_cast<std::int64_t>(kCnnCandidates), 2};
        const std::array<std::int64_t, 3> boxes_shape{1, static_cast<std::int64_t>(kCnnCandidates), 4};
        Ort::Value in = Ort::Value::CreateTensor<float>(memory, b.input.data(), b.input.size(), in_shape.data(),
                                                        in_shape.size());
        std::array<Ort::Value, 2> out{
            Ort::Value::CreateTensor<float>(memory, b.scores.data(), b.scores.size(), scores_shape.data(),
                                            scores_shape.size()),
            Ort::Value::CreateTensor<float>(memory, b.boxes.data(), b.boxes.size(), boxes_shape.data(),
                                            boxes_shape.size())};
        const char* in_names[] = {"input"};
        const char* out_names[] = {"scores", "boxes"};
        session_->session.Run(Ort::RunOptions{nullptr}, in_names, &in, 1, out_names, out.data(), out.size());
    } catch (const Ort::Exception& e) {
        return std::unexpected(std::string("face detection failed: ") + e.what());
    }
    return faces_of_outputs(b.scores, b.boxes, fit, picture.width, picture.height, kCnnScoreThreshold);
}

const CnnDetector* compiled_in_detector() {
    static const CnnDetector* detector = [] () -> const CnnDetector* {
        // Tests run the program without its model, as a build without the file would.
        const bool withheld = std::getenv("ZL_VISION_TEST_NO_FACE_MODEL") != nullptr;
        auto loaded = CnnDetector::load(withheld ? std::string_view{} : detector_model_bytes());
        if (loaded) return loaded->release();
        std::fprintf(stderr, "zl-vision: the face detector model cannot be loaded (%s); faces are found by the HOG detector\n",
                     loaded.error().c_str());
        return nullptr;
    }();
    return detector;
}

}  // namespace vision
