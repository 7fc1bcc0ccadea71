/*
 * Checks the JSON parser, the writer and the UTF-8 clean-up, then the request and reply functions
 * of messages.cpp that rest on them. The typed accessors give nothing on a mismatch, and request
 * parsing relies on that to tell bad fields from good ones. Written text is also parsed again to
 * show that escaping survives the round trip.
 */
#include "common/json_line.h"

#include <gtest/gtest.h>

#include "common/messages.h"
#include "testsupport.h"

namespace common {
namespace {

TEST(JsonLine, ParsesValuesAndRefusesWhatIsNotJson) {
    auto v = parse_json(R"( {"a":1,"b":-2.5,"c":"x\/y\u00e9\ud83d\ude00","d":[true,false,null],"e":{}} )");
    ASSERT_TRUE(v && v->is_object());
    EXPECT_EQ(testsupport::member(*v, "a").as_int(), 1);
    // A fraction is not truncated to -2; as_int gives nothing.
    EXPECT_EQ(testsupport::member(*v, "b").as_int(), std::nullopt);
    EXPECT_EQ(testsupport::member(*v, "b").as_number(), -2.5);
    EXPECT_EQ(*testsupport::member(*v, "c").as_string(), "x/y\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(testsupport::member(*v, "d").as_array()->size(), 3u);
    EXPECT_EQ(v->find("zz"), nullptr);

    // Mostly near misses that a lenient parser would accept: trailing commas, a leading zero,
    // single quotes, a raw tab inside a string, text after the value.
    for (const char* bad : {"", "{", "{\"a\":}", "{\"a\":1,}", "[1,]", "01", "1.", "-", "{'a':1}", "tru",
                            "{\"a\":1} x", "\"tab\there\"", "\"\\x\"", "1e", "NaN"}) {
        EXPECT_FALSE(parse_json(bad)) << bad;
    }
    // Depth 100 is refused and 60 accepted, so the limit lies in between and is not pinned
    // exactly.
    EXPECT_FALSE(parse_json(std::string(100, '[') + std::string(100, ']'))) << "nesting is bounded";
    EXPECT_TRUE(parse_json(std::string(60, '[') + std::string(60, ']')));
    // Beyond 64 bits an integer is read as a number, not silently wrapped.
    auto big = parse_json("123456789012345678901234");
    ASSERT_TRUE(big);
    // In a decode request, a "max" this large therefore ends as a BadRequest.
    EXPECT_EQ(big->as_int(), std::nullopt);
}

TEST(JsonLine, WriterIsCompactAndEscapes) {
    JsonWriter w;
    w.add("id", 7).add("error", "cannot decode /a \"b\"\n\x01").add("hw", true).add("x", 0.1);
    EXPECT_EQ(w.str(), R"({"id":7,"error":"cannot decode /a \"b\"\n\u0001","hw":true,"x":0.1})");
    auto back = parse_json(w.str());
    ASSERT_TRUE(back);
    EXPECT_EQ(*testsupport::member(*back, "error").as_string(), "cannot decode /a \"b\"\n\x01");
}

// Each byte that cannot be part of valid UTF-8 is replaced by its own EF BF BD, so the three-byte
// surrogate gives three of them. The literals are split before "b" because a hex escape would
// otherwise swallow it as another digit.
TEST(JsonLine, Utf8IsSanitised) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC3", "\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (auto& c : cases) EXPECT_EQ(sanitize_utf8(c.in), c.out);
}

// An id of the wrong type only falls back to 0, but "path" must be a string and "max" a positive
// integer: 10.5 and "10" are not converted. The last case shows that a trailing carriage return
// does no harm.
TEST(Messages, DecodeRequestForms) {
    struct Case {
        const char* line;
        int kind;  // 0 request, 1 bad request, 2 skipped
        std::int64_t id;
    } cases[] = {
        {R"({"id":3,"path":"/a.jpg","max":10})", 0, 3},
        {R"({"path":"/a.jpg","max":10})", 0, 0},
        {R"({"id":"x","path":"/a.jpg","max":10})", 0, 0},
        {R"({"id":4,"path":"/a.jpg","max":0})", 1, 4},
        {R"({"id":5,"path":"/a.jpg","max":-5})", 1, 5},
        {R"({"id":6,"max":10})", 1, 6},
        {R"({"id":7,"path":3,"max":10})", 1, 7},
        {R"({"id":8,"path":"/a","max":10.5})", 1, 8},
        {R"({"id":9,"path":"/a","max":"10"})", 1, 9},
        {"", 2, 0},
        {"[1,2]", 2, 0},
        {"hello", 2, 0},
        {"{\"id\":1,\"path\":\"/a\",\"max\":1}\r", 0, 1},
    };
    for (auto& c : cases) {
        auto r = parse_decode_request(c.line);
        // index() follows the order of the alternatives in DecodeRequestLine, so reordering that
        // variant breaks these kind numbers.
        ASSERT_EQ(static_cast<int>(r.index()), c.kind) << c.line;
        if (c.kind == 0) {
            EXPECT_EQ(std::get<DecodeRequest>(r).id, c.id) << c.line;
        } else if (c.kind == 1) {
            EXPECT_EQ(std::get<BadRequest>(r).id, c.id) << c.line;
        }
    }
    auto r = std::get<DecodeRequest>(parse_decode_request(R"({"path":"p","max":5,"managed":true,"hw":false})"));
    EXPECT_TRUE(r.managed);
    EXPECT_EQ(r.hw, false);
    // The number 1 does not count as true.
    r = std::get<DecodeRequest>(parse_decode_request(R"({"path":"p","max":5,"managed":1,"hw":null})"));
    EXPECT_FALSE(r.managed);
    EXPECT_EQ(r.hw, std::nullopt);
}

// Comparing whole texts fixes the key order as well, and shows that "hw" is left out when false.
TEST(Messages, ReplyTexts) {
    EXPECT_EQ(decoded_head(1, 750, 1000, 3000, 4000, false), R"({"id":1,"w":750,"h":1000,"ow":3000,"oh":4000})");
    EXPECT_EQ(decoded_head(2, 1, 1, 1, 1, true), R"({"id":2,"w":1,"h":1,"ow":1,"oh":1,"hw":true})");
    EXPECT_EQ(decode_failure_head(3, "/x/y.png"), R"({"id":3,"error":"cannot decode /x/y.png"})");
    EXPECT_EQ(bad_request_head(0), R"({"id":0,"error":"bad request"})");
    EXPECT_EQ(info_row(4000, 6000, false), R"({"w":4000,"h":6000,"hdr":false})");
}

}  // namespace
}  // namespace common
