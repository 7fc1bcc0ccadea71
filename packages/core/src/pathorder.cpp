/*
 * Orders paths by their components instead of their bytes, and cuts parents and last names out of
 * path text. Two cursors walk the paths in step, and the first difference in kind or text decides.
 * Repeated slashes, trailing slashes and inner "." components do not count, while ".." is kept and
 * not resolved. The cut-out parts are views into the caller's text and live only as long as it
 * does.
 */
#include "pathorder.h"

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

int compare(std::string_view a, std::string_view b) {
    if (a == b) return 0;
    Cursor ca{a}, cb{b};
    for (;;) {
        std::string_view x, y;
        Kind kx = ca.next(x), ky = cb.next(y);
        // A path that ends first sorts first, so a directory comes before its contents. By bytes
        // "a.b" would precede "a/b"; here "a" is less than "a.b", so "a/b" comes first.
        if (kx == Kind::end || ky == Kind::end) {
            if (kx == ky) return 0;
            return kx == Kind::end ? -1 : 1;
        }
        if (kx != ky) return kx < ky ? -1 : 1;
        int c = x.compare(y);
        if (c != 0) return c < 0 ? -1 : 1;
    }
}

void sort_unique(std::vector<std::string>& paths) {
    // std::unique drops only neighbours, so the sort has to come first.
    std::sort(paths.begin(), paths.end(), Less{});
    auto last = std::unique(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) { return equal(a, b); });
    paths.erase(last, paths.end());
}

// "/a/b/" gives "/a" and "/a" gives "/"; "/" and a bare "a" give an empty view.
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
    // Reached for an empty path and for one made only of slashes.
    if (end <= begin) return {};
    return path.substr(begin, end - begin);
}

}  // namespace pathorder
