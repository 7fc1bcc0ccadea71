/*
 * Decides whether a local file may be read by comparing its resolved path, name by name, with
 * patterns compiled once in the constructor. allows() follows links first and then asks the
 * samples, the denials, the single files added by allow_file() and the allow patterns, refusing a
 * path that none of them settles. That order is the rule: a sample wins over a denial, and a
 * denial wins over an added file. Variable folders are resolved in the patterns too, because a
 * link in one of them would otherwise keep pattern and path from ever meeting.
 */
#include "shell/asset_scope.h"

#include <cstdlib>

#include "shell/setup.h"

namespace lib {

namespace fs = std::filesystem;

namespace {

// A folder as the resolved paths will show it: links followed as far as it exists.
fs::path resolved_folder(const fs::path& p) {
    // Resolves the part that exists and appends the rest, so a folder not yet created still gets a
    // usable pattern. On an error "." and ".." are removed from the text alone.
    std::error_code ec;
    fs::path r = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : r;
}

std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    for (auto& c : p) {
        std::string s = c.string();
        // Drops the root and the empty last part of a trailing slash, so "/a/b/" and "/a/b" give
        // the same two names.
        if (s.empty() || s == "/") continue;
        out.push_back(s);
    }
    return out;
}

AssetScope::Pattern compile(const std::string& text, const ScopeFolders& folders) {
    AssetScope::Pattern out;
    std::string rest = text;
    // A variable's folder is taken literally, whatever characters its name holds.
    struct Var {
        const char* name;
        const fs::path* folder;
    } vars[] = {{"$APPCACHE", &folders.app_cache},
                {"$APPDATA", &folders.app_data},
                {"$CACHE", &folders.cache},
                {"$HOME", &folders.home}};
    for (auto& v : vars) {
        std::string_view name(v.name);
        // The name must end here or at a slash, so "$CACHES/x" is not taken for "$CACHE".
        if (rest.starts_with(name) && (rest.size() == name.size() || rest[name.size()] == '/')) {
            if (v.folder->empty()) return {};  // a folder that cannot be resolved allows nothing
            for (auto& c : components(resolved_folder(*v.folder))) {
                out.push_back({AssetScope::Segment::Kind::literal, c});
            }
            rest = rest.substr(name.size());
            break;
        }
    }
    // Catches relative patterns and unknown variables, which have no fixed place to start from.
    if (out.empty() && !rest.starts_with('/')) return {};
    size_t pos = 0;
    while (pos < rest.size()) {
        size_t end = rest.find('/', pos);
        if (end == std::string::npos) end = rest.size();
        std::string c = rest.substr(pos, end - pos);
        pos = end + 1;
        if (c.empty()) continue;
        // Spans folders only when it is the whole segment; in "a**" the stars stay within one
        // name.
        if (c == "**") {
            out.push_back({AssetScope::Segment::Kind::any_depth, c});
        } else if (c.find_first_of("*?") != std::string::npos) {
            out.push_back({AssetScope::Segment::Kind::glob, c});
        } else {
            out.push_back({AssetScope::Segment::Kind::literal, c});
        }
    }
    return out;
}

// "*" and "?" within one name; a leading dot only by a literal dot when `dots` is false.
bool glob_name(std::string_view pattern, std::string_view name, bool dots) {
    if (!dots && name.starts_with('.') && !pattern.starts_with('.')) return false;
    // On a mismatch the last star takes one more byte and matching resumes after it. With "*.jpg"
    // and "a.b.jpg" the star first takes "a", fails at "b", and ends up holding "a.b". A "?"
    // stands for one byte, not for one character of several bytes.
    size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool match(const AssetScope::Pattern& pattern, size_t pi, const std::vector<std::string>& path, size_t ci,
           bool dots) {
    if (pi == pattern.size()) return ci == path.size();
    const auto& seg = pattern[pi];
    switch (seg.kind) {
        case AssetScope::Segment::Kind::any_depth:
            for (size_t k = ci;; ++k) {
                if (match(pattern, pi + 1, path, k, dots)) return true;
                if (k == path.size()) return false;
                if (!dots && path[k].starts_with('.')) return false;
            }
        case AssetScope::Segment::Kind::literal:
            return ci < path.size() && path[ci] == seg.text && match(pattern, pi + 1, path, ci + 1, dots);
        case AssetScope::Segment::Kind::glob:
            return ci < path.size() && glob_name(seg.text, path[ci], dots) && match(pattern, pi + 1, path, ci + 1, dots);
    }
    return false;
}

}  // namespace

ScopeFolders scope_folders() {
    ScopeFolders f;
    const char* home = std::getenv("HOME");
    // A relative or empty value counts as unset. The folder then stays empty, and patterns that
    // use it compile to nothing.
    if (home && *home && fs::path(home).is_absolute()) f.home = home;
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache && *cache && fs::path(cache).is_absolute()) {
        f.cache = cache;
    } else if (!f.home.empty()) {
        f.cache = f.home / ".cache";
    }
    f.app_cache = app_cache_dir();
    f.app_data = app_data_dir();
    return f;
}

AssetScope::AssetScope(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                       const ScopeFolders& folders) {
    for (auto& p : allow) {
        auto c = compile(p, folders);
        if (!c.empty()) allow_.push_back(std::move(c));
    }
    for (auto& p : deny) {
        auto c = compile(p, folders);
        if (!c.empty()) deny_.push_back(std::move(c));
    }
    // The data folder holds the secrets and the taste: never the page's to read.
    if (!folders.app_data.empty()) {
        auto c = compile("$APPDATA", folders);
        if (!c.empty()) {
            deny_.push_back(c);
            c.push_back({Segment::Kind::any_depth, "**"});
            deny_.push_back(std::move(c));
        }
        // Except the sample photos written there, which the page shows like any other.
        auto samples = compile("$APPDATA/samples/**", folders);
        // Kept in a list of its own, because as an allow pattern it would lose to the denial of
        // the data folder just added.
        if (!samples.empty()) samples_.push_back(std::move(samples));
    }
}

// Written by hand because a mutex cannot be copied: the copy has its own and takes over only the
// lists.
AssetScope::AssetScope(const AssetScope& other) {
    *this = other;
}

AssetScope& AssetScope::operator=(const AssetScope& other) {
    if (this == &other) return *this;
    // Takes both locks without deadlock, even when two threads assign in opposite directions. The
    // check above keeps one mutex from being locked twice.
    std::scoped_lock lock(mutex_, other.mutex_);
    allow_ = other.allow_;
    deny_ = other.deny_;
    samples_ = other.samples_;
    files_ = other.files_;
    return *this;
}

bool AssetScope::allows(const fs::path& path) const {
    if (!path.is_absolute()) return false;
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);  // follows every link; the file must exist
    if (ec) return false;
    auto parts = components(real);
    for (auto& a : samples_) {
        if (match(a, 0, parts, 0, false)) return true;
    }
    for (auto& d : deny_) {
        // Denials also match hidden names under their wildcards; samples and allow patterns reach
        // one only where the pattern writes the dot.
        if (match(d, 0, parts, 0, true)) return false;
    }
    {
        std::lock_guard lock(mutex_);
        // Compares the whole resolved path, so an added file may be hidden or lie outside the
        // allow patterns.
        if (files_.contains(real.string())) return true;
    }
    for (auto& a : allow_) {
        if (match(a, 0, parts, 0, false)) return true;
    }
    return false;
}

void AssetScope::allow_file(const fs::path& path) {
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    // A file that does not exist at this moment is not added. What is stored is the target of any
    // link, so pointing the link elsewhere later does not extend the permission.
    if (ec) return;
    std::lock_guard lock(mutex_);
    files_.insert(real.string());
}

AssetScope& asset_scope() {
    static AssetScope scope;
    return scope;
}

}  // namespace lib
