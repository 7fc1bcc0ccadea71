// Decisions: keep, review or reject for every photo of a project, with the ordered
// reasons that led to it. Keeps are picked scene by scene in turns, best score first,
// with a small penalty for every photo already kept from the same scene; a looser pass
// picks photos for review; frames within a hair of their group's best go to review too;
// everything else is rejected with the reason that best explains why another frame won.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "library/photo.h"

namespace json {
class Value;
}

namespace decide {

enum class State : uint8_t { keep, review, reject };

// "keep", "review" or "reject".
std::string_view state_text(State state);

// One parameter of a reason: an integer, a number with one decimal (two scores whose whole
// points are equal), or a text (only "stateKey").
struct Param {
    std::string_view name;
    std::variant<int64_t, double, std::string> value;
    bool operator==(const Param&) const = default;
};

// One reason: its text key ("reason.blur") and its parameters; no parameters means the
// reason has no parameter object at all.
struct Reason {
    std::string_view k;
    std::vector<Param> p;
    bool operator==(const Reason&) const = default;
};

// The outcome for one photo; reasons is never empty.
struct Decision {
    State state = State::reject;
    bool manual = false;
    std::vector<Reason> reasons;
    bool operator==(const Decision&) const = default;
};

// A project's decision settings.
struct Settings {
    bool best_only = false;                        // the pick mode is "best": no scene penalty
    bool one_per_group = false;                    // only a group's best can be picked
    std::map<std::string, std::string> overrides;  // photo path -> the user's state text
    float keep_ratio = 0.0f;                       // share of the photos to keep
};

using Decisions = std::unordered_map<std::string, Decision>;

// One decision per distinct path of the photos (a later record of a path replaces an
// earlier one). The photos come after the group pass. Pure; never fails.
Decisions decide(std::span<const photo::Photo> photos, const Settings& settings);

// The integer nearest to x, halves away from zero; saturating; not-a-number gives 0.
int64_t nearest(float x);

// {k, p} with p left out when the reason has none; keys in byte order.
json::Value reason_value(const Reason& reason);
// The array of a decision's reasons as {k, p} objects.
json::Value reasons_value(const std::vector<Reason>& reasons);
// {manual, reasons, state}.
json::Value decision_value(const Decision& decision);

}  // namespace decide
