// The scan's, the folder probe's and the photo commands' ways into the Engine's
// analysis cache by photo path: a quick look-up of size and rotation, cached
// dimensions valid only for an unchanged file, and the store of one analysed photo
// that keeps what other passes computed and the user's rotation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "cache/cache.h"
#include "engine/engine.h"
#include "library/photo.h"

namespace engine {

// Width, height and rotation of a cached photo.
struct CachedLook {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t rotation = 0;
    bool operator==(const CachedLook&) const = default;
};

// Under the Engine's cache lock (loading the cache from the data folder when it is
// absent): the cached photo's width, height and rotation, or zeros when there is no
// entry. Size and modification time are not compared.
CachedLook cached_entry(Engine& engine, const std::string& path);

// On a cache the caller holds locked: the cached (width, height) when the entry exists,
// its size and time equal the given ones, and both sides are non-zero.
std::optional<std::pair<uint32_t, uint32_t>> cached_dims(const cache::AnalysisCache& cache, const std::string& path,
                                                         uint64_t size, int64_t mtime);

// On a cache the caller holds locked: stores the photo as its path's Entry and marks it
// dirty. For an unchanged file (same size and time) the search embedding and colour
// signature survive, and a rotation the user gave is carried over to a photo analysed
// unrotated (rotated thumbnail, swapped size). hash, emb and fe move from the photo into
// the Entry.
void put_entry(cache::AnalysisCache& cache, uint64_t size, int64_t mtime, std::string tag, photo::Photo photo);

// Writes the changes of the Engine's analysis cache to its files now (a journal append,
// or a compaction when one is due), loading the cache first when it is absent.
void save_cache(Engine& engine);

}  // namespace engine
