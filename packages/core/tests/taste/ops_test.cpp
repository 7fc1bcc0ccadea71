/*
 * Runs the style operations against an engine and checks both the summaries they return and the
 * styles.json they leave behind. Creating, renaming, deleting, choosing a default and resetting
 * save at once, while labelling changes memory only. Several tests make a style, pass its id to
 * later calls and then read the file again to see that disk and memory agree. The last two need no
 * engine: they work out summaries straight from hand-built prefs.
 */
#include "taste/ops.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/seams.h"
#include "taste/fixtures.h"

namespace fs = std::filesystem;

namespace {

using prefstest::Lab;

uint64_t now_ms() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Gives each of the nine fields a value other than its default, so comparing a reset record with
// an empty `Prefs` catches a field left behind. The JSON test spells out the two keeps and one
// reject, so its text has to change along with them.
prefs::Prefs learned() {
    prefs::Prefs p;
    p.labels = {{"/a/1.jpg", true}, {"/a/2.jpg", false}, {"/a/3.jpg", true}};
    p.refs = {{"ref", {1.0f, 0.0f}}};
    p.refs_from = "/refs";
    p.imported = {{{0.0f, 1.0f}, true}};
    p.w = {0.5f, -0.5f};
    p.b = 0.25f;
    p.n = 12;
    p.dim = 2;
    p.other_dim = 1;
    return p;
}

}  // namespace

TEST(StyleOps, CreateTrimsTheNameAndStampsTheIdWithTheMillisecond) {
    Lab s;
    const uint64_t before = now_ms();
    auto list = prefs::style_create(*s.engine, "  Portraits \t").value();
    const uint64_t after = now_ms();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].name, "Portraits");
    EXPECT_FALSE(list[1].is_default);
    const std::string& id = list[1].id;
    // The letter "s" and the 13 digits of a present-day millisecond count make 14 characters.
    ASSERT_EQ(id.size(), 14u);
    EXPECT_EQ(id[0], 's');
    const uint64_t ms = std::stoull(id.substr(1));
    // Both bounds are inclusive because the whole call can start and finish within one
    // millisecond.
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
    // Saved, and the default did not move.
    prefs::Styles disk = s.on_disk();
    ASSERT_EQ(disk.list.size(), 2u);
    EXPECT_EQ(disk.list[1].id, id);
    EXPECT_EQ(disk.default_id, "default");

    // U+3000 is the ideographic space, so trimming covers more than ASCII blanks. A name that
    // trims to nothing is accepted and stored as empty.
    list = prefs::style_create(*s.engine, " \u3000 ").value();
    EXPECT_EQ(list.back().name, "");
}

TEST(StyleOps, StylesMadeInOneGoHaveIdsOfTheirOwn) {
    // With the clock held at 1,700,000,000 seconds, the first id is "s" plus that number times
    // 1000. The next 50 calls meet the same millisecond and still have to find unused ids;
    // `insert` reports false on a repeat.
    seams::ScopedClock frozen(1'700'000'000);
    prefs::Styles styles = prefs::fresh_styles("/nowhere");
    EXPECT_EQ(styles.create("first"), "s1700000000000");
    std::set<std::string> ids{"default", "s1700000000000"};
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(ids.insert(styles.create("x")).second);
    EXPECT_EQ(styles.list.size(), 52u);
}

TEST(StyleOps, RenameDeleteAndDefaultWithKnownAndUnknownIds) {
    Lab s;
    const std::string id = prefs::style_create(*s.engine, "One").value().back().id;

    auto list = prefs::style_rename(*s.engine, id, "  Two ").value();
    EXPECT_EQ(list[1].name, "Two");
    // An unknown id is not an error: the call succeeds and returns the list unchanged.
    list = prefs::style_rename(*s.engine, "nobody", "Three").value();
    EXPECT_EQ(list[0].name, "");
    EXPECT_EQ(list[1].name, "Two");

    list = prefs::style_set_default(*s.engine, "nobody").value();
    EXPECT_TRUE(list[0].is_default);
    list = prefs::style_set_default(*s.engine, id).value();
    EXPECT_FALSE(list[0].is_default);
    EXPECT_TRUE(list[1].is_default);
    EXPECT_EQ(s.on_disk().default_id, id);

    // The default cannot be deleted; the file is still rewritten.
    fs::remove(s.data / "styles.json");
    list = prefs::style_delete(*s.engine, id).value();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(s.on_disk().list.size(), 2u);

    list = prefs::style_delete(*s.engine, "nobody").value();
    EXPECT_EQ(list.size(), 2u);
    // Protection follows the default role and not the id "default". The role moved to `id` above,
    // so this style can go now.
    list = prefs::style_delete(*s.engine, "default").value();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, id);
    EXPECT_EQ(s.on_disk().list.size(), 1u);
}

TEST(StyleOps, ResetEmptiesAllLearningButKeepsIdAndName) {
    Lab s;
    const std::string id = prefs::style_create(*s.engine, "Kept").value().back().id;
    s.engine->styles.with([&](prefs::Styles& st) {
        // Both styles get the same learning, so a reset that hit the wrong one, or both, would
        // show.
        st.pick_mut(id).prefs = learned();
        st.pick_mut(std::nullopt).prefs = learned();
    });
    const prefs::PrefsInfo answer = prefs::prefs_reset(*s.engine, id).value();
    EXPECT_EQ(answer, prefs::PrefsInfo{});
    prefs::Styles disk = s.on_disk();
    EXPECT_EQ(disk.list[1].id, id);
    EXPECT_EQ(disk.list[1].name, "Kept");
    EXPECT_EQ(disk.list[1].prefs, prefs::Prefs{});
    EXPECT_EQ(disk.list[0].prefs, learned());  // the other style keeps its learning

    // Without an id the default style is reset.
    ASSERT_TRUE(prefs::prefs_reset(*s.engine, std::nullopt));
    EXPECT_EQ(s.on_disk().list[0].prefs, prefs::Prefs{});
}

TEST(StyleOps, AFailedSaveFailsButKeepsTheChangeForTheNextSave) {
    Lab s;
    // A folder where the file should be: the rename over it fails.
    fs::remove(s.data / "styles.json");
    fs::create_directories(s.data / "styles.json" / "in the way");
    auto made = prefs::style_create(*s.engine, "Kept in memory");
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().find("styles.json: "), std::string::npos) << made.error();
    EXPECT_FALSE(prefs::prefs_reset(*s.engine, std::nullopt));
    // The new style went into memory before the save was tried and is not rolled back, hence two
    // styles although the call failed.
    EXPECT_EQ(prefs::styles_info(*s.engine).size(), 2u);

    fs::remove_all(s.data / "styles.json");
    // A save writes the whole list, so renaming one style also carries the other, so far unsaved,
    // to disk.
    ASSERT_TRUE(prefs::style_rename(*s.engine, "default", "Main"));
    prefs::Styles disk = s.on_disk();
    ASSERT_EQ(disk.list.size(), 2u);
    EXPECT_EQ(disk.list[1].name, "Kept in memory");
}

TEST(StyleOps, SetLabelReplacesAndClearsWithoutSaving) {
    Lab s;
    const std::string before = s.file();
    prefs::label(*s.engine, std::nullopt, "/a/1.jpg", true);
    prefs::label(*s.engine, "nobody", "/a/2.jpg", true);
    prefs::label(*s.engine, std::nullopt, "/a/2.jpg", false);
    prefs::label(*s.engine, std::nullopt, "/a/3.jpg", std::nullopt);
    prefs::PrefsInfo i = prefs::prefs_info(*s.engine, std::nullopt);
    // Two labels remain: 1.jpg as a keep and 2.jpg as a reject, since the last call for that path
    // wins. Clearing 3.jpg, which never had a label, adds nothing.
    EXPECT_EQ(i.labels, 2u);
    EXPECT_EQ(i.keeps, 1u);
    EXPECT_EQ(i.rejects, 1u);
    prefs::label(*s.engine, std::nullopt, "/a/1.jpg", std::nullopt);
    EXPECT_EQ(prefs::prefs_info(*s.engine, "").labels, 1u);
    EXPECT_EQ(s.file(), before);
}

TEST(StyleOps, SummaryStrengthGrowsWithTrainedExamples) {
    struct Case {
        uint64_t n;
        bool weights;
        bool active;
        float strength;
    };
    // The expected strength is n / 300 + 0.08, capped at 0.35, and zero below six examples or
    // without weights. So 6 gives 0.02 + 0.08 = 0.1, 81 gives 0.27 + 0.08 = 0.35, and 500 stays at
    // the cap.
    const Case cases[] = {
        {5, true, false, 0.0f},  {6, true, true, 0.1f},    {29, true, true, 29.0f / 300.0f + 0.08f},
        {81, true, true, 0.35f}, {500, true, true, 0.35f}, {100, false, false, 0.0f},
    };
    for (const auto& c : cases) {
        prefs::Prefs p = learned();
        p.n = c.n;
        if (!c.weights) p.w.clear();
        const prefs::PrefsInfo i = prefs::info(p);
        EXPECT_EQ(i.active, c.active) << c.n;
        EXPECT_EQ(i.trained, c.active ? c.n : 0) << c.n;
        EXPECT_FLOAT_EQ(i.strength, c.strength) << c.n;
        EXPECT_EQ(i.keeps + i.rejects, i.labels);
    }
    // Half of the cap is 0.175: 29 examples give about 0.1767 and 28 about 0.1733, so 29 is the
    // first count to reach it. In the same way 80 gives about 0.3467, just short of the cap that
    // 81 reaches.
    EXPECT_GE(prefs::strength(29), 0.175f);
    EXPECT_LT(prefs::strength(28), 0.175f);
    EXPECT_LT(prefs::strength(80), 0.35f);
}

TEST(StyleOps, SummariesInTheirJsonForm) {
    prefs::Styles styles = prefs::fresh_styles("/nowhere");
    styles.list[0].prefs = learned();
    styles.list[0].prefs.n = 81;
    styles.list.push_back(prefs::Style{"s1", "B \"quoted\"", prefs::Prefs{}});
    EXPECT_EQ(json::to_text(prefs::style_infos(styles)),
              R"([{"id":"default","name":"","is_default":true,"info":{"labels":3,"keeps":2,"rejects":1,"refs":1,)"
              R"("refs_from":"/refs","imported":1,"active":true,"trained":81,"strength":0.35,"max_strength":0.35,)"
              R"("min_per_class":3,"half_at":29,"full_at":81,"other_dim":1}},)"
              R"({"id":"s1","name":"B \"quoted\"","is_default":false,"info":{"labels":0,"keeps":0,"rejects":0,)"
              R"("refs":0,"refs_from":"","imported":0,"active":false,"trained":0,"strength":0.0,)"
              R"("max_strength":0.35,"min_per_class":3,"half_at":29,"full_at":81,"other_dim":0}}])");
}
