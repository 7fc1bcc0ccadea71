/*
 * Pins down the text form of a `Prefs` record and of the `Styles` list that holds such records.
 * Writing has a fixed key order and number format; reading accepts reordered or unknown members
 * but refuses the whole text when a required field is missing, repeated or of the wrong type.
 * Other tests cover when a record counts as trained, how a path becomes a stem and which style an
 * id resolves to. No engine or file on disk is involved.
 */
#include "taste/prefs.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace {

TEST(Prefs, EmptyPrefsWriteAllNineKeysInOrder) {
    EXPECT_EQ(prefs::prefs_text({}),
              R"({"labels":{},"refs":[],"refs_from":"","imported":[],"w":[],"b":0.0,"n":0,"dim":0,"other_dim":0})");
}

TEST(Prefs, RoundTripKeepsEveryField) {
    prefs::Prefs p;
    p.labels = {{"/a/IMG_1.jpg", true}, {"/a/IMG_2.jpg", false}};
    p.refs = {{"img_7", {0.5f, -1.25f}}};
    p.refs_from = "/refs";
    // The second embedding is shorter than the `dim` of 3 set below and still comes back as it
    // was: reading does not check lengths against `dim`.
    p.imported = {{{0.1f, 0.2f, 0.3f}, true}, {{1.0f}, false}};
    p.w = {0.1f, -3.0e-7f, 2.0f};
    p.b = -0.75f;
    p.n = 12;
    p.dim = 3;
    p.other_dim = 4;
    auto back = prefs::parse_prefs(prefs::prefs_text(p));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, p);
    // Weights are plain numbers, embeddings packed.
    const std::string text = prefs::prefs_text(p);
    EXPECT_NE(text.find(R"("w":[0.1,-3e-7,2.0])"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("stem":"img_7","emb":")"), std::string::npos) << text;
}

TEST(Prefs, ReadingToleratesOrderUnknownMembersAndMissingOptionals) {
    // Only `labels`, `w`, `b` and `n` are required; the other five fields fall back to empty or
    // zero. Whole numbers are accepted where floats are stored.
    auto p = prefs::parse_prefs(R"({"n":7,"extra":{"x":[1]},"b":1,"w":[1,2.5],"labels":{"p":true}})");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->n, 7u);
    EXPECT_EQ(p->b, 1.0f);
    EXPECT_EQ(p->w, (std::vector<float>{1.0f, 2.5f}));
    EXPECT_TRUE(p->refs.empty());
    EXPECT_TRUE(p->imported.empty());
    EXPECT_EQ(p->refs_from, "");
    EXPECT_EQ(p->dim, 0u);
    EXPECT_EQ(p->other_dim, 0u);
    EXPECT_TRUE(p->labels.at("p"));
    // An embedding may also be a plain list of numbers.
    auto r = prefs::parse_prefs(R"({"labels":{},"w":[],"b":0,"n":0,"refs":[{"stem":"s","emb":[1,2]}]})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->refs.at(0).emb, (std::vector<float>{1.0f, 2.0f}));
}

TEST(Prefs, StrictReadingRejectsTheWholeRecord) {
    struct Case {
        const char* text;
        const char* error;
    };
    // A repeated path inside `labels` is refused just like a repeated field, so the last one does
    // not silently win. `w` has to be a list: the string form that embeddings are written in is
    // not accepted there.
    const Case cases[] = {
        {R"({"labels":{},"w":[],"b":0})", "missing field `n`"},
        {R"({"labels":{},"w":[],"b":0,"n":1,"n":2})", "duplicate field `n`"},
        {R"({"labels":{"p":true,"p":false},"w":[],"b":0,"n":1})", "duplicate field `p`"},
        {R"({"labels":{"p":1},"w":[],"b":0,"n":1})", "invalid type"},
        {R"({"labels":{},"w":"AAAA","b":0,"n":1})", "invalid type"},
        {R"({"labels":{},"w":[],"b":0,"n":-1})", "invalid value"},
        {R"({"labels":{},"w":[],"b":0,"n":1} x)", "trailing characters"},
        {R"({"labels":{},"w":[],"b":0,"n":1,"refs":[{"stem":"s"}]})", "missing field `emb`"},
        {R"({"labels":{},"w":[],"b":0,"n":1,"imported":[{"emb":[]}]})", "missing field `keep`"},
    };
    for (const auto& c : cases) {
        auto p = prefs::parse_prefs(c.text);
        ASSERT_FALSE(p) << c.text;
        // Matched as a part of the message, so the error may carry further detail around it.
        EXPECT_NE(p.error().find(c.error), std::string::npos) << c.text << " -> " << p.error();
    }
}

TEST(Prefs, TrainedNeedsSixExamplesAndWeights) {
    prefs::Prefs p;
    // Both conditions are needed: six examples without weights are not enough, and neither are
    // weights with five examples.
    p.n = 6;
    EXPECT_FALSE(p.trained());
    p.w = {1.0f};
    EXPECT_TRUE(p.trained());
    p.n = 5;
    EXPECT_FALSE(p.trained());
}

TEST(Prefs, ReadF32ListTakesNumbersOnly) {
    auto v = prefs::read_f32_list(*json::parse("[1, -2, 0.1, 1e-50, 3.4028235e38]"));
    ASSERT_TRUE(v) << v.error();
    // 1e-50 is too small for a float and becomes 0, while 3.4028235e38 is the largest finite float
    // and survives.
    EXPECT_EQ(*v, (std::vector<float>{1.0f, -2.0f, 0.1f, 0.0f, 3.4028235e38f}));
    // These are valid JSON, so the refusal comes from `read_f32_list` and not from the parser. A
    // single bad element refuses the whole list.
    for (const char* bad : {"[1, \"2\"]", "{\"a\":1}", "\"AAAA\"", "null", "[[1]]"}) {
        auto r = prefs::read_f32_list(*json::parse(bad));
        ASSERT_FALSE(r) << bad;
        EXPECT_NE(r.error().find("invalid type"), std::string::npos) << bad << " -> " << r.error();
    }
}

TEST(Prefs, FileStemOfAPath) {
    struct Case {
        std::string path;
        const char* stem;
    };
    // Only the last extension is cut, a leading dot does not start one, and a trailing slash or
    // "." is skipped. Lower-casing goes beyond ASCII and turns a capital sigma at the end of a
    // word into its final form. A byte that is not valid UTF-8 becomes U+FFFD, the three bytes EF
    // BF BD.
    const Case cases[] = {
        {"/shoot/IMG_0001.JPG", "img_0001"},
        {"/shoot/archive.tar.gz", "archive.tar"},
        {"/shoot/.hidden", ".hidden"},
        {"/shoot/.hidden.jpg", ".hidden"},
        {"/shoot/noext", "noext"},
        {"/shoot/Ärger.CR3", "ärger"},
        {"/shoot/ΣΊΣΥΦΟΣ.jpg", "σίσυφος"},
        {"relative.png", "relative"},
        {"/shoot/dir/", "dir"},
        {"/shoot/dir/.", "dir"},
        {"/", ""},
        {"", ""},
        {"/shoot/..", ""},
        {std::string("/shoot/bad\xff.jpg"), "bad\xef\xbf\xbd"},
    };
    for (const auto& c : cases) EXPECT_EQ(prefs::file_stem(c.path), c.stem) << c.path;
}

TEST(Styles, PickFallsBackToTheDefaultThenTheFirst) {
    prefs::Styles s;
    s.list = {{"default", "", {}}, {"s1700000000000", "Wedding", {}}, {"s2", "Street", {}}};
    s.default_id = "s2";
    struct Case {
        std::optional<std::string_view> id;
        const char* want;
    };
    const Case cases[] = {
        {std::nullopt, "s2"}, {"", "s2"}, {"s1700000000000", "s1700000000000"}, {"nope", "s2"}, {"S2", "s2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s.pick(c.id).id, c.want) << (c.id ? *c.id : "<none>");
        // Comparing addresses shows that both calls reach the same list element, so a change made
        // through `pick_mut` is seen by `pick`.
        EXPECT_EQ(&s.pick_mut(c.id), &s.pick(c.id));
    }
    // With a default id that matches nothing, the first entry is the last resort; an id that is in
    // the list is still found directly.
    s.default_id = "gone";
    EXPECT_EQ(s.pick(std::nullopt).id, "default");
    EXPECT_EQ(s.pick("s2").id, "s2");
}

TEST(Styles, FileObjectRoundTripsWithoutThePath) {
    prefs::Styles s;
    s.list = {{"default", "", {}}, {"s5", "Nacht \"1\"", {}}};
    s.list[1].prefs.labels = {{"/x.jpg", false}};
    s.default_id = "s5";
    s.path = "/data/styles.json";
    const std::string text = prefs::styles_text(s);
    EXPECT_EQ(text.find("path"), std::string::npos);
    // `rfind` with position 0 can only match at the very start, so this is a prefix check.
    EXPECT_EQ(text.rfind(R"({"list":[{"id":"default","name":"","prefs":{"labels":{})", 0), 0u) << text;
    auto back = prefs::parse_styles(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->list, s.list);
    EXPECT_EQ(back->default_id, "s5");
    // The path is not part of the text, so a parsed object comes back without one; that is why
    // only `list` and `default_id` are compared above.
    EXPECT_EQ(back->path, "");
    auto missing = prefs::parse_styles(R"({"list":[]})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("missing field `default_id`"), std::string::npos) << missing.error();
}

}  // namespace
