/*
 * Checks the arithmetic of analyze::photo_score with tables of inputs and expected results. The
 * first test covers the weights, the face blend, the flag factors and the clamp to 0..1 in worked
 * cases. The second sets partial scores to 0 or 1, so that the result is a sum of weights or one
 * weight alone.
 */
#include "analyze/score.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// An empty ai or rel_face means not measured, which differs from a measured 0. In the unknown
// class an absent ai gives 0.6, where an ai of 0 would give 0.375.
struct ScoreCase {
    const char* what;
    std::string kind;
    std::optional<float> ai;
    std::optional<float> rel_face;
    std::vector<std::string> flags;
    float sharp;
    float expo;
    float want;
};

// Flags multiply the weighted sum: blur is 0.6 and under is 0.85, so both on food give 0.51. The
// face measure is blended in: portrait has a base of 0.54 and a face weight of 0.35, so 0.54 *
// 0.65 + 0.35 = 0.701.
TEST(PhotoScore, WeightsFlagsAndClamping) {
    const std::vector<ScoreCase> cases = {
        {"unknown class, ai known", "", 0.8f, std::nullopt, {}, 0.5f, 1.0f, 0.735f},
        {"ai absent counts as 0.5", "", std::nullopt, std::nullopt, {}, 0.5f, 1.0f, 0.6f},
        {"portrait blends in the face measure", "portrait", 0.8f, 1.0f, {}, 0.5f, 1.0f, 0.701f},
        {"portrait without face measure is its base", "portrait", 0.8f, std::nullopt, {}, 0.5f, 1.0f, 0.54f},
        {"landscape ignores the face measure", "landscape", 0.8f, 0.0f, {}, 0.5f, 1.0f, 0.785f},
        {"people face weight", "people", 0.5f, 0.0f, {}, 0.0f, 0.0f, 0.8f * 0.2f},
        {"other row face weight", "document", 0.0f, 1.0f, {}, 0.0f, 0.0f, 0.2f},
        {"blur and under on food", "food", 1.0f, std::nullopt, {"blur", "under"}, 1.0f, 1.0f, 0.51f},
        {"under is free at night", "night", 1.0f, std::nullopt, {"blur", "under"}, 1.0f, 1.0f, 0.6f},
        {"under is free on stage", "stage", 1.0f, std::nullopt, {"under"}, 1.0f, 1.0f, 1.0f},
        {"utility", "", 1.0f, std::nullopt, {"utility"}, 1.0f, 1.0f, 0.3f},
        {"over and eyes", "sport", 1.0f, std::nullopt, {"over", "eyes"}, 1.0f, 1.0f, 0.85f * 0.85f},
        {"unknown flag changes nothing", "", 1.0f, std::nullopt, {"sparkle"}, 1.0f, 1.0f, 1.0f},
        {"a flag twice counts twice", "", 1.0f, std::nullopt, {"blur", "blur"}, 1.0f, 1.0f, 0.36f},
        {"capitalised class word takes the last row", "Landscape", 0.8f, std::nullopt, {}, 0.5f, 1.0f, 0.735f},
        {"above 1 clamps to 1", "", 3.0f, std::nullopt, {}, 3.0f, 3.0f, 1.0f},
        {"below 0 clamps to 0", "", -1.0f, std::nullopt, {}, -1.0f, -1.0f, 0.0f},
    };
    for (const ScoreCase& c : cases) {
        const float got = analyze::photo_score(c.kind, c.ai, c.rel_face, c.flags, c.sharp, c.expo);
        EXPECT_NEAR(got, c.want, 2e-6f) << c.what;
        // The tolerance above would accept 1.000001, so the bounds are tested without one.
        EXPECT_GE(got, 0.0f) << c.what;
        EXPECT_LE(got, 1.0f) << c.what;
    }
}

TEST(PhotoScore, EveryClassRowSumsAsDocumented) {
    // With every partial score 1 and no face measure, a row gives S + E + A.
    const std::vector<std::pair<std::string, float>> rows = {
        {"portrait", 0.75f}, {"people", 0.85f}, {"landscape", 1.0f}, {"architecture", 1.0f},
        {"food", 1.0f},      {"animal", 1.0f},  {"object", 1.0f},    {"street", 1.0f},
        {"night", 1.0f},     {"sport", 1.0f},   {"macro", 1.0f},     {"stage", 1.0f},
        {"vehicle", 1.0f},   {"", 1.0f},
    };
    for (const auto& [kind, sum] : rows)
        EXPECT_NEAR(analyze::photo_score(kind, 1.0f, std::nullopt, {}, 1.0f, 1.0f), sum, 2e-6f) << kind;
    // Sharpness weights tell the rows apart.
    EXPECT_NEAR(analyze::photo_score("sport", 0.0f, std::nullopt, {}, 1.0f, 0.0f), 0.5f, 1e-6f);
    EXPECT_NEAR(analyze::photo_score("macro", 0.0f, std::nullopt, {}, 1.0f, 0.0f), 0.45f, 1e-6f);
    // With sharpness and ai at 0, this isolates the exposure weight of the row.
    EXPECT_NEAR(analyze::photo_score("landscape", 0.0f, std::nullopt, {}, 0.0f, 1.0f), 0.3f, 1e-6f);
}

}  // namespace
