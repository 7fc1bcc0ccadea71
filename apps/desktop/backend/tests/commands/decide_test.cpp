/*
 * Checks the `decide_photos` command through the real dispatcher, on two small projects scanned
 * beforehand. The reply carries a revision number, one state letter per photo and the indexes
 * decided by hand; the path list is left out when the caller's `knownRev` equals the revision
 * answered. The decisions of one project are also kept in `state.decide`, under a lock, where the
 * tests read which call's result was stored. The helper waits for each answer, so a call overtaken
 * by a newer one is imitated by moving the stored call number.
 */
#include <gtest/gtest.h>

#include "fixture.h"

namespace {

using cmdtest::object;
using cmdtest::strings;

class DecidePhotos : public cmdtest::Workspace {
protected:
    // The photos must be on disk before the scans, and the scans done before a test asks for
    // decisions: a key without a stored list is answered with "stale". Four photos against two let
    // the length of `states` tell the projects apart.
    void SetUp() override {
        Workspace::SetUp();
        a = photos(dir / "a", 4);
        b = photos(dir / "b", 2);
        ASSERT_TRUE(call("scan_project", scan_args("A", {(dir / "a").string()}, true)));
        ASSERT_TRUE(call("scan_project", scan_args("B", {(dir / "b").string()}, true)));
    }
    // Sends the three required arguments each time; `extra` adds optional ones such as `knownRev`.
    // It blocks until the answer is in, so calls made through it run one after another.
    Result<json::Value> decide(const std::string& key, double ratio, json::Value overrides = object({}),
                               std::initializer_list<json::Member> extra = {}) {
        json::Object o({{"key", key}, {"keepRatio", ratio}, {"overrides", std::move(overrides)}});
        for (const auto& m : extra) o.set(m.key, m.value);
        return call("decide_photos", json::Value(std::move(o)));
    }
    std::vector<std::string> a, b;
};

uint64_t rev(const json::Value& v) { return *testsupport::member(v, "rev").get_u64(); }
std::string states(const json::Value& v) { return *testsupport::member(v, "states").get_string(); }

// Both projects share one counter. The calls A, A, A, B, A answer 1, 1, 1, 2, 3: coming back to A
// takes a new number, not its old 1, because only one project is kept at a time.
TEST_F(DecidePhotos, TheRevisionMovesOnlyWithTheProjectOrItsPhotos) {
    auto first = decide("A", 0.5);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(rev(*first), 1u);
    EXPECT_EQ(*first->find("paths"), strings(a));
    EXPECT_EQ(states(*first).size(), 4u);
    EXPECT_EQ(json::to_string(*first).find("\"rev\""), 1u) << "keys in the reply's order";

    // The known revision matches, so the paths are left out. `pickMode` "Best" and a null
    // `onePerGroup` must give the same states as leaving both away.
    auto again = decide("A", 0.5, object({}), {{"knownRev", 1}, {"pickMode", "Best"}, {"onePerGroup", nullptr}});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(rev(*again), 1u);
    EXPECT_EQ(again->find("paths"), nullptr);
    EXPECT_EQ(states(*again), states(*first));
    EXPECT_EQ(*again->find("manual"), *first->find("manual"));

    // Overrides: "keep" keeps, any text but keep and review rejects; both are manual.
    auto manual = decide("A", 0.0, object({{a[1], "keep"}, {a[3], "nope"}}), {{"knownRev", 1}});
    ASSERT_TRUE(manual) << manual.error();
    EXPECT_EQ(rev(*manual), 1u);
    EXPECT_EQ(states(*manual)[1], 'k');
    EXPECT_EQ(states(*manual)[3], 'x');
    EXPECT_EQ(*manual->find("manual"), json::Value(json::Array{json::Value(1), json::Value(3)}));

    auto other = decide("B", 0.5, object({}), {{"knownRev", 1}});
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(rev(*other), 2u);
    EXPECT_EQ(*other->find("paths"), strings(b));
    // 3 is the number this very call is about to hand out. The paths are still left out, so
    // `knownRev` is compared with the revision after the change of project, not before it.
    auto back = decide("A", 0.5, object({}), {{"knownRev", 3}});
    ASSERT_TRUE(back);
    EXPECT_EQ(rev(*back), 3u);
    EXPECT_EQ(back->find("paths"), nullptr);

    // The full decisions stay for the inspector.
    std::lock_guard lock(state.decide->lock);
    EXPECT_EQ(state.decide->key, "A");
    EXPECT_EQ(state.decide->decisions.size(), 4u);
}

// Two calls can be in flight at once and finish in either order; the decisions kept for
// the inspector must be those of the call that started last.
TEST_F(DecidePhotos, AnOlderCallFinishingLastAnswersButKeepsTheNewerDecisions) {
    // The override is on a[0] here and on a[1] in the later calls for A, so the `manual` flags of
    // these two photos tell whose decisions are kept.
    ASSERT_TRUE(decide("A", 0.5, object({{a[0], "reject"}})));
    auto kept = [&] {
        std::lock_guard lock(state.decide->lock);
        return state.decide->decisions;
    };
    const decide::Decisions newer = kept();
    // As though a call that started after the next one had already stored its decisions.
    {
        std::lock_guard lock(state.decide->lock);
        // The 2 covers the next two calls, `older` and `other`, which both count as started before
        // the stored one; the third, `latest`, no longer does. The block ends the lock before
        // `kept()` takes it again.
        state.decide->stored_call = state.decide->next_call + 2;
    }
    auto older = decide("A", 0.0, object({{a[1], "keep"}}), {{"knownRev", 1}});
    ASSERT_TRUE(older) << older.error();
    EXPECT_EQ(rev(*older), 1u) << "the same list keeps its revision";
    EXPECT_EQ(older->find("paths"), nullptr);
    EXPECT_EQ(states(*older)[1], 'k') << "the call still answers its own decisions";
    EXPECT_EQ(kept().at(a[0]).manual, newer.at(a[0]).manual);
    EXPECT_TRUE(kept().at(a[0]).manual);
    EXPECT_FALSE(kept().at(a[1]).manual);

    // An older call for another project answers with its own list and a revision that
    // names none, and leaves the kept project alone.
    auto other = decide("B", 0.5, object({}), {{"knownRev", 1}});
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(rev(*other), 0u);
    EXPECT_EQ(*other->find("paths"), strings(b));
    EXPECT_EQ(states(*other).size(), 2u);
    {
        std::lock_guard lock(state.decide->lock);
        EXPECT_EQ(state.decide->key, "A");
        EXPECT_EQ(state.decide->rev, 1u);
    }

    // The next call to start after the stored one replaces its decisions again.
    auto latest = decide("A", 0.0, object({{a[1], "keep"}}), {{"knownRev", 1}});
    ASSERT_TRUE(latest) << latest.error();
    EXPECT_TRUE(kept().at(a[1]).manual);
    EXPECT_FALSE(kept().at(a[0]).manual);
}

TEST_F(DecidePhotos, AProjectWithoutAStoredListIsStaleAndChangesNothing) {
    // A successful call comes first, so that there is a kept project and a revision 1 for the
    // failing call to leave alone.
    ASSERT_TRUE(decide("A", 0.5));
    auto r = decide("never-scanned", 0.5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "stale");
    std::lock_guard lock(state.decide->lock);
    EXPECT_EQ(state.decide->key, "A");
    EXPECT_EQ(state.decide->rev, 1u);
}

TEST_F(DecidePhotos, BadArgumentsAnswerTheInvalidArgsText) {
    struct Case {
        json::Value args;
        std::string error;
    };
    // Each case spoils one argument and leaves the others valid, so the text can only be about
    // that one. -1 is an "invalid value", an integer outside the range of u64, while 1.5 is an
    // "invalid type". `overrides` may be empty but not absent.
    std::vector<Case> cases = {
        {object({{"keepRatio", 0.5}, {"overrides", object({})}}),
         "invalid args `key` for command `decide_photos`: command decide_photos missing required key key"},
        {object({{"key", "A"}, {"keepRatio", "half"}, {"overrides", object({})}}),
         "invalid args `keepRatio` for command `decide_photos`: invalid type: string \"half\", expected f32"},
        {object({{"key", "A"}, {"keepRatio", 0.5}}),
         "invalid args `overrides` for command `decide_photos`: command decide_photos missing required key overrides"},
        {object({{"key", "A"}, {"keepRatio", 0.5}, {"overrides", object({{"x", 1}})}}),
         "invalid args `overrides` for command `decide_photos`: invalid type: integer `1`, expected a string"},
        {object({{"key", "A"}, {"keepRatio", 0.5}, {"overrides", object({})}, {"knownRev", -1}}),
         "invalid args `knownRev` for command `decide_photos`: invalid value: integer `-1`, expected u64"},
        {object({{"key", "A"}, {"keepRatio", 0.5}, {"overrides", object({})}, {"knownRev", 1.5}}),
         "invalid args `knownRev` for command `decide_photos`: invalid type: floating point `1.5`, expected u64"},
    };
    for (const auto& c : cases) {
        auto r = call("decide_photos", c.args);
        ASSERT_FALSE(r) << json::to_string(c.args);
        EXPECT_EQ(r.error(), c.error);
    }
    // Any JSON number is a keep ratio: an integer 1 keeps everything.
    auto all = call("decide_photos", object({{"key", "A"}, {"keepRatio", 1}, {"overrides", object({})}}));
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(states(*all), "kkkk");
}

}  // namespace
