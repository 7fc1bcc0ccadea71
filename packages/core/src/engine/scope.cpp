#include "engine/scope.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <unordered_map>

#include "base/pathorder.h"
#include "engine/engine.h"
#include "library/files.h"

namespace engine {

namespace {

// The path with links resolved, when it exists.
std::optional<std::string> real_path(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::nullopt;
    std::string out(real);
    std::free(real);
    return out;
}

}  // namespace

void remember_listed(Engine& engine, const std::vector<std::string>& folders, const files::PhotoListing& listing) {
    std::unordered_map<std::string, std::string> found;
    // The walk follows no link below a folder it was given, so a file lies where its
    // folder does. Listed files come in runs that share a folder: one lookup per run.
    std::string last_folder;
    std::optional<std::string> last_real;
    auto add = [&](const std::string& path) {
        if (path.empty() || path.front() != '/') return;
        const std::string folder(pathorder::parent(path));
        if (folder != last_folder || !last_real) {
            last_folder = folder;
            last_real = real_path(folder);
        }
        if (!last_real) return;
        std::string where = *last_real == "/" ? "/" : *last_real + "/";
        where += pathorder::file_name(path);
        // Only a file given as a folder of the listing may itself be a link.
        struct stat st {};
        if (std::find(folders.begin(), folders.end(), path) != folders.end() && ::lstat(where.c_str(), &st) == 0 &&
            S_ISLNK(st.st_mode)) {
            auto real = real_path(where);
            if (!real) return;
            where = std::move(*real);
        }
        found.insert_or_assign(path, where == path ? std::string() : std::move(where));
    };
    for (const std::string& photo : listing.photos) {
        add(photo);
        auto companions = listing.companions.find(photo);
        if (companions != listing.companions.end()) {
            for (const std::string& raw : companions->second) add(raw);
        }
    }
    engine.scanned.with([&](std::unordered_map<std::string, std::string>& scanned) {
        for (auto& [path, where] : found) scanned.insert_or_assign(path, std::move(where));
    });
    std::vector<std::pair<std::string, std::string>> roots;
    for (const std::string& folder : folders) {
        if (folder.empty() || folder.front() != '/') continue;
        auto real = real_path(folder);
        struct stat st {};
        if (!real || ::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        roots.emplace_back(pathorder::normal_form(folder), std::move(*real));
    }
    engine.scanned_folders.with([&](std::vector<std::pair<std::string, std::string>>& known) {
        for (auto& root : roots)
            if (std::find(known.begin(), known.end(), root) == known.end()) known.push_back(std::move(root));
    });
}

bool passed_over(const Engine& engine, std::string_view path) {
    if (path.empty() || path.front() != '/' || in_scanned(engine, path)) return false;
    const auto roots =
        engine.scanned_folders.with([](const std::vector<std::pair<std::string, std::string>>& r) { return r; });
    // Nothing can be read there: no such name, or a folder on the way missing or closed.
    auto nothing = [](int code) { return code == ENOENT || code == ENOTDIR || code == EACCES; };
    for (const auto& [given, real] : roots) {
        std::string_view rest = path;
        if (given != "/") {
            if (!rest.starts_with(given) || rest.size() <= given.size() + 1 || rest[given.size()] != '/') continue;
            rest.remove_prefix(given.size());
        }
        rest.remove_prefix(1);
        // Opened from where the folder lay, so a link on the way (or a ".." or an empty
        // name) is refused as it would be for a listed file.
        auto place = fsys::open_place((real == "/" ? "/" : real + "/") + std::string(rest));
        if (!place) {
            if (nothing(place.error().code)) return true;
            continue;
        }
        auto st = fsys::stat(*place);
        if (!st) {
            if (nothing(st.error().code)) return true;
            continue;
        }
        if (S_ISLNK(st->st_mode)) continue;
        return !S_ISREG(st->st_mode) || !files::is_photo_name(path);
    }
    return false;
}

std::optional<std::string> scanned_file(const Engine& engine, std::string_view path) {
    return engine.scanned.with([&](const std::unordered_map<std::string, std::string>& scanned)
                                   -> std::optional<std::string> {
        auto it = scanned.find(std::string(path));
        if (it == scanned.end()) return std::nullopt;
        return it->second.empty() ? it->first : it->second;
    });
}

bool in_scanned(const Engine& engine, std::string_view path) {
    return scanned_file(engine, path).has_value();
}

Result<fsys::Place> open_scanned(const Engine& engine, std::string_view path, bool make) {
    auto where = scanned_file(engine, path);
    if (!where) return fail(std::string(kNotScanned));
    auto place = fsys::open_place(*where, make);
    if (!place) return fail(place.error().text());
    return std::move(*place);
}

}  // namespace engine
