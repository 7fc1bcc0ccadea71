/*
 * Pins the two JSON texts a photo record is written as, and the reader that turns either back into
 * a record. Most tests start from sample(), change some fields and compare text, while minimal()
 * and without() build hand-written records that probe the reader. The cache form prints a float at
 * float precision; the value form widens it to double first. That second form is reached as a json
 * value, through a direct writer and through a list writer, and the routes have to agree byte for
 * byte. Records drawn from fixed seeds extend the hand-picked cases, so a failure repeats on the
 * next run.
 */
#include "library/photo.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "engine/engine.h"
#include "json/json.h"

namespace {

// Leaves sys_score, pref_score, face_min, hdr and motion unset, so the expected texts also show
// how an absent optional (null) and a default flag (false) are written. Changing a value here
// means changing both expected texts below.
photo::Photo sample() {
    photo::Photo p;
    p.path = "/shoot/Ünïcode \"quoted\".jpg";
    p.name = "Ünïcode \"quoted\".jpg";
    p.thumb = "/thumbs/0123456789abcdef.jpg";
    p.width = 6000;
    p.height = 4000;
    p.sharpness = 0.1f;
    p.brightness = 117.5f;
    p.clipped_high = 0.0f;
    // Small enough to need an exponent in both forms: 1e-7 in the cache form,
    // 1.0000000116860974e-7 once widened.
    p.clipped_low = 1e-7f;
    p.sharp_score = 1.0f;
    p.expo_score = 0.333333343f;
    p.tech_score = 0.5f;
    p.clip_score = 0.7f;
    // Negative zero compares equal to zero, so its sign can be checked only in the text, with
    // signbit or bit by bit.
    p.ai_score = -0.0f;
    p.pref_delta = 0.25f;
    p.face_count = 2;
    p.eyes_open = 0.9f;
    p.eye_method = "mediapipe";
    p.kind = "portrait";
    p.utility = false;
    p.flags = {"blur", "eyes"};
    // Larger than 32 bits can hold, so a narrowing on the way out or in would show.
    p.taken_at = 63'900'000'000;
    p.score = 0.735f;
    p.group = 3;
    // The largest 64-bit unsigned value; a detour through a double or a signed integer would
    // change it.
    p.scene = 18'446'744'073'709'551'615ull;
    p.group_best = true;
    p.face_boxes = {{0.1f, 0.2f, 0.3f, 0.4f}};
    p.people = {4, -1};
    p.faces_done = true;
    p.companions = {"/shoot/a.CR3"};
    p.media_done = true;
    p.rotation = 270;
    // emb, fe and hash appear in neither expected text. They are filled here so that a writer that
    // started to emit them would fail the comparisons.
    p.emb = {1.0f};
    p.fe = {{2.0f}};
    p.hash = 77;
    return p;
}

// Compares the whole text, so key order, the absence of spaces, the null for an unset optional and
// the ".0" on whole floats are all fixed. 0.333333343f is written as 0.33333334, as eight digits
// are enough to read the same float back. Non-ASCII letters stay as they are and quotes get a
// backslash.
TEST(PhotoForms, CacheFormKeepsDeclaredOrderAndShortestFloats) {
    std::string out;
    photo::write_cache_form(out, sample());
    EXPECT_EQ(out,
              R"({"path":"/shoot/Ünïcode \"quoted\".jpg","name":"Ünïcode \"quoted\".jpg",)"
              R"("thumb":"/thumbs/0123456789abcdef.jpg","width":6000,"height":4000,"sharpness":0.1,)"
              R"("brightness":117.5,"clipped_high":0.0,"clipped_low":1e-7,"sharp_score":1.0,)"
              R"("expo_score":0.33333334,"tech_score":0.5,"clip_score":0.7,"sys_score":null,"ai_score":-0.0,)"
              R"("pref_score":null,"pref_delta":0.25,"face_count":2,"face_min":null,"eyes_open":0.9,)"
              R"("eye_method":"mediapipe","kind":"portrait","utility":false,"flags":["blur","eyes"],)"
              R"("taken_at":63900000000,"score":0.735,"group":3,"scene":18446744073709551615,"group_best":true,)"
              R"("face_boxes":[[0.1,0.2,0.3,0.4]],"people":[4,-1],"faces_done":true,"companions":["/shoot/a.CR3"],)"
              R"("hdr":false,"motion":false,"media_done":true,"rotation":270})");
}

// Here the keys are in alphabetical order, and each float is printed with the digits its double
// needs: 0.1f becomes 0.10000000149011612. Values that are exact in binary, such as 0.5, 0.25 and
// 117.5, look the same in both forms.
TEST(PhotoForms, ValueFormSortsKeysAndWidensFloats) {
    const std::string out = json::to_string(engine::serialize_photo(sample()));
    EXPECT_EQ(out,
              R"({"ai_score":-0.0,"brightness":117.5,"clip_score":0.699999988079071,"clipped_high":0.0,)"
              R"("clipped_low":1.0000000116860974e-7,"companions":["/shoot/a.CR3"],"expo_score":0.3333333432674408,)"
              R"("eye_method":"mediapipe","eyes_open":0.8999999761581421,"face_boxes":[[0.10000000149011612,)"
              R"(0.20000000298023224,0.30000001192092896,0.4000000059604645]],"face_count":2,"face_min":null,)"
              R"("faces_done":true,"flags":["blur","eyes"],"group":3,"group_best":true,"hdr":false,"height":4000,)"
              R"("kind":"portrait","media_done":true,"motion":false,"name":"Ünïcode \"quoted\".jpg",)"
              R"("path":"/shoot/Ünïcode \"quoted\".jpg","people":[4,-1],"pref_delta":0.25,"pref_score":null,)"
              R"("rotation":270,"scene":18446744073709551615,"score":0.7350000143051147,"sharp_score":1.0,)"
              R"("sharpness":0.10000000149011612,"sys_score":null,"taken_at":63900000000,"tech_score":0.5,)"
              R"("thumb":"/thumbs/0123456789abcdef.jpg","utility":false,"width":6000})");
}

// The forms differ on NaN and infinity. The cache form writes 0.0 for a plain float and null for
// an optional one, while the value form writes null for both. The reader refuses null for a plain
// float, so a null sharpness in the cache form would make the record unreadable.
TEST(PhotoForms, NonFiniteFloats) {
    photo::Photo p = sample();
    p.sharpness = std::numeric_limits<float>::quiet_NaN();
    p.score = std::numeric_limits<float>::infinity();
    p.clip_score = -std::numeric_limits<float>::infinity();
    p.face_boxes = {{std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.5f, 0.5f}};
    std::string cache_form;
    photo::write_cache_form(cache_form, p);
    EXPECT_NE(cache_form.find(R"("sharpness":0.0,)"), std::string::npos) << cache_form;
    // The quote before score keeps the search from matching inside "tech_score", and the closing
    // comma makes sure that 0.0 is the whole number.
    EXPECT_NE(cache_form.find(R"("score":0.0,)"), std::string::npos) << cache_form;
    EXPECT_NE(cache_form.find(R"("clip_score":null,)"), std::string::npos) << cache_form;
    EXPECT_NE(cache_form.find(R"("face_boxes":[[0.0,0.5,0.5,0.5]])"), std::string::npos) << cache_form;
    const std::string value = json::to_string(photo::value_form(p));
    EXPECT_NE(value.find(R"("sharpness":null,)"), std::string::npos) << value;
    EXPECT_NE(value.find(R"("score":null,)"), std::string::npos) << value;
    EXPECT_NE(value.find(R"("clip_score":null,)"), std::string::npos) << value;
    EXPECT_NE(value.find(R"("face_boxes":[[null,0.5,0.5,0.5]])"), std::string::npos) << value;
}

// The cache form does write people, but the reader skips that key; emb, fe and hash are not
// written at all. These four are therefore reset in the expected record before comparing.
TEST(PhotoForms, RoundTripLosesOnlyPeopleAndTheEntryFields) {
    const photo::Photo p = sample();
    std::string text;
    photo::write_cache_form(text, p);
    Result<photo::Photo> back = photo::Photo::deserialize(text);
    ASSERT_TRUE(back) << back.error();
    photo::Photo want = p;
    want.people.clear();
    want.emb.clear();
    want.fe.clear();
    want.hash = 0;
    EXPECT_EQ(*back, want);
    // The comparison above cannot tell -0.0 from 0.0, so the sign is checked on its own.
    EXPECT_TRUE(std::signbit(*back->ai_score));
    // The value form reads back the same way.
    Result<photo::Photo> from_value = photo::Photo::deserialize(json::to_string(photo::value_form(want)));
    // Widening loses nothing: 0.10000000149011612 read as a float is 0.1f again, so this record
    // has to match exactly too.
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(*from_value, want);
}

// The smallest object a reader accepts, with one member replaced or added.
std::string minimal(const std::string& extra = "") {
    // Holds the keys the reader insists on, with whole numbers in the float fields, which it also
    // accepts. The extra text is pasted in before the closing brace, so it has to start with its
    // own comma.
    std::string text = R"({"path":"/p.jpg","name":"p.jpg","thumb":"/t.jpg","width":1,"height":2,"sharpness":0,)"
                       R"("brightness":0,"clipped_high":0,"clipped_low":0,"sharp_score":0,"expo_score":0,)"
                       R"("tech_score":0,"face_count":0,"utility":false,"flags":[],"score":0.5,"group":1,"scene":2,)"
                       R"("group_best":false)";
    return text + extra + "}";
}

// Cuts one member out of minimal(). The key has to be one that minimal() writes, and its value
// must hold no comma or closing brace, because the cut ends at the first of either after the
// colon. Matching the key with both quotes keeps "score" from hitting "sharp_score".
std::string without(const std::string& key) {
    std::string text = minimal();
    const size_t at = text.find("\"" + key + "\":");
    const size_t end = text.find_first_of(",}", text.find(':', at));
    // Takes the comma after the member along, but leaves a closing brace in place.
    text.erase(at, end - at + (text[end] == ',' ? 1 : 0));
    // Removing the last member, group_best, leaves "scene":2,} behind; the comma before the brace
    // has to go, or the text would fail as bad JSON instead of for the missing field.
    if (text[text.size() - 2] == ',') text.erase(text.size() - 2, 1);
    return text;
}

// people, emb and hash are given values here and still come back empty or zero, so the reader
// passes over them just as it passes over the unknown key "extra" with its nested object.
TEST(PhotoForms, MissingOptionalKeysTakeTheirDefaults) {
    Result<photo::Photo> p =
        photo::Photo::deserialize(minimal(R"(,"people":[1,2],"emb":[1],"hash":5,"extra":{"x":[1]})"));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->path, "/p.jpg");
    EXPECT_EQ(p->score, 0.5f);
    EXPECT_FALSE(p->clip_score || p->sys_score || p->ai_score || p->pref_score || p->face_min || p->eyes_open ||
                 p->eye_method || p->taken_at);
    EXPECT_EQ(p->pref_delta, 0.0f);
    EXPECT_EQ(p->kind, "");
    EXPECT_TRUE(p->face_boxes.empty() && p->companions.empty() && p->people.empty() && p->emb.empty());
    EXPECT_FALSE(p->faces_done || p->hdr || p->motion || p->media_done);
    EXPECT_EQ(p->rotation, 0);
    EXPECT_EQ(p->hash, 0u);
    // Optional fields also take null.
    p = photo::Photo::deserialize(minimal(R"(,"clip_score":null,"taken_at":null,"eye_method":null)"));
    ASSERT_TRUE(p) << p.error();
    EXPECT_FALSE(p->clip_score || p->taken_at || p->eye_method);
}

// Each text has to fail with its own message. A bad value is reported as soon as it is met:
// {"width":-1} complains about -1, although path and many other fields are missing as well. 65536
// is one more than a 16-bit field holds. A face box that is too short reports its length, but one
// that is too long reports trailing characters.
TEST(PhotoForms, RejectedRecords) {
    struct Case {
        std::string text;
        std::string error;  // the start of the error text
    };
    const std::vector<Case> cases = {
        {without("path"), "missing field `path`"},
        {without("width"), "missing field `width`"},
        {without("score"), "missing field `score`"},
        {without("group_best"), "missing field `group_best`"},
        {without("flags"), "missing field `flags`"},
        {minimal(R"(,"path":"/again.jpg")"), "duplicate field `path`"},
        {minimal(R"(,"rotation":65536)"), "invalid value: integer `65536`, expected u16"},
        {minimal(R"(,"rotation":90.5)"), "invalid type: floating point `90.5`, expected u16"},
        {R"({"width":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"sharpness":null})", "invalid type: null, expected f32"},
        {R"({"sharpness":"0.5"})", "invalid type: string \"0.5\", expected f32"},
        {R"({"score":true})", "invalid type: boolean `true`, expected f32"},
        {minimal(R"(,"face_boxes":[[1,2,3]])"), "invalid length 3, expected an array of length 4"},
        {minimal(R"(,"face_boxes":[[1,2,3,4,5]])"), "trailing characters"},
        {minimal(R"(,"face_boxes":[[1,2,null,4]])"), "invalid type: null, expected f32"},
        {minimal(R"(,"taken_at":1.5)"), "invalid type: floating point `1.5`, expected i64"},
        {"null", "invalid type: null, expected struct Photo"},
        {minimal() + "x", "trailing characters"},
    };
    for (const Case& c : cases) {
        Result<photo::Photo> p = photo::Photo::deserialize(c.text);
        // Stops the test when a record is accepted, since there is then no error text to compare.
        ASSERT_FALSE(p) << c.text;
        EXPECT_TRUE(p.error().starts_with(c.error)) << c.text << "\n  gave: " << p.error();
    }
}

// Floats a property test should meet: ordinary ones, both zeros, denormals, the
// extremes, and the non-finite ones.
float odd_float(std::mt19937& rng) {
    // 1.17549421e-38f is the largest denormal, just below min(). 16777217 is 2^24 + 1, which a
    // float cannot hold, so the literal becomes 16777216.
    constexpr float kSpecial[] = {0.0f,
                                  -0.0f,
                                  std::numeric_limits<float>::denorm_min(),
                                  -std::numeric_limits<float>::denorm_min(),
                                  1.17549421e-38f,
                                  std::numeric_limits<float>::min(),
                                  std::numeric_limits<float>::max(),
                                  -std::numeric_limits<float>::max(),
                                  std::numeric_limits<float>::epsilon(),
                                  0.1f,
                                  16777217.0f,
                                  std::numeric_limits<float>::quiet_NaN(),
                                  std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity()};
    // About a third of the draws come from each source: the table, raw bits and a plain range. Raw
    // bits cover the full span of exponents; about one in 256 of them is NaN or infinite, as the
    // exponent bits are then all ones.
    switch (rng() % 3) {
        case 0:
            return kSpecial[rng() % std::size(kSpecial)];
        case 1:
            return std::bit_cast<float>(static_cast<uint32_t>(rng()));  // any bit pattern
        default:
            return std::uniform_real_distribution<float>(-2.0f, 2.0f)(rng);
    }
}

// Stricter than ==, which takes -0.0 and 0.0 as equal. NaN does not come up on the expected side,
// because kept() has already replaced it.
bool same_bits(float a, float b) {
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

// What the cache form keeps of a float: itself when finite, else 0 (plain) or nothing (optional).
float kept(float v) {
    return std::isfinite(v) ? v : 0.0f;
}
std::optional<float> kept(std::optional<float> v) {
    // The test for a value comes first, so an empty optional is not dereferenced.
    return v && std::isfinite(*v) ? v : std::nullopt;
}

// Fills 2000 records with awkward numbers and expects each to survive the cache form. Finite
// floats have to come back bit for bit, which holds only if the writer prints enough digits for
// denormals and extremes alike.
TEST(PhotoForms, EveryWrittenRecordReadsBack) {
    std::mt19937 rng(20261215);
    // Leaves about one optional in four unset, so null and number are both met in each of these
    // fields.
    auto opt = [&]() -> std::optional<float> {
        if (rng() % 4 == 0) return std::nullopt;
        return odd_float(rng);
    };
    for (int round = 0; round < 2000; ++round) {
        photo::Photo p;
        p.path = "/p/" + std::to_string(round);
        p.width = static_cast<uint32_t>(rng());
        p.height = std::numeric_limits<uint32_t>::max();
        using photo::Photo;
        // Lists of member pointers let the same fields be filled here and checked after reading. A
        // new float field in the record has to be added to the matching list, or this test does
        // not cover it.
        constexpr float Photo::*plain[] = {&Photo::sharpness,   &Photo::brightness,  &Photo::clipped_high,
                                           &Photo::clipped_low, &Photo::sharp_score, &Photo::expo_score,
                                           &Photo::tech_score,  &Photo::pref_delta,  &Photo::score};
        for (auto f : plain) p.*f = odd_float(rng);
        constexpr std::optional<float> Photo::*optional[] = {&Photo::clip_score, &Photo::sys_score, &Photo::ai_score,
                                                             &Photo::pref_score, &Photo::face_min,  &Photo::eyes_open};
        for (auto f : optional) p.*f = opt();
        p.face_boxes.resize(rng() % 3);
        for (auto& box : p.face_boxes)
            for (float& x : box) x = odd_float(rng);
        p.taken_at = rng() % 2 ? std::optional<int64_t>(std::numeric_limits<int64_t>::min()) : std::nullopt;
        p.group = std::numeric_limits<uint64_t>::max();
        // The cast keeps the low 16 bits, so rotation takes values far beyond the usual turns; the
        // forms store the number without judging it.
        p.rotation = static_cast<uint16_t>(rng());

        std::string text;
        photo::write_cache_form(text, p);
        Result<photo::Photo> back = photo::Photo::deserialize(text);
        ASSERT_TRUE(back) << back.error() << "\n" << text;
        for (auto f : plain) EXPECT_TRUE(same_bits((*back).*f, kept(p.*f))) << p.*f << " -> " << (*back).*f;
        for (auto f : optional) {
            const std::optional<float> want = kept(p.*f), got = (*back).*f;
            // Has to stop the test on a mismatch, because the next step dereferences both sides.
            ASSERT_EQ(got.has_value(), want.has_value()) << text;
            if (want) {
                EXPECT_TRUE(same_bits(*got, *want)) << *want << " -> " << *got;
            }
        }
        // The loops below index both lists by the same position, so their lengths have to agree
        // first.
        ASSERT_EQ(back->face_boxes.size(), p.face_boxes.size());
        for (size_t b = 0; b < p.face_boxes.size(); ++b)
            for (size_t k = 0; k < 4; ++k) EXPECT_TRUE(same_bits(back->face_boxes[b][k], kept(p.face_boxes[b][k])));
        EXPECT_EQ(back->width, p.width);
        EXPECT_EQ(back->taken_at, p.taken_at);
        EXPECT_EQ(back->group, p.group);
        EXPECT_EQ(back->rotation, p.rotation);
    }
}

// The value form written straight from the record must be the very text of the value form.
std::string old_text(const photo::Photo& p) {
    return json::to_string(photo::value_form(p));
}

// write_value_form() puts out text without building a json value, so nothing but this comparison
// ties its key order, escapes and number format to those of value_form().
TEST(PhotoForms, WrittenValueFormIsTheValueFormsText) {
    std::vector<std::pair<std::string, photo::Photo>> cases;
    cases.emplace_back("sample", sample());
    cases.emplace_back("defaults", photo::Photo{});
    photo::Photo odd = sample();
    // Mixes short escapes, control bytes, DEL, a line separator (U+2028) and a four-byte
    // character. The zero byte is added as a one-character string, since a literal would end there
    // when turned into a std::string.
    odd.path = std::string("/shoot/tab\t\"q\"\\back\x01\x1f\x7f") + std::string(1, '\0') + "\n中文 照片 \xE2\x80\xA8 \xF0\x9F\x93\xB7.jpg";
    odd.name = "中文.jpg";
    odd.flags = {"", "\r\b\f"};
    odd.companions = {"/shoot/中文.CR3", "/shoot/b.dng"};
    odd.sharpness = std::numeric_limits<float>::quiet_NaN();
    odd.clip_score = -std::numeric_limits<float>::infinity();
    odd.face_boxes = {{std::numeric_limits<float>::denorm_min(), -0.0f, 1e30f, 16777217.0f}, {0, 0, 1, 1}};
    odd.taken_at = std::numeric_limits<int64_t>::min();
    odd.people = {};
    cases.emplace_back("escapes, non-ASCII and odd numbers", odd);
    std::mt19937 rng(20261216);
    for (int round = 0; round < 200; ++round) {
        photo::Photo p = sample();
        p.score = odd_float(rng);
        p.brightness = odd_float(rng);
        p.eyes_open = rng() % 3 ? std::optional<float>(odd_float(rng)) : std::nullopt;
        // Repeats one random box zero, one or two times, which covers the empty list and the comma
        // between boxes.
        p.face_boxes.assign(rng() % 3, {odd_float(rng), odd_float(rng), odd_float(rng), odd_float(rng)});
        p.group = rng();
        cases.emplace_back("random " + std::to_string(round), p);
    }
    for (const auto& [name, p] : cases) {
        // Starts with a bracket to show that the writer appends to the text it is given and does
        // not replace it.
        std::string out = "[";
        photo::write_value_form(out, p);
        EXPECT_EQ(out, "[" + old_text(p)) << name;
    }
}

TEST(PhotoForms, WrittenValueFormOfTextThatIsNotUtf8IsNull) {
    // The value form cannot hold such a text (it is null then); neither may the written one,
    // or a page would get a message it cannot decode.
    for (auto bad : {"\xff", "\xC0\xAF", "\xED\xA0\x80", "\xE2\x80"}) {
        // Tries each bad sequence in a plain field and inside two lists. FF is never a UTF-8 byte,
        // C0 AF is an overlong slash, ED A0 80 is a surrogate, and E2 80 lacks its third byte.
        for (int field = 0; field < 3; ++field) {
            photo::Photo p = sample();
            (field == 0 ? p.path : field == 1 ? p.flags[0] : p.companions[0]) += bad;
            std::string out = "x";
            photo::write_value_form(out, p);
            // One bad text turns the whole record into null. The x written earlier stays, and no
            // half-written object is left after it.
            EXPECT_EQ(out, "xnull");
            EXPECT_EQ(old_text(p), "null");
        }
    }
}

// The sizes cover the empty list, both neighbours of 256, and 600, which is the one size that
// reaches the bad name at index 300.
TEST(PhotoForms, PhotoListTextIsTheListOfValueForms) {
    for (size_t n : {0, 1, 255, 256, 257, 600}) {
        std::vector<photo::Photo> photos(n, sample());
        json::Array values;
        for (size_t i = 0; i < n; ++i) {
            // A path and group of its own for each photo makes a swapped, lost or repeated element
            // show up in the text.
            photos[i].path = "/shoot/" + std::to_string(i) + ".jpg";
            photos[i].group = i;
            if (i == 300) photos[i].name = "\xff";  // one element null, its neighbours kept
            values.push_back(engine::serialize_photo(photos[i]));
        }
        const std::string text = engine::photo_list_text(photos);
        EXPECT_EQ(text, json::to_string(json::Value(std::move(values)))) << n;
        auto parsed = json::parse(text);
        ASSERT_TRUE(parsed) << n;
        // The null element still counts, so positions in the list keep matching the positions in
        // the input.
        EXPECT_EQ(parsed->get_array()->size(), n);
    }
}

}  // namespace
