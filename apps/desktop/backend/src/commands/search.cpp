// Text search: how far a project's photos are ready for it, preparing the rest (a
// search vector and a colour signature from each photo's thumbnail), and the query.
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "analyze/analyze.h"
#include "analyze/scorer.h"
#include "cache/cache.h"
#include "commands/workspace.h"
#include "engine/cache.h"
#include "engine/engine.h"
#include "engine/passes.h"
#include "library/files.h"
#include "search/textsearch.h"
#include "shell/app_state.h"

namespace lib {

namespace {

// Photos handed to one clip_pass call. Results are merged into the cache and progress is sent
// after each chunk, so a larger value means rarer updates.
constexpr size_t kIndexChunk = 48;

// Counts over the same sorted_unique list that search_index works from. The count runs inside
// engine.cache.with, on the cache that ensure_loaded answers, and only the number leaves the
// callback.
Result<json::Value> search_status(const Call& call, AppState& state) {
    auto dirs = TRY(paths_arg(call, "dirs"));
    engine::Engine& engine = *state.engine;
    const auto photos = files::sorted_unique(dirs);
    const uint64_t ready = engine.cache.with([&](std::shared_ptr<cache::AnalysisCache>& slot) {
        const cache::AnalysisCache& cache = cache::ensure_loaded(slot, engine.data_folder);
        return static_cast<uint64_t>(std::count_if(photos.begin(), photos.end(),
                                                   [&](const std::string& p) { return textsearch::is_ready(cache, p); }));
    });
    json::Object reply(json::Order::insertion);
    reply.set("total", static_cast<uint64_t>(photos.size()));
    reply.set("ready", ready);
    reply.set("available", textsearch::available(engine.models_folder));
    return json::Value(std::move(reply));
}

Result<json::Value> search_index(const Call& call, AppState& state) {
    auto dirs = TRY(paths_arg(call, "dirs"));
    engine::Engine& engine = *state.engine;
    const auto photos = files::sorted_unique(dirs);
    std::vector<engine::SearchElement> items;
    // What each photo needs is copied into items here, so the slow passes below run outside
    // engine.cache.with.
    engine.cache.with([&](std::shared_ptr<cache::AnalysisCache>& slot) {
        const cache::AnalysisCache& cache = cache::ensure_loaded(slot, engine.data_folder);
        auto it = photos.cbegin();
        while (auto next = cache::next_unindexed(it, photos.cend(), cache)) {
            items.push_back({next->path, next->thumb, next->size, next->mtime, next->embedding_missing});
        }
    });
    const uint64_t total = items.size();
    // With nothing to prepare, no model is loaded, no progress is sent and the cache is not saved.
    if (total == 0) return json::Value(0);

    // Search vectors live in ViT-B/32's space: the fast tier always picks that model.
    std::shared_ptr<scorer::Scorer> model;
    analyze::ImageScorer embed;
    // The model is loaded only when at least one photo lacks its vector. A failed load ends the
    // command before any progress is sent.
    if (std::any_of(items.begin(), items.end(), [](const auto& i) { return i.needs_embedding; })) {
        model = TRY(scorer::load_scorer(engine, scorer::Reach::full, scorer::Tier::fast));
        // The lambda holds its own shared pointer to the model. The 0.0f only fills the score,
        // which the merge below does not read.
        embed = [model](const pixels::Image& image) -> Result<analyze::Scored> {
            return analyze::Scored{TRY(scorer::embed_image(*model, image)), 0.0f};
        };
    }
    engine::emit_progress(engine, "search-index-progress", 0, total);
    uint64_t done = 0;
    for (size_t at = 0; at < items.size(); at += kIndexChunk) {
        // The last chunk may be short: 100 items are taken as 48, 48 and 4.
        const size_t n = std::min(kIndexChunk, items.size() - at);
        std::vector<engine::SearchElement> chunk(items.begin() + at, items.begin() + at + n);
        auto results = engine::clip_pass(chunk, model ? &embed : nullptr);
        // The cache is not held during the pass, so the slot is resolved again and each entry
        // looked up anew.
        engine.cache.with([&](std::shared_ptr<cache::AnalysisCache>& slot) {
            cache::AnalysisCache& cache = cache::ensure_loaded(slot, engine.data_folder);
            for (auto& r : results) {
                auto it = cache.entries.find(r.path);
                // An entry rewritten meanwhile (by a scan) keeps what it has.
                if (it == cache.entries.end() || !it->second || it->second->size != r.size ||
                    it->second->mtime != r.mtime) {
                    continue;
                }
                cache::Entry& entry = cache::entry_mut(it->second);
                // A result without a vector leaves the stored one alone; the colour signature is
                // replaced either way.
                if (r.embedding) entry.sem = std::move(*r.embedding);
                entry.color.assign(r.signature.begin(), r.signature.end());
                cache.dirty.insert(r.path);
            }
        });
        // Counts photos processed, not entries written, so progress reaches total even when
        // results were skipped above.
        done += n;
        engine::emit_progress(engine, "search-index-progress", done, total);
    }
    engine::save_cache(engine);
    // The number found unprepared at the start, including any whose result was dropped.
    return json::Value(total);
}

// The folders go to the search as given, without the sorted_unique step of the other two commands.
Result<json::Value> search_photos(const Call& call, AppState& state) {
    auto dirs = TRY(paths_arg(call, "dirs"));
    auto query = TRY(arg<std::string>(call, "query"));
    auto hits = TRY(textsearch::search(*state.engine, dirs, query));
    return textsearch::hits_json(hits);
}

}  // namespace

void add_search_commands(Commands& commands) {
    commands.add("search_status", Kind::async, search_status);
    commands.add("search_index", Kind::async, search_index);
    commands.add("search_photos", Kind::async, search_photos);
}

}  // namespace lib
