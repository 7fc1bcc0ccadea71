/*
 * Checks how structs are read from and written to JSON through static tables of their fields.
 * `Shot` covers required, optional and write-only fields and holds a `Ref`, whose vector goes
 * through a custom pair of functions. Most tests send text through `from_text`, then compare
 * either the error or the struct written out again, so defaults and skipped members become
 * visible. The rest go through parsed values, which carry no positions, or check how numbers are
 * rounded to f32.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "base/base64.h"
#include "json/json.h"

namespace {

// A vector field that is base64 text of little-endian floats, or a plain list of numbers.
Result<void> read_packed(json::Reader& r, std::vector<float>& v) {
    // Peeking leaves the value unread, so either branch still starts at its first byte. A list is
    // left to the ordinary vector reader.
    if (TRY(r.peek()) == json::Kind::array) return json::read(r, v);
    // The phrase is what the error names as expected: null here gives `invalid type: null,
    // expected packed floats or a list of numbers`.
    std::string_view text = TRY(r.read_str("packed floats or a list of numbers"));
    // The extra byte keeps the buffer from being empty, even for an empty text.
    std::vector<uint8_t> bytes(base64::max_decoded_length(text.size()) + 1);
    auto got = base64::decode_lenient_into(text, bytes.data());
    // Four bytes make one float, so the decoded length must be a multiple of 4. `AAA=` holds 2
    // bytes and is refused with the same text as undecodable input, while `AAAAAA==` holds 4 and
    // gives one float.
    if (!got || *got % 4 != 0) return fail(r.error("bad packed vector"));
    v.resize(*got / 4);
    // An empty vector may have a null data pointer, which `memcpy` does not accept even for zero
    // bytes. The bytes are copied in the machine's own order, so the format is little-endian only
    // on a little-endian machine.
    if (*got != 0) std::memcpy(v.data(), bytes.data(), *got);
    return {};
}

// Writes base64 whichever form was read, so a vector given as `[1,2.5,-3]` comes back as
// `AACAPwAAIEAAAEDA`: 12 bytes, hence 16 characters with no padding.
void write_packed(json::Writer& w, const std::vector<float>& v) {
    std::string text;
    base64::encode_append({reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4}, text);
    w.string(text);
}

// Both fields are required, so a `ref` that is present must have its `emb`, even though `ref`
// itself may be left out of a `Shot`.
struct Ref {
    std::string stem;
    std::vector<float> emb;
    // The record is returned by reference and must therefore be static.
    static const json::Record<Ref>& json_record() {
        static constexpr json::Field<Ref> fields[] = {
            json::field<&Ref::stem>("stem"),
            json::field_with<&Ref::emb, read_packed, write_packed>("emb"),
        };
        static constexpr json::Record<Ref> record{"Ref", fields};
        return record;
    }
    bool operator==(const Ref&) const = default;
};

// Only `path`, `score` and `group` must be present. An optional field that is absent keeps the
// initial value its member has here, so changing an initialiser changes what the reader gives.
struct Shot {
    std::string path;
    uint16_t rotation = 0;
    float score = 0;
    std::optional<float> clip;
    bool done = false;
    std::vector<std::array<float, 4>> boxes;
    std::vector<int32_t> people;
    uint64_t group = 0;
    std::optional<int64_t> taken_at;
    Ref ref;
    std::map<std::string, bool> labels;
    // The order of this table is the order in which members are written, and also the order in
    // which an array form is read. `people` is write-only: it appears in the output, is passed
    // over on reading, and does not count among the 10 elements of the array form.
    static const json::Record<Shot>& json_record() {
        static constexpr json::Field<Shot> fields[] = {
            json::field<&Shot::path>("path"),
            json::field<&Shot::rotation>("rotation", json::Need::optional),
            json::field<&Shot::score>("score"),
            json::field<&Shot::clip>("clip", json::Need::optional),
            json::field<&Shot::done>("done", json::Need::optional),
            json::field<&Shot::boxes>("boxes", json::Need::optional),
            json::field<&Shot::people>("people", json::Need::write_only),
            json::field<&Shot::group>("group"),
            json::field<&Shot::taken_at>("taken_at", json::Need::optional),
            json::field<&Shot::ref>("ref", json::Need::optional),
            json::field<&Shot::labels>("labels", json::Need::optional),
        };
        static constexpr json::Record<Shot> record{"Shot", fields};
        return record;
    }
    bool operator==(const Shot&) const = default;
};

// Writing the struct out again shows each field, including those the text never mentioned.
std::string read_outcome(const std::string& text) {
    auto s = json::from_text<Shot>(text);
    return s ? json::to_text(*s) : s.error();
}

// A wrong scalar is reported at its last byte: the string in `"score":"x"` ends at column 23. A
// wrong array or object is reported before it is entered, at the colon in column 20. A missing
// field is noticed at the closing brace. A number written with a point or exponent counts as
// floating point, so `1e2` is no u16 although its value is whole.
TEST(JsonRecord, ReportsBrokenRecordsWithTheReaderTexts) {
    struct Case {
        std::string text;
        std::string want;
    };
    // Adding a tail to this prefix makes the columns easy to check: `,"rotation":65536` is 17
    // bytes long, so its error stands at 31 + 17 = 48.
    const std::string min = R"({"path":"a","score":1,"group":2)";  // 31 bytes, no closing brace
    const std::vector<Case> cases = {
        {R"({"score":1,"group":2})", "missing field `path` at line 1 column 21"},
        {R"({"path":"a","group":2})", "missing field `score` at line 1 column 22"},
        {R"({"path":"a","path":"b","score":1,"group":2})", "duplicate field `path` at line 1 column 18"},
        {R"({"path":"a","path" :"b"})", "duplicate field `path` at line 1 column 19"},
        {R"({"path":"a","score":"x"})", "invalid type: string \"x\", expected f32 at line 1 column 23"},
        {R"({"path":"a","score":null})", "invalid type: null, expected f32 at line 1 column 24"},
        {R"({"path":"a","score":true})", "invalid type: boolean `true`, expected f32 at line 1 column 24"},
        {R"({"path":"a","score":[1]})", "invalid type: sequence, expected f32 at line 1 column 20"},
        {R"({"path":"a","score":{}})", "invalid type: map, expected f32 at line 1 column 20"},
        {R"({"path":1})", "invalid type: integer `1`, expected a string at line 1 column 9"},
        {"{\r\n\"path\":1}", "invalid type: integer `1`, expected a string at line 2 column 8"},
        {R"({"pa\u0074h":"a","path":"b"})", "duplicate field `path` at line 1 column 23"},
        {R"({"done":"say \"hi\"\n"})", "invalid type: string \"say \\\"hi\\\"\\n\", expected a boolean at line 1 column 22"},
        {min + R"(,"rotation":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 48"},
        {min + R"(,"rotation":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 45"},
        {min + R"(,"rotation":1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 46"},
        {min + R"(,"rotation":1e2})", "invalid type: floating point `100.0`, expected u16 at line 1 column 46"},
        {min + R"(,"rotation":-0})", "invalid type: floating point `-0.0`, expected u16 at line 1 column 45"},
        {R"({"path":"a","score":1,"group":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 50"},
        {R"({"path":"a","score":1,"group":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 32"},
        {min + R"(,"taken_at":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 62"},
        {min + R"(,"boxes":[[1,2,3]]})", "invalid length 3, expected an array of length 4 at line 1 column 48"},
        {min + R"(,"boxes":[[1,2,3,4,5]]})", "trailing characters at line 1 column 51"},
        {min + R"(,"boxes":[[1,2,3,4,]]})", "trailing comma at line 1 column 51"},
        {min + R"(,"boxes":[["1",2,3,4]]})", "invalid type: string \"1\", expected f32 at line 1 column 45"},
        {min + R"(,"boxes":{}})", "invalid type: map, expected a sequence at line 1 column 40"},
        {min + R"(,"ref":{"stem":"s"}})", "missing field `emb` at line 1 column 50"},
        {min + R"(,"ref":{"stem":"s","emb":"AAA="}})", "bad packed vector at line 1 column 62"},
        {min + R"(,"ref":{"stem":"s","emb":"AA!="}})", "bad packed vector at line 1 column 62"},
        {min + R"(,"ref":{"stem":"s","emb":null}})",
         "invalid type: null, expected packed floats or a list of numbers at line 1 column 60"},
        {min + R"(,"ref":7})", "invalid type: integer `7`, expected struct Ref at line 1 column 39"},
        {min + R"(,"labels":{"a":1}})", "invalid type: integer `1`, expected a boolean at line 1 column 47"},
        {min + "} x", "trailing characters at line 1 column 34"},
        {"\"shot\"", "invalid type: string \"shot\", expected struct Shot at line 1 column 6"},
        {"null", "invalid type: null, expected struct Shot at line 1 column 4"},
        {R"(["a"])", "invalid length 1, expected struct Shot with 10 elements at line 1 column 5"},
        {"[]", "invalid length 0, expected struct Shot with 10 elements at line 1 column 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_outcome(c.text), c.want) << c.text;
}

// Unknown members and the write-only `people` are skipped without a check of type or repetition,
// so giving `people` twice, once as a string, does no harm. A null empties an optional value.
// Repeated names inside the `labels` map are allowed and the last one wins, whereas a repeated
// field of the record is an error.
TEST(JsonRecord, ReadsMembersInAnyOrderWithDefaultsAndSkips) {
    struct Case {
        std::string text;
        std::string want;
    };
    // The expected result when only the three required fields are given; several different inputs
    // must all end in this same text.
    const std::string defaults =
        R"({"path":"a","rotation":0,"score":1.0,"clip":null,"done":false,"boxes":[],"people":[],"group":2,)"
        R"("taken_at":null,"ref":{"stem":"","emb":""},"labels":{}})";
    const std::vector<Case> cases = {
        {R"({"group":2,"score":1,"path":"a"})", defaults},
        {R"( { "path" : "a" , "score" : 1 , "group" : 2 } )", defaults},
        {R"({"path":"a","score":1,"group":2,"people":[1,2],"people":"again","emb":[1],"x":{"y":[{"z":null}]}})",
         defaults},
        {R"({"path":"a","score":1,"group":2,"clip":null,"taken_at":null})", defaults},
        {R"({"path":"a","score":0.1,"group":18446744073709551615,"clip":-3,"taken_at":-9223372036854775808,)"
         R"("rotation":65535,"boxes":[[0,0.5,1,1e-7]],"done":true,"labels":{"b":true,"a":false,"b":false}})",
         R"({"path":"a","rotation":65535,"score":0.1,"clip":-3.0,"done":true,"boxes":[[0.0,0.5,1.0,1e-7]],)"
         R"("people":[],"group":18446744073709551615,"taken_at":-9223372036854775808,"ref":{"stem":"","emb":""},)"
         R"("labels":{"a":false,"b":false}})"},
        {R"({"path":"a","score":1,"group":2,"ref":{"emb":[1,2.5,-3],"stem":"x"}})",
         R"({"path":"a","rotation":0,"score":1.0,"clip":null,"done":false,"boxes":[],"people":[],"group":2,)"
         R"("taken_at":null,"ref":{"stem":"x","emb":"AACAPwAAIEAAAEDA"},"labels":{}})"},
        {R"({"path":"a","score":1,"group":2,"ref":{"stem":"z","emb":"AAAAAA=="}})",
         R"({"path":"a","rotation":0,"score":1.0,"clip":null,"done":false,"boxes":[],"people":[],"group":2,)"
         R"("taken_at":null,"ref":{"stem":"z","emb":"AAAAAA=="},"labels":{}})"},
        // As an array of the readable fields in table order ("people" is not one of them).
        {R"(["a",90,2.5,null,true,[[1,2,3,4]],7,12,["s",""],{"k":true}])",
         R"({"path":"a","rotation":90,"score":2.5,"clip":null,"done":true,"boxes":[[1.0,2.0,3.0,4.0]],"people":[],)"
         R"("group":7,"taken_at":12,"ref":{"stem":"s","emb":""},"labels":{"k":true}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_outcome(c.text), c.want) << c.text;
}

TEST(JsonRecord, RoundTripsAndKeepsDeclaredOrder) {
    Shot s;
    // A multi-byte character and quotes, so that the path needs both raw bytes and escapes to
    // survive.
    s.path = "/photos/\xe6\x97\xa5\"1\".jpg";
    s.rotation = 270;
    s.score = 0.1f;
    // The smallest subnormal, the largest finite f32, a negative zero and the ends of the 64-bit
    // integer ranges are the values most easily lost on the way through text.
    s.clip = std::numeric_limits<float>::denorm_min();
    s.done = true;
    s.boxes = {{0.25f, 1e-7f, 3.4028235e38f, -0.0f}};
    s.people = {0, -1};
    s.group = std::numeric_limits<uint64_t>::max();
    s.taken_at = std::numeric_limits<int64_t>::min();
    // Infinity survives here because the vector is stored as raw bytes; in a plain float field it
    // would be written as null.
    s.ref = {"stem", {1.5f, -2.0f, std::numeric_limits<float>::infinity()}};
    s.labels = {{"x", true}};
    std::string text = json::to_text(s);
    // `path` comes first only in declared order; sorted by name, `boxes` would.
    EXPECT_EQ(text.substr(0, 9), R"({"path":")");
    auto back = json::from_text<Shot>(text);
    ASSERT_TRUE(back) << back.error();
    Shot want = s;
    want.people.clear();  // never read
    EXPECT_EQ(*back, want);
    // The comparison above takes -0.0 and 0.0 as equal, so the sign needs a check of its own.
    EXPECT_TRUE(std::signbit(back->boxes[0][3]));

    // Widening turns 0.1f into a double before it is written, which exposes the digits
    // 0.10000000149011612. Without that option, as checked further down, the value keeps its short
    // f32 text 0.1.
    auto value = json::to_value(s, json::Order::sorted, json::Floats::widened);
    std::string sorted = json::to_string(value);
    EXPECT_EQ(sorted.substr(0, 16), R"({"boxes":[[0.25,)");
    EXPECT_NE(sorted.find(R"("score":0.10000000149011612)"), std::string::npos) << sorted;
    auto kept = json::to_string(json::to_value(s));
    EXPECT_EQ(kept.substr(0, 9), R"({"path":")");
    EXPECT_NE(kept.find(R"("score":0.1,)"), std::string::npos) << kept;

    // A non-finite plain float is written as null, which the reader refuses.
    s.score = std::nanf("");
    auto bad = json::from_text<Shot>(json::to_text(s));
    ASSERT_FALSE(bad);
    // Only the start is compared, because the column depends on the length of the fields written
    // before `score`.
    EXPECT_TRUE(bad.error().starts_with("invalid type: null, expected f32 at line 1 column")) << bad.error();
}

// A parsed value no longer knows where it stood in the text, so the messages are the same as for
// text but end without a line and column.
TEST(JsonRecord, ReadsParsedValuesWithoutPositions) {
    struct Case {
        std::string text;
        std::string want;
    };
    const std::vector<Case> cases = {
        {R"({"score":1,"group":2})", "missing field `path`"},
        {R"({"path":"a","score":"x","group":2})", "invalid type: string \"x\", expected f32"},
        {R"({"path":"a","score":1,"group":2,"rotation":70000})", "invalid value: integer `70000`, expected u16"},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.text);
        ASSERT_TRUE(v);
        auto s = json::from_value<Shot>(*v);
        ASSERT_FALSE(s) << c.text;
        EXPECT_EQ(s.error(), c.want);
    }
    // The record table can also be handed over explicitly, and white space after the value is
    // accepted.
    auto as_ref = json::from_text(R"({"stem":"s","emb":[]} )", Ref::json_record());
    ASSERT_TRUE(as_ref);
    EXPECT_EQ(as_ref->stem, "s");
    auto ok = json::from_value<std::vector<uint32_t>>(*json::parse("[1,2,4294967295]"));
    ASSERT_TRUE(ok);
    // 4294967295 is the largest u32, so the range check must include its upper limit.
    EXPECT_EQ(ok->back(), 4294967295u);
    EXPECT_EQ(json::from_value<uint32_t>(json::Value(-1)).error(), "invalid value: integer `-1`, expected u32");
}

// 16777217 lies halfway between two floats and goes to the even one, 16777216. `1e39` is too large
// for f32 but not for a double, and gives infinity; `1e400` exceeds the double as well and is an
// error.
TEST(JsonRecord, ReadsNumbersAsTheNearestF32) {
    struct Case {
        std::string text;
        float want;
    };
    // The last case needs rounding straight from the decimal text. Read as a double first, it
    // would lose its final digits and land exactly on the halfway point, and a second rounding
    // would then give 1.0 instead of 1.00000012.
    const std::vector<Case> cases = {
        {"0.1", 0.1f},
        {"16777217", 16777216.0f},
        {"-9223372036854775808", -9223372036854775808.0f},
        {"18446744073709551616", 18446744073709551616.0f},
        {"3.4028235e38", std::numeric_limits<float>::max()},
        {"1e39", std::numeric_limits<float>::infinity()},
        {"1e-50", 0.0f},
        {"0.100000001490116119384765625", 0.1f},
        {"1.00000005960464477539062501", 1.00000012f},  // just above the halfway point: rounds up
    };
    for (const auto& c : cases) {
        auto f = json::from_text<float>(c.text);
        ASSERT_TRUE(f) << c.text;
        EXPECT_EQ(std::bit_cast<uint32_t>(*f), std::bit_cast<uint32_t>(c.want)) << c.text;
    }
    EXPECT_EQ(json::from_text<float>("1e400").error(), "number out of range at line 1 column 5");
}

}  // namespace
