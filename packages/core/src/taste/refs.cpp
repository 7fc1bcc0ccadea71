/*
 * Turns a folder of photos into the reference set of one style and retrains that style on it. The
 * scorer is loaded once and shared by parallel ranges of photos, which also share one progress
 * counter; their results are then joined in list order. The steps that can answer an error come
 * before the styles are touched, so a failed run leaves the style as it was. The swap of
 * references, the training and the save happen in one hold of the styles lock, with the cache lock
 * taken inside it.
 */
#include "taste/refs.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "cache/cache.h"
#include "engine/engine.h"
#include "library/files.h"
#include "library/media.h"
#include "taste/store.h"
#include "taste/train.h"

namespace prefs {

namespace {

constexpr uint32_t kReferenceEdge = 1024;

Result<std::vector<float>> embed_photo(const std::string& path, scorer::Scorer& scorer) {
    auto decoded = TRY(media::decode_any(path));
    const pixels::Image fitted = media::shrink_to_fit(decoded.image, kReferenceEdge);
    return scorer::embed_image(scorer, fitted);
}

}  // namespace

std::vector<Reference> embed_references(std::span<const std::string> photos, scorer::Scorer& scorer,
                                        std::atomic<uint64_t>& done, uint64_t total, const engine::Engine& engine) {
    std::vector<Reference> out;
    for (const std::string& path : photos) {
        auto emb = embed_photo(path, scorer);
        // A failed photo leaves no gap, so positions in the result need not match positions in the
        // photos.
        if (emb) out.push_back(Reference{file_stem(path), std::move(*emb)});
        // fetch_add answers the count before the addition, so each photo gets its own number
        // across threads; with 10 photos the events go out at 4, 8 and 10.
        const uint64_t d = done.fetch_add(1) + 1;
        if (d % 4 == 0 || d == total) engine::emit_progress(engine, kReferenceProgress, d, total);
    }
    return out;
}

Result<PrefsInfo> learn_from_folder(engine::Engine& engine, const std::string& folder,
                                    std::optional<std::string_view> style_id, std::optional<std::string_view> compute,
                                    std::optional<std::string_view> quality) {
    std::vector<files::Unlisted> unlisted;
    const std::vector<std::string> photos = files::walk_photos(folder, &unlisted);
    if (photos.empty()) return fail(unlisted.empty() ? "no photos in that folder" : files::unlisted_error(unlisted.front()));
    const auto [reach, tier] = scorer::options_of(compute, quality);
    const std::shared_ptr<scorer::Scorer> scorer = TRY(scorer::load_scorer(engine, reach, tier));

    const uint64_t total = photos.size();
    engine::emit_progress(engine, kReferenceProgress, 0, total);
    // Each range keeps its results at its first index, so the order follows the list
    // whatever order the ranges finish in.
    std::vector<std::vector<Reference>> parts(photos.size());
    std::atomic<uint64_t> done{0};
    tbb::parallel_for(tbb::blocked_range<size_t>(0, photos.size()), [&](const tbb::blocked_range<size_t>& r) {
        // Ranges do not overlap and the outer vector keeps its size, so each task writes its own
        // slot without a lock.
        parts[r.begin()] =
            embed_references(std::span(photos).subspan(r.begin(), r.size()), *scorer, done, total, engine);
    });
    std::vector<Reference> refs;
    for (auto& part : parts)
        for (auto& ref : part) refs.push_back(std::move(ref));
    // Counted after embedding: 8 files of which 3 fail leave 5, which is too few.
    if (refs.size() < kMinReferences) return fail("at least 6 readable photos are needed to learn from a folder");

    const uint64_t dim = refs.front().emb.size();
    engine.active_dim.store(dim);
    return engine.styles.with([&](Styles& styles) {
        Prefs& prefs = styles.pick_mut(style_id).prefs;
        // The new references must be in place before training, because train reads them from
        // prefs.
        prefs.refs = std::move(refs);
        prefs.refs_from = folder;
        const Training t = engine.cache.with([&](std::shared_ptr<cache::AnalysisCache>& slot) {
            return train(prefs, cache::ensure_loaded(slot, engine.data_folder), dim);
        });
        apply(prefs, t);
        save_styles(styles);
        return info(styles.pick(style_id).prefs);
    });
}

}  // namespace prefs
