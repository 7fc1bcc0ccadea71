/*
 * Checks how group_pass sorts photos into groups and scenes, flags and scores them and marks the
 * best of a group, and how scene_class picks a kind. The pass rewrites a vector of photos in place
 * and the tests read the results back from it. Embeddings lie on or between axes, so a similarity
 * can be set to a chosen number and a limit tried from both sides. Expected scores come from
 * photo_score, so what is checked is the inputs the pass gives it, not its formula.
 */
#include "analyze/groups.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "analyze/decide_fixtures.h"
#include "analyze/score.h"

namespace {

using decide_fixtures::axis;
using decide_fixtures::bits;
using decide_fixtures::shot;
using decide_fixtures::towards;
using photo::Photo;

// Class c's text vector is axis c: an embedding along axis c is of class c.
struct AxisTables {
    // Both vectors must be declared before tables, because members are initialised in declaration
    // order and tables is built from them.
    std::vector<float> v512 = make(512);
    std::vector<float> v768 = make(768);
    analyze::SceneTables tables{v512, v768};
    static std::vector<float> make(size_t dim) {
        std::vector<float> t(14 * dim, 0.0f);
        // Row c starts at c * dim, so class 2 at 512 values has its 1 at element 2 * 512 + 2 =
        // 1026. An embedding's dot product with row c is then its own value c.
        for (size_t c = 0; c < 14; ++c) t[c * dim + c] = 1.0f;
        return t;
    }
};

std::vector<uint64_t> groups_of(const std::vector<Photo>& photos) {
    std::vector<uint64_t> g;
    for (const auto& p : photos) g.push_back(p.group);
    return g;
}

std::vector<uint64_t> scenes_of(const std::vector<Photo>& photos) {
    std::vector<uint64_t> s;
    for (const auto& p : photos) s.push_back(p.scene);
    return s;
}

TEST(GroupPass, EmptyListAndSinglePhoto) {
    std::vector<Photo> none;
    analyze::group_pass(none, std::nullopt);
    EXPECT_TRUE(none.empty());

    AxisTables t;
    std::vector<Photo> one{shot("/a.jpg", 100, 0, axis(2))};
    one[0].group = 7;
    one[0].scene = 9;
    analyze::group_pass(one, std::nullopt, t.tables);
    EXPECT_EQ(one[0].group, 0u);
    EXPECT_EQ(one[0].scene, 0u);
    EXPECT_TRUE(one[0].group_best);
    EXPECT_EQ(one[0].kind, "landscape");
}

TEST(GroupPass, TwoFramesShareAGroupOnlyWhenEveryTestHolds) {
    struct Case {
        const char* what;
        Photo b;  // compared with a: 3:2, taken at 1000, hash 0, emb axis 0, no faces
        bool same;
    };
    auto b = [](auto change) {
        Photo p = shot("/b.jpg", 1000, 0, axis(0));
        change(p);
        return p;
    };
    // The hash limit depends on the embeddings: 18 bits may differ at similarity 0.95, while at 6
    // bits 0.88 is enough. With no embedding to compare, 6 bits still match and 7 do not. The
    // extreme times need a gap worked out without overflow, since 1000 - INT64_MIN does not fit in
    // an int64_t. 400 / 600 is about 0.67, too far from 1.5, while 1.0 is near enough.
    const Case cases[] = {
        {"identical", b([](Photo&) {}), true},
        {"180 s apart", b([](Photo& p) { p.taken_at = 1180; }), true},
        {"181 s apart", b([](Photo& p) { p.taken_at = 1181; }), false},
        {"181 s before", b([](Photo& p) { p.taken_at = 819; }), false},
        {"undated", b([](Photo& p) { p.taken_at.reset(); }), true},
        {"at the end of time", b([](Photo& p) { p.taken_at = INT64_MAX; }), false},
        {"at the start of time", b([](Photo& p) { p.taken_at = INT64_MIN; }), false},
        {"tall 0.67", b([](Photo& p) { p.width = 400, p.height = 600; }), false},
        {"square", b([](Photo& p) { p.width = p.height = 500; }), true},
        {"height 0 counts as 1", b([](Photo& p) { p.width = 1, p.height = 0; }), true},
        {"one more face", b([](Photo& p) { p.face_count = 1; }), true},
        {"two more faces", b([](Photo& p) { p.face_count = 2; }), false},
        {"10 bits, s 0.95", b([](Photo& p) { p.hash = bits(10), p.emb = towards(0, 1, 0.95f); }), true},
        {"10 bits, s 0.94", b([](Photo& p) { p.hash = bits(10), p.emb = towards(0, 1, 0.94f); }), true},
        {"10 bits, s 0.90", b([](Photo& p) { p.hash = bits(10), p.emb = towards(0, 1, 0.90f); }), false},
        {"18 bits, s 0.95", b([](Photo& p) { p.hash = bits(18), p.emb = towards(0, 1, 0.95f); }), true},
        {"19 bits, s 1", b([](Photo& p) { p.hash = bits(19); }), false},
        {"6 bits, s 0.88", b([](Photo& p) { p.hash = bits(6), p.emb = towards(0, 1, 0.88f); }), true},
        {"6 bits, s 0.87", b([](Photo& p) { p.hash = bits(6), p.emb = towards(0, 1, 0.87f); }), false},
        {"10 bits, no emb", b([](Photo& p) { p.hash = bits(10), p.emb.clear(); }), false},
        {"6 bits, no emb", b([](Photo& p) { p.hash = bits(6), p.emb.clear(); }), true},
        {"7 bits, no emb", b([](Photo& p) { p.hash = bits(7), p.emb.clear(); }), false},
    };
    for (const auto& c : cases) {
        std::vector<Photo> photos{shot("/a.jpg", 1000, 0, axis(0)), c.b};
        analyze::group_pass(photos, std::nullopt);
        EXPECT_EQ(photos[0].group == photos[1].group, c.same) << c.what;
    }
}

// The square frame fits the wide one and joins it. The tall frame must then be held against the
// wide member too, not just the latest one, or a group could drift from wide to tall.
TEST(GroupPass, AGroupNeverHoldsAWideAndATallFrame) {
    std::vector<Photo> photos{shot("/wide.jpg", 1), shot("/square.jpg", 2), shot("/tall.jpg", 3)};
    photos[1].width = photos[1].height = 500;
    photos[2].width = 400;
    photos[2].height = 600;
    analyze::group_pass(photos, std::nullopt);
    EXPECT_EQ(groups_of(photos), (std::vector<uint64_t>{0, 0, 1}));
}

TEST(GroupPass, GroupsHoldTwelveFramesAndLookBack48Groups) {
    std::vector<Photo> burst;
    for (int i = 0; i < 13; ++i) burst.push_back(shot("/b" + std::to_string(i), 100 + i, 0, axis(0)));
    analyze::group_pass(burst, std::nullopt);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(burst[i].group, 0u) << i;
    EXPECT_EQ(burst[12].group, 1u);

    // Frames apart by two faces never match; the twin of the first frame finds its group
    // only while it is among the 48 most recent ones.
    for (int between : {47, 48}) {
        // With 47 others the first group is the oldest of 48 and still in reach. With 48 others it
        // is the 49th back, so the twin opens a new group.
        std::vector<Photo> photos{shot("/first", std::nullopt, 0, axis(0))};
        for (int i = 1; i <= between; ++i) {
            photos.push_back(shot("/other" + std::to_string(i)));
            photos.back().face_count = 2 * i;
        }
        photos.push_back(shot("/twin", std::nullopt, 0, axis(0)));
        analyze::group_pass(photos, std::nullopt);
        EXPECT_EQ(photos.back().group == 0, between == 47) << between;
    }
}

TEST(GroupPass, TimeOrderDecidesJoiningAndListOrderTheNumbers) {
    // In time order: d (t 0) opens a group, b (t 100) joins it; a (t 1000) and the undated
    // c start their own. Numbers follow the list: a's group is 0.
    std::vector<Photo> photos{shot("/a", 1000, 0, axis(0)), shot("/b", 100, 0, axis(0)), shot("/c", std::nullopt),
                              shot("/d", 0, 0, axis(0))};
    // Undated frames pass the time test, so c needs a distant hash to stay out of the other
    // groups: 40 bits is well over the limit of 18.
    photos[2].hash = bits(40);
    analyze::group_pass(photos, std::nullopt);
    EXPECT_EQ(groups_of(photos), (std::vector<uint64_t>{0, 1, 2, 1}));
    // Scenes allow longer gaps than groups: from 100 to 1000 is over 180 s but within 1800 s, so a
    // shares the scene of d and b.
    EXPECT_EQ(scenes_of(photos), (std::vector<uint64_t>{0, 0, 1, 0}));
}

TEST(GroupPass, ScenesJoinByMeanSimilarityWithinTheirTimeAndSize) {
    struct Case {
        const char* what;
        std::vector<Photo> photos;
        std::vector<uint64_t> scenes;
    };
    // Far-apart hashes keep every photo in a group of its own; scenes do not look at hashes.
    auto p = [n = 0](std::optional<int64_t> t, std::vector<float> emb) mutable {
        // The counter runs on through all the cases, so paths stay distinct and neighbouring
        // photos alternate between hash 0 and one 40 bits away.
        ++n;
        return shot("/s" + std::to_string(n), t, n % 2 ? 0 : bits(40), std::move(emb));
    };
    std::vector<Case> cases;
    cases.push_back({"0.82 joins", {p(0, axis(0)), p(1, towards(0, 1, 0.82f))}, {0, 0}});
    cases.push_back({"0.81 does not", {p(0, axis(0)), p(1, towards(0, 1, 0.81f))}, {0, 1}});
    cases.push_back({"1800 s after joins", {p(0, axis(0)), p(1800, axis(0))}, {0, 0}});
    cases.push_back({"1801 s after does not", {p(0, axis(0)), p(1801, axis(0))}, {0, 1}});
    // 2700 is more than 1800 s after the first member but only 1700 s after the latest, so a scene
    // may last longer than 1800 s in total.
    cases.push_back({"time follows the latest member", {p(0, axis(0)), p(1000, axis(0)), p(2700, axis(0))}, {0, 0, 0}});
    cases.push_back({"times far apart", {p(INT64_MIN, axis(0)), p(INT64_MAX, axis(0))}, {0, 1}});
    cases.push_back({"undated joins any", {p(0, axis(0)), p(std::nullopt, axis(0))}, {0, 0}});
    // The photo without an embedding gets a scene of its own but does not close the one before it:
    // the third photo still joins scene 0.
    cases.push_back({"no emb stands alone", {p(0, axis(0)), p(1, {}), p(2, axis(0))}, {0, 1, 0}});
    cases.push_back({"another length stands apart", {p(0, axis(0)), p(1, axis(0, 768))}, {0, 1}});
    // The mean of the dot products with the members counts: 0.85 with the first member,
    // 0.765 with the second, (0.85 + 0.765) / 2 < 0.82.
    cases.push_back(
        {"mean of the members", {p(0, axis(0)), p(1, towards(0, 1, 0.9f)), p(2, towards(0, 2, 0.85f))}, {0, 0, 1}});
    // Two clusters (axes 0 and 1): the photo goes to the more similar one, the older here.
    {
        std::vector<float> both(512, 0.0f);
        // Both values pass the 0.82 limit, so either cluster would take the photo and the
        // comparison decides. Taking the most recent match would give scene 1 instead.
        both[0] = 0.9f;
        both[1] = 0.85f;
        cases.push_back({"highest similarity", {p(0, axis(0)), p(1, axis(1)), p(2, both)}, {0, 1, 0}});
    }
    for (auto& c : cases) {
        analyze::group_pass(c.photos, std::nullopt);
        EXPECT_EQ(scenes_of(c.photos), c.scenes) << c.what;
    }

    std::vector<Photo> burst;
    // A scene is full at 80 photos: indexes 0 to 79 fill scene 0 and the next opens scene 1,
    // although its time and similarity would let it in.
    for (int i = 0; i < 81; ++i) burst.push_back(p(i, axis(0)));
    analyze::group_pass(burst, std::nullopt);
    EXPECT_EQ(burst[79].scene, 0u);
    EXPECT_EQ(burst[80].scene, 1u);
}

TEST(GroupPass, ScenesLookBack64Clusters) {
    for (int between : {63, 64}) {
        std::vector<Photo> photos{shot("/first", std::nullopt, 0, axis(0))};
        // These photos have similarity 0 to one another, so each opens a cluster. The first
        // cluster and 63 more make 64, still in reach of the twin; with 64 more it is not.
        for (int i = 1; i <= between; ++i) photos.push_back(shot("/o" + std::to_string(i), std::nullopt, 0, axis(i)));
        photos.push_back(shot("/twin", std::nullopt, 0, axis(0)));
        analyze::group_pass(photos, std::nullopt);
        EXPECT_EQ(photos.back().scene == 0, between == 63) << between;
    }
}

TEST(SceneClass, TheNearestClassWithFacesAndFallbacks) {
    AxisTables t;
    struct Case {
        const char* what;
        std::vector<float> emb;
        uint32_t faces;
        const char* kind;
    };
    std::vector<float> nan = axis(0);
    nan[3] = NAN;
    std::vector<float> near_food_and_night(512, 0.0f);
    near_food_and_night[4] = 0.5f;
    near_food_and_night[9] = 0.51f;
    // Faces turn landscape, architecture, food and object into people, while animal stays. An
    // all-zero embedding scores 0 for all 14 classes, so the last one, 13, wins the tie. No table
    // has rows of 1152 values, so at that length only the face count can give a kind.
    const Case cases[] = {
        {"portrait", axis(0), 0, "portrait"},
        {"vehicle at 768", axis(13, 768), 0, "vehicle"},
        {"night beats food", near_food_and_night, 0, "night"},
        {"a tie goes to the later class", std::vector<float>(512, 0.0f), 0, "vehicle"},
        {"landscape with a face", axis(2), 1, "people"},
        {"object with faces", axis(6), 3, "people"},
        {"food with a face", axis(4), 1, "people"},
        {"architecture with a face", axis(3), 1, "people"},
        {"animal keeps its class with faces", axis(5), 2, "animal"},
        {"1152 values, faces", axis(0, 1152), 1, "people"},
        {"1152 values, no face", axis(0, 1152), 0, ""},
        {"empty, no face", {}, 0, ""},
        {"not finite", nan, 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(analyze::scene_class(c.emb, c.faces, t.tables), c.kind) << c.what;

    // Without compiled-in vectors there is no class to find.
    const analyze::SceneTables none{};
    EXPECT_EQ(analyze::scene_class(axis(0), 0, none), "");
    EXPECT_EQ(analyze::scene_class(axis(0), 1, none), "people");
}

TEST(SceneClass, CompiledInTablesAreWholeUnitVectorsOrAbsent) {
    const analyze::SceneTables& t = analyze::scene_tables();
    const std::pair<std::span<const float>, size_t> tables[] = {{t.v512, 512}, {t.v768, 768}};
    for (const auto& [v, dim] : tables) {
        if (v.empty()) continue;  // not produced in this checkout
        // Must end the test on failure, because the subspan calls below are undefined on a shorter
        // table.
        ASSERT_EQ(v.size(), 14 * dim);
        for (size_t c = 0; c < 14; ++c) {
            const auto row = v.subspan(c * dim, dim);
            EXPECT_NEAR(analyze::dot(row, row), 1.0f, 1e-3f) << dim << " class " << c;
        }
    }
}

TEST(GroupPass, EyesFlagNeedsAnOpenFrameInTheGroup) {
    AxisTables t;
    struct Case {
        const char* what;
        float eyes;
        std::optional<std::string> method;
        std::optional<float> other_eyes;  // a second frame of the group; none: alone
        std::optional<std::string> other_method;
        bool flagged;
    };
    // A frame is flagged when its own eyes are closed and another frame of its group has them
    // open. The limit follows each frame's own method: 0.3 is open for vision or no method, closed
    // for mediapipe. In the last case both frames therefore count as closed and nothing is
    // flagged.
    const Case cases[] = {
        {"closed beside open", 0.1f, "vision", 0.3f, "vision", true},
        {"alone", 0.1f, "vision", std::nullopt, std::nullopt, false},
        {"both closed", 0.1f, "vision", 0.12f, "vision", false},
        {"0.3 is closed for mediapipe", 0.3f, "mediapipe", 0.6f, "mediapipe", true},
        {"0.3 is open otherwise", 0.3f, "vision", 0.6f, "vision", false},
        {"0.3 is open without a method", 0.3f, std::nullopt, 0.6f, std::nullopt, false},
        {"mediapipe 0.3 beside is not open", 0.1f, "vision", 0.3f, "mediapipe", false},
    };
    for (const auto& c : cases) {
        std::vector<Photo> photos{shot("/a", 10, 0, axis(0))};
        photos[0].eyes_open = c.eyes;
        photos[0].eye_method = c.method;
        photos[0].ai_score = 0.6f;
        // A stale eyes flag sits between two others. The pass must remove it, keep the rest in
        // order and append a new one only if it is due, which is why eyes comes last in want.
        photos[0].flags = {"over", "eyes", "under"};
        if (c.other_eyes) {
            photos.push_back(shot("/b", 11, 0, axis(0)));
            photos[1].eyes_open = c.other_eyes;
            photos[1].eye_method = c.other_method;
        }
        analyze::group_pass(photos, std::nullopt, t.tables);
        ASSERT_EQ(photos[0].kind, "portrait") << c.what;
        const std::vector<std::string> want =
            c.flagged ? std::vector<std::string>{"over", "under", "eyes"} : std::vector<std::string>{"over", "under"};
        EXPECT_EQ(photos[0].flags, want) << c.what;
        // The score must be worked out after the flags are settled: want holds the new flags, not
        // the ones that came in.
        EXPECT_EQ(photos[0].score, analyze::photo_score("portrait", 0.6f, std::nullopt, want, 0.5f, 0.5f)) << c.what;
    }
    // Only people and portraits are judged by their eyes.
    std::vector<Photo> food{shot("/a", 10, 0, axis(4)), shot("/b", 11, 0, axis(4))};
    food[0].eyes_open = 0.0f;
    food[1].eyes_open = 0.9f;
    analyze::group_pass(food, std::nullopt, t.tables);
    EXPECT_TRUE(food[0].flags.empty());
}

TEST(GroupPass, RelativeFaceComparesWithTheGroupsLargestFace) {
    AxisTables t;
    std::vector<Photo> photos{shot("/a", 10, 0, axis(0)), shot("/b", 11, 0, axis(0)), shot("/c", 5000, 0, axis(0))};
    photos[0].face_min = 0.2f;
    photos[1].face_min = 0.4f;
    photos[2].face_min = 0.3f;  // alone in its group: no relative face
    analyze::group_pass(photos, std::nullopt, t.tables);
    const std::vector<std::string> none;
    // The first photo gets 0.2 / 0.4 = 0.5, and the one with the largest face gets 0.4 / 0.4 = 1.
    EXPECT_EQ(photos[0].score, analyze::photo_score("portrait", std::nullopt, 0.5f, none, 0.5f, 0.5f));
    EXPECT_EQ(photos[1].score, analyze::photo_score("portrait", std::nullopt, 1.0f, none, 0.5f, 0.5f));
    EXPECT_EQ(photos[2].score, analyze::photo_score("portrait", std::nullopt, std::nullopt, none, 0.5f, 0.5f));
}

TEST(GroupPass, TasteBlendsByTheNumberOfExamples) {
    // w . emb = 0.25, so p = 1 / (1 + exp(-(b + 4))) with b = -4: p = 0.5.
    prefs::Prefs taste;
    // Has 512 values, so it cannot be multiplied with the 768-value embedding below. Taste is left
    // out there although 6 examples would be enough.
    taste.w = axis(0);
    for (float& v : taste.w) v *= 0.25f;
    taste.b = -4.0f;
    struct Case {
        uint64_t n;
        std::vector<std::string> flags;
        size_t emb_len;
        std::optional<float> strength;  // none: taste not used
    };
    // Five examples are too few, and six give a strength of 0.1. The 0.58 at 150 is the value
    // before the cap; the loop cuts it to 0.35, the most that taste can count.
    const Case cases[] = {
        {5, {}, 512, std::nullopt},  {6, {}, 512, 0.1f},
        {150, {}, 512, 0.58f},       {300, {}, 512, 0.35f},
        {9000, {}, 512, 0.35f},      {6, {}, 768, std::nullopt},
        {300, {"blur"}, 512, 0.35f}, {300, {"utility"}, 512, 0.35f},
    };
    for (const auto& c : cases) {
        taste.n = c.n;
        Photo p = shot("/a", 1, 0, c.emb_len == 512 ? axis(0) : axis(0, 768));
        p.sharp_score = p.expo_score = 0.9f;
        p.flags = c.flags;
        p.pref_score = 0.3f;
        p.pref_delta = 0.2f;
        std::vector<Photo> photos{p};
        // Empty tables and no faces leave the kind empty, so the expected score does not depend on
        // the compiled-in vectors.
        analyze::group_pass(photos, taste, analyze::SceneTables{});
        const Photo& out = photos[0];
        const float score = analyze::photo_score("", std::nullopt, std::nullopt, c.flags, 0.9f, 0.9f);
        if (!c.strength) {
            EXPECT_FALSE(out.pref_score) << c.n;
            EXPECT_EQ(out.pref_delta, 0.0f) << c.n;
            EXPECT_EQ(out.score, score) << c.n;
            continue;
        }
        const float s = std::min(*c.strength, 0.35f);
        EXPECT_FLOAT_EQ(analyze::taste_strength(c.n), s) << c.n;
        ASSERT_TRUE(out.pref_score) << c.n;
        EXPECT_FLOAT_EQ(*out.pref_score, 0.5f) << c.n;
        // Taste can pull a blurry or utility shot down but never lifts it.
        const float blended = score * (1.0f - s) + 0.5f * s;
        // With 6 examples the blend is 0.9 * score + 0.05, with 300 it is 0.65 * score + 0.175. As
        // p is 0.5, blending raises a score below 0.5 and lowers one above it. On a flagged photo
        // min undoes a raise, and pref_delta is then 0.
        const float want = c.flags.empty() ? blended : std::min(blended, score);
        EXPECT_FLOAT_EQ(out.score, want) << c.n;
        EXPECT_FLOAT_EQ(out.pref_delta, want - score) << c.n;
    }
}

TEST(GroupPass, TheFirstHighestScoreIsTheOneBestAndStaleMarksAreCleared) {
    // Equal scores: the earlier photo in the list wins. The cached photo that comes in
    // marked best (from an older pass) loses the mark.
    std::vector<Photo> photos{shot("/a", 10, 0, axis(0)), shot("/b", 11, 0, axis(0)), shot("/c", 12, 0, axis(0))};
    photos[1].group_best = true;
    photos[2].sharp_score = 0.9f;
    analyze::group_pass(photos, std::nullopt);
    EXPECT_EQ(groups_of(photos), (std::vector<uint64_t>{0, 0, 0}));
    EXPECT_FALSE(photos[0].group_best);
    EXPECT_FALSE(photos[1].group_best);
    EXPECT_TRUE(photos[2].group_best);

    // All three scores are equal again, and c comes in with the mark from the first pass. It must
    // lose the mark to the first photo.
    photos[2].sharp_score = 0.5f;
    analyze::group_pass(photos, std::nullopt);
    EXPECT_TRUE(photos[0].group_best);
    EXPECT_FALSE(photos[1].group_best);
    EXPECT_FALSE(photos[2].group_best);
}

TEST(GroupPass, RunningTwiceGivesTheSameResult) {
    AxisTables t;
    std::vector<Photo> photos;
    // Mixes undated photos, small hash distances, three embedding directions and various eye
    // values, so many rules apply at once. A pass that built on its own earlier output could give
    // a different second result.
    for (int i = 0; i < 40; ++i) {
        Photo p = shot("/p" + std::to_string(i), i % 7 == 0 ? std::nullopt : std::optional<int64_t>(i * 50),
                       bits(i % 9), towards(i % 3, 5, 0.9f + 0.002f * i));
        p.eyes_open = (i % 4) * 0.1f;
        p.face_count = i % 2;
        p.face_min = 0.1f * (i % 5);
        p.ai_score = 0.3f + 0.01f * i;
        p.face_boxes = {{0.1f, 0.1f, 0.2f, 0.2f}};
        p.fe = {towards(0, 1, 0.95f + 0.001f * (i % 3), 8)};
        photos.push_back(std::move(p));
    }
    prefs::Prefs taste;
    taste.n = 40;
    taste.w = axis(1);
    analyze::group_pass(photos, taste, t.tables);
    const std::vector<Photo> first = photos;
    analyze::group_pass(photos, taste, t.tables);
    EXPECT_EQ(photos, first);
    // Photo 0 has face_count 0 and still lists person 0, so people does not depend on that count.
    EXPECT_EQ(photos[0].people, std::vector<int32_t>{0});
}

}  // namespace
