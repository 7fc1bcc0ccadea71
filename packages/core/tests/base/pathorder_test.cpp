/*
 * Pins down an order of paths that goes component by component, and the helpers that share its
 * idea of a component: normal form, parent and file name. Tables fix the corner cases, and a
 * random test holds the fast comparison to the plain one. Sorting then relies on spellings of one
 * path comparing equal.
 */
#include "base/pathorder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

TEST(PathOrder, ComparesComponentByComponent) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // Repeated slashes, a trailing slash and inner "." components do not count, while a leading
    // "." does. A path sorts before its own extensions, and bytes compare as unsigned, so 0xFF
    // comes after "a".
    const Case cases[] = {
        // Byte order of whole texts would put "a b" first (' ' < '/').
        {"/x/a/b", "/x/a b", -1},
        {"/x/a", "/x/a.jpg", -1},
        {"/x/B", "/x/a", -1},
        {"/x/a/z", "/x/ab", -1},
        {"/a/b", "/a//b", 0},
        {"/a/b", "/a/./b", 0},
        {"/a/b", "/a/b/", 0},
        {"/a/b", "/a/b/.", 0},
        {"/a", "a", -1},
        {"./a", "a", -1},
        {"../a", "a", -1},
        {"/a", "/a/b", -1},
        {"", "/", -1},
        {"/\xff", "/a", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pathorder::compare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign, which sorting depends on.
        EXPECT_EQ(pathorder::compare(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST(PathOrder, ShortcutAgreesWithComponentComparison) {
    // Short random paths over an alphabet rich in separators and dots reach every
    // corner of the shortcut: roots, "." and ".." components, doubled and trailing "/".
    std::mt19937 rng(7);
    const std::string alphabet = "ab /.-";
    auto random_path = [&] {
        std::string p;
        for (size_t n = rng() % 7; n > 0; --n) p += alphabet[rng() % alphabet.size()];
        return p;
    };
    for (int i = 0; i < 200'000; ++i) {
        // A third of the pairs share a whole prefix, which independent short strings would seldom
        // do.
        std::string a = random_path(), b = rng() % 3 == 0 ? a + random_path() : random_path();
        ASSERT_EQ(pathorder::compare(a, b), pathorder::compare_by_components(a, b))
            << '"' << a << "\" vs \"" << b << '"';
        ASSERT_EQ(pathorder::is_normal(a), pathorder::normal_form(a) == a) << '"' << a << '"';
    }
}

TEST(PathOrder, SortUniqueDropsEqualPaths) {
    std::vector<std::string> paths = {"/p/a b", "/p/a/c", "/p//a/c", "/p/./a/c", "/p/a", "/p/a/c/"};
    pathorder::sort_unique(paths);
    // Four spellings of "/p/a/c" collapse into one. It precedes "/p/a b" because component "a"
    // sorts before "a b".
    EXPECT_EQ(paths, (std::vector<std::string>{"/p/a", "/p/a/c", "/p/a b"}));
}

TEST(PathOrder, NormalFormWritesTheComponents) {
    struct Case {
        const char* path;
        const char* normal;
    };
    // ".." stays as written, since resolving it by text would be wrong across symbolic links.
    const Case cases[] = {
        {"/a//b/./c/", "/a/b/c"}, {"/", "/"}, {"./a/.", "./a"}, {"a//b", "a/b"}, {"", ""}, {"/../a", "/../a"},
    };
    for (const auto& c : cases) EXPECT_EQ(pathorder::normal_form(c.path), c.normal) << c.path;
}

TEST(PathOrder, ParentAndFileName) {
    struct Case {
        const char* path;
        const char* parent;
        const char* name;
    };
    // A trailing slash is ignored, and the root has neither parent nor name.
    const Case cases[] = {
        {"/a/b.jpg", "/a", "b.jpg"}, {"/a//b/", "/a", "b"}, {"/x", "/", "x"}, {"x", "", "x"}, {"/", "", ""},
        {"a/b", "a", "b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pathorder::parent(c.path), c.parent) << c.path;
        EXPECT_EQ(pathorder::file_name(c.path), c.name) << c.path;
    }
}

}  // namespace
