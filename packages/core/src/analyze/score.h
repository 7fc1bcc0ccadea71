// The overall score of a photo, by which the decisions order photos.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace analyze {

// The photo's overall score in [0, 1] from its partial scores, its quality flags
// (in their order; a flag given twice counts twice), its scene class word (empty
// when unknown) and its weakest-face measure relative to its group (absent when
// unknown). Pure; all arithmetic in 32-bit floats.
float photo_score(std::string_view kind, std::optional<float> ai_score, std::optional<float> rel_face,
                  const std::vector<std::string>& flags, float sharp_score, float expo_score);

}  // namespace analyze
