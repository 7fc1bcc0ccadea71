// Generated model files under the catalogue's names, given their digests: a catalogue of the
// user's own for the files whose names the program's catalogue checks, laid over the
// program's in the test's own process or named to a program it starts. For programs that
// link the core.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "models/modelpacks.h"
#include "testsupport.h"

namespace testsupport {

// The catalogue (model_catalogue) of the files in `models` whose names the program's catalogue
// gives a digest: only those are checked, and nothing else of the catalogue changes.
inline std::filesystem::path listed_catalogue(const std::filesystem::path& models) {
    return model_catalogue(models, [](const std::string& name) {
        const auto& m = modelpacks::manifest();
        auto it = m.find(name);
        return it != m.end() && !it->second.sha256.empty();
    });
}

// Lists the files the folder holds now as the catalogue's files for the rest of the program
// (a later listing wins for a name listed again); call it again after placing or changing one.
inline void list_models(const std::filesystem::path& models) {
    static std::mutex mutex;
    // Never destroyed: the catalogue stays as listed until the program ends.
    static auto* kept = new std::vector<std::unique_ptr<modelpacks::ScopedCatalogue>>;
    std::lock_guard lock(mutex);
    kept->push_back(std::make_unique<modelpacks::ScopedCatalogue>(listed_catalogue(models)));
}

}  // namespace testsupport
