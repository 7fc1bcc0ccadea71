// The safetensors header of downloaded files: the well-formed layout the hub writes, and
// every malformed header refused before any tensor byte is trusted.
#include "models/safetensors.h"

#include <gtest/gtest.h>

#include "testsupport.h"

namespace {

using safetensors::Tensor;

// 8-byte little-endian length, then the header text.
std::string with_length(std::string_view header, uint64_t length) {
    std::string out;
    // Writes the lowest byte first by shifting, whatever the byte order of the host: 93 becomes
    // 0x5d followed by seven zero bytes.
    for (int i = 0; i < 8; ++i) out += static_cast<char>((length >> (8 * i)) & 0xff);
    return out + std::string(header);
}

TEST(Safetensors, ReadsTheFileTheWriterLaysOut) {
    const std::string file = testsupport::safetensors({"--metadata", "format=pt"});
    // The size adds up as 8 length bytes + 112 header bytes + 512 * 768 * 4 = 1,572,864 data
    // bytes.
    ASSERT_EQ(file.size(), 1'572'984u);  // the size of the real dense projection's file
    auto length = safetensors::header_length(file, file.size());
    ASSERT_TRUE(length) << length.error();
    EXPECT_EQ(*length, 112u);
    // read_header gets the header text without its length prefix, but the size of the whole file,
    // which it needs to check where the data ends. The data starts at 8 + 112 = 120.
    auto h = safetensors::read_header(std::string_view(file).substr(8, *length), file.size());
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h->data_start, 120u);
    // The offsets count from data_start, not from the start of the file, so the only tensor begins
    // at 0.
    EXPECT_EQ(h->tensors, (std::vector<Tensor>{{"linear.weight", "F32", {512, 768}, 0, 1'572'864}}));

    // Several tensors, listed in any order, tile the data.
    const std::string two = testsupport::safetensors({"--tensor", "b", "F16", "3,2", "--tensor", "a", "U8", "5"});
    auto n = safetensors::header_length(two, two.size());
    ASSERT_TRUE(n);
    auto h2 = safetensors::read_header(std::string_view(two).substr(8, *n), two.size());
    ASSERT_TRUE(h2) << h2.error();
    // "b" takes 3 * 2 * 2 = 12 bytes and "a" the next 5, up to 17. "b" comes first although "a"
    // sorts before it by name.
    EXPECT_EQ(h2->tensors, (std::vector<Tensor>{{"b", "F16", {3, 2}, 0, 12}, {"a", "U8", {5}, 12, 17}}));
}

TEST(Safetensors, RefusesMalformedLengths) {
    struct Case {
        std::string first8;
        // Passed apart from the bytes, so a case can claim a file of 1 << 30 bytes without
        // building one.
        uint64_t file_size;
        std::string error_part;
    };
    // The last two cases sit on either side of the limit: in a file of 100 bytes, 8 + 92 just fits
    // and 8 + 93 is one too many. The all-ones length would wrap to 7 if 8 were added to it in 64
    // bits, yet it must still be refused as too large.
    const Case cases[] = {
        {"abc", 3, "too short"},
        {with_length("", 0), 100, "empty"},
        {with_length("", safetensors::kMaxHeader + 1), 1u << 30, "more than allowed"},
        {with_length("", ~uint64_t{0}), 1u << 30, "more than allowed"},
        {with_length("", 93), 100, "runs past the end"},
        {with_length("", 92), 100, ""},
    };
    for (const auto& c : cases) {
        auto r = safetensors::header_length(c.first8, c.file_size);
        // An empty error_part marks a case that must succeed. It needs its own branch, because
        // searching for an empty string finds it in any message.
        if (c.error_part.empty()) {
            EXPECT_TRUE(r) << r.error();
            continue;
        }
        ASSERT_FALSE(r) << c.error_part;
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
}

TEST(Safetensors, RefusesMalformedHeaders) {
    // Each header is followed by `data` bytes in a file of 8 + header + data bytes.
    struct Case {
        std::string header;
        uint64_t data;
        std::string error_part;
    };
    // Four F32 values fill exactly 16 bytes, so this entry is valid on its own and the cases built
    // on it fail only for what they add or change.
    const std::string t = R"("t":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]})";
    // Blanks after the object are accepted, one before it is not. In the shape of 2^32 by 2^32 the
    // element count is 2^64, which wraps to 0 in 64 bits, and the mismatch must still be reported.
    // Both "gap or overlap" cases end at byte 6, where the file ends, so only the tiling is wrong:
    // [0,4] and [2,6] share two bytes, [0,2] and [4,6] leave two uncovered.
    const Case cases[] = {
        {"{" + t + "}", 16, ""},
        {"{" + t + "}    ", 16, ""},
        {R"({"__metadata__":{"format":"pt"},)" + t + "}", 16, ""},
        {"[" + t + "]", 16, "not a JSON object"},
        {" {" + t + "}", 16, "not a JSON object"},
        {"{" + t + "}x", 16, "trailing characters"},
        {"{" + t + "", 16, "not valid"},
        {"{" + t + "," + t + "}", 32, "names \"t\" twice"},
        {R"({"t":{"dtype":"F32","shape":[2,2]}})", 16, "all needed"},
        {R"({"t":{"dtype":"F32","dtype":"F32","shape":[2,2],"data_offsets":[0,16]}})", 16, "repeated member"},
        {R"({"t":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16],"extra":1}})", 16, "\"extra\""},
        {R"({"t":{"dtype":"F31","shape":[2,2],"data_offsets":[0,16]}})", 16, "unknown dtype"},
        {R"({"t":{"dtype":7,"shape":[2,2],"data_offsets":[0,16]}})", 16, "invalid type"},
        {R"({"t":{"dtype":"F32","shape":[2,-2],"data_offsets":[0,16]}})", 16, "not valid"},
        {R"({"t":{"dtype":"F32","shape":[2,2.5],"data_offsets":[0,16]}})", 16, "not valid"},
        {R"({"t":{"dtype":"F32","shape":[2,2],"data_offsets":[0]}})", 16, "two numbers"},
        {R"({"t":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16,16]}})", 16, "two numbers"},
        {R"({"t":{"dtype":"F32","shape":[2,2],"data_offsets":[16,0]}})", 16, "outside the file"},
        {R"({"t":{"dtype":"F32","shape":[2,2],"data_offsets":[0,20]}})", 16, "outside the file"},
        {R"({"t":{"dtype":"F32","shape":[2,3],"data_offsets":[0,16]}})", 16, "does not match its shape"},
        {R"({"t":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,16]}})", 16,
         "does not match its shape"},
        {"{" + t + "}", 20, "do not end where the file ends"},
        {R"({"a":{"dtype":"U8","shape":[4],"data_offsets":[0,4]},"b":{"dtype":"U8","shape":[4],"data_offsets":[2,6]}})",
         6, "gap or overlap"},
        {R"({"a":{"dtype":"U8","shape":[2],"data_offsets":[0,2]},"b":{"dtype":"U8","shape":[2],"data_offsets":[4,6]}})",
         6, "gap or overlap"},
        {R"({"__metadata__":{"format":1},)" + t + "}", 16, "not valid"},
        {R"({"__metadata__":{"a":"x","a":"y"},)" + t + "}", 16, "repeats a name"},
        {std::string(200, '[') , 16, "not a JSON object"},
        {"{\"t\":" + std::string(200, '[') + std::string(200, ']') + "}", 16, "not valid"},
    };
    for (const auto& c : cases) {
        // No tensor bytes are built: the reader sees the header text and a total size. With `t`
        // and 20 data bytes, the tensors end 4 bytes before the file does.
        auto r = safetensors::read_header(c.header, 8 + c.header.size() + c.data);
        if (c.error_part.empty()) {
            EXPECT_TRUE(r) << c.header << ": " << r.error();
            continue;
        }
        // Stops the test on an unexpected success, as the next line reads an error that would not
        // be there.
        ASSERT_FALSE(r) << c.header;
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.header << ": " << r.error();
    }
    // A header that does not fit its file is refused before it is parsed.
    EXPECT_FALSE(safetensors::read_header("{}", 9));
    // Here the file has room to spare, so it is the empty header itself that is refused.
    EXPECT_FALSE(safetensors::read_header("", 100));
}

}  // namespace
