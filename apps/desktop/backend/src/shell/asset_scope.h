// The scope of the local-file protocol: which files the page may load. A path is
// resolved first (links followed, canonical form); it is allowed when it matches no
// forbidden pattern and at least one allowed pattern. In allowed patterns "*" and "**"
// never match a name that starts with "." (only a literal dot does), so "$HOME/**"
// leaves out ~/.ssh and every other hidden folder; forbidden patterns match all names.
// The application's data folder is always forbidden but for its "samples" folder.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace lib {

// The folders that the patterns' variables name.
struct ScopeFolders {
    std::filesystem::path cache;      // $CACHE: the user's cache folder
    std::filesystem::path app_cache;  // $APPCACHE: the application's cache folder
    std::filesystem::path home;       // $HOME
    std::filesystem::path app_data;   // $APPDATA: the application's data folder
};

// The folders of this run (XDG folders and the application's own).
ScopeFolders scope_folders();

class AssetScope {
public:
    AssetScope() = default;
    AssetScope(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
               const ScopeFolders& folders);
    AssetScope(const AssetScope&);
    AssetScope& operator=(const AssetScope&);

    // True when the page may load the file at this absolute path.
    bool allows(const std::filesystem::path& path) const;
    // Lets the page load this one file from now on (its resolved form); safe from any thread.
    void allow_file(const std::filesystem::path& path);

    // One pattern component: a literal name, a glob within one name, or "**".
    struct Segment {
        enum class Kind { literal, glob, any_depth } kind;
        std::string text;
    };
    using Pattern = std::vector<Segment>;

private:
    std::vector<Pattern> allow_;
    std::vector<Pattern> deny_;
    std::vector<Pattern> samples_;  // allowed within the data folder, which is denied
    mutable std::mutex mutex_;
    std::set<std::string> files_;
};

// The process-wide scope that the host and the commands share.
AssetScope& asset_scope();

}  // namespace lib
