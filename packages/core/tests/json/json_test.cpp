/*
 * Checks the JSON reader, the value tree and the writer against exact texts, so the wording and
 * position of an error are as much a part of the contract as the values read. Tables of documents
 * go through a helper that turns success and failure alike into one string. Larger tests then
 * compare ways to the same answer: parsed against rewritten, parsed against skipped, written
 * against read back bit for bit. The random tests use fixed seeds, so a failing round comes back
 * on the next run.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "testsupport.h"

namespace {

struct Case {
    std::string text;
    std::string want;  // the error text, or the compact text of the value read
};

// Success and failure share one string, so a table needs a single `want` column. A document that
// is accepted by mistake shows up in the failure message as its compact text.
std::string parse_outcome(const std::string& text) {
    auto v = json::parse(text);
    return v ? json::to_string(*v) : v.error();
}

TEST(JsonReader, RejectsMalformedDocumentsWithPositionedTexts) {
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{}x", "trailing characters at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[,1]", "expected value at line 1 column 2"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[-1e400]", "number out of range at line 1 column 7"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
        {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\u12G4")", "invalid escape at line 1 column 7"},
        {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
        {"\"a\xff\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},  // an encoded surrogate
        {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},      // an overlong form
        {"[\n1,\n2\n", "EOF while parsing a list at line 4 column 0"},
        {"{\n  \"a\": 1,\n  \"b\" 2}", "expected `:` at line 3 column 7"},
        {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},  // no byte-order mark
    };
    for (const auto& c : cases) EXPECT_EQ(parse_outcome(c.text), c.want) << c.text;
}

// An integer keeps its exact form while it fits u64 or i64; one step beyond, 18446744073709551616
// or -9223372036854775809, it becomes a double. `-0` is read as a float, since an integer would
// lose the sign. Too small a magnitude, `1e-400`, reads as 0.0, although `1e400` is an error. A
// repeated name keeps its last value.
TEST(JsonReader, ReadsValuesInTheirOwnRepresentation) {
    const std::vector<Case> cases = {
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e19"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-9223372036854775809", "-9.223372036854776e18"},
        {"-0", "-0.0"},
        {"0", "0"},
        {"1e2", "100.0"},
        {"1E-2", "0.01"},
        {"1e-400", "0.0"},
        {"-2.5", "-2.5"},
        {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
        {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
        {R"("\u00e9\u4e2d")", "\"\xc3\xa9\xe4\xb8\xad\""},
        {"\"\xe4\xb8\xad\xe6\x96\x87\"", "\"\xe4\xb8\xad\xe6\x96\x87\""},
        {" [ true , false , null ] ", "[true,false,null]"},
        {"{\"b\":1,\"a\":{\"d\":[],\"c\":{}}}", R"({"a":{"c":{},"d":[]},"b":1})"},
        {R"({"a":1,"a":2})", R"({"a":2})"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_outcome(c.text), c.want) << c.text;

    // Equal texts do not show which getter answers, so the two integer limits are also read
    // through the typed getters.
    auto big = json::parse("18446744073709551615");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->get_u64(), std::numeric_limits<uint64_t>::max());
    auto neg = json::parse("-9223372036854775808");
    ASSERT_TRUE(neg);
    EXPECT_EQ(neg->get_i64(), std::numeric_limits<int64_t>::min());
    // A negative number gives no u64 at all rather than a wrapped one.
    EXPECT_FALSE(neg->get_u64());
}

// 127 open levels are accepted and the 128th is refused at its opening bracket, before anything
// inside it is read.
TEST(JsonReader, LimitsNestingTo128Levels) {
    auto nest = [](int depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    EXPECT_TRUE(json::parse(nest(127, '[', ']')));
    EXPECT_EQ(parse_outcome(nest(128, '[', ']')), "recursion limit exceeded at line 1 column 128");
    // Each `{"a":` takes 5 bytes, so 127 of them fill 635 and the 128th brace stands at column
    // 636, where the error is expected.
    std::string objects;
    for (int i = 0; i < 128; ++i) objects += "{\"a\":";
    objects += "1" + std::string(128, '}');
    EXPECT_EQ(parse_outcome(objects), "recursion limit exceeded at line 1 column 636");
    // Skipped members count as well.
    struct Empty {
        // With no fields in its table, the record treats `x` as unknown, which sends the value
        // down the skipping path instead of building a tree.
        static const json::Record<Empty>& json_record() {
            static constexpr json::Record<Empty> record{"Empty", {}};
            return record;
        }
    };
    // The outer object is level 1, so the last of the 127 arrays is level 128. It stands after the
    // 5 bytes of `{"x":`, at column 5 + 127 = 132.
    auto skipped = json::from_text<Empty>("{\"x\":" + nest(127, '[', ']') + "}");
    EXPECT_EQ(skipped.error(), "recursion limit exceeded at line 1 column 132");
}

// Sorted order compares bytes: `B` comes before `a`, and `é` comes last because its first byte is
// above the ASCII range. In insertion order a repeated name keeps its first place but takes the
// last value, so `b` stays in front with 4.
TEST(JsonReader, ObjectsKeepByteOrderOrInsertionOrder) {
    const std::string text = R"({"b":1,"é":2,"B":3,"a":{"z":0,"y":0},"b":4})";
    auto sorted = json::parse(text);
    ASSERT_TRUE(sorted);
    EXPECT_EQ(json::to_string(*sorted), R"({"B":3,"a":{"y":0,"z":0},"b":4,"é":2})");
    auto kept = json::parse(text, json::Order::insertion);
    ASSERT_TRUE(kept);
    EXPECT_EQ(json::to_string(*kept), R"({"b":4,"é":2,"B":3,"a":{"z":0,"y":0}})");

    // An object built without naming an order is sorted, and setting `width` again replaces the
    // value instead of adding a second member.
    json::Object built;
    built.set("width", 1);
    built.set("ai_score", json::Value());
    built.set("path", "p");
    built.set("width", 2);
    EXPECT_EQ(json::to_string(json::Value(built)), R"({"ai_score":null,"path":"p","width":2})");
    json::Object listed({{"z", json::Array{1, "x"}}, {"a", true}, {"m", json::Value(0.5)}}, json::Order::insertion);
    EXPECT_EQ(json::to_string(json::Value(listed)), R"({"z":[1,"x"],"a":true,"m":0.5})");
    EXPECT_EQ(json::to_string(json::Object{{"z", 1}, {"a", 2}}), R"({"a":2,"z":1})");
}

// Past a handful of members an object finds its names through an index: the same
// answers as a look through them all, whatever is set, reset or removed.
TEST(JsonReader, LargeObjectsFindEveryNameInEitherOrder) {
    for (json::Order order : {json::Order::insertion, json::Order::sorted}) {
        std::string text = "{";
        // 7919 shares no factor with 5000, so the products modulo 5000 visit each name from k0 to
        // k4999 exactly once, in a scattered order. The name's value is the step i at which it
        // came.
        for (int i = 0; i < 5000; ++i) text += "\"k" + std::to_string((i * 7919) % 5000) + "\":" + std::to_string(i) + ",";
        // A second `k17` at the very end must overwrite the one read long before, which leaves the
        // size at 5000.
        text += "\"k17\":\"again\"}";
        auto parsed = json::parse(text, order);
        ASSERT_TRUE(parsed);
        json::Object o = *parsed->get_object();
        ASSERT_EQ(o.size(), 5000u);
        EXPECT_EQ(*testsupport::member(o, "k17").get_string(), "again");
        for (int i = 0; i < 5000; ++i) {
            int name = (i * 7919) % 5000;
            // Its number was replaced by the string checked above.
            if (name == 17) continue;
            const json::Value* v = o.find("k" + std::to_string(name));
            ASSERT_TRUE(v) << name;
            EXPECT_EQ(v->get_u64(), static_cast<uint64_t>(i));
        }
        EXPECT_EQ(o.find("k5000"), nullptr);
        // Step 1 gives 7919 % 5000 = 2919. Step 543 gives 4300017 % 5000 = 17, so k17 must still
        // be found at that place although its value came last.
        if (order == json::Order::insertion) {
            EXPECT_EQ(o.begin()->key, "k0");
            EXPECT_EQ((o.begin() + 1)->key, "k2919");
            EXPECT_EQ((o.begin() + 543)->key, "k17");  // kept its first place
        } else {
            // Names sort as text, not as numbers, so `k999` comes after `k4999`.
            EXPECT_EQ((o.end() - 1)->key, "k999");
        }
        // Removing a member must not leave a stale entry behind: the second erase and the lookup
        // both miss, and setting the name again brings the size back to 5000.
        EXPECT_TRUE(o.erase("k0"));
        EXPECT_FALSE(o.erase("k0"));
        EXPECT_EQ(o.find("k0"), nullptr);
        o.set("k0", "back");
        o.set("k4999", "changed");
        EXPECT_EQ(*testsupport::member(o, "k0").get_string(), "back");
        EXPECT_EQ(*testsupport::member(o, "k4999").get_string(), "changed");
        EXPECT_EQ(o.size(), 5000u);
        // The copy has to find names by itself, after the original has been through an erase, an
        // insertion and a replacement.
        json::Object copy = o;
        EXPECT_EQ(copy, o);
        EXPECT_EQ(*testsupport::member(copy, "k4999").get_string(), "changed");
    }
}

// The text is the shortest that reads back as the same value at its own width. 123456789.0f is
// stored as 123456792, yet `123456790.0` is enough to identify it. For f32, 1e12 is still written
// out in full and 1e13 takes an exponent; for f64 the same change falls between 1e15 and 1e16. NaN
// and the infinities have no JSON form and become null.
TEST(JsonWriter, WritesShortestFloatsWithAPointOrExponent) {
    struct F32 {
        float v;
        const char* want;
    };
    const std::vector<F32> f32s = {
        {0.1f, "0.1"},
        {1.0f, "1.0"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {-2.5f, "-2.5"},
        {1e20f, "1e20"},
        {1.5e-7f, "1.5e-7"},
        {123456789.0f, "123456790.0"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e13"},
        {0.000001f, "0.000001"},
        {1e-7f, "1e-7"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : f32s) {
        std::string out;
        json::write_f32(out, c.v);
        EXPECT_EQ(out, c.want) << c.want;
    }
    struct F64 {
        double v;
        const char* want;
    };
    // The widened 0.1f needs many more digits than 0.1, because as a double it is a different
    // number from the double nearest to 0.1.
    const std::vector<F64> f64s = {
        {0.1, "0.1"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {1e16, "1e16"},
        {1e15, "1000000000000000.0"},
        {1e-5, "0.00001"},
        {1e-6, "1e-6"},
        {123.456, "123.456"},
        {-1.5e300, "-1.5e300"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::nan(""), "null"},
    };
    for (const auto& c : f64s) {
        std::string out;
        json::write_f64(out, c.v);
        EXPECT_EQ(out, c.want) << c.want;
    }
}

TEST(JsonWriter, FloatsReadBackBitForBit) {
    // Random bit patterns reach subnormals, huge exponents and both signs, which evenly spread
    // decimal values would hardly touch.
    std::mt19937_64 rng(20261215);
    const int rounds = 200000;
    for (int i = 0; i < rounds; ++i) {
        auto bits32 = static_cast<uint32_t>(rng());
        float f = std::bit_cast<float>(bits32);
        // NaN and infinity are written as null and cannot be read back. Leaving the round here
        // also passes over its double.
        if (!std::isfinite(f)) continue;
        std::string text;
        json::write_f32(text, f);
        json::Reader r(text);
        auto back = r.read_f32();
        ASSERT_TRUE(back) << text;
        // Bits are compared because -0.0 == 0.0 holds, so a lost sign would go unnoticed by a
        // plain comparison.
        ASSERT_EQ(std::bit_cast<uint32_t>(*back), bits32) << text;

        double d = std::bit_cast<double>(rng());
        if (!std::isfinite(d)) continue;
        text.clear();
        json::write_f64(text, d);
        json::Reader r64(text);
        auto back64 = r64.read_f64();
        ASSERT_TRUE(back64) << text;
        ASSERT_EQ(std::bit_cast<uint64_t>(*back64), std::bit_cast<uint64_t>(d)) << text;
    }
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
    std::string out;
    // The length 15 is given because the string holds a NUL before its `z`; without it the
    // constructor would stop there. DEL, the slash and the bytes of `é` must come out unescaped.
    json::write_string(out, std::string("a\"b\\c\n\t\x01\x1f\x7f/\xc3\xa9\0z", 15));
    EXPECT_EQ(out, std::string("\"a\\\"b\\\\c\\n\\t\\u0001\\u001f\x7f/\xc3\xa9\\u0000z\""));
    auto back = json::parse(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back->get_string(), std::string("a\"b\\c\n\t\x01\x1f\x7f/\xc3\xa9\0z", 15));
}

TEST(JsonWriter, PrettyFormIndentsTwoSpaces) {
    auto v = json::parse(R"({"a":[1,2.5],"b":{},"c":[],"d":{"e":null}})", json::Order::insertion);
    ASSERT_TRUE(v);
    // Empty containers stay closed on one line, even where their neighbours are spread over
    // several.
    EXPECT_EQ(json::to_string(*v, json::Style::pretty),
              "{\n  \"a\": [\n    1,\n    2.5\n  ],\n  \"b\": {},\n  \"c\": [],\n  \"d\": {\n    \"e\": null\n  }\n}");
}

// Mutated documents either read, and then write out as text that reads back
// as the same value, or fail with a position that lies inside the text.
TEST(JsonReader, SurvivesMutatedDocuments) {
    const std::vector<std::string> seeds = {
        R"({"entries":{"/a/b.jpg":{"tag":"v3|b32|thumb640","size":123,"mtime":-5,"emb":"AACAPw==",)"
        R"("photo":{"path":"/a/b.jpg","flags":["blur"],"score":0.5,"taken_at":null}}},"seq":18446744073709551615})",
        "[1, -0, 2.5e-3, \"\\u00e9\\ud83d\\ude00\\n\", true, false, null, {\"\": []}]",
        "{\"\xe4\xb8\xad\": [[[[{}]]]], \"k\" : \"v\" }\n",
    };
    std::mt19937 rng(99);
    int rounds = 3000;
    // The environment variable changes the number of rounds without a rebuild, for a longer or
    // shorter run.
    if (const char* env = std::getenv("ZL_JSON_MUTATIONS")) rounds = std::atoi(env);
    // Mostly bytes that mean something in JSON, so that many edits land near valid syntax, plus
    // three bytes that are not valid UTF-8 on their own.
    const std::string noise = "{}[]\",:\\-+.eE0123456789 \n\ttrufalsn\x80\xff\xc3";
    for (int i = 0; i < rounds; ++i) {
        std::string doc = seeds[i % seeds.size()];
        int edits = 1 + static_cast<int>(rng() % 3);
        // An earlier edit can cut the document to nothing, and the remainder by its size would
        // then divide by zero.
        for (int e = 0; e < edits && !doc.empty(); ++e) {
            size_t at = rng() % doc.size();
            char c = noise[rng() % noise.size()];
            // The four edits overwrite a byte, insert one, delete one, or cut off everything from
            // that place on.
            switch (rng() % 4) {
                case 0: doc[at] = c; break;
                case 1: doc.insert(doc.begin() + static_cast<long>(at), c); break;
                case 2: doc.erase(at, 1); break;
                default: doc.resize(at); break;
            }
        }
        auto v = json::parse(doc);
        if (v) {
            std::string text = json::to_string(*v);
            auto again = json::parse(text);
            ASSERT_TRUE(again) << text;
            EXPECT_EQ(*again, *v) << doc;
            continue;
        }
        const std::string& err = v.error();
        auto at = err.rfind(" at line ");
        ASSERT_NE(at, std::string::npos) << err;
        size_t line = 0, column = 0;
        ASSERT_EQ(std::sscanf(err.c_str() + at, " at line %zu column %zu", &line, &column), 2) << err;
        // A position just after a final newline belongs to a line of its own, so there is one more
        // line than there are newlines.
        size_t lines = 1 + static_cast<size_t>(std::count(doc.begin(), doc.end(), '\n'));
        EXPECT_GE(line, 1u) << err;
        EXPECT_LE(line, lines) << err;
        // A loose bound: the column is held against the whole document, not against the length of
        // its line.
        EXPECT_LE(column, doc.size()) << err;
        // Skipping checks the same syntax; only the magnitude of a skipped number is left unchecked.
        if (err.starts_with("number out of range")) continue;
        json::Reader skipper(doc);
        auto skipped = skipper.skip();
        // Text after the first value is refused only by `finish`, so it has to run before the
        // outcome can be compared with that of `parse`.
        if (skipped) skipped = skipper.finish();
        // A skip that succeeds gives an empty string, which never equals the parse error, so
        // accepting a refused document fails here too.
        EXPECT_EQ(skipped ? std::string() : skipped.error(), err) << doc;
    }
}

}  // namespace

namespace {

// An encoded value carries JSON text in place of a tree. Its kind is known without decoding, even
// behind a leading space, and the writer puts the text into the surrounding document as it stands.
TEST(JsonEncoded, IsWrittenAsItsTextAndReadBackByDecoded) {
    const json::Value list = json::Value::encoded(R"([{"a":1},"é",null])");
    EXPECT_EQ(list.kind(), json::Kind::array);
    EXPECT_EQ(json::Value::encoded(" {}").kind(), json::Kind::object);
    EXPECT_EQ(list.get_array(), nullptr);  // the getters see no tree
    json::Object answer(json::Order::insertion);
    answer.set("id", 7);
    answer.set("ok", list);
    EXPECT_EQ(json::to_string(json::Value(std::move(answer))), R"({"id":7,"ok":[{"a":1},"é",null]})");

    const json::Value tree = json::decoded(list);
    ASSERT_NE(tree.get_array(), nullptr);
    EXPECT_EQ(json::to_string(tree), R"([{"a":1},"é",null])");
    EXPECT_EQ(json::decoded(json::Value(5)), json::Value(5));  // a tree stays as it is
    // Text that does not parse decodes to null, with no error to tell it apart from an encoded
    // null.
    EXPECT_TRUE(json::decoded(json::Value::encoded("[1,")).is_null());

    const json::Value copy = list;  // shares the text
    EXPECT_EQ(copy.get_encoded(), list.get_encoded());
    // Separately made values with the same text compare equal, so equality does not depend on
    // sharing.
    EXPECT_EQ(copy, json::Value::encoded(R"([{"a":1},"é",null])"));
    EXPECT_NE(copy, json::Value::encoded("[]"));
}

}  // namespace
