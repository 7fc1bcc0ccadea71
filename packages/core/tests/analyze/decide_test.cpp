/*
 * Checks how a list of scored, grouped photos and a settings value turn into one decision per
 * path: a state of keep, review or reject, plus an ordered list of reasons. The tests build photos
 * by hand with small helpers, run decide and compare either the serialised decision or the
 * resulting states. Group, scene, best mark and score are therefore plain inputs here; the burst
 * test is the exception and has group_pass derive them first. The last test covers the rounding
 * helper on its own.
 */
#include "analyze/decide.h"

#include <gtest/gtest.h>

#include <cmath>

#include "analyze/decide_fixtures.h"
#include "analyze/groups.h"
#include "json/json.h"

namespace {

using photo::Photo;

// Sharpness and exposure stay level at 0.5, so two photos built here show no margin in either, and
// a comparison between them falls back to reason.betterExists unless a flag or a test's own
// figures say more. The best mark is passed in rather than worked out from the scores, which lets
// a test mark a lower-scored photo as the best of its group.
Photo ph(std::string path, uint64_t group, uint64_t scene, bool best, float score,
         std::vector<std::string> flags = {}) {
    Photo p;
    p.path = std::move(path);
    p.group = group;
    p.scene = scene;
    p.group_best = best;
    p.score = score;
    p.flags = std::move(flags);
    p.sharp_score = 0.5f;
    p.expo_score = 0.5f;
    return p;
}

// Comparing the whole text pins the order of the reasons, their parameters and the rounding of the
// figures at once. A new field in the decision's JSON would therefore change the wanted strings of
// the whole table below.
std::string text_of(const decide::Decision& d) {
    return json::to_string(decide::decision_value(d));
}

// The other settings keep their defaults; a test that turns on one_per_group, best_only or
// overrides does so on the returned value.
decide::Settings ratio(float keep_ratio) {
    decide::Settings s;
    s.keep_ratio = keep_ratio;
    return s;
}

// Each row decides its whole photo list but compares one path; the other photos fill the group or
// use up places. At a ratio of 0.1 even four photos give a share of just 0.4, which still means
// one keep, so the highest-scored photo takes it and the next one shows what happens without a
// place.
TEST(Decide, EveryReasonWithItsParameters) {
    struct Case {
        const char* what;
        std::vector<Photo> photos;
        decide::Settings settings;
        std::string path;  // the photo whose decision is checked
        std::string want;
    };
    std::vector<Case> cases;
    // Takes the photo by value and returns the changed copy, so a field that ph does not set can
    // be filled in inside a braced list.
    auto with = [](Photo p, auto change) {
        change(p);
        return p;
    };
    cases.push_back({"solo keep",
                     {ph("/a", 0, 0, true, 0.8f)},
                     ratio(0.1f),
                     "/a",
                     R"({"manual":false,"reasons":[{"k":"reason.keepSolo","p":{"score":80}}],"state":"keep"})"});
    cases.push_back({"keep ratio 0 still keeps one",
                     {ph("/a", 0, 0, true, 0.75f)},
                     ratio(0.0f),
                     "/a",
                     R"({"manual":false,"reasons":[{"k":"reason.keepSolo","p":{"score":75}}],"state":"keep"})"});
    // The parameter n counts the kept photo itself as well, so two photos in group 0 give n = 2.
    cases.push_back({"group keep",
                     {ph("/a", 0, 0, true, 0.8f), ph("/b", 0, 0, false, 0.5f)},
                     ratio(0.1f),
                     "/a",
                     R"({"manual":false,"reasons":[{"k":"reason.keepGroup","p":{"n":2,"score":80}}],"state":"keep"})"});
    // Keep target 1: the 0.9 is kept, the 0.8 counts into the review target.
    cases.push_back({"cap cut",
                     {ph("/a", 0, 0, true, 0.9f), ph("/b", 1, 1, true, 0.8f)},
                     ratio(0.1f),
                     "/b",
                     R"({"manual":false,"reasons":[{"k":"reason.capCut","p":{"score":80}}],"state":"review"})"});
    // At 0.65 the photo is under the 0.7 from which clean leftovers return for review, so it needs
    // the extra review place, and its reason is reviewEdge instead of capCut.
    cases.push_back({"review edge",
                     {ph("/a", 0, 0, true, 0.9f), ph("/b", 1, 1, true, 0.65f)},
                     ratio(0.1f),
                     "/b",
                     R"({"manual":false,"reasons":[{"k":"reason.reviewEdge","p":{"score":65}}],"state":"review"})"});
    // The review floor includes its own value: exactly 0.6 is reviewed here, while 0.59 in the
    // next row is rejected.
    cases.push_back({"0.6 clears the review floor",
                     {ph("/a", 0, 0, true, 0.9f), ph("/b", 1, 1, true, 0.6f)},
                     ratio(0.1f),
                     "/b",
                     R"({"manual":false,"reasons":[{"k":"reason.reviewEdge","p":{"score":60}}],"state":"review"})"});
    cases.push_back({"below the line",
                     {ph("/a", 0, 0, true, 0.9f), ph("/b", 1, 1, true, 0.59f)},
                     ratio(0.1f),
                     "/b",
                     R"({"manual":false,"reasons":[{"k":"reason.belowLine","p":{"score":59}}],"state":"reject"})"});
    // A ratio of 1.0 offers a keep place, so it is the flag that holds the photo back. The clipped
    // share of 0.125 is 12.5 percent, and the half rounds up to 13.
    cases.push_back({"over is reviewed, never kept",
                     {with(ph("/a", 0, 0, true, 0.95f, {"over"}), [](Photo& p) { p.clipped_high = 0.125f; })},
                     ratio(1.0f),
                     "/a",
                     R"({"manual":false,"reasons":[{"k":"reason.capCut","p":{"score":95}},)"
                     R"({"k":"reason.over","p":{"pct":13}}],"state":"review"})"});
    // An exposure flag changes the leading reason for a low score: 0.5 with "under" reads
    // exposureFloor and shows no score, while 0.5 with "eyes" further down reads belowLine with
    // its 50.
    cases.push_back(
        {"exposure floor",
         {ph("/a", 0, 0, true, 0.9f), ph("/b", 1, 1, true, 0.5f, {"under"})},
         ratio(0.1f),
         "/b",
         R"({"manual":false,"reasons":[{"k":"reason.exposureFloor"},{"k":"reason.under"}],"state":"reject"})"});
    // Two photos of 65 and one review place: the one left out says the places ran out,
    // not that it was below the line the reviewed one also missed.
    cases.push_back({"review places full",
                     {ph("/a", 0, 0, true, 0.9f), ph("/b", 1, 1, true, 0.651f), ph("/c", 2, 2, true, 0.649f)},
                     ratio(0.1f),
                     "/c",
                     R"({"manual":false,"reasons":[{"k":"reason.reviewFull","p":{"score":65}}],"state":"reject"})"});
    // The flag leaves the main reason as it was and adds its own after it. 0.651 and 0.649 both
    // print as 65, but the unrounded scores decide which of them gets the review place.
    cases.push_back({"review places full, flagged",
                     {ph("/a", 0, 0, true, 0.9f), ph("/b", 1, 1, true, 0.651f), ph("/c", 2, 2, true, 0.649f, {"eyes"})},
                     ratio(0.1f),
                     "/c",
                     R"({"manual":false,"reasons":[{"k":"reason.reviewFull","p":{"score":65}},{"k":"reason.eyes"}],)"
                     R"("state":"reject"})"});
    // Closed eyes are no exposure problem: the eyes are named after the score.
    cases.push_back({"closed eyes below the line",
                     {ph("/a", 0, 0, true, 0.9f), ph("/b", 1, 1, true, 0.5f, {"eyes"})},
                     ratio(0.1f),
                     "/b",
                     R"({"manual":false,"reasons":[{"k":"reason.belowLine","p":{"score":50}},{"k":"reason.eyes"}],)"
                     R"("state":"reject"})"});
    // The flags are listed as utility, eyes, blur and the reasons come out as blur, utility, eyes,
    // so the order of the reasons is fixed and does not follow the photo's flags. The free keep
    // place and the 0.9 do not help.
    cases.push_back({"blur and utility alone",
                     {ph("/a", 0, 0, true, 0.9f, {"utility", "eyes", "blur"})},
                     ratio(1.0f),
                     "/a",
                     R"({"manual":false,"reasons":[{"k":"reason.blur"},{"k":"reason.utility"},{"k":"reason.eyes"}],)"
                     R"("state":"reject"})"});
    // With one pick per group, the second photo of group 0 cannot be kept on its score and has to
    // be measured against the best, which the next three rows rely on.
    decide::Settings one = ratio(0.1f);
    one.one_per_group = true;
    cases.push_back({"near best",
                     {ph("/a", 0, 0, true, 0.8f), ph("/b", 0, 0, false, 0.79f)},
                     one,
                     "/b",
                     R"({"manual":false,"reasons":[{"k":"reason.nearBest","p":{"diff":1}}],"state":"review"})"});
    // The gap is 0.80 - 0.82 = -0.02, and a negative lead is shown as 0. It also shows that the
    // best mark, not the higher score, says which photo the others are measured against.
    cases.push_back({"near best above its best",
                     {ph("/a", 0, 0, true, 0.8f), ph("/b", 0, 0, false, 0.82f)},
                     one,
                     "/b",
                     R"({"manual":false,"reasons":[{"k":"reason.nearBest","p":{"diff":0}}],"state":"review"})"});
    // Closed eyes appear twice on purpose: betterEyes explains the loss to the best with both
    // scores, then the photo's own flag is named as for any other photo.
    cases.push_back({"better eyes",
                     {ph("/a", 0, 0, true, 0.8f), ph("/b", 0, 0, false, 0.7f, {"eyes"})},
                     one,
                     "/b",
                     R"({"manual":false,"reasons":[{"k":"reason.betterEyes","p":{"best":80,"score":70}},)"
                     R"({"k":"reason.eyes"}],"state":"reject"})"});
    // The taste change is given in points, 0.04 * 100 = 4, and follows the reason for the state.
    cases.push_back({"taste up",
                     {with(ph("/a", 0, 0, true, 0.8f), [](Photo& p) { p.pref_delta = 0.04f; })},
                     ratio(0.1f),
                     "/a",
                     R"({"manual":false,"reasons":[{"k":"reason.keepSolo","p":{"score":80}},)"
                     R"({"k":"reason.prefUp","p":{"pts":4}}],"state":"keep"})"});
    // The limit is tested on the raw value. 3.9 points would round to 4, so testing after rounding
    // would wrongly add the reason here.
    cases.push_back({"taste 0.039 says nothing",
                     {with(ph("/a", 0, 0, true, 0.8f), [](Photo& p) { p.pref_delta = 0.039f; })},
                     ratio(0.1f),
                     "/a",
                     R"({"manual":false,"reasons":[{"k":"reason.keepSolo","p":{"score":80}}],"state":"keep"})"});
    // The key carries the direction, so the points are shown without a sign: -0.05 becomes 5.
    cases.push_back({"taste down",
                     {with(ph("/a", 0, 0, true, 0.3f, {"blur"}), [](Photo& p) { p.pref_delta = -0.05f; })},
                     ratio(0.1f),
                     "/a",
                     R"({"manual":false,"reasons":[{"k":"reason.blur"},{"k":"reason.prefDown","p":{"pts":5}}],)"
                     R"("state":"reject"})"});
    // One photo list and one set of overrides serve four rows, each looking at a different path.
    // In all four the manual reason comes first and the automatic reason is still listed after it.
    decide::Settings overrides = ratio(0.1f);
    overrides.overrides = {{"/a", "reject"}, {"/b", "skip"}, {"/c", "keep"}, {"/d", "review"}};
    const std::vector<Photo> marked{ph("/a", 0, 0, true, 0.8f), ph("/b", 1, 1, true, 0.1f),
                                    ph("/c", 2, 2, true, 0.2f, {"blur"}), ph("/d", 3, 3, true, 0.1f)};
    cases.push_back({"override reject", marked, overrides, "/a",
                     R"({"manual":true,"reasons":[{"k":"reason.manual","p":{"stateKey":"state.reject"}},)"
                     R"({"k":"reason.keepSolo","p":{"score":80}}],"state":"reject"})"});
    // A skip ends in the state reject; just the stateKey parameter still tells it from a manual
    // reject.
    cases.push_back({"override skip", marked, overrides, "/b",
                     R"({"manual":true,"reasons":[{"k":"reason.manual","p":{"stateKey":"state.skip"}},)"
                     R"({"k":"reason.belowLine","p":{"score":10}}],"state":"reject"})"});
    // An override outranks even blur, which otherwise rejects a photo whatever its score, and the
    // blur reason stays visible.
    cases.push_back({"override keep", marked, overrides, "/c",
                     R"({"manual":true,"reasons":[{"k":"reason.manual","p":{"stateKey":"state.keep"}},)"
                     R"({"k":"reason.blur"}],"state":"keep"})"});
    cases.push_back({"override review", marked, overrides, "/d",
                     R"({"manual":true,"reasons":[{"k":"reason.manual","p":{"stateKey":"state.review"}},)"
                     R"({"k":"reason.belowLine","p":{"score":10}}],"state":"review"})"});
    for (const auto& c : cases) {
        const auto out = decide::decide(c.photos, c.settings);
        // at() below needs the path to be present, so a missing decision stops the test here with
        // the row's name.
        ASSERT_TRUE(out.contains(c.path)) << c.what;
        EXPECT_EQ(text_of(out.at(c.path)), c.want) << c.what;
    }
}

// The two overall scores stay at 0.8 and 0.5 in all rows; what varies is the best photo's lead in
// single qualities, and that lead picks the reason's key.
TEST(Decide, ComparisonReasonIsTheLargestClearMargin) {
    struct Case {
        const char* what;
        float sharp, expo;                         // the best's, with the photo at 0.5 each
        std::optional<float> best_ai, own_ai;      // betterLook needs both
        std::optional<float> best_face, own_face;  // betterFace needs both
        const char* key;
    };
    // Each row can be worked out by subtraction. In "a better face" the leads are 0.1 in
    // sharpness, 0.1 in look and 0.7 in face, so the face wins. With 0.54 against 0.5 every lead
    // is about 0.04, too small to name, and a best at 0.1 trails by 0.4, so both rows fall back to
    // betterExists.
    const Case cases[] = {
        {"sharper", 0.7f, 0.5f, {}, {}, {}, {}, "reason.betterSharp"},
        {"better exposed", 0.5f, 0.6f, {}, {}, {}, {}, "reason.betterExpo"},
        {"equal margins: the later", 0.7f, 0.7f, {}, {}, {}, {}, "reason.betterExpo"},
        {"a better look", 0.6f, 0.5f, 0.9f, 0.5f, {}, {}, "reason.betterLook"},
        {"look needs both scores", 0.6f, 0.5f, 0.9f, {}, {}, {}, "reason.betterSharp"},
        {"a better face", 0.6f, 0.5f, 0.6f, 0.5f, 0.9f, 0.2f, "reason.betterFace"},
        {"face needs both", 0.6f, 0.5f, {}, {}, 0.9f, {}, "reason.betterSharp"},
        {"margins under 0.05", 0.54f, 0.54f, 0.54f, 0.5f, 0.54f, 0.5f, "reason.betterExists"},
        {"own is better", 0.1f, 0.1f, {}, {}, {}, {}, "reason.betterExists"},
    };
    for (const auto& c : cases) {
        Photo best = ph("/best", 0, 0, true, 0.8f);
        best.sharp_score = c.sharp;
        best.expo_score = c.expo;
        best.ai_score = c.best_ai;
        best.face_min = c.best_face;
        Photo own = ph("/own", 0, 0, false, 0.5f);
        own.ai_score = c.own_ai;
        own.face_min = c.own_face;
        // One pick per group leaves "/own" to be compared with the best, and its gap of 0.3 is too
        // wide for the near-best review that a gap of 0.01 earns in the table above.
        decide::Settings s = ratio(0.1f);
        s.one_per_group = true;
        const auto out = decide::decide(std::vector<Photo>{best, own}, s);
        const auto& d = out.at("/own");
        EXPECT_EQ(d.state, decide::State::reject) << c.what;
        // Guards the reasons[0] below, and also pins that no second reason is added for the other
        // qualities in which the best leads.
        ASSERT_EQ(d.reasons.size(), 1u) << c.what;
        EXPECT_EQ(json::to_string(decide::reason_value(d.reasons[0])),
                  std::string(R"({"k":")") + c.key + R"(","p":{"best":80,"score":50}})")
            << c.what;
    }
}

TEST(Decide, ComparisonFiguresShowTheLeadThatDecided) {
    // The one near-best place goes to "/a", level with the best, so "/own" is compared.
    struct Case {
        const char* what;
        float best, own;
        const char* figures;
        // The default lets a row leave out the key; the two rows without a visible lead name the
        // other one.
        const char* key = "reason.betterExists";
    };
    // Figures that would read the same call nothing better: the pick was made among equals.
    constexpr const char* kEquals = "reason.pickAmongEquals";
    // Whole points are used when they differ: 57.51 and 57.49 become 58 and 57. When they agree,
    // tenths are tried: 57.4 and 57.0 both round to 57, so the tenths are printed. 57.04 and 57.01
    // agree even in tenths, so the best's figure is dropped and the pick counts as one among
    // equals.
    const Case cases[] = {
        {"whole points apart", 0.55f, 0.25f, R"("best":55,"score":25)"},
        {"a point apart after rounding", 0.576f, 0.566f, R"("best":58,"score":57)"},
        {"under half a point: tenths", 0.574f, 0.570f, R"("best":57.4,"score":57.0)"},
        {"tenths on both sides of a whole", 0.623f, 0.617f, R"("best":62.3,"score":61.7)"},
        {"one tenth in whole points apart", 0.5751f, 0.5749f, R"("best":58,"score":57)"},
        {"a tie", 0.57f, 0.57f, R"("score":57)", kEquals},
        {"apart by less than the tenth shown", 0.5704f, 0.5701f, R"("score":57)", kEquals},
    };
    for (const auto& c : cases) {
        // In the tie row "/a" and "/own" have the same gap of 0, and the path order gives the
        // place to "/a". Renaming them could swap their roles.
        const std::vector<Photo> photos{ph("/best", 0, 0, true, c.best), ph("/a", 0, 0, false, c.best),
                                        ph("/own", 0, 0, false, c.own)};
        const auto out = decide::decide(photos, ratio(0.1f));
        // Checks the setup first: if "/a" had not taken the near-best place, "/own" might get it
        // and there would be no comparison to look at.
        ASSERT_EQ(out.at("/a").reasons.front().k, "reason.nearBest") << c.what;
        const auto& d = out.at("/own");
        EXPECT_EQ(d.state, decide::State::reject) << c.what;
        ASSERT_EQ(d.reasons.size(), 1u) << c.what;
        EXPECT_EQ(json::to_string(decide::reason_value(d.reasons[0])),
                  std::string(R"({"k":")") + c.key + R"(","p":{)" + c.figures + "}}")
            << c.what;
    }
}

// Sorting the paths makes the result independent of the order in which the decisions are iterated,
// so tests can compare it with a plain list.
std::vector<std::string> kept(const decide::Decisions& out) {
    std::vector<std::string> paths;
    for (const auto& [path, d] : out) {
        if (d.state == decide::State::keep) paths.push_back(path);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST(Decide, KeepsTakeScenesInTurns) {
    // Keep target 2 (two thirds of three photos).
    const std::vector<Photo> photos{ph("/a90", 0, 0, true, 0.90f), ph("/a85", 1, 0, true, 0.85f),
                                    ph("/b82", 2, 1, true, 0.82f)};
    // 0.6667 * 3 is 2.0001, so two places. Scene 0 gives "/a90" first; the second place goes to
    // scene 1 with "/b82", although "/a85" scores higher. With best_only the turns fall away and
    // the two highest scores win.
    decide::Settings s = ratio(0.6667f);
    EXPECT_EQ(kept(decide::decide(photos, s)), (std::vector<std::string>{"/a90", "/b82"}));
    s.best_only = true;
    EXPECT_EQ(kept(decide::decide(photos, s)), (std::vector<std::string>{"/a85", "/a90"}));

    // One scene: the penalty lowers every entry alike, so the highest scores are kept.
    const std::vector<Photo> one_scene{ph("/p1", 0, 0, true, 0.71f), ph("/p2", 1, 0, true, 0.95f),
                                       ph("/p3", 2, 0, true, 0.80f), ph("/p4", 3, 0, true, 0.90f)};
    // Half of four is two places, and both go to the same scene since no other scene can take a
    // turn.
    EXPECT_EQ(kept(decide::decide(one_scene, ratio(0.5f))), (std::vector<std::string>{"/p2", "/p4"}));

    // Clean photos of 0.7 or more that the keep target leaves out come back for review.
    const auto out = decide::decide(photos, ratio(0.1f));
    EXPECT_EQ(out.at("/a85").state, decide::State::review);
    EXPECT_EQ(out.at("/b82").state, decide::State::review);
}

TEST(Decide, ReviewTargetCountsCleanLeftoversPlusTheExtra) {
    // 25 photos in their own groups and scenes: keep target count(0.04 * 25) = 1,
    // review extra max(1, count(2)) = 2. Three clean photos of 0.7 or more are left
    // over, so five are reviewed: those three, then the two best of the soft-flagged.
    std::vector<Photo> photos;
    // Scores run from 0.95 down to 0.71, so all 25 clear the 0.7 line and the flag alone separates
    // the clean ones, 0 to 3, from the rest. Numbering from 100 keeps the paths equally long, so
    // path order and score order agree.
    for (int i = 0; i < 25; ++i) {
        const float score = 0.95f - 0.01f * i;
        photos.push_back(ph("/p" + std::to_string(100 + i), i, i, true, score,
                            i >= 4 ? std::vector<std::string>{"over"} : std::vector<std::string>{}));
    }
    const auto out = decide::decide(photos, ratio(0.04f));
    // Collected in input order, so that index i of the result belongs to photo i.
    std::vector<decide::State> states;
    for (const auto& p : photos) states.push_back(out.at(p.path).state);
    using decide::State;
    // Index 0 is the keep, 1 to 3 are the clean leftovers, 4 and 5 take the two extra places, and
    // 6 to 24 are left with nothing.
    std::vector<State> want(25, State::reject);
    want[0] = State::keep;
    for (int i = 1; i <= 5; ++i) want[i] = State::review;
    EXPECT_EQ(states, want);
}

TEST(Decide, NearBestAreTheSmallestGapsUpToTheCap) {
    // n = 100: at most 4 near-best reviews. One group of ten around a best of 0.8; the
    // rest are their own groups, below the floors.
    std::vector<Photo> photos{ph("/best", 0, 0, true, 0.8f)};
    // Three photos share 0.79, and their names are entered as c, a, b, so a tie settled by input
    // order instead of path would show if the cap ever cut between them.
    const float scores[] = {0.78f, 0.79f, 0.79f, 0.79f, 0.785f, 0.5f, 0.82f, 0.77f, 0.76f};
    const char* names[] = {"/g1", "/g2c", "/g2a", "/g2b", "/g3", "/g4", "/g5", "/g6", "/g7"};
    for (size_t i = 0; i < 9; ++i) photos.push_back(ph(names[i], 0, 0, false, scores[i]));
    // These 90 bring the total to 1 + 9 + 90 = 100, from which the cap of 4 follows. Their groups
    // start at 1 to stay out of group 0, and 0.1 keeps them out of the review places.
    for (int i = 0; i < 90; ++i) photos.push_back(ph("/o" + std::to_string(i), 1 + i, 1 + i, true, 0.1f));
    decide::Settings s = ratio(0.01f);
    s.one_per_group = true;
    const auto out = decide::decide(photos, s);
    std::vector<std::string> near;
    for (const auto& [path, d] : out) {
        if (d.reasons.front().k == "reason.nearBest") near.push_back(path);
    }
    std::sort(near.begin(), near.end());
    // Gaps: g5 -0.02, then g2a, g2b, g2c at 0.01 (by path), g3 0.015, g1 0.02 ...
    EXPECT_EQ(near, (std::vector<std::string>{"/g2a", "/g2b", "/g2c", "/g5"}));
    // With the fifth smallest gap, "/g3" is just past the cap and is treated like any other photo
    // that lost to its best.
    EXPECT_EQ(out.at("/g3").reasons.front().k, "reason.betterExists");
}

TEST(Decide, OnePerGroupPicksOnlyBests) {
    const std::vector<Photo> photos{ph("/a", 0, 0, true, 0.9f), ph("/b", 0, 0, false, 0.85f),
                                    ph("/c", 1, 1, true, 0.7f)};
    // The target covers all three photos, so a missing place cannot be why "/b" is rejected: it is
    // the rule of one per group, and once that is turned off the same photo is kept.
    decide::Settings s = ratio(1.0f);
    s.one_per_group = true;
    const auto out = decide::decide(photos, s);
    EXPECT_EQ(out.at("/a").state, decide::State::keep);
    EXPECT_EQ(out.at("/c").state, decide::State::keep);
    EXPECT_EQ(out.at("/b").state, decide::State::reject);
    s.one_per_group = false;
    EXPECT_EQ(decide::decide(photos, s).at("/b").state, decide::State::keep);
}

TEST(Decide, EdgesOfTheInput) {
    EXPECT_TRUE(decide::decide(std::vector<Photo>{}, ratio(0.5f)).empty());

    // A later record of a path replaces the earlier decision.
    const std::vector<Photo> twice{ph("/a", 0, 0, true, 0.9f), ph("/a", 1, 1, true, 0.2f, {"blur"})};
    const auto out = decide::decide(twice, ratio(1.0f));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.at("/a").reasons.front().k, "reason.blur");

    // Not-a-number keep ratio keeps one; a not-a-number score is never below a floor.
    std::vector<Photo> photos{ph("/a", 0, 0, true, 0.9f), ph("/b", 1, 1, true, 0.8f)};
    // NaN stands for a ratio that cannot be used, and the result matches ratio 0: one keep, the
    // highest score.
    EXPECT_EQ(kept(decide::decide(photos, ratio(NAN))), std::vector<std::string>{"/a"});
    photos[1].score = NAN;
    // Comparisons with NaN are false, so a test of the form "score below floor" does not reject
    // it.
    EXPECT_EQ(decide::decide(photos, ratio(0.1f)).at("/b").state, decide::State::review);

    // A group without a marked best still gets decisions for every photo.
    const std::vector<Photo> unmarked{ph("/x", 5, 0, false, 0.9f), ph("/y", 5, 0, false, 0.3f)};
    // Just the number of decisions is pinned; which of the two photos wins without a marked best
    // is left open.
    EXPECT_EQ(decide::decide(unmarked, ratio(0.5f)).size(), 2u);
}

TEST(Decide, AfterTheGroupPassABurstKeepsItsBestFrame) {
    // Three frames of one person a second apart: one sharp with open eyes, one with
    // closed eyes, one blurred.
    std::vector<Photo> burst;
    // Equal hashes and embeddings and times of 1, 2 and 3 make the frames one group. No frame gets
    // the "eyes" flag here: the low eyes_open of frame 1 has to lead to that reason by way of the
    // group pass.
    for (int i = 0; i < 3; ++i) {
        Photo p = decide_fixtures::shot("/burst" + std::to_string(i), 1 + i, 0, decide_fixtures::axis(0));
        p.face_count = 1;
        p.face_min = 0.5f;
        p.ai_score = p.sharp_score = p.expo_score = 0.8f;
        p.eyes_open = i == 1 ? 0.05f : 0.8f;
        p.eye_method = "vision";
        if (i == 2) p.flags = {"blur"};
        burst.push_back(std::move(p));
    }
    // Works on the burst in place and has to run before decide, which reads the group, best mark
    // and score it fills in.
    analyze::group_pass(burst, std::nullopt, analyze::SceneTables{});
    // 0.34 * 3 = 1.02, so there is one keep place. Frame 1, at 63 after the pass, lies between the
    // 60 floor and the 70 line and takes the extra review place.
    const auto out = decide::decide(burst, ratio(0.34f));
    EXPECT_EQ(text_of(out.at("/burst0")),
              R"({"manual":false,"reasons":[{"k":"reason.keepGroup","p":{"n":3,"score":74}}],"state":"keep"})");
    EXPECT_EQ(text_of(out.at("/burst1")),
              R"({"manual":false,"reasons":[{"k":"reason.reviewEdge","p":{"score":63}},{"k":"reason.eyes"}],)"
              R"("state":"review"})");
    EXPECT_EQ(text_of(out.at("/burst2")), R"({"manual":false,"reasons":[{"k":"reason.blur"}],"state":"reject"})");
}

// 2.5 becomes 3, which rules out rounding halves to even. NaN gives 0, and values outside the
// int64_t range stop at its ends, where a plain cast would be undefined. 0.125 * 100 is exactly
// 12.5 and gives 13, the figure behind the clipped share above.
TEST(Decide, NearestRoundsHalvesAwayAndSaturates) {
    struct Case {
        float x;
        int64_t want;
    };
    const Case cases[] = {{0.5f, 1}, {-0.5f, -1},           {1.49f, 1},          {2.5f, 3},
                          {NAN, 0},  {INFINITY, INT64_MAX}, {-1e30f, INT64_MIN}, {0.125f * 100.0f, 13}};
    for (const auto& c : cases) EXPECT_EQ(decide::nearest(c.x), c.want) << c.x;
}

}  // namespace
