#include "shell/asset_scope.h"

#include <unistd.h>

#include <cstdlib>

#include "shell/setup.h"

namespace assets {

namespace fs = std::filesystem;

namespace {

// True when `path` is `folder` itself or lies below it, component by component.
bool below(const fs::path& path, const fs::path& folder) {
    if (folder.empty()) return false;
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

fs::path env_folder(const char* name) {
    const char* v = std::getenv(name);
    return v && v[0] == '/' ? fs::path(v).lexically_normal() : fs::path();
}

// The folder as the scope compares it: links resolved where it exists.
fs::path real(const fs::path& folder) {
    if (folder.empty()) return folder;
    std::error_code ec;
    fs::path p = fs::weakly_canonical(folder, ec);
    return ec ? folder.lexically_normal() : p;
}

}  // namespace

Scope app_scope(const fs::path& data_folder) {
    Scope s;
    fs::path home = env_folder("HOME");
    fs::path cache = env_folder("XDG_CACHE_HOME");
    if (cache.empty() && !home.empty()) cache = home / ".cache";
    for (const fs::path& folder : {cache, lib::app_cache_dir(), fs::path("/media"), fs::path("/mnt"),
                                   fs::path("/run/media"), home}) {
        if (!folder.empty()) s.allowed.push_back(real(folder));
    }
    s.forbidden.push_back(real(data_folder));
    s.home = real(home);
    return s;
}

fs::path resolve(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return {};
    std::error_code ec;
    fs::path p(path);
    if (fs::is_symlink(fs::symlink_status(p, ec))) {
        fs::path target = fs::read_symlink(p, ec);
        if (ec) return {};
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    if (fs::exists(p, ec)) {
        p = fs::canonical(p, ec);
        if (ec) return {};
    }
    if (!p.is_absolute()) return {};
    return p.lexically_normal();
}

bool allowed(const Scope& scope, const std::string& path) {
    fs::path p = resolve(path);
    if (p.empty()) return false;
    for (const fs::path& f : scope.forbidden) {
        if (below(p, f)) return false;
    }
    bool in_scope = false;
    for (const fs::path& f : scope.allowed) {
        if (!below(p, f)) continue;
        if (f == scope.home) {
            // Below the home folder nothing hidden: no dot files, no ~/.ssh, no ~/.config.
            fs::path rest = p.lexically_relative(f);
            bool hidden = false;
            for (const auto& part : rest) hidden = hidden || (part.native().starts_with('.') && part != ".");
            if (hidden) continue;
        }
        in_scope = true;
        break;
    }
    return in_scope;
}

}  // namespace assets
