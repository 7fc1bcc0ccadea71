#include "base/pathorder.h"

#include <algorithm>

namespace pathorder {

namespace {

// Kind of a component, in sort order.
enum class Kind { root, cur_dir, parent_dir, normal, end };

struct Cursor {
    std::string_view s;
    size_t i = 0;
    bool first = true;

    // The next component and its kind; Kind::end when none is left.
    Kind next(std::string_view& out) {
        if (first) {
            first = false;
            if (!s.empty() && s[0] == '/') {
                i = 1;
                out = "/";
                return Kind::root;
            }
            // A leading "." is kept: "./a" is not the same as "a".
            if (s == "." || s.starts_with("./")) {
                i = 1;
                out = ".";
                return Kind::cur_dir;
            }
        }
        for (;;) {
            while (i < s.size() && s[i] == '/') ++i;
            if (i >= s.size()) return Kind::end;
            size_t j = s.find('/', i);
            if (j == std::string_view::npos) j = s.size();
            std::string_view c = s.substr(i, j - i);
            i = j;
            if (c == ".") continue;
            out = c;
            return c == ".." ? Kind::parent_dir : Kind::normal;
        }
    }
};

}  // namespace

namespace {

// The component of `s` that starts at `start`.
std::string_view component_at(std::string_view s, size_t start) {
    size_t end = s.find('/', start);
    return s.substr(start, (end == std::string_view::npos ? s.size() : end) - start);
}

bool special(std::string_view c) {
    return c.empty() || c == "." || c == "..";
}

}  // namespace

int compare_by_components(std::string_view a, std::string_view b) {
    Cursor ca{a}, cb{b};
    for (;;) {
        std::string_view x, y;
        Kind kx = ca.next(x), ky = cb.next(y);
        if (kx == Kind::end || ky == Kind::end) {
            if (kx == ky) return 0;
            return kx == Kind::end ? -1 : 1;
        }
        if (kx != ky) return kx < ky ? -1 : 1;
        int c = x.compare(y);
        if (c != 0) return c < 0 ? -1 : 1;
    }
}

std::string normal_form(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    Cursor c{path};
    std::string_view part;
    for (Kind k; (k = c.next(part)) != Kind::end;) {
        if (k != Kind::root && !out.empty() && out != "/") out += '/';
        out += part;
    }
    return out;
}

int compare(std::string_view a, std::string_view b) {
    // Fast path: the bytes before the first difference are shared, so they hold the
    // same components; the components holding the difference then decide, unless one
    // of them is empty, "." or "..", or they are equal (a trailing "/" or "." may follow).
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    if (i == n && a.size() == b.size()) return 0;
    size_t slash = i == 0 ? std::string_view::npos : a.rfind('/', i - 1);
    size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view x = component_at(a, start), y = component_at(b, start);
    if (x == y || special(x) || special(y)) return compare_by_components(a, b);
    int c = x.compare(y);
    return c < 0 ? -1 : 1;
}

bool is_normal(std::string_view path) {
    if (path.size() > 1 && path.back() == '/') return false;
    return !path.ends_with("/.") && path.find("//") == std::string_view::npos &&
           path.find("/./") == std::string_view::npos;
}

void sort_unique(std::vector<std::string>& paths) {
    std::sort(paths.begin(), paths.end(), Less{});
    auto last =
        std::unique(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) { return equal(a, b); });
    paths.erase(last, paths.end());
}

std::string_view parent(std::string_view path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    if (end == 0 || (end == 1 && path[0] == '/')) return {};
    size_t slash = path.rfind('/', end - 1);
    if (slash == std::string_view::npos) return {};
    while (slash > 0 && path[slash - 1] == '/') --slash;
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string_view file_name(std::string_view path) {
    size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
    size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    if (end <= begin) return {};
    return path.substr(begin, end - begin);
}

}  // namespace pathorder
