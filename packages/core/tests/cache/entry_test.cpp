/*
 * Checks the text form of cache entries, journal lines and snapshots, both as written and as read
 * back. One sample entry runs through most of it: its exact text is pinned, then edited member by
 * member to find out what the reader accepts, and embedded in snapshots. Float vectors travel as
 * base64 of their raw bytes, so they get tests of their own against a plain base64 decoder and
 * with random bit patterns. Refused input is checked by the beginning of its error text, so
 * rewording a message breaks these tests.
 */
#include "cache/entry.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "base/base64.h"
#include "json/json.h"

namespace {

// Values are picked to be easy to get wrong: a negative mtime, a float with no exact decimal form,
// a hash at the top of its range and an empty vector inside `fe`. `sem` stays empty. Changing any
// of them means changing kSampleText too.
cache::Entry sample() {
    cache::Entry e;
    e.tag = "v3|{b32}|thumb640";
    e.size = 123456;
    e.mtime = -5;
    e.photo.path = "/p.jpg";
    e.photo.name = "p.jpg";
    e.photo.thumb = "/t.jpg";
    // Must be written as 0.1, the shortest text that gives the same float; widened to double it
    // would print as 0.10000000149011612.
    e.photo.score = 0.1f;
    e.photo.emb = {9.0f};  // travels in the entry, never in the photo object
    // The largest 64-bit value, 2^64 - 1. It fits neither a signed 64-bit integer nor a double
    // exactly, so a detour through either would change it.
    e.hash = 18'446'744'073'709'551'615ull;
    e.emb = {1.0f, -2.0f};
    e.color = {0, 255};
    // The empty second vector must come back as an empty element, not vanish, or later vectors
    // would shift position.
    e.fe = {{0.5f}, {}};
    return e;
}

// Member order and number format are part of the expectation. In "AACAPwAAAMA=" the twelve
// characters hold eight bytes: 00 00 80 3F for 1.0 and 00 00 00 C0 for -2.0, low byte first.
// "AAAAPw==" is 0.5 in the same way.
const char* kSampleText =
    R"({"tag":"v3|{b32}|thumb640","size":123456,"mtime":-5,"photo":{"path":"/p.jpg","name":"p.jpg",)"
    R"("thumb":"/t.jpg","width":0,"height":0,"sharpness":0.0,"brightness":0.0,"clipped_high":0.0,)"
    R"("clipped_low":0.0,"sharp_score":0.0,"expo_score":0.0,"tech_score":0.0,"clip_score":null,"sys_score":null,)"
    R"("ai_score":null,"pref_score":null,"pref_delta":0.0,"face_count":0,"face_min":null,"eyes_open":null,)"
    R"("eye_method":null,"kind":"","utility":false,"flags":[],"taken_at":null,"score":0.1,"group":0,"scene":0,)"
    R"("group_best":false,"face_boxes":[],"people":[],"faces_done":false,"companions":[],"hdr":false,)"
    R"("motion":false,"media_done":false,"rotation":0},"hash":18446744073709551615,"emb":"AACAPwAAAMA=",)"
    R"("sem":"","color":[0,255],"fe":["AAAAPw==",""]})";

TEST(CacheEntry, CacheFormGoldenTextAndRoundTrip) {
    std::string out;
    cache::write_entry(out, sample());
    EXPECT_EQ(out, kSampleText);
    Result<cache::Entry> back = cache::Entry::deserialize(out);
    ASSERT_TRUE(back) << back.error();
    cache::Entry want = sample();
    // The 9.0 in the photo's own vector is not in the text, so it cannot come back and has to go
    // before comparing.
    want.photo.emb.clear();
    EXPECT_EQ(*back, want);

    std::string line;
    // A null entry is written as "e":null, and the line brings its own newline, which is what
    // separates journal lines.
    cache::write_line(line, 7, "/p.jpg", nullptr);
    EXPECT_EQ(line, "{\"seq\":7,\"key\":\"/p.jpg\",\"e\":null}\n");
}

TEST(CacheEntry, PackedVectors) {
    struct Case {
        std::string json;
        std::vector<float> want;
        std::string error;  // empty: accepted
    };
    // Two forms are accepted, base64 text and a plain list of numbers. Base64 text must have a
    // length divisible by 4 and decode to a whole number of four-byte floats.
    const std::vector<Case> cases = {
        {R"("")", {}, ""},
        {R"([1, 2.5, -3])", {1.0f, 2.5f, -3.0f}, ""},
        {R"([])", {}, ""},
        {R"("AAAAAA==")", {0.0f}, ""},             // eight characters, four zero bytes
        {R"("AACAPw")", {}, "bad packed vector"},  // not a multiple of 4
        {R"("AAAA")", {}, "bad packed vector"},    // three bytes
        {R"("AAA*AAAA")", {}, "bad packed vector"},
        {R"("AA=AAAA=")", {}, "bad packed vector"},  // "=" inside a group counts as zero bits: 5 bytes
        {R"(null)", {}, "invalid type: null, expected packed floats or a list of numbers"},
        {R"({})", {}, "invalid type: map, expected packed floats or a list of numbers"},
        {R"(true)", {}, "invalid type: boolean `true`, expected packed floats or a list of numbers"},
        {R"(["1"])", {}, "invalid type: string \"1\", expected f32"},
    };
    for (const Case& c : cases) {
        json::Reader r(c.json);
        // Starts non-empty so that a reader that appends, or leaves the old content for an empty
        // vector, is caught.
        std::vector<float> got = {42.0f};
        Result<void> ok = cache::read_packed_vector(r, got);
        if (c.error.empty()) {
            ASSERT_TRUE(ok) << c.json << ": " << ok.error();
            EXPECT_EQ(got, c.want) << c.json;
        } else {
            ASSERT_FALSE(ok) << c.json;
            EXPECT_TRUE(ok.error().starts_with(c.error)) << c.json << ": " << ok.error();
        }
    }
    EXPECT_EQ(cache::packed_text(std::vector<float>{1.0f, -2.0f}), "AACAPwAAAMA=");
    EXPECT_EQ(cache::packed_text({}), "");
    EXPECT_EQ(cache::decode_packed("AACAPwAAAMA=").value(), (std::vector<float>{1.0f, -2.0f}));
    EXPECT_EQ(cache::decode_packed("AAA").error(), "bad packed vector");
}

// Packed vectors are decoded sixteen symbols at a time where the processor can: every
// text must still come out as the byte-wise decoder makes it, padding and bad bytes
// anywhere in it included.
TEST(CacheEntry, PackedVectorsDecodeAsTheByteWiseDecoderDoes) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 rng(7);
    for (int round = 0; round < 4000; ++round) {
        // Lengths run from 0 to 236 in steps of 4, so texts end both on and off a sixteen-symbol
        // boundary. Every fiftieth round adds 0 to 3 symbols to get lengths that do not divide by
        // 4.
        const size_t len = (rng() % 60) * 4 + (round % 50 == 0 ? rng() % 4 : 0);
        std::string text;
        for (size_t i = 0; i < len; ++i) text += alphabet[rng() % 64];
        // Nine characters are written out; index 9 picks the string's closing zero byte, so that
        // is tried as well.
        if (round % 3 == 1 && len > 0) text[rng() % len] = "=\n\"-*\x80\xff ."[rng() % 10];
        // Puts padding in one of the last two places, for eight symbols at index 6 or 7.
        if (round % 5 == 2 && len >= 2) text[len - 1 - rng() % 2] = '=';
        // The division rounds down to the start of a group: with eight symbols the remainder is 0
        // to 4, giving index 0 or 4. Such a group yields one byte instead of three and, in
        // mid-text, moves all bytes after it.
        if (round % 7 == 3 && len >= 4) text.replace(rng() % (len - 3) / 4 * 4, 4, "AA==");
        const std::optional<std::vector<uint8_t>> want = base64::decode_lenient(text);
        // Valid base64 is not enough: sixteen unpadded symbols give 12 bytes, which is three
        // floats, but eight give 6 bytes and must be refused.
        const bool whole = want && want->size() % 4 == 0;
        // The leftover value shows that a refused text empties the output as well.
        std::vector<float> got = {1.0f};
        ASSERT_EQ(cache::decode_packed_into(text, got), whole) << text;
        if (!whole) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size() * 4, want->size()) << text;
        // Compared as bytes because random bits can form a NaN, which is not equal to itself.
        EXPECT_EQ(std::memcmp(got.data(), want->data(), want->size()), 0) << text;
    }
}

// The sample's text with one member's value replaced (or the member removed, with an empty value).
std::string with(const std::string& key, const std::string& value) {
    cache::Entry e = sample();
    std::string text;
    cache::write_entry(text, e);
    // Insertion order keeps the members as the writer put them, so the text differs from the
    // sample only in the member asked for.
    Result<json::Value> v = json::parse(text, json::Order::insertion);
    json::Object& o = *v->get_object();
    if (value.empty()) {
        o.erase(key);
    } else {
        // The value is itself JSON text, so a string needs its own quotes, as in "\"AAAA\"".
        o.set(key, *json::parse(value));
    }
    return json::to_string(*v);
}

TEST(CacheEntry, ReadingRules) {
    struct Case {
        std::string text;
        std::string error;  // the start of the error text; empty: accepted
    };
    // `tag`, `sem`, `color` and `fe` may be missing; `size`, `mtime`, `photo`, `hash` and `emb`
    // may not. Numbers are held to their type: 256 and -1 are refused as u8 by value, 1.5 by type.
    const std::vector<Case> cases = {
        {with("tag", ""), ""},
        {with("sem", ""), ""},
        {with("color", ""), ""},
        {with("fe", ""), ""},
        {with("fe", "[]"), ""},
        {with("emb", "[1, 2.5, -3]"), ""},
        {with("size", ""), "missing field `size`"},
        {with("mtime", ""), "missing field `mtime`"},
        {with("photo", ""), "missing field `photo`"},
        {with("hash", ""), "missing field `hash`"},
        {with("emb", ""), "missing field `emb`"},
        {with("emb", "null"), "invalid type: null, expected packed floats or a list of numbers"},
        {with("color", "[0, 256]"), "invalid value: integer `256`, expected u8"},
        {with("color", "[-1]"), "invalid value: integer `-1`, expected u8"},
        {with("color", "[1.5]"), "invalid type: floating point `1.5`, expected u8"},
        {with("fe", "\"AAAA\""), "invalid type: string \"AAAA\", expected a list of vectors"},
        {with("fe", "[null]"), "invalid type: null, expected packed floats or a list of numbers"},
        {with("photo", "{\"path\":1}"), "invalid type: integer `1`, expected a string"},
        {with("photo", "null"), "invalid type: null, expected struct Photo"},
        {with("size", "-1"), "invalid value: integer `-1`, expected u64"},
        {"null", "invalid type: null, expected struct Entry"},
    };
    for (const Case& c : cases) {
        Result<cache::Entry> e = cache::Entry::deserialize(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(e) << c.text << ": " << e.error();
        } else {
            ASSERT_FALSE(e) << c.text;
            EXPECT_TRUE(e.error().starts_with(c.error)) << c.text << "\n  gave: " << e.error();
        }
    }
    Result<cache::Entry> untagged = cache::Entry::deserialize(with("tag", ""));
    EXPECT_EQ(untagged->tag, "");  // so no scan reuses it
    EXPECT_EQ(cache::Entry::deserialize(with("emb", "[1, 2.5, -3]"))->emb, (std::vector<float>{1.0f, 2.5f, -3.0f}));
    EXPECT_EQ(cache::Entry::deserialize(with("color", "[0, 255]"))->color, (std::vector<uint8_t>{0, 255}));
}

TEST(CacheEntry, JournalLineAndSnapshotRecords) {
    std::string entry;
    cache::write_entry(entry, sample());
    struct Case {
        std::string text;
        std::string error;
    };
    // A missing "e" and a null one both read as no entry. Accepted cases must use seq 3 and key
    // "/a.jpg", because the loop below checks for exactly these.
    const std::vector<Case> lines = {
        {R"({"seq":3,"key":"/a.jpg","e":null})", ""},
        {R"({"seq":3,"key":"/a.jpg"})", ""},
        {R"({"key":"/a.jpg","e":null})", "missing field `seq`"},
        {R"({"seq":3,"e":null})", "missing field `key`"},
        {R"({"seq":-3,"key":"/a.jpg"})", "invalid value: integer `-3`, expected u64"},
        {R"({"seq":3,"key":"/a.jpg","e":null}  )", ""},
        {R"({"seq":3,"key":"/a.jpg","e":null}x)", "trailing characters"},
        {R"({"seq":3,"key":"/a.jpg","e":{}})", "missing field `size`"},
        {R"({"seq":3,"key":"/a.jpg","e":null)", "EOF while parsing"},
        {"7", "invalid type: integer `7`, expected struct LineIn"},
    };
    for (const Case& c : lines) {
        Result<cache::LineIn> l = cache::LineIn::deserialize(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(l) << c.text << ": " << l.error();
            EXPECT_EQ(l->seq, 3u);
            EXPECT_EQ(l->key, "/a.jpg");
            EXPECT_FALSE(l->e);
        } else {
            ASSERT_FALSE(l) << c.text;
            EXPECT_TRUE(l.error().starts_with(c.error)) << c.text << "\n  gave: " << l.error();
        }
    }
    // Unknown members are skipped and `entries` may be missing, but a repeated top-level member is
    // an error. An error inside one entry refuses the whole snapshot.
    const std::vector<Case> snapshots = {
        {R"({"seq":4})", ""},
        {R"({"entries":{},"seq":null})", ""},
        {R"({"entries":{"/a":)" + entry + R"(},"other":[1],"seq":4})", ""},
        {R"({"entries":{},"entries":{}})", "duplicate field `entries`"},
        {R"({"seq":1,"seq":2})", "duplicate field `seq`"},
        {R"({"entries":{"/a":)" + entry + R"(}} {)", "trailing characters"},
        {R"({"entries":{"/a":{"size":1}}})", "missing field `mtime`"},
        {R"([])", "invalid type: sequence, expected struct BaseIn"},
    };
    for (const Case& c : snapshots) {
        Result<cache::BaseIn> b = cache::BaseIn::deserialize(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(b) << c.text << ": " << b.error();
        } else {
            ASSERT_FALSE(b) << c.text;
            EXPECT_TRUE(b.error().starts_with(c.error)) << c.text << "\n  gave: " << b.error();
        }
    }
    // A path given twice keeps its later member.
    cache::Entry later = sample();
    // Only the size differs from the sample, 99 against 123456, which tells the two members apart.
    later.size = 99;
    std::string later_text;
    cache::write_entry(later_text, later);
    Result<cache::BaseIn> twice =
        cache::BaseIn::deserialize(R"({"entries":{"/a":)" + entry + R"(,"/a":)" + later_text + R"(},"seq":4})");
    ASSERT_TRUE(twice) << twice.error();
    EXPECT_EQ(twice->entries.size(), 1u);
    EXPECT_EQ(twice->entries.at("/a")->size, 99u);
    EXPECT_EQ(twice->seq, 4u);
    EXPECT_FALSE(cache::BaseIn::deserialize(R"({"seq":null})")->seq);
}

TEST(CacheEntry, VectorsKeepEveryBitPatternAndOnlyValidTextIsStorable) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        cache::Entry e = sample();
        auto random_vector = [&] {
            std::vector<float> v(rng() % 40);
            // Any 32 bits are allowed, and about one value in 256 comes out as a NaN or an
            // infinity, so the round trip covers those too.
            for (float& x : v) x = std::bit_cast<float>(static_cast<uint32_t>(rng()));
            return v;
        };
        e.emb = random_vector();
        e.sem = random_vector();
        e.fe = {random_vector(), random_vector()};
        std::string text;
        cache::write_entry(text, e);
        Result<cache::Entry> back = cache::Entry::deserialize(text);
        ASSERT_TRUE(back) << back.error();
        // Bit patterns are compared instead of floats: a NaN would fail against itself, and -0.0
        // would pass for 0.0.
        auto bits = [](const std::vector<float>& v) {
            std::vector<uint32_t> out;
            for (float x : v) out.push_back(std::bit_cast<uint32_t>(x));
            return out;
        };
        EXPECT_EQ(bits(back->emb), bits(e.emb));
        EXPECT_EQ(bits(back->sem), bits(e.sem));
        EXPECT_EQ(bits(back->fe[1]), bits(e.fe[1]));
        EXPECT_EQ(cache::has_non_finite_vector(*back), cache::has_non_finite_vector(e));
    }
    cache::Entry e = sample();
    EXPECT_TRUE(cache::storable("/p.jpg", e));
    // The byte FF never occurs in UTF-8.
    EXPECT_FALSE(cache::storable("/p\xff.jpg", e));
    // C3 opens a two-byte character and "." cannot continue it. The key is fine here, so the check
    // has to look inside the photo as well.
    e.photo.companions = {"/raw\xc3.CR3"};
    EXPECT_FALSE(cache::storable("/p.jpg", e));
}

}  // namespace
