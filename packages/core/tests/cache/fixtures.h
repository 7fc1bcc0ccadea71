// Entries and file helpers shared by the analysis cache's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "cache/cache.h"
#include "cache/journal.h"
#include "testsupport.h"

namespace cachetest {

namespace fs = std::filesystem;

// A plausible entry for `path` whose tag carries `version`, with an embedding of
// `emb_len` values and `faces` face vectors of 512 values (to make entries heavy).
inline cache::Entry make_entry(const std::string& path, uint64_t version, size_t emb_len = 8, size_t faces = 0) {
    cache::Entry e;
    e.tag = "v" + std::to_string(version);
    e.size = 1000 + version;
    e.mtime = 1'700'000'000 + static_cast<int64_t>(version);
    e.hash = version * 0x9E3779B97F4A7C15ull;
    e.photo.path = path;
    e.photo.name = fs::path(path).filename().string();
    e.photo.thumb = "/thumbs/" + std::to_string(version) + ".jpg";
    e.photo.width = 6000;
    e.photo.height = 4000;
    e.photo.sharpness = 0.25f;
    e.photo.score = static_cast<float>(version % 1000) / 1000.0f;
    e.photo.ai_score = 0.5f;
    e.photo.flags = {"blur"};
    for (size_t i = 0; i < emb_len; ++i) e.emb.push_back(static_cast<float>(i + version) * 0.001f);
    for (size_t f = 0; f < faces; ++f) e.fe.emplace_back(512, static_cast<float>(f) * 0.5f);
    e.photo.face_boxes.assign(faces, photo::FaceBox{0.1f, 0.2f, 0.3f, 0.4f});
    return e;
}

// Stores an entry in the cache and marks its path dirty, as the scan does.
inline void put(cache::AnalysisCache& c, const cache::Entry& e) {
    c.entries.insert_or_assign(e.photo.path, std::make_shared<const cache::Entry>(e));
    c.dirty.insert(e.photo.path);
}

// Removes an entry and marks its path dirty.
inline void drop(cache::AnalysisCache& c, const std::string& path) {
    c.entries.erase(path);
    c.dirty.insert(path);
}

// Prepares and runs one save inline.
inline void save(cache::AnalysisCache& c) {
    cache::run_save(cache::prepare_save(c));
}

// The cache's entries by value, for comparing two caches.
inline std::map<std::string, cache::Entry> contents(const cache::AnalysisCache& c) {
    std::map<std::string, cache::Entry> out;
    for (const auto& [k, v] : c.entries) out.emplace(k, *v);
    return out;
}

// Files in a folder whose names contain `part`.
inline int count_files(const fs::path& dir, const std::string& part) {
    int n = 0;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(dir, ec))
        if (f.path().filename().string().find(part) != std::string::npos) ++n;
    return n;
}

}  // namespace cachetest
