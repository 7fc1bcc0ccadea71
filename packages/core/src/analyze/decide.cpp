/*
 * Turns scored, grouped photos into one state per path with its reasons. Unflagged photos compete
 * for the keep places, then the usable photos left over compete for the review places; both rounds
 * use the same picker, which leaves its picks and per-scene keep counts in one shared PickState.
 * Frames close to their group's best are then gathered from what neither round took. A final loop
 * writes states and reasons only after these steps, so each outcome rests on the whole set. User
 * overrides are laid on top there and move no other photo.
 */
#include "analyze/decide.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <queue>

#include "json/json.h"

namespace decide {

namespace {

constexpr float kKeepFloor = 0.7f;
constexpr float kReviewFloor = kKeepFloor - 0.1f;  // a hair under 0.6 in 32-bit floats
constexpr float kNearBestGap = 0.03f;
// The best frame must lead by at least this much in one measure before that measure is named as
// the reason it won.
constexpr float kMargin = 0.05f;
constexpr float kTaste = 0.04f;

// The float 0.6f is 0x3F19999A, one step higher, so a score of exactly 0.6f passes the review
// floor. The build stops if the subtraction ever gives other bits.
static_assert(std::bit_cast<uint32_t>(kReviewFloor) == 0x3F199999u);

// The non-negative integer nearest to x; negative or not-a-number gives 0.
uint64_t count_of(float x) {
    // Written as a negated comparison so that not-a-number, which fails every comparison, lands
    // here too.
    if (!(x > 0.0f)) return 0;
    if (x >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
    // llround returns a signed 64-bit value, so from 2^63 upwards it has no valid result and the
    // direct cast takes over.
    if (x >= 9223372036854775808.0f) return static_cast<uint64_t>(x);  // a whole number already
    return static_cast<uint64_t>(std::llround(x));
}

bool has(const photo::Photo& p, std::string_view flag) {
    return std::find(p.flags.begin(), p.flags.end(), flag) != p.flags.end();
}

bool unusable(const photo::Photo& p) {
    return has(p, "blur") || has(p, "utility");
}

// Orders floats totally (-0 before +0; not-a-number never occurs where this is used).
int32_t total_key(float f) {
    // Float bits read as an integer already sort correctly for positive values. For negative ones
    // a larger magnitude gives a larger integer, so flipping the lower 31 bits reverses their
    // order: -0 becomes -1, just below +0 at 0.
    const auto bits = std::bit_cast<int32_t>(f);
    return bits < 0 ? static_cast<int32_t>(bits ^ 0x7FFFFFFF) : bits;
}

// A score as a sort key: a not-a-number score ranks below every other.
float rank(float score) {
    return std::isnan(score) ? -std::numeric_limits<float>::infinity() : score;
}

enum class Mark : uint8_t { keep, review };
enum class Scenes : uint8_t { count, ignore };

// Shared by both passes. The keys of taken are views into the photos' own path strings, so the
// photos must outlive this state and keep their paths unchanged.
struct PickState {
    std::unordered_map<std::string_view, Mark> taken;
    std::unordered_map<uint64_t, uint32_t> keeps;  // scene -> photos kept from it
};

// The queue holds at most one entry per scene, for the best photo still waiting there. A scene's
// keep count changes only while its entry is out of the queue, so a stored priority cannot go
// stale.
struct Entry {
    size_t pos;  // position in the pass's list
    uint64_t scene;
    float priority;
};

// Picks up to target photos by merging the scenes through a priority queue. With a penalty of
// 0.06, scene A holding 0.90 and 0.88 and scene B holding 0.85, the order is A's 0.90, then B's
// 0.85, because A's second photo now counts as 0.82. Picks are added to st, which carries over to
// the next pass.
void pick_pass(std::span<const photo::Photo> photos, const std::vector<size_t>& list, uint64_t target, Mark mark,
               Scenes scenes, float floor, float penalty, PickState& st) {
    std::unordered_map<uint64_t, std::vector<size_t>> buckets;
    for (size_t i = 0; i < list.size(); ++i) buckets[photos[list[i]].scene].push_back(i);
    auto score_at = [&](size_t pos) { return photos[list[pos]].score; };
    for (auto& [scene, b] : buckets) {
        // Ascending order puts the best photo at the back, where it can be popped cheaply. On
        // equal scores the earlier list position sorts last and so is picked first.
        std::sort(b.begin(), b.end(), [&](size_t x, size_t y) {
            const float sx = rank(score_at(x));
            const float sy = rank(score_at(y));
            if (sx != sy) return sx < sy;
            return x > y;
        });
    }
    // The keep counts are read in both passes, so scenes that already gave many keeps also stand
    // further back in the review pass, although reviews themselves add nothing to the counts.
    auto priority = [&](size_t pos, uint64_t scene) {
        auto it = st.keeps.find(scene);
        const float kept = it == st.keeps.end() ? 0.0f : static_cast<float>(it->second);
        return score_at(pos) - penalty * kept;
    };
    auto lower = [](const Entry& a, const Entry& b) {
        const float pa = rank(a.priority);
        const float pb = rank(b.priority);
        if (pa != pb) return pa < pb;
        // Ties between scenes go to the earlier list position. Without this the winner would
        // depend on the iteration order of the hash map.
        return a.pos > b.pos;
    };
    std::priority_queue<Entry, std::vector<Entry>, decltype(lower)> queue(lower);
    for (const auto& [scene, b] : buckets) queue.push({b.back(), scene, priority(b.back(), scene)});

    uint64_t taken = 0;
    while (taken < target && !queue.empty()) {
        const Entry top = queue.top();
        queue.pop();
        const photo::Photo& p = photos[list[top.pos]];
        // The floor is held against the plain score, not the priority: 0.72 with a penalty of 0.06
        // is still kept. Since the bucket is sorted, its other photos score no higher, and
        // dropping the entry ends the scene for this pass.
        if (p.score < floor) continue;  // this scene has nothing left above the floor
        st.taken.insert_or_assign(std::string_view(p.path), mark);
        if (scenes == Scenes::count) ++st.keeps[top.scene];
        ++taken;
        auto& b = buckets[top.scene];
        b.pop_back();
        // The next photo's priority is worked out after the count above has gone up, so the pick
        // just made already weighs on it.
        if (!b.empty()) queue.push({b.back(), top.scene, priority(b.back(), top.scene)});
    }
}

Param number(std::string_view name, int64_t v) {
    return Param{name, v};
}

// x x 100 to one decimal, halves away from zero.
Param tenths(std::string_view name, float x) {
    // Rounding happens on the thousandfold value, so 0.8342 becomes 834 and then 83.4.
    return Param{name, static_cast<double>(nearest(x * 1000.0f)) / 10.0};
}

// The two scores in whole points; where those are equal they would read as a tie the rule
// did not see, so both carry their tenths.
Reason with_best_score(std::string_view key, float best, float own) {
    const int64_t b = nearest(best * 100.0f);
    const int64_t s = nearest(own * 100.0f);
    // Scores of 0.90 and 0.83 are given as 90 and 83; 0.834 and 0.831 would both be 83, so they
    // are given as 83.4 and 83.1.
    if (b != s) return Reason{key, {number("best", b), number("score", s)}};
    return Reason{key, {tenths("best", best), tenths("score", own)}};
}

// True when with_best_score writes the two scores as the same figures.
bool read_equal(float best, float own) {
    // Both roundings must agree. 0.83496 and 0.83504 share the tenths 83.5 but are written as 83
    // and 84, so they do not read as equal.
    return nearest(best * 100.0f) == nearest(own * 100.0f) && nearest(best * 1000.0f) == nearest(own * 1000.0f);
}

void flag_reasons(const photo::Photo& p, std::vector<Reason>& out) {
    if (has(p, "blur")) out.push_back({"reason.blur", {}});
    if (has(p, "utility")) out.push_back({"reason.utility", {}});
    if (has(p, "over")) out.push_back({"reason.over", {number("pct", nearest(p.clipped_high * 100.0f))}});
    if (has(p, "under")) out.push_back({"reason.under", {}});
    if (has(p, "eyes")) out.push_back({"reason.eyes", {}});
}

// Why another frame of the group won: the largest clear margin of the best over this one.
Reason comparison(const photo::Photo& p, const photo::Photo& best) {
    // Closed eyes are named ahead of any measured margin, however large.
    if (has(p, "eyes")) return with_best_score("reason.betterEyes", best.score, p.score);
    std::string_view key = "reason.betterExists";
    float top = 0.0f;
    auto consider = [&](std::string_view k, float margin) {
        // On equal margins the measure considered later wins, so the order of the calls below
        // matters. A lead of 0.12 in sharpness and 0.20 in the face value gives the face reason.
        if (margin >= kMargin && (key == "reason.betterExists" || margin >= top)) {
            key = k;
            top = margin;
        }
    };
    consider("reason.betterSharp", best.sharp_score - p.sharp_score);
    consider("reason.betterExpo", best.expo_score - p.expo_score);
    if (best.ai_score && p.ai_score) consider("reason.betterLook", *best.ai_score - *p.ai_score);
    if (best.face_min && p.face_min) consider("reason.betterFace", *best.face_min - *p.face_min);
    // Nothing sets the pick apart from this frame (byte-identical copies, say): calling it
    // better on figures that read the same would be untrue.
    if (key == "reason.betterExists" && read_equal(best.score, p.score))
        return Reason{"reason.pickAmongEquals", {number("score", nearest(p.score * 100.0f))}};
    return with_best_score(key, best.score, p.score);
}

}  // namespace

std::string_view state_text(State state) {
    switch (state) {
        case State::keep:
            return "keep";
        case State::review:
            return "review";
        case State::reject:
            break;
    }
    // Standing after the switch, this also gives a value outside the enum a defined result.
    return "reject";
}

int64_t nearest(float x) {
    if (std::isnan(x)) return 0;
    // This literal rounds up to 2^63 as a float, the first value too large for int64_t, so llround
    // below only sees what fits.
    if (x >= 9223372036854775807.0f) return std::numeric_limits<int64_t>::max();
    if (x <= -9223372036854775808.0f) return std::numeric_limits<int64_t>::min();
    return std::llround(x);
}

Decisions decide(std::span<const photo::Photo> photos, const Settings& settings) {
    Decisions out;
    const size_t n = photos.size();
    if (n == 0) return out;
    const float nf = static_cast<float>(n);
    // Even a tiny project or a ratio of zero gets one place. For 100 photos the two shares below
    // come to 8 and 4; for 10 photos 0.8 rounds to 1 and 0.4 to 0, which is raised to 1.
    const uint64_t keep_target = std::max<uint64_t>(1, count_of(settings.keep_ratio * nf));
    const float penalty = settings.best_only ? 0.0f : 0.06f;
    const uint64_t review_extra = std::max<uint64_t>(1, count_of(nf * 0.08f));
    const uint64_t near_cap = std::max<uint64_t>(1, count_of(nf * 0.04f));

    // Groups: size and best (the first photo marked best; without one, the first photo).
    struct GroupInfo {
        uint32_t size = 0;
        size_t first = SIZE_MAX;
        size_t best = SIZE_MAX;
    };
    std::unordered_map<uint64_t, GroupInfo> groups;
    groups.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        GroupInfo& g = groups[photos[i].group];
        ++g.size;
        if (g.first == SIZE_MAX) g.first = i;
        if (g.best == SIZE_MAX && photos[i].group_best) g.best = i;
    }
    // The lookup is dereferenced without a check, which holds because the loop above entered the
    // group of every photo. Pass only photos from this span.
    auto best_of = [&](const photo::Photo& p) -> const GroupInfo& { return groups.find(p.group)->second; };
    auto best_photo = [&](const photo::Photo& p) -> const photo::Photo& {
        const GroupInfo& g = best_of(p);
        return photos[g.best != SIZE_MAX ? g.best : g.first];
    };

    // Candidates may be kept or reviewed, while clean is the part of them without any flag. A
    // photo flagged only for exposure or eyes can therefore reach review but not keep.
    std::vector<size_t> candidates;
    std::vector<size_t> clean;
    for (size_t i = 0; i < n; ++i) {
        const auto& p = photos[i];
        if (unusable(p) || (settings.one_per_group && !p.group_best)) continue;
        candidates.push_back(i);
        if (p.flags.empty()) clean.push_back(i);
    }

    PickState st;
    st.taken.reserve(n);
    pick_pass(photos, clean, keep_target, Mark::keep, Scenes::count, kKeepFloor, penalty, st);

    // Clean photos that met the keep floor but found no place widen the review round by one each,
    // so 100 photos with 5 such cuts give 8 + 5 = 13 places. The places are not reserved for them;
    // priority decides.
    uint64_t review_target = review_extra;
    for (size_t i : clean) {
        if (photos[i].score >= 0.7f && !st.taken.contains(photos[i].path)) ++review_target;
    }
    std::vector<size_t> rest;
    for (size_t i : candidates) {
        if (!st.taken.contains(photos[i].path)) rest.push_back(i);
    }
    pick_pass(photos, rest, review_target, Mark::review, Scenes::ignore, kReviewFloor, penalty, st);

    struct Near {
        size_t index;
        float gap;
    };
    std::vector<Near> near;
    for (size_t i = 0; i < n; ++i) {
        const auto& p = photos[i];
        if (p.group_best || st.taken.contains(p.path) || unusable(p)) continue;
        const float gap = best_photo(p).score - p.score;
        // A gap that is not a number fails this test, which is what lets total_key rely on
        // ordinary values in the sort below.
        if (gap <= kNearBestGap) near.push_back({i, gap});
    }
    // The smallest gaps come first because only near_cap of them are used. The path settles ties,
    // so the choice does not hang on the order of the photos.
    std::sort(near.begin(), near.end(), [&](const Near& a, const Near& b) {
        const int32_t ka = total_key(a.gap);
        const int32_t kb = total_key(b.gap);
        if (ka != kb) return ka < kb;
        return photos[a.index].path < photos[b.index].path;
    });
    std::vector<bool> near_best(n, false);
    for (size_t k = 0; k < near.size() && k < near_cap; ++k) near_best[near[k].index] = true;

    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const auto& p = photos[i];
        Decision d;
        std::vector<Reason> flags;
        flag_reasons(p, flags);
        auto taken = st.taken.find(p.path);
        const auto score = [&] { return number("score", nearest(p.score * 100.0f)); };
        // No reason is added in this branch: blur or utility is what makes a photo unusable, so
        // the flag reasons appended later hold at least one entry.
        if (unusable(p)) {
            d.state = State::reject;
        } else if (taken != st.taken.end() && taken->second == Mark::keep) {
            d.state = State::keep;
            const uint32_t size = best_of(p).size;
            if (size > 1 && p.group_best) {
                d.reasons.push_back({"reason.keepGroup", {number("n", size), score()}});
            } else {
                d.reasons.push_back({"reason.keepSolo", {score()}});
            }
        } else if (taken != st.taken.end()) {
            d.state = State::review;
            // At or above the keep floor the photo counts as cut by the limit; below it, as a
            // borderline score.
            d.reasons.push_back({p.score >= 0.7f ? "reason.capCut" : "reason.reviewEdge", {score()}});
        } else if (p.group_best) {
            // Good enough to review, but the review places went to higher scores: say so,
            // or two photos of one score get two outcomes with no visible cause.
            d.state = State::reject;
            if (p.score >= kReviewFloor) {
                d.reasons.push_back({"reason.reviewFull", {score()}});
            } else if (has(p, "over") || has(p, "under")) {
                d.reasons.push_back({"reason.exposureFloor", {}});
            } else {
                // Closed eyes (or another soft flag) follow as the flag's own reason.
                d.reasons.push_back({"reason.belowLine", {score()}});
            }
        } else if (near_best[i]) {
            d.state = State::review;
            // A group without a marked best is measured against its first photo, which may score
            // lower than this one, hence the clamp to zero. Scores of 0.80 and 0.78 give 2.
            const int64_t diff = nearest((best_photo(p).score - p.score) * 100.0f);
            d.reasons.push_back({"reason.nearBest", {number("diff", std::max<int64_t>(diff, 0))}});
        } else {
            d.state = State::reject;
            d.reasons.push_back(comparison(p, best_photo(p)));
        }
        // Appended after the main reason, so the reason that settled the state stays in front.
        for (auto& r : flags) d.reasons.push_back(std::move(r));

        if (p.pref_delta >= kTaste) {
            d.reasons.push_back({"reason.prefUp", {number("pts", nearest(p.pref_delta * 100.0f))}});
        } else if (p.pref_delta <= -kTaste) {
            // Multiplied by -100 so the points come out positive: a shift of -0.05 is given as 5,
            // and the key carries the direction.
            d.reasons.push_back({"reason.prefDown", {number("pts", nearest(p.pref_delta * -100.0f))}});
        }

        // An override replaces the state but keeps the computed reasons behind its own. Text other
        // than "keep" or "review" gives reject. The picks are already made, so an overridden photo
        // does not hand its place to another.
        if (auto o = settings.overrides.find(p.path); o != settings.overrides.end()) {
            d.state = o->second == "keep" ? State::keep : o->second == "review" ? State::review : State::reject;
            d.manual = true;
            d.reasons.insert(d.reasons.begin(), Reason{"reason.manual", {Param{"stateKey", "state." + o->second}}});
        }
        out.insert_or_assign(p.path, std::move(d));
    }
    return out;
}

json::Value reason_value(const Reason& reason) {
    json::Object o;
    o.set("k", json::Value(reason.k));
    if (!reason.p.empty()) {
        json::Object params;
        for (const auto& prm : reason.p) {
            if (const auto* i = std::get_if<int64_t>(&prm.value)) {
                params.set(std::string(prm.name), json::Value(static_cast<long long>(*i)));
            } else if (const auto* d = std::get_if<double>(&prm.value)) {
                params.set(std::string(prm.name), json::Value(*d));
            } else {
                // Only the text alternative is left at this point, so std::get cannot throw here.
                params.set(std::string(prm.name), json::Value(std::get<std::string>(prm.value)));
            }
        }
        o.set("p", json::Value(std::move(params)));
    }
    return json::Value(std::move(o));
}

json::Value reasons_value(const std::vector<Reason>& reasons) {
    json::Array a;
    a.reserve(reasons.size());
    for (const auto& r : reasons) a.push_back(reason_value(r));
    return json::Value(std::move(a));
}

// The keys are set in byte order, as in reason_value; put a new key at its sorted place.
json::Value decision_value(const Decision& decision) {
    json::Object o;
    o.set("manual", json::Value(decision.manual));
    o.set("reasons", reasons_value(decision.reasons));
    o.set("state", json::Value(state_text(decision.state)));
    return json::Value(std::move(o));
}

}  // namespace decide
