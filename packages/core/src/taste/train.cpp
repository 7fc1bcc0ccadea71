/*
 * Learns a linear keep-or-reject model for a style from its marked photos, reference photos and
 * imported examples. train gathers the usable embeddings of one length as samples, draws extra
 * rejects from the analysis cache when references are present, and hands the samples to fit if
 * both classes are large enough. apply then copies the outcome into the style's Prefs, trained or
 * not. retrain wraps these steps for one style of the engine, taking the styles lock and the cache
 * lock one after the other rather than together.
 */
#include "taste/train.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "cache/cache.h"
#include "engine/engine.h"
#include "taste/store.h"

namespace prefs {

namespace {

struct Sample {
    // Borrowed from label_embs, the candidates or the Prefs; none of these may be resized or freed
    // until fit has returned.
    const std::vector<float>* x;
    float y;  // 1 keep, 0 reject
};

bool finite(const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

bool positive(float y) { return y > 0.5f; }
bool negative(float y) { return y < 0.5f; }

size_t count_negatives(const std::vector<Sample>& samples) {
    return static_cast<size_t>(std::count_if(samples.begin(), samples.end(), [](const Sample& s) {
        return negative(s.y);
    }));
}

// The most common length, the larger one on a tie; 0 without any.
uint64_t common_length(const std::vector<size_t>& lengths) {
    // Lengths 512, 512, 768 give 512; lengths 512, 512, 768, 768 tie at two each and give 768.
    std::map<size_t, size_t> counts;
    for (size_t len : lengths) ++counts[len];
    uint64_t best = 0;
    size_t best_count = 0;
    for (const auto& [len, count] : counts) {  // ascending, so ">=" lets the larger length win a tie
        if (count >= best_count) {
            best = len;
            best_count = count;
        }
    }
    return best;
}

// Full-batch gradient descent on a logistic loss in which each class carries half.
void fit(const std::vector<Sample>& samples, size_t dim, size_t positives, size_t negatives, Training& out) {
    std::vector<float> w(dim, 0.0f);
    float b = 0.0f;
    // With 2 positives and 8 negatives, each positive weighs 0.25 and each negative 0.0625, so
    // both classes sum to 0.5. Neither count may be zero; train checks them against kMinPerClass
    // before calling.
    const float pos_share = 0.5f / static_cast<float>(positives);
    const float neg_share = 0.5f / static_cast<float>(negatives);
    for (int pass = 0; pass < kTrainingPasses; ++pass) {
        std::vector<float> g(dim, 0.0f);
        float gb = 0.0f;
        for (const Sample& s : samples) {
            const float* x = s.x->data();
            float sum = 0.0f;
            // Inputs are scaled by 16 here and in the gradient below, and the two factors must
            // agree. The learned weights fit inputs scaled this way, so a score computed from them
            // needs the same factor.
            for (size_t i = 0; i < dim; ++i) sum += 16.0f * (w[i] * x[i]);
            const float p = 1.0f / (1.0f + std::exp(-(b + sum)));
            // Slope of the logistic loss with respect to the score, times the class share. On the
            // first pass p is 0.5 for each sample, so with 2 positives a keep gives -0.5 * 0.25 =
            // -0.125.
            const float e = (p - s.y) * (positive(s.y) ? pos_share : neg_share);
            gb += e;
            for (size_t i = 0; i < dim; ++i) g[i] += 16.0f * e * x[i];
        }
        // Weights move only after the whole pass, so all samples of a pass see the same model. The
        // 0.002 term pulls each weight toward zero; the bias has no such pull.
        for (size_t i = 0; i < dim; ++i) w[i] = w[i] - 2.0f * (g[i] + 0.002f * w[i]);
        b = b - 2.0f * gb;
    }
    // Weights that overflowed would score every photo NaN and could not be written back.
    if (!finite(w) || !std::isfinite(b)) return;
    out.w = std::move(w);
    out.b = b;
    out.n = samples.size();
    out.trained = true;
}

}  // namespace

std::vector<Candidate> sample_cached(const cache::AnalysisCache& cache) {
    // Pointers into the cache, so the caller must keep the cache unchanged during the call.
    std::vector<const cache::Entry*> embedded;
    for (const auto& [path, entry] : cache.entries)
        if (entry && !entry->emb.empty()) embedded.push_back(entry.get());
    const size_t k = embedded.size();
    std::vector<Candidate> out;
    if (k == 0) return out;
    // Twice as many embedded entries as kMaxCandidates give a step of 2, taking every second one;
    // with fewer entries than the cap the step stays 1 and all are taken.
    const float step = std::max(static_cast<float>(k) / static_cast<float>(kMaxCandidates), 1.0f);
    out.reserve(std::min(k, kMaxCandidates));
    float sum = 0.0f;
    while (out.size() < kMaxCandidates) {
        const auto index = static_cast<size_t>(sum);
        if (index >= k) break;
        const cache::Entry& e = *embedded[index];
        out.push_back(Candidate{file_stem(e.photo.path), e.emb});
        sum += step;
    }
    return out;
}

Training train(const Prefs& prefs, const cache::AnalysisCache& cache, uint64_t active_dim) {
    // An embedding with a NaN or an infinity teaches nothing and would poison the whole
    // model (and the styles file, which cannot hold such weights): it is left out.
    std::vector<std::vector<float>> label_embs;
    std::vector<float> label_ys;
    {
        // Labels in path order, so that a retraining sums in the same order on every run.
        std::vector<std::pair<std::string_view, bool>> labels(prefs.labels.begin(), prefs.labels.end());
        std::sort(labels.begin(), labels.end());
        for (const auto& [path, keep] : labels) {
            // A marked photo without a cached embedding drops out here and is not counted in
            // other_dim either.
            if (auto emb = cached_embedding(cache, std::string(path)); emb && finite(*emb)) {
                label_embs.push_back(std::move(*emb));
                label_ys.push_back(keep ? 1.0f : 0.0f);
            }
        }
    }
    std::vector<const Reference*> refs;
    for (const auto& r : prefs.refs)
        if (finite(r.emb)) refs.push_back(&r);
    std::vector<const Example*> imported;
    for (const auto& x : prefs.imported)
        if (finite(x.emb)) imported.push_back(&x);

    Training out;
    uint64_t dim = active_dim;
    // Zero means that no length is set: the most common one among the usable embeddings is taken,
    // or 0 when there are none.
    if (dim == 0) {
        std::vector<size_t> lengths;
        for (const auto& e : label_embs) lengths.push_back(e.size());
        for (const auto* r : refs) lengths.push_back(r->emb.size());
        for (const auto* x : imported) lengths.push_back(x->emb.size());
        dim = common_length(lengths);
    }
    out.dim = dim;
    // Each comparison adds 0 or 1. Embeddings of another length are counted and left out of this
    // training, but they stay in the Prefs.
    for (const auto& e : label_embs) out.other_dim += e.size() != dim;
    for (const auto* r : refs) out.other_dim += r->emb.size() != dim;
    for (const auto* x : imported) out.other_dim += x->emb.size() != dim;

    std::vector<Sample> samples;
    for (size_t i = 0; i < label_embs.size(); ++i)
        if (label_embs[i].size() == dim) samples.push_back({&label_embs[i], label_ys[i]});

    std::vector<Candidate> candidates;  // owns the sampled negatives' embeddings
    std::set<std::string_view> ref_stems;
    size_t positives_from_refs = 0;
    for (const auto* r : refs) {
        if (r->emb.size() != dim) continue;
        ref_stems.insert(r->stem);
        samples.push_back({&r->emb, 1.0f});
        ++positives_from_refs;
    }
    // References bring positives only, so cached photos stand in as rejects where the marked ones
    // are too few.
    if (positives_from_refs > 0) {
        candidates = sample_cached(cache);
        // A photo that shares its stem with a reference must not also serve as a reject; the match
        // is on the stem alone, whatever the folder. This filtering has to come before samples
        // point into the candidates.
        std::erase_if(candidates, [&](const Candidate& c) {
            return c.emb.size() != dim || ref_stems.count(c.stem) || !finite(c.emb);
        });
        const size_t m = candidates.size();
        // With 10 references and 3 rejected marks, 7 more rejects are wanted; 28 candidates then
        // give a step of 4 and the indexes 0, 4, 8 up to 24.
        const size_t target = std::max<size_t>(positives_from_refs, 6);
        const size_t have = count_negatives(samples);
        if (m > 0 && have < target) {
            // Spread evenly over the candidates.
            const float step = std::max(static_cast<float>(m) / static_cast<float>(target - have), 1.0f);
            float sum = 0.0f;
            size_t index = 0;
            while (count_negatives(samples) < target) {
                samples.push_back({&candidates[index].emb, 0.0f});
                sum += step;
                index = static_cast<size_t>(sum);
                // With fewer candidates than wanted the step is 1, each is used once and the
                // target is not reached.
                if (index >= m) break;
            }
        }
    }

    // Added after the fill-up, so imported rejects do not reduce the number of candidates drawn.
    for (const auto* x : imported)
        if (x->emb.size() == dim) samples.push_back({&x->emb, x->keep ? 1.0f : 0.0f});

    const size_t positives =
        static_cast<size_t>(std::count_if(samples.begin(), samples.end(), [](const Sample& s) { return positive(s.y); }));
    const size_t negatives = samples.size() - positives;
    // With too few of either class the answer still carries dim and other_dim, but no model.
    if (positives >= kMinPerClass && negatives >= kMinPerClass) fit(samples, dim, positives, negatives, out);
    return out;
}

void apply(Prefs& prefs, const Training& t) {
    if (t.trained) {
        prefs.w = t.w;
        prefs.b = t.b;
        prefs.n = t.n;
    } else {
        // An earlier model is dropped when the present data cannot train one.
        prefs.w.clear();
        prefs.n = 0;
    }
    prefs.dim = t.dim;
    prefs.other_dim = t.other_dim;
}

void retrain(engine::Engine& engine, std::optional<std::string_view> style_id) {
    // Works on a copy, so the styles lock is free during training. The id is kept because a
    // missing style_id might pick a different style later.
    auto [id, copy] = engine.styles.with([&](const Styles& styles) {
        const Style& s = styles.pick(style_id);
        return std::pair{s.id, s.prefs};
    });
    const uint64_t dim = engine.active_dim.load();
    const Training result = engine.cache.with([&](std::shared_ptr<cache::AnalysisCache>& slot) {
        return train(copy, cache::ensure_loaded(slot, engine.data_folder), dim);
    });
    engine.styles.with([&](Styles& styles) {
        // The result belongs to the style it was trained for; a style deleted meanwhile
        // gets nothing, rather than another style taking its model.
        auto it = std::find_if(styles.list.begin(), styles.list.end(), [&](const Style& s) { return s.id == id; });
        if (it == styles.list.end()) return;
        apply(it->prefs, result);
        // Saved inside the lock, as save_styles requires, so that snapshots are numbered in the
        // order of the changes.
        save_styles(styles);
    });
}

}  // namespace prefs
