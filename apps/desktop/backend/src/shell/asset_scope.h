// Which local files the page may load through the shell's protocol for local files:
// the cache folders, the mount roots of removable media and the user's home folder,
// except hidden files and folders and the application's data folder. A path is
// judged after its links are resolved, so a link cannot lead the page elsewhere.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace assets {

struct Scope {
    std::vector<std::filesystem::path> allowed;         // folders the page may read below
    std::vector<std::filesystem::path> forbidden;       // folders it may never read below
    std::filesystem::path home;                         // below it, no hidden component is allowed
};

// The application's scope: $XDG_CACHE_HOME (or ~/.cache), the application's cache
// folder, /media, /mnt, /run/media and $HOME; the data folder is forbidden.
Scope app_scope(const std::filesystem::path& data_folder);

// The path as the scope test sees it: a link's target in its place, made canonical
// when it exists, normalised; empty when it cannot be resolved.
std::filesystem::path resolve(const std::string& path);

// True when the resolved path lies below an allowed folder and below no forbidden one.
bool allowed(const Scope& scope, const std::string& path);

}  // namespace assets
