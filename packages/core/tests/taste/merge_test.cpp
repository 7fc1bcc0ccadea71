/*
 * Checks how a file of packed styles is read, merged into an Engine's styles and imported from
 * disk. The reading tests hand JSON text to Pack::deserialize, while most merge tests build a Pack
 * in memory with the small helpers and pass it to merge_taste, so they skip the reader and its
 * length checks. Every merge and import test owns a Lab, and looks at the Engine's copy of the
 * styles, at styles.json on disk, or at both. The first three numbers of the TasteCounts they
 * compare stand for styles, examples and references that came in.
 */
#include "taste/merge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "base/seams.h"
#include "taste/fixtures.h"
#include "taste/ops.h"
#include "taste/taste.h"

namespace fs = std::filesystem;

namespace {

using prefstest::Lab;

// An unfinished object: it ends after a comma, and each text adds "styles" and the closing brace.
// It contains "null" just once, as the settings, and the nesting case relies on that when it
// replaces the word.
const std::string kHead =
    R"({"format":"zephlin-taste/1","exported_at":1,"app_version":"1","device":"d","platform":"linux","settings":null,)";

// Weights are left empty here; a test that needs them sets `weights` on the result.
prefs::PackedStyle packed(std::string name, std::vector<prefs::PackedExample> examples = {},
                          std::vector<prefs::PackedRef> refs = {}, std::string refs_from = "") {
    return prefs::PackedStyle{std::move(name),      false,       std::move(examples), std::move(refs),
                              std::move(refs_from), std::nullopt};
}

// The model is "unknown" because the named models demand vectors of a fixed length, while these
// tests use one to three floats.
prefs::PackedExample ex(std::vector<float> emb, bool keep) {
    return {"unknown", std::move(emb), keep};
}
prefs::PackedRef ref(std::string stem, std::vector<float> emb) {
    return {"unknown", std::move(stem), std::move(emb)};
}

// The format has to be set, as merge_taste refuses a pack whose format is empty.
prefs::Pack pack_of(std::vector<prefs::PackedStyle> styles) {
    prefs::Pack p;
    p.format = prefs::kTasteFormat;
    p.styles = std::move(styles);
    return p;
}

// Uses EXPECT because ASSERT needs a function returning void. After a failure the test goes on
// with counts of zero. The settings, the second half of the result, are dropped here.
prefs::TasteCounts merge(Lab& s, prefs::Pack pack) {
    auto r = prefs::merge_taste(*s.engine, std::move(pack));
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? r->first : prefs::TasteCounts{};
}

// A JSON list of `n` ones.
std::string floats_text(size_t n) {
    // floats_text(3) is [1,1,1], and 0 gives an empty list.
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) out += i ? ",1" : "1";
    return out + "]";
}

// `n` copies of `item`, comma-separated.
std::string repeated(const std::string& item, size_t n) {
    std::string out;
    // Reserved in one go, since some texts repeat an item 100001 times. The result has no trailing
    // comma: two copies of x give x,x.
    out.reserve((item.size() + 1) * n);
    for (size_t i = 0; i < n; ++i) (out += i ? "," : "") += item;
    return out;
}

// The pointer leads into `st`, so the caller must keep that object alive and its list unchanged
// while using it. Names are compared exactly, without trimming.
const prefs::Style* named(const prefs::Styles& st, const std::string& name) {
    for (const auto& s : st.list)
        if (s.name == name) return &s;
    return nullptr;
}

}  // namespace

TEST(TasteReading, RejectsMalformedFilesWithThePosition) {
    // The closing brace is missing on purpose, so that a case can add a "weights" key before it
    // closes the style.
    const std::string style = R"({"name":"a","is_default":true,"examples":[],"refs":[],"refs_from":"")";
    const std::pair<std::string, std::string> cases[] = {
        {R"({"format":"zephlin-taste/1","app_version":"1","settings":null,"styles":[]})",
         "missing field `exported_at` at line 1 column "},
        {kHead + R"("styles":[]} x)", "trailing characters at line 1 column "},
        {kHead + R"("styles":[],"format":"x"})", "duplicate field `format` at line 1 column "},
        {R"(["zephlin-taste/1",1])", "invalid length 2, expected struct Pack with 7 elements at line 1 column "},
        {kHead + R"("styles":[5]})", "expected struct PackedStyle at line 1 column "},
        {kHead + R"("styles":[)" + style + R"(,"weights":[]}]})",
         "invalid length 0, expected struct PackedWeights with 4 elements"},
        {kHead + R"("styles":[{"name":"a","is_default":true,"examples":[{"model":"m","emb":"@@@@","keep":true}],)"
                 R"("refs":[],"refs_from":""}]})",
         "bad packed vector at line 1 column "},
        {kHead +
             R"("styles":[{"name":"a","is_default":true,"examples":[],"refs":[{"model":"m","stem":"s","emb":true}],)"
             R"("refs_from":""}]})",
         "expected packed floats or a list of numbers at line 1 column "},
        {kHead + R"("styles":[)" + style + R"(,"weights":{"model":"m","w":"","b":null,"n":6}}]})",
         "expected f32 at line 1 column "},
        {"{\n\"format\": 1", "expected a string at line 2 column "},
    };
    for (const auto& [text, wanted] : cases) {
        auto r = prefs::Pack::deserialize(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_NE(r.error().find(wanted), std::string::npos) << r.error();
    }
    std::string deep = kHead + R"("styles":[]})";
    // The brackets balance and the 258 bytes are far below the bound for settings, so the depth of
    // 129 is the only reason to refuse this text.
    deep.replace(deep.find("null"), 4, std::string(129, '[') + std::string(129, ']'));
    EXPECT_FALSE(prefs::Pack::deserialize(deep).has_value());
}

TEST(TasteReading, WhatAFileMayHoldIsBoundedAndTheRestRefused) {
    // "device" and "platform" are left out because the reader does not require them.
    auto file = [](const std::string& settings, const std::string& styles) {
        return R"({"format":"zephlin-taste/1","exported_at":1,"app_version":"1","settings":)" + settings +
               R"(,"styles":[)" + styles + "]}";
    };
    auto style = [](const std::string& examples, const std::string& refs = "", const std::string& weights = "null") {
        return R"({"name":"a","is_default":true,"examples":[)" + examples + R"(],"refs":[)" + refs +
               R"(],"refs_from":"","weights":)" + weights + "}";
    };
    // `emb` is inserted as JSON text, so the same helper can write a packed string or a list of
    // numbers.
    auto example = [](const std::string& model, const std::string& emb) {
        return R"({"model":")" + model + R"(","emb":)" + emb + R"(,"keep":true})";
    };
    // Empty vectors pass the length check of an unknown model and keep the texts with 100000 items
    // as short as possible.
    const std::string empty_example = example("unknown", R"("")");
    const std::string empty_ref = R"({"model":"unknown","stem":"s","emb":""})";
    // A string of settings of exactly the bound, quotation marks included.
    const std::string settings_at_bound = '"' + std::string(prefs::kMaxTasteSettingsBytes - 2, 'a') + '"';
    // Every entry breaks one bound by a single step or gives a named model the wrong length. The
    // first drops the opening quotation mark and puts two characters in its place, so 262144 bytes
    // become 262145. An unknown model has only the upper limit of 1152 floats, whereas clip-b32
    // needs exactly 512 and clip-l14 exactly 768, in examples, references and weights alike.
    const std::pair<std::string, std::string> refused[] = {
        {file(settings_at_bound.substr(1).insert(0, "\"a"), "[]"),
         "invalid length 262145, expected settings of at most 262144 bytes at line 1 column "},
        {file("null", style(example("siglip-so400m", floats_text(1153)))),
         "invalid length 1153, expected at most 1152 floats at line 1 column "},
        {file("null", style(example("siglip-so400m", '"' + std::string(6152, 'A') + '"'))),
         "invalid length 1153, expected at most 1152 floats at line 1 column "},
        {file("null", style(example("clip-b32", floats_text(511)))),
         "invalid length 511, expected 512 floats for model `clip-b32` at line 1 column "},
        {file("null", style("", R"({"model":"clip-b32","stem":"s","emb":[1,2]})")),
         "invalid length 2, expected 512 floats for model `clip-b32` at line 1 column "},
        {file("null", style("", R"({"model":"unknown","stem":"s","emb":)" + floats_text(1153) + "}")),
         "invalid length 1153, expected at most 1152 floats at line 1 column "},
        {file("null", style("", "", R"({"model":"clip-l14","w":[1,2,3],"b":0,"n":6})")),
         "invalid length 3, expected 768 floats for model `clip-l14` at line 1 column "},
        {file("null", style(repeated(empty_example, prefs::kMaxStyleExamples + 1))),
         "invalid length 100001, expected at most 100000 examples at line 1 column "},
        {file("null", style("", repeated(empty_ref, prefs::kMaxStyleRefs + 1))),
         "invalid length 100001, expected at most 100000 references at line 1 column "},
        {file("null", repeated(style(""), prefs::kMaxTasteStyles + 1)),
         "invalid length 1001, expected at most 1000 styles at line 1 column "},
    };
    for (const auto& [text, wanted] : refused) {
        auto r = prefs::Pack::deserialize(text);
        // A failure prints the wanted message and not the text, which can be about four megabytes
        // long.
        ASSERT_FALSE(r.has_value()) << wanted;
        EXPECT_NE(r.error().find(wanted), std::string::npos) << r.error();
    }
    // Up to the bounds, each vector of its model's length.
    const std::string styles = repeated(style(repeated(empty_example, prefs::kMaxStyleExamples - 3) + "," +
                                                  example("clip-b32", floats_text(512)) + "," +
                                                  example("clip-l14", floats_text(768)) + "," +
                                                  example("siglip-so400m", floats_text(1152)),
                                              repeated(empty_ref, prefs::kMaxStyleRefs)),
                                        2) +
                               "," + repeated(style(""), prefs::kMaxTasteStyles - 2);
    // Two styles hold 100000 examples each, 99997 empty ones and three with the full length of
    // their models, and 998 small styles bring the number to 1000. With 200000 examples in one
    // file, this also shows that the bound on examples applies to each style and not to the file.
    auto r = prefs::Pack::deserialize(file(settings_at_bound, styles));
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->styles.size(), prefs::kMaxTasteStyles);
    EXPECT_EQ(r->styles[1].examples.size(), prefs::kMaxStyleExamples);
    EXPECT_EQ(r->styles[1].examples.back().emb.size(), 1152u);
    EXPECT_EQ(r->styles[1].refs.size(), prefs::kMaxStyleRefs);
    // The bound counts the JSON text with its two quotation marks, which the parsed string no
    // longer has.
    EXPECT_EQ(r->settings.get_string()->size(), prefs::kMaxTasteSettingsBytes - 2);
}

TEST(TasteReading, OptionalKeysAndTheArrayForm) {
    // The three ways to write weights: key absent, null, and an object. The first two must both
    // read as no weights.
    const std::string weights[] = {"", R"(,"weights":null)",
                                   R"(,"weights":{"model":"clip-b32","w":)" + floats_text(512) + R"(,"b":0.5,"n":7})"};
    std::vector<float> emb(512, 1.0f);
    // Matches the vector in the text, where 0.5 is followed by 511 ones. There, substr(1) takes
    // the opening bracket off the list of ones so that it continues the list begun with 0.5.
    emb[0] = 0.5f;
    for (const auto& w : weights) {
        const std::string text =
            R"( {"format":"zephlin-taste/1","exported_at":18446744073709551615,"app_version":"1","settings":{"b":1,"a":2},)"
            R"("styles":[{"name":"a","is_default":true,"examples":[["clip-b32",[0.5,)" +
            floats_text(511).substr(1) + R"(,false]],"refs":[["m","s",""]],)"
                                         R"("refs_from":"/r")" +
            w + R"(}],"extra":[1,{"x":2}]} )";
        auto r = prefs::Pack::deserialize(text);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->device, "");
        EXPECT_EQ(r->platform, "");
        // The largest 64-bit unsigned number must come through exactly, which a detour through a
        // double would not allow.
        EXPECT_EQ(r->exported_at, 18446744073709551615ull);
        // Settings come out with their keys sorted, although the file has "b" before "a".
        EXPECT_EQ(json::to_string(r->settings), R"({"a":2,"b":1})");
        EXPECT_EQ(r->styles[0].examples[0], (prefs::PackedExample{"clip-b32", emb, false}));
        EXPECT_EQ(r->styles[0].refs[0].stem, "s");
        // Only the object form contains a brace, so the search for one tells which variant must
        // have weights.
        EXPECT_EQ(r->styles[0].weights.has_value(), w.find('{') != std::string::npos);
    }
}

TEST(TasteMerge, ExportThenImportElsewhereThenAgainAddsNothingNew) {
    Lab from;
    // The label below names only a path; the cached embedding is what lets the export turn this
    // photo into an example.
    from.cache_put("/a/k.jpg", {1.0f, 0.0f, 0.0f});
    from.styles([](prefs::Styles& st) {
        st.list[0].prefs.labels["/a/k.jpg"] = true;
        st.list[0].prefs.imported = {{{0.0f, 1.0f, 0.0f}, false}};
        st.list[0].prefs.refs = {{"r1", {0.0f, 0.0f, 1.0f}},
                                 {"nan", {std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f}}};
        st.list[0].prefs.refs_from = "/refs";
        st.list.push_back(prefs::Style{"s5", "Street", prefs::Prefs{}});
        st.list[1].prefs.imported = {{{0.5f, 0.5f, 0.0f}, true}};
    });
    json::Object settings;
    settings.set("theme", "dark");
    const std::string text = prefs::export_taste(*from.engine, json::Value(settings))->first;

    // This Engine has no photo cached or marked, so the exported label and the imported example
    // both arrive as imported examples, two for the default style. With the one of "Street" that
    // makes 3.
    Lab to;
    testsupport::write_file(to.dir / "taste.json", text);
    auto first = prefs::import_taste_file(*to.engine, (to.dir / "taste.json").string());
    ASSERT_TRUE(first.has_value()) << first.error();
    // The default style's blank name matches the packed blank name; "Street" is new.
    EXPECT_EQ(first->first, (prefs::TasteCounts{1, 3, 2, 0}));
    EXPECT_EQ(first->second, json::Value(settings));
    // Read back from styles.json, which shows that the import saved its result and did not only
    // change the Engine.
    prefs::Styles st = to.on_disk();
    ASSERT_EQ(st.list.size(), 2u);
    EXPECT_EQ(st.list[0].prefs.imported.size(), 2u);
    EXPECT_EQ(st.list[0].prefs.refs_from, "/refs");
    EXPECT_EQ(st.list[1].name, "Street");

    auto second = prefs::import_taste_file(*to.engine, (to.dir / "taste.json").string());
    ASSERT_TRUE(second.has_value());
    // Only the reference holding a NaN comes in again: it equals nothing.
    EXPECT_EQ(second->first, (prefs::TasteCounts{0, 0, 1, 0}));
}

TEST(TasteMerge, NamesAreMatchedTrimmedAndNewStylesAreCountedOnce) {
    Lab s;
    // With the clock standing still, "Night" and "Day" are created at the same instant, and their
    // ids must differ all the same.
    seams::ScopedClock frozen(1'700'000'000);
    s.styles([](prefs::Styles& st) { st.list.push_back(prefs::Style{"p", "Portraits", prefs::Prefs{}}); });
    auto counts = merge(s, pack_of({
                               packed("  Portraits \t", {ex({1.0f}, true)}),
                               packed(" Night ", {ex({2.0f}, true)}),
                               packed("Night", {ex({3.0f}, true)}),
                               packed("Day", {ex({4.0f}, false)}, {ref("d", {4.0f})}),
                           }));
    // "Portraits" exists already and the second "Night" joins the one just created, so only two
    // styles count as new. All four examples and the single reference come in.
    EXPECT_EQ(counts, (prefs::TasteCounts{2, 4, 1, 0}));
    const prefs::Styles st = s.copy();
    ASSERT_EQ(st.list.size(), 4u);
    EXPECT_EQ(named(st, "Portraits")->prefs.imported.size(), 1u);
    const prefs::Style* night = named(st, "Night");
    const prefs::Style* day = named(st, "Day");
    ASSERT_TRUE(night && day);
    EXPECT_NE(night->id, day->id);
    EXPECT_EQ(night->prefs.imported.size(), 2u);
    EXPECT_EQ(day->prefs.imported, (std::vector<prefs::Example>{{{4.0f}, false}}));
    EXPECT_EQ(day->prefs.refs.size(), 1u);
    EXPECT_EQ(s.on_disk().list.size(), 4u);
}

TEST(TasteMerge, BlankNamesGoToABlankStyleOrToTheDefault) {
    Lab s;
    // The default style "default" has an empty name: a blank packed name goes there uncounted.
    EXPECT_EQ(merge(s, pack_of({packed("  ", {ex({1.0f}, true)})})), (prefs::TasteCounts{0, 1, 0, 0}));
    // Now no style has a blank name, and the default is the second one, so the position in the
    // list cannot decide where the blank name goes.
    s.styles([](prefs::Styles& st) {
        st.list[0].name = "Named";
        st.list.push_back(prefs::Style{"s9", "Other", prefs::Prefs{}});
        st.default_id = "s9";
    });
    // The blank name matches no style, so it counts as 1, yet its example goes to the default
    // style and the list stays at two.
    EXPECT_EQ(merge(s, pack_of({packed("", {ex({2.0f}, true)})})), (prefs::TasteCounts{1, 1, 0, 0}));
    const prefs::Styles st = s.copy();
    EXPECT_EQ(st.list.size(), 2u);
    EXPECT_EQ(st.list[1].prefs.imported.size(), 1u);
}

TEST(TasteMerge, ExamplesOfMarkedPhotosNeverComeInAndAreRemoved) {
    Lab s;
    s.cache_put("/a/marked.jpg", {1.0f, 2.0f});
    s.styles([](prefs::Styles& st) {
        st.list[0].prefs.labels["/a/marked.jpg"] = false;
        // This photo has a label but no cached embedding, so there is no vector to compare with
        // and it removes nothing.
        st.list[0].prefs.labels["/a/unanalysed.jpg"] = true;
        // The first example has the vector of the marked photo but the opposite mark. It must
        // leave nevertheless: for this rule only the vector counts.
        st.list[0].prefs.imported = {{{1.0f, 2.0f}, true}, {{5.0f, 6.0f}, true}};
    });
    // Nothing new in the file, yet the duplicate of the marked photo leaves.
    EXPECT_EQ(merge(s, pack_of({packed("", {ex({1.0f, 2.0f}, true), ex({1.0f, 2.0f}, false)})})),
              (prefs::TasteCounts{0, 0, 0, 0}));
    EXPECT_EQ(s.copy().list[0].prefs.imported, (std::vector<prefs::Example>{{{5.0f, 6.0f}, true}}));
}

TEST(TasteMerge, ExamplesCompareBitsAndReferencesCompareValues) {
    Lab s;
    s.styles([](prefs::Styles& st) {
        st.list[0].prefs.imported = {{{0.0f, 1.0f}, true}};
        st.list[0].prefs.refs = {{"old", {0.0f, 1.0f}}};
    });
    // The two zeros differ in their sign bit and are equal as numbers. So {-0, 1} is new among the
    // examples but a repetition among the references, where a different stem does not make an
    // entry new either. Empty vectors are skipped in both lists.
    auto counts = merge(s, pack_of({packed("",
                                           {
                                               ex({0.0f, 1.0f}, true),   // already there
                                               ex({0.0f, 1.0f}, false),  // the other mark: new
                                               ex({-0.0f, 1.0f}, true),  // another sign of zero: new
                                               ex({}, true),             // empty: skipped
                                           },
                                           {
                                               ref("other stem", {0.0f, 1.0f}),  // same values
                                               ref("minus", {-0.0f, 1.0f}),      // equal as numbers
                                               ref("empty", {}),
                                               ref("new", {1.0f, 0.0f}),
                                           })}));
    EXPECT_EQ(counts, (prefs::TasteCounts{0, 2, 1, 0}));
    const prefs::Prefs p = s.copy().list[0].prefs;
    ASSERT_EQ(p.imported.size(), 3u);
    EXPECT_FALSE(p.imported[1].keep);
    // Comparing with -0.0f would also accept a plain zero, hence signbit. Index 2 holds this one
    // because new examples are appended in the order of the pack.
    EXPECT_TRUE(std::signbit(p.imported[2].emb[0]));
    ASSERT_EQ(p.refs.size(), 2u);
    EXPECT_EQ(p.refs[1].stem, "new");
}

TEST(TasteMerge, RefsFromIsTakenOnlyWhenEmpty) {
    Lab s;
    s.styles([](prefs::Styles& st) { st.list.push_back(prefs::Style{"s1", "Mine", prefs::Prefs{}}); });
    s.styles([](prefs::Styles& st) { st.list[1].prefs.refs_from = "/mine"; });
    // Both styles are offered the same folder; only the default one, which has none yet, takes it.
    merge(s, pack_of({packed("", {}, {}, "/theirs"), packed("Mine", {}, {}, "/theirs")}));
    EXPECT_EQ(s.copy().list[0].prefs.refs_from, "/theirs");
    EXPECT_EQ(s.copy().list[1].prefs.refs_from, "/mine");
}

TEST(TasteMerge, AnotherFormatChangesNothing) {
    Lab s;
    const std::string before = s.file();
    // The format must match to the letter: a leading blank is enough to refuse the pack, although
    // style names are trimmed.
    for (const char* format : {"zephlin-taste/2", " zephlin-taste/1", ""}) {
        prefs::Pack p = pack_of({packed("New", {ex({1.0f}, true)})});
        p.format = format;
        auto r = prefs::merge_taste(*s.engine, std::move(p));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), std::string("not a Zephlin taste file (") + format + ")");
    }
    // The pack held a new style, so a single style left and an unchanged file show that the format
    // is checked before anything is merged.
    EXPECT_EQ(s.copy().list.size(), 1u);
    EXPECT_EQ(s.file(), before);
}

TEST(TasteMerge, MergedStylesAreRetrainedFromTheFileAndItsWeightsIgnored) {
    Lab s;
    std::vector<prefs::PackedExample> examples;
    for (int i = 0; i < 4; ++i) {
        // The steps of 0.05 make all eight vectors different, so none is dropped as a duplicate.
        // Kept ones lie near the first axis and rejected ones near the second.
        const float t = 0.05f * static_cast<float>(i);
        examples.push_back(ex({1.0f, t, 0.0f}, true));
        examples.push_back(ex({t, 1.0f, 0.0f}, false));
    }
    prefs::PackedStyle style = packed("Taught", examples);
    // These values would be easy to recognise if they were taken over: n would be 1000 instead of
    // 8, and equal weights would fail the comparison of w[0] with w[1].
    style.weights = prefs::PackedWeights{"unknown", {9.0f, 9.0f, 9.0f}, 9.0f, 1000};
    EXPECT_EQ(merge(s, pack_of({style})), (prefs::TasteCounts{1, 8, 0, 0}));
    const prefs::Styles disk = s.on_disk();
    const prefs::Style* taught = named(disk, "Taught");
    ASSERT_TRUE(taught);
    EXPECT_EQ(taught->prefs.n, 8u);
    EXPECT_EQ(taught->prefs.dim, 3u);
    ASSERT_EQ(taught->prefs.w.size(), 3u);
    // Kept examples are strong on axis 0 and rejected ones on axis 1, so training on them has to
    // weigh the first axis higher.
    EXPECT_GT(taught->prefs.w[0], taught->prefs.w[1]);
    EXPECT_TRUE(prefs::info(taught->prefs).active);
}

// Three stages can fail, namely opening the file, parsing it and checking its format, and each
// message must begin with the path as it was given.
TEST(TasteImport, FailuresCarryThePath) {
    Lab s;
    const std::string missing = (s.dir / "none.json").string();
    auto r = prefs::import_taste_file(*s.engine, missing);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with(missing + ": No such file")) << r.error();

    const std::string bad = (s.dir / "bad.json").string();
    testsupport::write_file(bad, R"({"format":"zephlin-taste/1","app_version":"1","settings":null,"styles":[]})");
    r = prefs::import_taste_file(*s.engine, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with(bad + ": missing field `exported_at` at line 1 column ")) << r.error();

    // This text is complete and parses, so the refusal comes from the merge step, and the import
    // still puts the path in front.
    testsupport::write_file(bad, R"({"format":"other","exported_at":0,"app_version":"1","settings":null,"styles":[]})");
    r = prefs::import_taste_file(*s.engine, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), bad + ": not a Zephlin taste file (other)");
}
