// The confirmation of a detector's box as a human face. The CNN also answers for headlights, animals' heads and
// patterns in foliage or smooth colour fields; a box is reported only when one of two independent witnesses
// agrees with it:
// - the 68-point fit: the landmark model, started from squares moved around the box, finds the same points on a
//   face, while on anything else its points move with the square; with a detector score that is sure enough this
//   keeps profile faces, which the face mesh model was not made for;
// - the face mesh model's face-presence score for a square crop 1.5 times the box's larger side, which frontal and
//   three-quarter faces pass clearly and the rest fails (a head turned away included).
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "face_geometry.h"
#include "grey_image.h"

namespace vision {

// The face mesh model's input: a 256 x 256 RGB crop, interleaved, values in [0, 1].
inline constexpr long kPresenceSide = 256;

// The detector's score from which a steady fit alone confirms a face; faces' scores lie above it, the steady fits of
// things that are not faces below.
inline constexpr float kSureScore = 0.9f;
// How far the fit's points follow a moved start, as a share of how far they would move with it: faces stay below.
inline constexpr double kMostDrift = 1.0;
// The presence logit from which a crop shows a face (probability 0.5).
inline constexpr float kLeastPresence = 0.0f;

// The model's input for the face in `box`: the square 1.5 times the box's larger side around its centre, black
// outside the picture, brought to 256 x 256 (each output pixel the mean of up to 4 x 4 bilinear samples).
void fill_presence_input(RgbView picture, const Box& box, std::span<float> input);

class PresenceModel {
public:
    // A model on an ONNX model's bytes (one session, a single thread for each run); the reason when they are not the
    // face mesh model.
    static std::expected<std::unique_ptr<PresenceModel>, std::string> load(std::string_view model);
    ~PresenceModel();
    PresenceModel(const PresenceModel&) = delete;
    PresenceModel& operator=(const PresenceModel&) = delete;

    // The face-presence logit of the face in `box`. Safe to call from many threads at once.
    std::expected<float, std::string> presence(RgbView picture, const Box& box) const;

private:
    struct Session;
    explicit PresenceModel(std::unique_ptr<Session> session);
    std::unique_ptr<Session> session_;
};

// The process's model on the compiled-in bytes, loaded at the first call; nullptr when there is none or it cannot be
// loaded, which the first call writes to standard error (boxes are then confirmed by the fit alone).
const PresenceModel* compiled_in_presence_model();

}  // namespace vision
