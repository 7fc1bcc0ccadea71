// Reading search queries: people, colour and background conditions, the
// remainder and its Chinese and English prompts.
#include "search/textsearch.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using textsearch::parse_query;
using textsearch::ParsedQuery;

struct QueryCase {
    std::string query;
    std::optional<uint32_t> people;
    std::vector<uint8_t> colours;
    bool background;
    std::optional<std::string> text;
    std::vector<std::string> prompts;
};

TEST(ParseQuery, ReadsConditionsTextAndPrompts) {
    const std::vector<QueryCase> cases = {
        {"", {}, {}, false, {}, {}},
        {" ,，的 \t的 ", {}, {}, false, {}, {}},
        {"Two People at the beach", 2, {}, false, "at the beach", {"at the beach"}},
        // Group 2 is tested before group 6; only the deciding phrase is cut.
        {"两人合照", 2, {}, false, "合照", {"一张合照的照片"}},
        {"soloist on stage", 1, {}, false, "ist on stage", {"ist on stage"}},
        {"红色的花", {}, {0}, false, "花", {"一张花的照片", "a photo of flowers"}},
        // The whole-token test finds "red"; the cut also takes it out of "tired".
        {"red tired", {}, {0}, false, "ti", {"ti"}},
        {"tired reddish", {}, {}, false, "tired reddish", {"tired reddish"}},
        {"red-haired red2", {}, {0}, false, "-hai 2", {"-hai 2"}},
        {"white background", {}, {8}, true, {}, {}},
        {"背景", {}, {}, false, "背景", {"一张背景的照片"}},
        {"白色背景色", {}, {8}, true, {}, {}},
        {"blue and Teal backdrop", {}, {4, 5}, true, "and", {"and"}},
        {"red car", {}, {0}, false, "car", {"car"}},
        {"猫和狗", {}, {}, false, "猫和狗", {"一张猫和狗的照片", "a photo of cat and dog"}},
        {"海边日落", {}, {}, false, "海边日落", {"一张海边日落的照片", "a photo of seaside sunset"}},
        {"海边 日落", {}, {}, false, "海边 日落", {"一张海边 日落的照片", "a photo of seaside sunset"}},
        {"猫咪", {}, {}, false, "猫咪", {"一张猫咪的照片"}},
        {"猫 cat", {}, {}, false, "猫 cat", {"一张猫 cat的照片"}},
        {"在上", {}, {}, false, "在上", {"一张在上的照片", "a photo of "}},
        // Longer phrases take their characters before the shorter ones inside
        // them.
        {"雪山手捧花", {}, {}, false, "雪山手捧花", {"一张雪山手捧花的照片", "a photo of snow mountain bouquet"}},
        // "情侣" is a people phrase of group 2; after "两个人" decided, it stays
        // and translates.
        {"两个人 情侣 公园", 2, {}, false, "情侣 公园", {"一张情侣 公园的照片", "a photo of couple park"}},
        {"合照", 6, {}, false, {}, {}},
        {"CROWD in RED", 5, {0}, false, "in", {"in"}},
    };
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.query);
        const ParsedQuery q = parse_query(c.query);
        EXPECT_EQ(q.people, c.people);
        EXPECT_EQ(q.colours, c.colours);
        EXPECT_EQ(q.background, c.background);
        EXPECT_EQ(q.text, c.text);
        EXPECT_EQ(q.prompts, c.prompts);
    }
}

TEST(ParseQuery, PeoplePhraseIsCutEverywhereAndTheRestCollapsed) {
    const ParsedQuery q = parse_query("  solo\u3000dancer   solo  ");
    EXPECT_EQ(q.people, 1u);
    EXPECT_EQ(q.text, "dancer");
}

TEST(SortPhrases, LongestFirstKeepingTableOrder) {
    const auto sorted = textsearch::sort_phrases(textsearch::word_table());
    ASSERT_EQ(sorted.size(), 115u);
    // The four three-character phrases, then the two-character ones from "烟花"
    // to "室外", then single characters.
    const std::vector<std::pair<size_t, std::string_view>> spots = {
        {0, "向日葵"}, {1, "水族馆"}, {2, "自行车"}, {3, "手捧花"}, {4, "烟花"}, {90, "室外"}, {91, "伞"}, {114, "与"}};
    for (const auto& [at, phrase] : spots) EXPECT_EQ(sorted[at].chinese, phrase) << at;
    std::set<std::string_view> distinct;
    for (const auto& p : sorted) distinct.insert(p.chinese);
    EXPECT_EQ(distinct.size(), 115u);
}

TEST(SortMatches, ByOffsetStable) {
    std::vector<textsearch::PhraseMatch> m = {{6, "c"}, {0, "a"}, {3, "b1"}, {3, "b2"}};
    textsearch::sort_matches(m);
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].english, "a");
    EXPECT_EQ(m[1].english, "b1");
    EXPECT_EQ(m[2].english, "b2");
    EXPECT_EQ(m[3].english, "c");
}

TEST(HitsJson, SixKeysInFieldOrder) {
    const std::vector<textsearch::SearchHit> hits = {{"/p/b.jpg", "b.jpg", "thumbs/b", 3, 2, 0.5f}};
    EXPECT_EQ(json::to_string(textsearch::hits_json(hits)),
              R"([{"path":"/p/b.jpg","name":"b.jpg","thumb":"thumbs/b","width":3,"height":2,"score":0.5}])");
    EXPECT_EQ(json::to_string(textsearch::hits_json({})), "[]");
}

}  // namespace
