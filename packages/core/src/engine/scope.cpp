#include "engine/scope.h"

#include <filesystem>
#include <system_error>

#include "engine/engine.h"
#include "library/files.h"

namespace engine {

namespace {

namespace fs = std::filesystem;

// The path with links resolved as far as it exists, the rest taken lexically.
std::optional<std::string> resolved(std::string_view path) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::path(path), ec);
    if (ec) return std::nullopt;
    std::string text = p.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// True when `path` is `root` or lies below it through names a listing walks into.
bool below(std::string_view path, std::string_view root) {
    if (path == root) return true;
    const size_t start = root == "/" ? 1 : root.size() + 1;
    if (path.size() <= start || !path.starts_with(root) || (root != "/" && path[root.size()] != '/')) return false;
    std::string_view rest = path.substr(start);
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        std::string_view name = rest.substr(0, slash);
        if (name.empty() || files::is_ignored_name(name)) return false;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return true;
}

}  // namespace

void remember_scanned(Engine& engine, const std::vector<std::string>& folders) {
    std::vector<std::string> roots;
    for (const std::string& folder : folders) {
        if (auto root = resolved(folder)) roots.push_back(std::move(*root));
    }
    engine.scanned.with([&](std::set<std::string>& set) { set.insert(roots.begin(), roots.end()); });
}

bool in_scanned(const Engine& engine, std::string_view path) {
    auto file = resolved(path);
    if (!file) return false;
    return engine.scanned.with([&](const std::set<std::string>& set) {
        for (const std::string& root : set) {
            if (below(*file, root)) return true;
        }
        return false;
    });
}

}  // namespace engine
