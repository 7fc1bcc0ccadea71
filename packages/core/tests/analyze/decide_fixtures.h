// Small builders of analysed photos and embeddings shared by the group-pass,
// people, decision and live-decision tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "library/photo.h"

namespace decide_fixtures {

// The unit vector along axis `i` of a `dim`-value space.
inline std::vector<float> axis(size_t i, size_t dim = 512) {
    std::vector<float> v(dim, 0.0f);
    v[i] = 1.0f;
    return v;
}

// A unit vector whose dot product with axis(a) is exactly `s`, the rest along axis(b).
inline std::vector<float> towards(size_t a, size_t b, float s, size_t dim = 512) {
    std::vector<float> v(dim, 0.0f);
    v[a] = s;
    v[b] = std::sqrt(1.0f - s * s);
    return v;
}

// A landscape 3:2 photo with the given path, capture time, hash and embedding.
inline photo::Photo shot(std::string path, std::optional<int64_t> taken_at = std::nullopt, uint64_t hash = 0,
                         std::vector<float> emb = {}) {
    photo::Photo p;
    p.path = std::move(path);
    p.name = p.path;
    p.width = 600;
    p.height = 400;
    p.taken_at = taken_at;
    p.hash = hash;
    p.emb = std::move(emb);
    p.sharp_score = 0.5f;
    p.expo_score = 0.5f;
    return p;
}

// A hash that differs from 0 in its lowest `bits` bits.
inline uint64_t bits(int n) {
    return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
}

}  // namespace decide_fixtures
