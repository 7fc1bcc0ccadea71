// An Engine over a temporary data folder with an analysis cache that the test fills,
// shared by the tests of the style operations, the taste file and its import.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/applog.h"
#include "cache/cache.h"
#include "engine/engine.h"
#include "taste/store.h"
#include "testsupport.h"

namespace prefstest {

namespace fs = std::filesystem;

struct Lab {
    testsupport::TempDir dir;
    applog::ScopedLogDir logs{dir.path()};
    fs::path data = dir / "data";
    std::unique_ptr<engine::Engine> engine;

    Lab() {
        fs::create_directories(data);
        engine::Folders f{data, data / "thumbs", data / "models", data / "models"};
        engine = std::make_unique<engine::Engine>(f, "1.2.3", nullptr, prefs::load_styles(data));
        engine->cache.with(
            [](std::shared_ptr<cache::AnalysisCache>& slot) { slot = std::make_shared<cache::AnalysisCache>(); });
    }

    // Puts an entry with this embedding (possibly empty) into the Engine's cache.
    void cache_put(const std::string& path, std::vector<float> emb) {
        engine->cache.with([&](std::shared_ptr<cache::AnalysisCache>& slot) {
            auto e = std::make_shared<cache::Entry>();
            e->photo.path = path;
            e->emb = std::move(emb);
            slot->entries[path] = e;
        });
    }

    // Changes the Engine's styles in place.
    template <typename F>
    void styles(F&& f) {
        engine->styles.with([&](prefs::Styles& s) { f(s); });
    }
    prefs::Styles copy() { return engine->styles.get(); }

    std::string file() { return testsupport::read_file(data / "styles.json"); }
    prefs::Styles on_disk() { return *prefs::parse_styles(file()); }
};

}  // namespace prefstest
