#include "base/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
    };
    for (const auto& [plain, coded] : cases) {
        EXPECT_EQ(base64::encode(bytes_of(plain)), coded);
        auto strict = base64::decode(coded);
        ASSERT_TRUE(strict) << coded << ": " << strict.error();
        EXPECT_EQ(*strict, bytes_of(plain));
        EXPECT_EQ(base64::decode_lenient(coded), bytes_of(plain));
    }
}

TEST(Base64, StrictDecodingSaysWhatIsWrong) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Zm9v!A==", "Invalid symbol 33, offset 4."},
        {"Zm9v YQ==", "Invalid symbol 32, offset 4."},
        {"Zg==Zg==", "Invalid symbol 61, offset 2."},
        {"Zg", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"Zm8", "Invalid padding"},
        {"Zm8==", "Invalid padding"},
        {"Zm9vY", "Invalid input length: 5"},
        {"Z===", "Invalid input length: 1"},
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
    };
    for (const auto& [coded, want] : cases) {
        auto got = base64::decode(coded);
        ASSERT_FALSE(got) << coded;
        EXPECT_EQ(got.error(), want) << coded;
    }
}

TEST(Base64, LenientDecodingReadsGroupsOfFour) {
    struct Case {
        std::string coded;
        std::optional<std::vector<uint8_t>> want;
    };
    const std::vector<Case> cases = {
        {"AAAAAA==", std::vector<uint8_t>{0, 0, 0, 0}},
        {"AAA=", std::vector<uint8_t>{0, 0}},
        {"AA==AAAA", std::vector<uint8_t>{0, 0, 0, 0}},  // padding inside the text ends only its group
        {"A===", std::vector<uint8_t>{0}},
        {"====", std::vector<uint8_t>{0}},
        {"/=/A", std::vector<uint8_t>{0xfc, 0x0f, 0xc0}},  // a "=" inside a group counts as zero bits
        {"Zh==", std::vector<uint8_t>{0x66}},             // stray low bits are dropped
        {"", std::vector<uint8_t>{}},
        {"AAA", std::nullopt},
        {"AAAAA", std::nullopt},
        {"AA!A", std::nullopt},
        {"AAAAAAA-", std::nullopt},
        {"AAAA\xc3\xa9==", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(base64::decode_lenient(c.coded), c.want) << c.coded;
}

TEST(Base64, RandomBytesRoundTrip) {
    std::mt19937 rng(7);
    for (size_t n = 0; n < 300; ++n) {
        std::vector<uint8_t> data(n);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        std::string coded = base64::encode(data);
        ASSERT_EQ(coded.size(), base64::encoded_length(n));
        auto strict = base64::decode(coded);
        ASSERT_TRUE(strict) << strict.error();
        EXPECT_EQ(*strict, data);
        EXPECT_EQ(base64::decode_lenient(coded), data);
    }
}

}  // namespace
