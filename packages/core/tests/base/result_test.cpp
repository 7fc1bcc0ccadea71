/*
 * Shows TRY unwrapping a value or returning the error from the enclosing function at once, so the
 * first failure wins.
 */
#include "base/result.h"

#include <gtest/gtest.h>

namespace {

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return fail(std::string("not a digit: ") + c);
    return c - '0';
}

Result<int> sum2(const char* s) {
    int a = TRY(parse_digit(s[0]));
    // Reached only if the first digit parsed.
    int b = TRY(parse_digit(s[1]));
    return a + b;
}

TEST(Result, TryPassesTheFirstErrorUp) {
    EXPECT_EQ(sum2("34").value(), 7);
    EXPECT_EQ(sum2("3x").error(), "not a digit: x");
    EXPECT_EQ(sum2("y4").error(), "not a digit: y");
}

}  // namespace
