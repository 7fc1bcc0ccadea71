/*
 * Sorts the faces of all photos into clusters by the likeness of their embeddings and numbers the
 * clusters that span at least two photos. Faces come largest first, and each joins the nearest
 * cluster or starts one. Clusters of several faces are then merged where their centres are alike,
 * and lone faces get a second try at the lower threshold. Numbering comes last, when the distinct
 * photos of each cluster can be counted. Embeddings are read in place from the photos throughout,
 * so `fe` must not change during the run.
 */
#include "analyze/people.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_set>

namespace faces {

namespace {

constexpr float kJoin = 0.42f;   // a face joins the nearest cluster from here on
constexpr float kMerge = 0.38f;  // two clusters, or a lone face and a cluster, belong together

// Indices into the photo list and into that photo's `fe`, `face_boxes` and `people`, which run in
// parallel.
struct Member {
    size_t photo;
    size_t face;
};

// `sum` adds up the members' embeddings and `centre` is that sum scaled to length 1; a cluster of
// one face has its embedding, unscaled, in both.
struct FaceCluster {
    std::vector<float> sum;
    std::vector<float> centre;
    std::vector<Member> members;
};

// A plain dot product, which equals the cosine only when both vectors have length 1.
float similarity(std::span<const float> a, std::span<const float> b) {
    const size_t n = std::min(a.size(), b.size());
    float s = 0.0f;
    for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

FaceCluster make_cluster(std::span<const float> e, Member m) {
    return FaceCluster{{e.begin(), e.end()}, {e.begin(), e.end()}, {m}};
}

void add(FaceCluster& c, std::span<const float> e, Member m) {
    const size_t n = std::min(c.sum.size(), e.size());
    for (size_t i = 0; i < n; ++i) c.sum[i] += e[i];
    float sq = 0.0f;
    bool finite = true;
    for (float v : c.sum) {
        sq += v * v;
        finite = finite && std::isfinite(v);
    }
    const float len = std::sqrt(sq);
    // When the sum nearly cancels out or is not finite, the previous centre stays in use; the face
    // still becomes a member.
    if (len > 1e-6f && finite) {
        c.centre.resize(c.sum.size());
        for (size_t i = 0; i < c.sum.size(); ++i) c.centre[i] = c.sum[i] / len;
    }
    c.members.push_back(m);
}

// The cluster most like `e`: on equal similarity the later one. Empty list: npos.
size_t nearest(const std::vector<FaceCluster>& clusters, std::span<const float> e, float& best) {
    size_t at = SIZE_MAX;
    for (size_t i = 0; i < clusters.size(); ++i) {
        const float s = similarity(e, clusters[i].centre);
        // The first cluster is taken whatever its similarity, so the caller's starting value of
        // `best` plays no part.
        if (at == SIZE_MAX || s >= best) {
            best = s;
            at = i;
        }
    }
    return at;
}

size_t distinct_photos(const FaceCluster& c) {
    std::unordered_set<size_t> seen;
    for (const auto& m : c.members) seen.insert(m.photo);
    return seen.size();
}

struct Entry {
    Member member;
    float weight;
};

}  // namespace

void cluster_people(std::vector<photo::Photo>& photos) {
    // Done before the early return below, so old numbers are cleared even when no face has an
    // embedding.
    for (auto& p : photos) p.people.assign(p.face_boxes.size(), -1);

    std::vector<Entry> entries;
    for (size_t i = 0; i < photos.size(); ++i) {
        const auto& p = photos[i];
        for (size_t j = 0; j < p.fe.size(); ++j) {
            // Faces without a box are left out too, which keeps the later writes to `people`
            // within its length.
            if (p.fe[j].empty() || j >= p.face_boxes.size()) continue;
            entries.push_back({{i, j}, p.face_boxes[j][2] * p.face_boxes[j][3]});
        }
    }
    if (entries.empty()) return;
    // Largest faces first: the clearest faces seed the clusters.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.weight > b.weight; });
    auto emb = [&](Member m) -> std::span<const float> { return photos[m.photo].fe[m.face]; };

    std::vector<FaceCluster> clusters;
    for (const auto& en : entries) {
        const auto e = emb(en.member);
        float best = 0.0f;
        const size_t at = nearest(clusters, e, best);
        // The nearest cluster is judged as it stands now, so the result depends on the order of
        // the faces.
        if (at != SIZE_MAX && best >= kJoin) {
            add(clusters[at], e, en.member);
        } else {
            clusters.push_back(make_cluster(e, en.member));
        }
    }

    std::vector<FaceCluster> multi;
    std::vector<FaceCluster> single;
    for (auto& c : clusters) (c.members.size() >= 2 ? multi : single).push_back(std::move(c));

    // Components of multi clusters linked by similar centres (union-find over indices).
    std::vector<size_t> parent(multi.size());
    for (size_t i = 0; i < parent.size(); ++i) parent[i] = i;
    auto root = [&](size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    for (size_t i = 0; i < multi.size(); ++i) {
        for (size_t j = i + 1; j < multi.size(); ++j) {
            if (similarity(multi[i].centre, multi[j].centre) >= kMerge) {
                const size_t a = root(i);
                const size_t b = root(j);
                // The smaller index becomes the root. Links chain: if 0 matches 2 and 1 matches 2,
                // all three end up together even when 0 and 1 are not alike.
                if (a != b) parent[std::max(a, b)] = std::min(a, b);
            }
        }
    }
    std::vector<FaceCluster> rebuilt;
    std::vector<size_t> slot_of_root(multi.size(), SIZE_MAX);
    for (size_t i = 0; i < multi.size(); ++i) {
        const size_t r = root(i);
        size_t k = 0;
        if (slot_of_root[r] == SIZE_MAX) {
            slot_of_root[r] = rebuilt.size();
            const Member first = multi[i].members.front();
            // The merged cluster is rebuilt from its first face and the others are added one by
            // one, so `k` starts at 1 here to avoid counting that face twice.
            rebuilt.push_back(make_cluster(emb(first), first));
            k = 1;
        }
        FaceCluster& target = rebuilt[slot_of_root[r]];
        for (; k < multi[i].members.size(); ++k) add(target, emb(multi[i].members[k]), multi[i].members[k]);
    }

    for (auto& s : single) {
        const Member m = s.members.front();
        const auto e = emb(m);
        float best = 0.0f;
        // `rebuilt` grows in this loop, so lone faces can also find each other: two with a
        // similarity of 0.40 missed kJoin but meet kMerge.
        const size_t at = nearest(rebuilt, e, best);
        if (at != SIZE_MAX && best >= kMerge) {
            add(rebuilt[at], e, m);
        } else {
            rebuilt.push_back(std::move(s));
        }
    }

    std::vector<size_t> counts(rebuilt.size());
    for (size_t i = 0; i < rebuilt.size(); ++i) counts[i] = distinct_photos(rebuilt[i]);
    std::vector<size_t> order(rebuilt.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Stable, so people seen in equally many photos keep the order of their clusters.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return counts[a] > counts[b]; });

    int32_t person = 0;
    for (size_t i : order) {
        // Counts photos, not faces: two alike faces in a single photo stay at -1. Skipped clusters
        // use up no number.
        if (counts[i] < 2) continue;
        for (const auto& m : rebuilt[i].members) photos[m.photo].people[m.face] = person;
        ++person;
    }
}

}  // namespace faces
