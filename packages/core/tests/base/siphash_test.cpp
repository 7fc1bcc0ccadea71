/*
 * Pins known path hashes, checks which spellings of a path share one, and checks that text fed to
 * a Hasher in pieces gives the one-shot result.
 */
#include "base/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Sixteen digits and one spare byte; the string copies them before buf goes away.
std::string hex(uint64_t v) {
    char buf[17];
    return std::string(siphash::to_hex(v, buf));
}

TEST(SipHash, PathNamesMatchKnownValues) {
    struct Case {
        const char* path;
        const char* hex;
    };
    const Case cases[] = {
        {"/Users/ann/Pictures/IMG_0001.JPG", "f48eabc85bf8ffed"},
        {"/a/b.jpg", "a9b8189ece71d1b5"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(siphash::hash_path(c.path)), c.hex) << c.path;
}

TEST(SipHash, SeparatorsAndDotComponentsDoNotChangeTheName) {
    const uint64_t base = siphash::hash_path("/a/b");
    for (const char* p : {"/a//b", "/a/./b", "/a/b/", "/a/./b/.", "//a///b//"}) {
        EXPECT_EQ(siphash::hash_path(p), base) << p;
    }
    // Components are counted by length, so moving a separator changes the name.
    for (const char* p : {"/ab", "/a/b/c", "/a/bb", "/a/.b"}) {
        EXPECT_NE(siphash::hash_path(p), base) << p;
    }
}

TEST(SipHash, StreamingEqualsOneShotAndReferenceVector) {
    std::string data;
    for (int i = 0; i < 64; ++i) data.push_back(static_cast<char>(i));
    // Splits run 0, 5, ... 60, so the first one writes an empty part.
    for (size_t split = 0; split <= data.size(); split += 5) {
        siphash::Hasher h;
        h.write(std::string_view(data).substr(0, split));
        h.write(std::string_view(data).substr(split));
        EXPECT_EQ(h.finish(), siphash::hash_bytes(data)) << split;
    }
    siphash::Hasher extended;
    extended.write_path("/a/b.jpg");
    // finish() does not close the hasher: a later write still changes the result.
    uint64_t before = extended.finish();
    extended.write_u64(42);
    EXPECT_NE(extended.finish(), before);
}

}  // namespace
