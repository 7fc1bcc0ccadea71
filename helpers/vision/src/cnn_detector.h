// Faces of an RGB picture by the RFB-640 CNN face detector through ONNX Runtime.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "face_geometry.h"
#include "grey_image.h"

namespace Ort {
struct Session;
}

namespace vision {

// A session on an ONNX model's bytes (with_constant_weights applied) that runs each call on its caller's thread
// alone, shared by the program's models; throws Ort::Exception when the bytes are no model.
Ort::Session single_thread_session(std::string_view model);

// The model's input: 640 x 480 RGB, planar.
inline constexpr long kCnnInputWidth = 640;
inline constexpr long kCnnInputHeight = 480;
// The model's fixed set of candidate boxes.
inline constexpr std::size_t kCnnCandidates = 17640;

// One face the detector found: its box in pixels of the picture, and the model's face probability.
struct ScoredBox {
    Box box;
    float score = 0;
};

// Where a picture lies in the model's input: brought to `width` x `height` pixels without changing its
// shape, at the input's top-left corner; the rest of the input is neutral grey.
struct Letterbox {
    long width = 0;
    long height = 0;
};

Letterbox letterbox_of(long picture_width, long picture_height);

// The model's input tensor (3 x 480 x 640 floats, channels R, G, B; (value - 127) / 128) of a picture.
void fill_input(RgbView picture, const Letterbox& fit, std::span<float> input);

// The faces of the model's outputs ("scores": background and face probability per candidate, "boxes": corners
// x0, y0, x1, y1 as fractions of the input), best first: candidates with a face probability of at least
// `threshold`, overlapping ones suppressed, mapped back to pixels of the picture and clipped to it.
std::vector<ScoredBox> faces_of_outputs(std::span<const float> scores, std::span<const float> boxes,
                                        const Letterbox& fit, long picture_width, long picture_height,
                                        float threshold);

// Faces below this probability are not faces.
inline constexpr float kCnnScoreThreshold = 0.7f;

// A model whose weights are also listed among its graph's inputs (as exporters of the time wrote them) leaves
// ONNX Runtime free to have them fed at run time, so it keeps them as they are: batch normalisations are not
// folded into the convolutions before them, which makes the detector run 2.5 times slower. This answers the
// model without those listings, or the bytes as they are when they are no model.
std::string with_constant_weights(std::string_view model);

class CnnDetector {
public:
    // A detector on an ONNX model's bytes (one session, a single thread for each run); the reason when they
    // are not the RFB-640 model.
    static std::expected<std::unique_ptr<CnnDetector>, std::string> load(std::string_view model);
    ~CnnDetector();
    CnnDetector(const CnnDetector&) = delete;
    CnnDetector& operator=(const CnnDetector&) = delete;

    // The faces of a picture, best first. Safe to call from many threads at once; each run uses its caller's
    // thread only.
    std::expected<std::vector<ScoredBox>, std::string> detect(RgbView picture) const;

private:
    struct Session;
    explicit CnnDetector(std::unique_ptr<Session> session);
    std::unique_ptr<Session> session_;
};

// The process's detector on the compiled-in model, loaded at the first call; nullptr when there is no model or it
// cannot be loaded, which the first call writes to standard error.
const CnnDetector* compiled_in_detector();

}  // namespace vision
