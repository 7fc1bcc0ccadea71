// The scene vocabulary and its text rules: naming a scene from its image embedding
// by a zero-shot match against 550 compiled-in scene phrases, and boiling a caption
// sentence down to the short text shown for a scene.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/scene_data.h"

namespace scene_vocab {

inline constexpr size_t kRows = 550;     // phrases, each with one text vector
inline constexpr size_t kVectors = 565;  // the last 15 belong to no row: their share rejects a match
inline constexpr size_t kDim = 512;

enum class Language : uint8_t { english, chinese };

// The vocabulary rows in table order.
std::span<const scene_data::VocabRow> rows();

// The compiled-in text vectors, vector after vector (565 x 512), or empty when they
// were not produced for this build.
std::span<const float> vectors();

// The row whose phrase names the scene of a 512-value embedding, or nothing when no
// category clearly wins, the rejection vectors weigh more, or no row stands out in it.
std::optional<size_t> classify(std::span<const float> embedding);
// The same against other text vectors (565 x 512).
std::optional<size_t> classify(std::span<const float> embedding, std::span<const float> text_vectors);

// The text shown for a row: its Chinese name, or its English phrase without a leading
// article and with its first character upper-cased.
std::string vocab_text(size_t row, Language language);

// The short text for a caption sentence: its first clause that names no person, at most
// eight words, first character upper-cased; nothing when that is not a plausible scene
// text (one or two words must name a place).
std::optional<std::string> display_text(std::string_view sentence);

}  // namespace scene_vocab
