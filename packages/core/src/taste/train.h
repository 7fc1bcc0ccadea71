// Taste training: a style's labels (with their embeddings from the analysis cache), its
// reference photos balanced by negatives sampled from the cache, and its imported
// examples, all of one embedding length, become a linear model w, b over image
// embeddings. The model's probability is 1 / (1 + e^-(b + 16 * sum(w_i * x_i))).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taste/prefs.h"

namespace cache {
struct AnalysisCache;
}

namespace engine {
class Engine;
}

namespace prefs {

// Negatives drawn from the cache never exceed this many.
inline constexpr size_t kMaxCandidates = 2000;
// Each class needs more than two examples before anything is trained.
inline constexpr size_t kMinPerClass = 3;
inline constexpr int kTrainingPasses = 400;

// One cached photo offered as a negative: its lower-cased file stem and its embedding.
struct Candidate {
    std::string stem;
    std::vector<float> emb;
};

// Up to 2000 cached photos with an embedding, evenly spaced over the cache in its map's
// order (every one of them when there are no more than 2000). The caller holds the cache lock.
std::vector<Candidate> sample_cached(const cache::AnalysisCache& cache);

// What a retraining leaves in a style. Untrained: w empty and n 0 (b is then not used).
struct Training {
    std::vector<float> w;
    float b = 0.0f;
    uint64_t n = 0;
    uint64_t dim = 0;        // the embedding length trained for (0: nothing to choose from)
    uint64_t other_dim = 0;  // examples left out for another length
    bool trained = false;
};

// Trains from a style's learning state on a cache the caller holds locked. The length
// is `active_dim`, or when that is 0 the most common length among the examples (the
// larger of two equally common ones). Deterministic for a given cache.
Training train(const Prefs& prefs, const cache::AnalysisCache& cache, uint64_t active_dim);

// Stores a training's result in the style's state; an untrained result empties w, sets
// n to 0 and keeps b. Labels, references and imported examples stay as they are.
void apply(Prefs& prefs, const Training& training);

// Relearns the picked style (Styles::pick) for the Engine's active embedding size and
// saves the styles. Takes the styles lock and the cache lock one after the other, never
// both; the cache is loaded when the Engine has none yet. A style deleted meanwhile
// keeps nothing of the result. Reports no error.
void retrain(engine::Engine& engine, std::optional<std::string_view> style_id);

}  // namespace prefs
