/*
 * Pins down how command-line numbers are read: the whole text has to be a number, and anything
 * else gives nothing instead of a partial value. par_option builds on this and falls back to the
 * given default.
 */
#include "common/args.h"

#include <gtest/gtest.h>

namespace common {
namespace {

// The row of nines does not fit 64 bits and must give nothing, not a clamped value.
TEST(Args, Integers) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> want;
    } cases[] = {{"12", 12},         {"+7", 7},        {"-3", -3},      {"0", 0},   {"12px", std::nullopt},
                 {" 1", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt}, {"1.0", std::nullopt},
                 {"99999999999999999999", std::nullopt}};
    for (auto& c : cases) EXPECT_EQ(parse_int_arg(c.text), c.want) << c.text;
}

TEST(Args, Doubles) {
    struct Case {
        const char* text;
        std::optional<double> want;
    } cases[] = {{"0.5", 0.5}, {"1", 1.0}, {"-2e1", -20.0}, {" 0.5", std::nullopt}, {"0.5 ", std::nullopt},
                 {"x", std::nullopt}, {"", std::nullopt}};
    for (auto& c : cases) EXPECT_EQ(parse_double_arg(c.text), c.want) << c.text;
}

TEST(Args, ParOption) {
    using V = std::vector<std::string>;
    EXPECT_EQ(par_option(V{"serve"}, 4), 4);
    EXPECT_EQ(par_option(V{"serve", "--par", "8"}, 4), 8);
    // The first --par wins, so the result is 2 and not 9.
    EXPECT_EQ(par_option(V{"--par", "2", "serve", "--par", "9"}, 4), 2);
    EXPECT_EQ(par_option(V{"serve", "--par"}, 4), 4);
    EXPECT_EQ(par_option(V{"serve", "--par", "x"}, 4), 4);
    // A readable value comes back as it is, even below zero.
    EXPECT_EQ(par_option(V{"serve", "--par", "-3"}, 4), -3);
}

}  // namespace
}  // namespace common
