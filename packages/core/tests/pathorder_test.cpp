#include "pathorder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(PathOrder, ComparesComponentByComponent) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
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
        EXPECT_EQ(pathorder::compare(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST(PathOrder, SortUniqueDropsEqualPaths) {
    std::vector<std::string> paths = {"/p/a b", "/p/a/c", "/p//a/c", "/p/./a/c", "/p/a", "/p/a/c/"};
    pathorder::sort_unique(paths);
    EXPECT_EQ(paths, (std::vector<std::string>{"/p/a", "/p/a/c", "/p/a b"}));
}

TEST(PathOrder, ParentAndFileName) {
    struct Case {
        const char* path;
        const char* parent;
        const char* name;
    };
    const Case cases[] = {
        {"/a/b.jpg", "/a", "b.jpg"}, {"/a//b/", "/a", "b"}, {"/x", "/", "x"},
        {"x", "", "x"},              {"/", "", ""},         {"a/b", "a", "b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pathorder::parent(c.path), c.parent) << c.path;
        EXPECT_EQ(pathorder::file_name(c.path), c.name) << c.path;
    }
}

}  // namespace
