/*
 * Looks up, replaces and saves the analysis results kept for each photo path. The functions that
 * take an Engine reach the shared cache through engine.cache.with and load it when the slot is
 * still empty; the others work on a cache the caller already holds. An entry counts as current
 * only while the file's size and mtime match, and put_entry marks what it changes in the dirty
 * set.
 */
#include "engine/cache.h"

#include <memory>

#include "base/pathorder.h"
#include "cache/journal.h"
#include "library/media.h"

namespace engine {

CachedLook cached_entry(Engine& engine, const std::string& path) {
    return engine.cache.with([&](std::shared_ptr<cache::AnalysisCache>& slot) {
        if (!slot)
            slot = std::make_shared<cache::AnalysisCache>(cache::load(engine.data_folder / cache::kSnapshotName));
        auto it = slot->entries.find(path);
        // An unknown path and a null entry look the same to the caller: a default CachedLook.
        if (it == slot->entries.end() || !it->second) return CachedLook{};
        const photo::Photo& p = it->second->photo;
        return CachedLook{p.width, p.height, p.rotation};
    });
}

std::optional<std::pair<uint32_t, uint32_t>> cached_dims(const cache::AnalysisCache& cache, const std::string& path,
                                                         uint64_t size, int64_t mtime) {
    auto it = cache.entries.find(path);
    if (it == cache.entries.end() || !it->second) return std::nullopt;
    const cache::Entry& e = *it->second;
    // A width or height of 0 is treated as unknown, not as a size.
    if (e.size != size || e.mtime != mtime || e.photo.width == 0 || e.photo.height == 0) return std::nullopt;
    return std::pair{e.photo.width, e.photo.height};
}

void put_entry(cache::AnalysisCache& cache, uint64_t size, int64_t mtime, std::string tag, photo::Photo photo) {
    auto e = std::make_shared<cache::Entry>();
    // Copied now, because photo is moved into the entry before the key is used for the last time.
    const std::string key = photo.path;
    auto it = cache.entries.find(key);
    const cache::Entry* old = it != cache.entries.end() ? it->second.get() : nullptr;
    // For an unchanged file, sem, color and the rotation carry over from the old entry; otherwise
    // they are not taken over.
    const bool unchanged = old && old->size == size && old->mtime == mtime;
    if (unchanged) {
        e->sem = old->sem;
        e->color = old->color;
        const uint16_t kept = old->photo.rotation;
        const std::string folder(pathorder::parent(photo.thumb));
        if (kept != 0 && photo.rotation == 0 && !folder.empty()) {
            // ensure_thumb works on a copy, so a failed attempt leaves photo as it was.
            photo::Photo turned = photo;
            if (media::ensure_thumb(turned, kept, folder)) {
                photo = std::move(turned);
            } else {
                // The user's rotation is kept even when its thumbnail cannot be made now;
                // the next rotation request makes it.
                if (kept % 180 == 90) std::swap(photo.width, photo.height);
                // Width and height must match the rotation: 90 or 270 turns 4000 x 3000 into 3000
                // x 4000, while 180 keeps the size.
                photo.rotation = kept;
            }
        }
    }
    e->tag = std::move(tag);
    e->size = size;
    e->mtime = mtime;
    e->hash = std::exchange(photo.hash, 0);
    e->emb = std::move(photo.emb);
    e->fe = std::move(photo.fe);
    // A moved-from member has no specified content, so both are emptied explicitly before photo is
    // stored.
    photo.emb.clear();
    photo.fe.clear();
    e->photo = std::move(photo);
    cache.entries[key] = std::move(e);
    cache.dirty.insert(key);
}

void save_cache(Engine& engine) {
    cache::SaveJob save = engine.cache.with([&](std::shared_ptr<cache::AnalysisCache>& slot) {
        return cache::prepare_save(cache::ensure_loaded(slot, engine.data_folder));
    });
    // Runs after with has returned, so the save itself does not take place inside the cache
    // access.
    cache::run_save(std::move(save));
}

}  // namespace engine
