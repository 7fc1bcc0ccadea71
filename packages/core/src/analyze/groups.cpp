/*
 * Sorts photos into groups of near-identical frames and into scenes, then scores each photo and
 * marks one best per group. Both clusterings walk the photos in capture-time order and look back
 * over recent clusters, but their ids are renumbered to follow the list. group_pass first collects
 * what each group offers in faces and open eyes and only then scores, since the eyes flag and the
 * relative face value depend on the whole group. The best is chosen once learned taste has shifted
 * the scores, and cluster_people runs last.
 */
#include "analyze/groups.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>

#include "analyze/people.h"
#include "analyze/score.h"
#include "engine/scene_data.h"

namespace analyze {

namespace {

// Near-identical frames.
constexpr size_t kGroupLookBack = 48;
constexpr size_t kGroupMax = 12;
constexpr int64_t kGroupSeconds = 180;
// Scenes.
constexpr size_t kSceneLookBack = 64;
constexpr size_t kSceneMax = 80;
constexpr int64_t kSceneSeconds = 1800;
constexpr float kSceneJoin = 0.82f;

enum class Shape : uint8_t { wide, tall, square };

Shape shape_of(const photo::Photo& p) {
    // A height of zero is taken as 1 to avoid dividing by zero. Ratios from 0.95 to 1.05 count as
    // square, so 1040 x 1000 is square and 1100 x 1000 is wide.
    const float ratio = static_cast<float>(p.width) / static_cast<float>(p.height == 0 ? 1 : p.height);
    if (ratio > 1.05f) return Shape::wide;
    if (ratio < 0.95f) return Shape::tall;
    return Shape::square;
}

// a - b, saturated: capture times read back from the cache may be anything.
int64_t seconds_between(int64_t a, int64_t b) {
    int64_t d = 0;
    if (__builtin_sub_overflow(a, b, &d)) return a < b ? INT64_MIN : INT64_MAX;
    return d;
}

float open_eyes_threshold(const photo::Photo& p) {
    // The limit depends on the method that produced the eye value, so values from different
    // methods must not be compared directly.
    return p.eye_method == "mediapipe" ? 0.5f : 0.13f;
}

// Decides whether two photos may share a group. A missing capture time is no obstacle, and a
// square frame goes with either other shape; only wide against tall is refused.
bool compatible(const photo::Photo& a, Shape sa, const photo::Photo& b, Shape sb) {
    if (a.taken_at && b.taken_at) {
        const int64_t d = seconds_between(*a.taken_at, *b.taken_at);
        // Both signs are tested instead of taking the absolute value, because a saturated
        // INT64_MIN has no positive counterpart.
        if (d > kGroupSeconds || d < -kGroupSeconds) return false;
    }
    if ((sa == Shape::wide && sb == Shape::tall) || (sa == Shape::tall && sb == Shape::wide)) return false;
    const int64_t faces = static_cast<int64_t>(a.face_count) - static_cast<int64_t>(b.face_count);
    if (faces > 1 || faces < -1) return false;
    // The number of differing hash bits: 0 means equal hashes.
    const int bits = std::popcount(a.hash ^ b.hash);
    if (!a.emb.empty() && !b.emb.empty()) {
        if (bits > 18) return false;
        const float s = dot(a.emb, b.emb);
        // The closer the hashes, the less alike the embeddings need to be. With a product of 0.92,
        // a pair 5 bits apart is accepted and a pair 10 bits apart is not. If either embedding is
        // missing, the stricter limit of 6 bits decides alone.
        return (bits <= 18 && s >= 0.94f) || (bits <= 6 && s >= 0.88f);
    }
    return bits <= 6;
}

// Photo indices by capture time, undated ones last, ties in list order.
std::vector<size_t> time_order(const std::vector<photo::Photo>& photos) {
    std::vector<size_t> order(photos.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const auto& ta = photos[a].taken_at;
        const auto& tb = photos[b].taken_at;
        // Two undated photos compare as equal, as a valid sort order requires, and the stable sort
        // then leaves them in list order.
        if (!ta || !tb) return ta.has_value() && !tb.has_value();
        return *ta < *tb;
    });
    return order;
}

// Renumbers cluster ids so that they count up in list order of their first photo.
void number_in_list_order(std::vector<size_t>& id_of_photo) {
    // Works in one walk that rewrites the ids in place: 2, 0, 2, 1 becomes 0, 1, 0, 2. The new ids
    // have no gaps, which group_pass relies on when it takes the highest id plus one as the number
    // of groups.
    std::vector<size_t> renumber;
    std::vector<bool> seen;
    size_t next = 0;
    for (size_t& id : id_of_photo) {
        if (id >= renumber.size()) {
            renumber.resize(id + 1);
            seen.resize(id + 1, false);
        }
        if (!seen[id]) {
            seen[id] = true;
            renumber[id] = next++;
        }
        id = renumber[id];
    }
}

// Puts each photo into the most recently created group whose members all match it, or into a new
// one. Matching every member stops chains: frames at 0, 150 and 300 seconds may match their
// neighbours, but the third is 300 seconds from the first and cannot join both.
std::vector<size_t> make_groups(const std::vector<photo::Photo>& photos, const std::vector<size_t>& order) {
    std::vector<std::vector<size_t>> groups;
    std::vector<Shape> shapes(photos.size());
    for (size_t i = 0; i < photos.size(); ++i) shapes[i] = shape_of(photos[i]);
    std::vector<size_t> group_of(photos.size());
    for (size_t i : order) {
        const auto& p = photos[i];
        size_t chosen = groups.size();
        // The window counts groups by when they were created, so full groups skipped below still
        // use up places in it.
        const size_t stop = groups.size() > kGroupLookBack ? groups.size() - kGroupLookBack : 0;
        for (size_t g = groups.size(); g-- > stop;) {
            const auto& members = groups[g];
            if (members.size() >= kGroupMax) continue;
            bool all = true;
            for (size_t m : members) {
                if (!compatible(p, shapes[i], photos[m], shapes[m])) {
                    all = false;
                    break;
                }
            }
            if (all) {
                chosen = g;
                break;
            }
        }
        if (chosen == groups.size()) groups.emplace_back();
        groups[chosen].push_back(i);
        group_of[i] = chosen;
    }
    number_in_list_order(group_of);
    return group_of;
}

// The sum of the members' embeddings is kept instead of their average, so adding a photo is a
// plain addition. The time is that of the last dated photo to join.
struct SceneCluster {
    std::optional<int64_t> time;
    std::vector<float> sum;
    uint32_t count = 0;
};

// Joins each photo to the recent scene it resembles most on average. Photos without an embedding
// skip the search and get a scene of their own, which stays single because its empty sum matches
// no later embedding in size.
std::vector<size_t> make_scenes(const std::vector<photo::Photo>& photos, const std::vector<size_t>& order) {
    std::vector<SceneCluster> clusters;
    std::vector<size_t> scene_of(photos.size());
    for (size_t i : order) {
        const auto& p = photos[i];
        size_t chosen = clusters.size();
        if (!p.emb.empty()) {
            float best = 0.0f;
            const size_t stop = clusters.size() > kSceneLookBack ? clusters.size() - kSceneLookBack : 0;
            for (size_t c = clusters.size(); c-- > stop;) {
                const auto& cl = clusters[c];
                if (cl.count >= kSceneMax || cl.sum.size() != p.emb.size()) continue;
                // A one-sided test is enough because dated photos arrive in rising time order. It
                // measures the gap to the scene's latest dated photo, so a scene may last longer
                // than 30 minutes if no single gap does.
                if (p.taken_at && cl.time && seconds_between(*p.taken_at, *cl.time) > kSceneSeconds) continue;
                // Dividing the product with the sum by the count gives the mean similarity to the
                // members: 0.90 and 0.78 average 0.84 and pass the limit of 0.82.
                const float s = dot(p.emb, cl.sum) / static_cast<float>(cl.count);
                // Only a strictly higher value replaces the choice, so on a tie the newest scene
                // wins.
                if (s >= kSceneJoin && (chosen == clusters.size() || s > best)) {
                    best = s;
                    chosen = c;
                }
            }
        }
        if (chosen == clusters.size()) {
            clusters.push_back({p.taken_at, p.emb, 1});
        } else {
            auto& cl = clusters[chosen];
            ++cl.count;
            for (size_t k = 0; k < cl.sum.size(); ++k) cl.sum[k] += p.emb[k];
            // An undated photo leaves the scene's time as it was.
            if (p.taken_at) cl.time = p.taken_at;
        }
        scene_of[i] = chosen;
    }
    number_in_list_order(scene_of);
    return scene_of;
}

bool has_flag(const photo::Photo& p, std::string_view flag) {
    return std::find(p.flags.begin(), p.flags.end(), flag) != p.flags.end();
}

}  // namespace

// Only the common length is used when the spans differ. Twenty values make two rounds of eight and
// a tail of four. Float addition depends on its order, so changing the order of the sums can alter
// the last bits and tip a comparison with a fixed limit.
float dot(std::span<const float> a, std::span<const float> b) {
    const size_t n = std::min(a.size(), b.size());
    const float* __restrict x = a.data();
    const float* __restrict y = b.data();
    // Eight running sums, added up in a fixed order: the same answer on every run and
    // every thread, and short enough to keep the pass fast over long embeddings.
    float l0 = 0, l1 = 0, l2 = 0, l3 = 0, l4 = 0, l5 = 0, l6 = 0, l7 = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        l0 += x[i] * y[i];
        l1 += x[i + 1] * y[i + 1];
        l2 += x[i + 2] * y[i + 2];
        l3 += x[i + 3] * y[i + 3];
        l4 += x[i + 4] * y[i + 4];
        l5 += x[i + 5] * y[i + 5];
        l6 += x[i + 6] * y[i + 6];
        l7 += x[i + 7] * y[i + 7];
    }
    float tail = 0.0f;
    for (; i < n; ++i) tail += x[i] * y[i];
    return ((l0 + l1) + (l2 + l3)) + ((l4 + l5) + (l6 + l7)) + tail;
}

// Built once on first use, which C++ makes safe across threads. The spans point into the two
// static vectors, so those have to be static as well. A table of unexpected size becomes an empty
// span, and scene_class then uses its fallback.
const SceneTables& scene_tables() {
    static const std::vector<float> v512 = scene_data::as_floats(scene_data::class_vectors_512());
    static const std::vector<float> v768 = scene_data::as_floats(scene_data::class_vectors_768());
    static const SceneTables tables{v512.size() == 14 * 512 ? std::span<const float>(v512) : std::span<const float>(),
                                    v768.size() == 14 * 768 ? std::span<const float>(v768) : std::span<const float>()};
    return tables;
}

std::string_view scene_class(std::span<const float> emb, uint32_t face_count, const SceneTables& tables) {
    const std::string_view fallback = face_count > 0 ? "people" : "";
    std::span<const float> table;
    if (emb.size() == 512) table = tables.v512;
    if (emb.size() == 768) table = tables.v768;
    if (table.empty() || table.size() != SCENE_LABELS.size() * emb.size()) return fallback;
    for (float v : emb) {
        if (!std::isfinite(v)) return fallback;
    }
    std::array<float, SCENE_LABELS.size()> logit{};
    float top = -INFINITY;
    for (size_t c = 0; c < SCENE_LABELS.size(); ++c) {
        logit[c] = 100.0f * dot(emb, table.subspan(c * emb.size(), emb.size()));
        top = std::max(top, logit[c]);
    }
    size_t best = 0;
    float best_p = -1.0f;
    for (size_t c = 0; c < SCENE_LABELS.size(); ++c) {
        // Subtracting the top logit first keeps the exponential at 1 or below, where logits near
        // 100 would overflow a float. Logits of 25 and 23 give 1 and about 0.135.
        const float p = std::exp(logit[c] - top);
        // On a tie the later label wins, so the order of the labels matters.
        if (p >= best_p) {
            best_p = p;
            best = c;
        }
    }
    const std::string_view word = SCENE_LABELS[best];
    // A detected face overrules these four classes; other labels stand.
    if (face_count > 0 && (word == "object" || word == "landscape" || word == "food" || word == "architecture")) {
        return "people";
    }
    return word;
}

float taste_strength(uint64_t n) {
    // Starts at 0.08 and grows with n until the cap: 30 gives 0.18, and from 81 on it stays at
    // 0.35.
    return std::min(static_cast<float>(n) / 300.0f + 0.08f, 0.35f);
}

void group_pass(std::vector<photo::Photo>& photos, const std::optional<prefs::Prefs>& prefs) {
    group_pass(photos, prefs, scene_tables());
}

void group_pass(std::vector<photo::Photo>& photos, const std::optional<prefs::Prefs>& prefs,
                const SceneTables& tables) {
    if (photos.empty()) return;
    // What an earlier pass (or the analysis cache) left behind must not survive: a stale
    // best would make a second best in its group, a stale "eyes" flag a wrong penalty.
    for (auto& p : photos) {
        p.group_best = false;
        std::erase(p.flags, "eyes");
    }

    const std::vector<size_t> order = time_order(photos);
    const std::vector<size_t> group_of = make_groups(photos, order);
    const std::vector<size_t> scene_of = make_scenes(photos, order);

    // The highest element exists because an empty list has already returned.
    const size_t group_count = *std::max_element(group_of.begin(), group_of.end()) + 1;
    std::vector<float> face_ref(group_count, 0.0f);
    std::vector<uint32_t> size(group_count, 0);
    std::vector<bool> open_eyes(group_count, false);
    for (size_t i = 0; i < photos.size(); ++i) {
        const auto& p = photos[i];
        const size_t g = group_of[i];
        if (p.face_min) face_ref[g] = std::max(face_ref[g], *p.face_min);
        ++size[g];
        if (p.eyes_open && *p.eyes_open >= open_eyes_threshold(p)) open_eyes[g] = true;
    }

    // The scene class is the pass's one heavy step per photo (a product with every class
    // vector) and depends on that photo alone.
    std::vector<std::string_view> kinds(photos.size());
    // Each task writes only its own element and reads shared data that nothing changes meanwhile,
    // so no lock is needed.
    tbb::parallel_for(size_t{0}, photos.size(),
                      [&](size_t i) { kinds[i] = scene_class(photos[i].emb, photos[i].face_count, tables); });

    const bool taste = prefs && prefs->trained();
    for (size_t i = 0; i < photos.size(); ++i) {
        auto& p = photos[i];
        const size_t g = group_of[i];
        p.group = g;
        p.scene = scene_of[i];
        std::optional<float> rel_face;
        // Measured against the best face value in the group, so 0.6 beside a best of 0.8 gives
        // 0.75. A photo alone in its group gets no relative value, and the test for a positive
        // reference avoids dividing by zero.
        if (size[g] >= 2 && p.face_min && face_ref[g] > 0.0f) rel_face = *p.face_min / face_ref[g];

        p.kind = std::string(kinds[i]);

        // Closed eyes count against a frame only if another frame of the group has them open. The
        // flag must be added before photo_score, which reads the flags.
        if ((p.kind == "people" || p.kind == "portrait") && p.eyes_open && *p.eyes_open < open_eyes_threshold(p) &&
            size[g] >= 2 && open_eyes[g]) {
            p.flags.emplace_back("eyes");
        }

        // The score is set afresh on every pass, so running the pass again does not blend taste
        // into an already blended score.
        p.score = photo_score(p.kind, p.ai_score, rel_face, p.flags, p.sharp_score, p.expo_score);

        // Weights trained on embeddings of another length cannot be applied, so such photos keep
        // their plain score.
        if (taste && prefs->w.size() == p.emb.size()) {
            float sum = 0.0f;
            for (size_t k = 0; k < p.emb.size(); ++k) sum += 16.0f * (prefs->w[k] * p.emb[k]);
            const float prob = 1.0f / (1.0f + std::exp(-(prefs->b + sum)));
            const float strength = taste_strength(prefs->n);
            // Mixes the score with the predicted preference: at strength 0.35, a score of 0.70 and
            // a probability of 0.90 give 0.455 + 0.315 = 0.77, a shift of 0.07.
            float v = std::clamp(p.score * (1.0f - strength) + prob * strength, 0.0f, 1.0f);
            // Taste may lower a blurred or utility photo but never lift it.
            if (has_flag(p, "utility") || has_flag(p, "blur")) v = std::min(v, p.score);
            p.pref_score = prob;
            p.pref_delta = v - p.score;
            p.score = v;
        } else {
            // Clears what an earlier pass with trained preferences may have stored.
            p.pref_score.reset();
            p.pref_delta = 0.0f;
        }
    }

    std::vector<size_t> best(group_count, SIZE_MAX);
    for (size_t i = 0; i < photos.size(); ++i) {
        size_t& b = best[group_of[i]];
        // The strict comparison leaves a tie with the photo that comes first in the list.
        if (b == SIZE_MAX || photos[i].score > photos[b].score) b = i;
    }
    // Every id has at least one photo, so each entry holds a valid index here.
    for (size_t b : best) photos[b].group_best = true;

    faces::cluster_people(photos);
}

}  // namespace analyze
