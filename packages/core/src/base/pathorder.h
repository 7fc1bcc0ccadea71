// The order of paths used wherever paths are sorted or de-duplicated: component by
// component, each component as a byte string. Empty and "." components inside a
// path are not components, so /a//b, /a/./b and /a/b/ equal /a/b.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pathorder {

// Negative, zero or positive as a sorts before, equal to or after b.
// A root ("/") sorts before a leading ".", which sorts before "..", which sorts
// before any other component.
int compare(std::string_view a, std::string_view b);

// The same order computed component by component without shortcuts (for tests).
int compare_by_components(std::string_view a, std::string_view b);

// True when a sorts before b.
inline bool less(std::string_view a, std::string_view b) {
    return compare(a, b) < 0;
}

// True when the paths are equal component by component.
inline bool equal(std::string_view a, std::string_view b) {
    return compare(a, b) == 0;
}

// Comparator for sorting containers of paths.
struct Less {
    bool operator()(std::string_view a, std::string_view b) const { return compare(a, b) < 0; }
};

// Sorts the paths in path order and removes those equal to a path before them.
void sort_unique(std::vector<std::string>& paths);

// The path written from its components: one "/" between them, no "." components,
// no trailing "/" (so equal paths give the same text).
std::string normal_form(std::string_view path);

// True when the path is its own normal form.
bool is_normal(std::string_view path);

// The parent of a path by components ("" for a single relative component, "/" for "/x").
std::string_view parent(std::string_view path);

// The last component of a path ("" for "/" or an empty path).
std::string_view file_name(std::string_view path);

}  // namespace pathorder
