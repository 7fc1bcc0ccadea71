/*
 * Blends a photo's partial scores into one number from 0 to 1. The scene class picks a row of
 * weights, the weighted sum is mixed with the face measure where the row gives faces a share, and
 * each flag then scales the result down or leaves it. Nothing is kept between calls.
 */
#include "analyze/score.h"

#include <array>

namespace analyze {

namespace {

// Weights of the relative face measure (F), sharpness (S), exposure (E) and AI score (A).
struct Weights {
    std::string_view kind;
    float face, sharp, expo, ai;
};

constexpr std::array<Weights, 13> kClassWeights{{
    {"portrait", 0.35f, 0.30f, 0.15f, 0.30f},
    {"people", 0.20f, 0.30f, 0.15f, 0.40f},
    {"landscape", 0.0f, 0.25f, 0.30f, 0.45f},
    {"architecture", 0.0f, 0.35f, 0.25f, 0.40f},
    {"food", 0.0f, 0.30f, 0.15f, 0.55f},
    {"animal", 0.0f, 0.45f, 0.20f, 0.35f},
    {"object", 0.0f, 0.35f, 0.20f, 0.45f},
    {"street", 0.0f, 0.35f, 0.25f, 0.40f},
    {"night", 0.0f, 0.30f, 0.15f, 0.55f},
    {"sport", 0.0f, 0.50f, 0.20f, 0.30f},
    {"macro", 0.0f, 0.45f, 0.15f, 0.40f},
    {"stage", 0.0f, 0.30f, 0.15f, 0.55f},
    {"vehicle", 0.0f, 0.35f, 0.25f, 0.40f},
}};

// Every other word, the empty text included.
constexpr Weights kOtherWeights{"", 0.20f, 0.35f, 0.20f, 0.45f};

const Weights& weights_of(std::string_view kind) {
    for (const Weights& w : kClassWeights)
        if (w.kind == kind) return w;
    return kOtherWeights;
}

float flag_factor(std::string_view flag, std::string_view kind) {
    if (flag == "blur") return 0.6f;
    if (flag == "over" || flag == "eyes") return 0.85f;
    // Night and stage photos are dark by nature; being dark costs them nothing.
    if (flag == "under") return (kind == "night" || kind == "stage") ? 1.0f : 0.85f;
    if (flag == "utility") return 0.3f;
    return 1.0f;
}

}  // namespace

float photo_score(std::string_view kind, std::optional<float> ai_score, std::optional<float> rel_face,
                  const std::vector<std::string>& flags, float sharp_score, float expo_score) {
    const Weights& w = weights_of(kind);
    // Without an AI score the middle of the range stands in, so the photo is neither favoured nor
    // ruled out.
    const float a = ai_score.value_or(0.5f);
    const float base = a * w.ai + sharp_score * w.sharp + expo_score * w.expo;
    // A portrait with AI 0.5, sharpness 0.8, exposure 0.6 and a face measure of 1 has base 0.48
    // and gets 0.35 + 0.65 * 0.48 = 0.662; a "blur" flag then leaves about 0.397.
    float v = (w.face > 0.0f && rel_face) ? *rel_face * w.face + (1.0f - w.face) * base : base;
    for (const std::string& flag : flags) v *= flag_factor(flag, kind);
    if (v < 0.0f) return 0.0f;
    if (v > 1.0f) return 1.0f;
    return v;
}

}  // namespace analyze
