/*
 * Runs tables of strings through the UTF-8 repair, lower-casing and trimming helpers. Input that
 * is not valid UTF-8 is part of the contract: it comes out with replacement characters, also when
 * it is lower-cased.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace {

// U+FFFD in UTF-8, a macro so that it joins with the literals beside it.
#define R "\xEF\xBF\xBD"

TEST(Text, LossyUtf8ReplacesEachMaximalInvalidSubpart) {
    struct Case {
        std::string in;
        std::string out;
    };
    // In the third row F1 80 80, E1 80 and C2 are each the broken start of one character, so three
    // marks stand before b, not six.
    const Case cases[] = {
        {"plain ascii", "plain ascii"},
        {"中文 ok", "中文 ok"},
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" R R R "b" R "c" R R "d"},
        {"\xED\xA0\x80", R R R},  // a surrogate is not a valid prefix after ED
        {"\xC0\xAF", R R},        // overlong forms never start a sequence
        {"\xE0\x80\x80", R R R},
        {"\xF4\x90\x80\x80", R R R R},  // above U+10FFFF
        {"\xF0\x9F\x98", R},            // truncated at the end
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xFF\xFE", R R},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::lossy_utf8(c.in), c.out);
        EXPECT_EQ(text::is_utf8(c.in), c.in == c.out);
    }
}

TEST(Text, FullUnicodeLowerCase) {
    struct Case {
        const char* in;
        const char* out;
    };
    // "\xFF" and "A" are separate literals because a hex escape would take the A as a further
    // digit.
    const Case cases[] = {
        {"IMG_0001.JPG", "img_0001.jpg"},
        {"ÀÉÎÕÜ", "àéîõü"},
        {"\xC4\xB0", "i\xCC\x87"},  // İ becomes i and a combining dot
        {"ΟΔΟΣ", "οδος"},           // final sigma
        {"ẞ", "ß"},
        {"ＡＢＣ", "ａｂｃ"},
        {"\xFF"
         "A",
         R "a"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::to_lower(c.in), c.out) << c.in;
    // The ASCII variants leave the bytes of À alone, so À and à stay different.
    EXPECT_EQ(text::ascii_lower("ÀB.JPG"), "Àb.jpg");
    EXPECT_TRUE(text::ascii_iequal("@EADIR", "@eaDir"));
    EXPECT_FALSE(text::ascii_iequal("À", "à"));
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"   ", ""},
        {"  http://proxy:8080  ", "http://proxy:8080"},
        {"\u3000\t\n名前\u00A0\u2003", "名前"},
        {"a b", "a b"},
        {"\u200Bx", "\u200Bx"},  // zero-width space is not white space
    };
    for (const auto& c : cases) EXPECT_EQ(text::trim(c.in), c.out) << c.in;
}

}  // namespace
