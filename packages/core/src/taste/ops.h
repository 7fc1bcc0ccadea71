// The style operations behind the settings and the labelling command, and the learning
// summaries the user interface shows for a style and for the style list. The Engine
// forms change the styles and take the text of "styles.json" and the answer under one
// hold of the styles lock, then write the file after letting the lock go; a failed
// write fails the operation (the change stays in memory and goes out with the next save).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/record.h"
#include "taste/prefs.h"

namespace engine {
class Engine;
}

namespace prefs {

// Each class needs this many examples before a style is trained; twice it makes a style active.
inline constexpr uint64_t kSummaryMinPerClass = 3;
// The share the learned taste takes at most in a learning scan's score.
inline constexpr float kMaxStrength = 0.35f;
// Examples at which the strength first reaches half its maximum, and its maximum.
inline constexpr uint64_t kHalfAt = 29;
inline constexpr uint64_t kFullAt = 81;

// The learning summary of one style.
struct PrefsInfo {
    uint64_t labels = 0;
    uint64_t keeps = 0;
    uint64_t rejects = 0;
    uint64_t refs = 0;
    std::string refs_from;
    uint64_t imported = 0;
    bool active = false;
    uint64_t trained = 0;
    float strength = 0.0f;
    float max_strength = kMaxStrength;
    uint64_t min_per_class = kSummaryMinPerClass;
    uint64_t half_at = kHalfAt;
    uint64_t full_at = kFullAt;
    uint64_t other_dim = 0;

    static const json::Record<PrefsInfo>& json_record();
    bool operator==(const PrefsInfo&) const = default;
};

// One entry of the style list.
struct StyleInfo {
    std::string id;
    std::string name;
    bool is_default = false;
    PrefsInfo info;

    static const json::Record<StyleInfo>& json_record();
    bool operator==(const StyleInfo&) const = default;
};

// The share of the learned taste in a score: min(n / 300 + 0.08, 0.35) in 32-bit floats.
float strength(uint64_t n);

// The summary of one style's learning state.
PrefsInfo info(const Prefs& prefs);

// One entry per style, in list order.
std::vector<StyleInfo> style_infos(const Styles& styles);

// Makes the style with this id the default; an unknown id changes nothing. The caller saves.
void set_default_style(Styles& styles, std::string_view id);

// Empties the learning of the picked style (labels, references, imported examples,
// refs_from, weights, bias and counts); its id and name stay. The caller saves.
void reset(Styles& styles, std::optional<std::string_view> id);

// Sets the mark of a photo in the picked style (true kept, false rejected) or, with no
// mark, removes it. Saves nothing: the retraining that follows a label saves.
void set_label(Styles& styles, std::optional<std::string_view> id, const std::string& path, std::optional<bool> label);

// ---------------------------------------------------------------------------
// The same on the Engine's styles, each under one hold of the styles lock with its save.

// The style list's summaries.
std::vector<StyleInfo> styles_info(engine::Engine& engine);
// The picked style's summary.
PrefsInfo prefs_info(engine::Engine& engine, std::optional<std::string_view> id);
// Creates a style, saves, and answers the new list.
Result<std::vector<StyleInfo>> style_create(engine::Engine& engine, std::string_view name);
// Renames a style, saves, and answers the list.
Result<std::vector<StyleInfo>> style_rename(engine::Engine& engine, std::string_view id, std::string_view name);
// Deletes a style (never the default), saves, and answers the list.
Result<std::vector<StyleInfo>> style_delete(engine::Engine& engine, std::string_view id);
// Makes a style the default, saves, and answers the list.
Result<std::vector<StyleInfo>> style_set_default(engine::Engine& engine, std::string_view id);
// Resets the picked style's learning, saves, and answers its summary.
Result<PrefsInfo> prefs_reset(engine::Engine& engine, std::optional<std::string_view> id);
// Sets or clears one label of the picked style, without saving.
void label(engine::Engine& engine, std::optional<std::string_view> id, const std::string& path,
           std::optional<bool> mark);

}  // namespace prefs
