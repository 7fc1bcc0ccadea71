/*
 * Checks the fixed list of scene phrases, the names shown for them, the shortening of free
 * sentences and the choice of a phrase for an embedding. The list is held to an exact row order,
 * because a row's number is also the number of its vector. For the choice, a made-up table gives
 * each row a score directly and the embedding is a single axis, so every expected result can be
 * worked out by hand. A last test looks at the compiled-in vectors, which a build may lack.
 */
#include "engine/scene_vocab.h"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <cmath>

#include "analyze/groups.h"
#include "base/text.h"

namespace {

using scene_vocab::Language;

// Counts characters rather than bytes: "草地" is 6 bytes long but counts as 2. A malformed sequence
// still counts and still moves the position on, so the loop ends for any input.
size_t code_points(std::string_view s) {
    size_t n = 0;
    int32_t i = 0;
    const auto len = static_cast<int32_t>(s.size());
    while (i < len) {
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, len, c);
        ++n;
    }
    return n;
}

TEST(SceneVocab, RowsComeInTwoRunsWithTheirCountsPerCategory) {
    // Rows of each category in the first run and in the second.
    const std::array<std::pair<size_t, size_t>, 15> counts{{{28, 34},
                                                            {20, 24},
                                                            {11, 16},
                                                            {12, 15},
                                                            {24, 13},
                                                            {20, 33},
                                                            {28, 6},
                                                            {20, 22},
                                                            {20, 11},
                                                            {16, 12},
                                                            {16, 3},
                                                            {16, 15},
                                                            {20, 17},
                                                            {24, 24},
                                                            {12, 18}}};
    const auto rows = scene_vocab::rows();
    ASSERT_EQ(rows.size(), scene_vocab::kRows);
    // Runs on through both runs without a reset. In the first, category 0 takes rows 0 to 27 and
    // category 1 starts at 28; that run ends at row 286, and category 0 resumes at 287 for 34 more
    // rows. Moving a row would pair the phrases after it with the wrong vectors.
    size_t at = 0;
    for (int run = 0; run < 2; ++run) {
        for (size_t cat = 0; cat < counts.size(); ++cat) {
            const size_t n = run == 0 ? counts[cat].first : counts[cat].second;
            for (size_t k = 0; k < n; ++k, ++at) {
                // Stops the test before a read past the table if the counts add up to more than it
                // holds; the check after the loops catches the opposite case.
                ASSERT_LT(at, rows.size());
                EXPECT_EQ(rows[at].category, cat) << "row " << at << " " << rows[at].phrase;
            }
        }
    }
    EXPECT_EQ(at, rows.size());
    // Spot checks at the edges of the runs.
    EXPECT_EQ(rows[0].phrase, "a green grass lawn");
    EXPECT_EQ(rows[27].phrase, "a snow-covered mountain");
    EXPECT_EQ(rows[28].phrase, "a river");
    EXPECT_EQ(rows[286].phrase, "a traditional opera stage");
    EXPECT_EQ(rows[287].phrase, "a tundra landscape");
    EXPECT_EQ(rows[549].phrase, "a mayan pyramid");
}

TEST(SceneVocab, ChineseNamesAreShortAndTheGivenOnesAreKept) {
    const std::pair<const char*, const char*> given[] = {
        {"a green grass lawn", "草地"}, {"a river", "河边"},
        {"a sunset sky", "日落"},       {"a city street", "街道"},
        {"a church", "教堂"},           {"a restaurant", "餐厅"},
        {"a dining room", "餐厅家里"},  {"a home balcony", "家里阳台"},
        {"a karaoke room", "KTV"},      {"a buddhist temple", "佛寺"},
    };
    const auto rows = scene_vocab::rows();
    for (const auto& [phrase, zh] : given) {
        auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.phrase == phrase; });
        // An assertion, because the next line reads through the iterator.
        ASSERT_NE(it, rows.end()) << phrase;
        EXPECT_EQ(it->zh, zh) << phrase;
    }
    for (const auto& r : rows) {
        const size_t n = code_points(r.zh);
        EXPECT_GE(n, 1u) << r.phrase;
        EXPECT_LE(n, 6u) << r.phrase;
        // The cast matters: the bytes of Chinese text are negative where char is signed, and
        // isalpha is undefined for negative values other than EOF.
        const bool latin = std::any_of(r.zh.begin(), r.zh.end(), [](char c) { return std::isalpha(uint8_t(c)); });
        // Checks both directions: "KTV" must contain Latin letters and no other name may.
        EXPECT_EQ(latin, r.phrase == "a karaoke room") << r.phrase;
        EXPECT_EQ(r.phrase, text::to_lower(r.phrase));
    }
}

TEST(SceneVocab, VocabularyTextDropsTheArticle) {
    // A phrase that is not found gives the row count, one past the last row.
    auto row = [](std::string_view phrase) {
        const auto rows = scene_vocab::rows();
        return size_t(std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.phrase == phrase; }) -
                      rows.begin());
    };
    struct Case {
        const char* phrase;
        const char* en;
        const char* zh;
    };
    // Only a leading article goes. "autumn leaves in a forest" has none at the front, so it keeps
    // its inner "a" and just gains a capital. A null Chinese name means that only the English text
    // is checked.
    const Case cases[] = {
        {"a green grass lawn", "Green grass lawn", "草地"},
        {"the northern lights", "Northern lights", nullptr},
        {"autumn leaves in a forest", "Autumn leaves in a forest", nullptr},
        {"an amusement park", "Amusement park", nullptr},
        {"underwater scene", "Underwater scene", nullptr},
        {"a karaoke room", "Karaoke room", "KTV"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scene_vocab::vocab_text(row(c.phrase), Language::english), c.en);
        if (c.zh) {
            EXPECT_EQ(scene_vocab::vocab_text(row(c.phrase), Language::chinese), c.zh);
        }
    }
    // A row far past the end gives an empty text instead of a read outside the table.
    EXPECT_EQ(scene_vocab::vocab_text(9999, Language::english), "");
}

TEST(SceneVocab, DisplayTextKeepsAPlaceClauseWithoutPeople) {
    struct Case {
        const char* sentence;
        std::optional<std::string> want;
    };
    // The samples show the steps together: a clause with a person is dropped, the rest must name a
    // place, a trailing description is cut, blanks and end dots are tidied, and at most eight
    // words remain. So "Red street" stays while "Red car" gives nothing. The capital follows full
    // Unicode rules, which turn a leading "ß" into "SS".
    const Case cases[] = {
        {"A man and a dog on a beach", "A dog on a beach"},
        {"Man", std::nullopt},
        {"Beach", "Beach"},
        {"Red car", std::nullopt},
        {"Car on a street", "Car on a street"},
        {"Red street", "Red street"},
        {"  a quiet lake at dawn...  ", "A quiet lake at dawn"},
        {"one two three four five six seven eight nine ten eleven twelve", "One two three four five six seven eight"},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {"A kitchen with a vase of flowers on top of it", "A kitchen"},
        {"A woman sitting on a bench, a park in the background", "A park"},
        {"a boy next to a tree in a park while it rains", "A tree in a park"},
        {"A garden that blooms", "A garden"},
        {"a girl with a hat", std::nullopt},  // the clause without a person names no place
        {"straße am see", "Straße am see"},
        {"ßtraße und see", "SStraße und see"},
        {"a person, people", std::nullopt},
        {"A busy  street\tat night", "A busy street at night"},
    };
    for (const auto& c : cases) EXPECT_EQ(scene_vocab::display_text(c.sentence), c.want) << c.sentence;
}

// Text vectors along one axis: vector i scaled by c[i] gives logit 100 c[i] for axis(0).
struct Vectors {
    // Starts at zero, so a row that is not set has logit 0 and still weighs e^0 = 1 beside the
    // others.
    std::vector<float> v = std::vector<float>(scene_vocab::kVectors * scene_vocab::kDim, 0.0f);
    void logit(size_t i, float l) { v[i * scene_vocab::kDim] = l / 100.0f; }
    void all(float l) {
        for (size_t i = 0; i < scene_vocab::kVectors; ++i) logit(i, l);
    }
};

// Finds the row of a category after passing over the given number of its rows. The count goes down
// only on rows of that category, since the right side of the && is not reached for others.
// first_of(3, 5) is row 64, as category 3 starts at 59; first_of(0, 28) is already in the second
// run, at 287.
size_t first_of(size_t category, size_t skip = 0) {
    const auto rows = scene_vocab::rows();
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].category == category && skip-- == 0) return i;
    }
    return SIZE_MAX;
}

TEST(SceneVocab, ClassifyNeedsAClearCategoryAndARowThatStandsOut) {
    std::vector<float> e(scene_vocab::kDim, 0.0f);
    // With a single 1 on axis 0, the product with a text vector is just that vector's first value,
    // the one logit() sets.
    e[0] = 1.0f;
    struct Case {
        const char* what;
        std::function<void(Vectors&)> setup;
        std::optional<size_t> want;
    };
    const size_t lawn = first_of(0);
    // In the first case the strong row weighs e^10, about 22026, against 564 others at 1 each, a
    // share of about 0.975. With all alike, even the largest category has only 62 of 565, about
    // 0.11.
    const Case cases[] = {
        {"one strong row", [&](Vectors& v) { v.logit(lawn, 10.0f); }, lawn},
        {"all alike: no category reaches 0.45", [](Vectors& v) { v.all(1.0f); }, std::nullopt},
        // Category 0 (62 rows) holds nearly everything, but no row holds 0.08 of it.
        {"no row stands out",
         [](Vectors& v) {
             // At -100 a row weighs next to nothing, so the raised rows share the whole mass among
             // themselves: 62 equal rows get about 0.016 each.
             v.all(-100.0f);
             for (size_t k = 0; k < 62; ++k) v.logit(first_of(0, k), 10.0f);
         },
         std::nullopt},
        // A row at 0.46 of the mass, the rejection vectors at 0.5 together.
        {"rejection weighs more",
         [&](Vectors& v) {
             v.all(0.0f);
             // The total is 6313.5 for this row, 549 for the other phrases and 15 * 457.5 = 6862.5
             // for the rejection vectors, 13725 in all. The row's category reaches about 0.464,
             // above the 0.45 it needs, so only the rejection can be what refuses it.
             v.logit(lawn, std::log(6313.5f));
             for (size_t i = scene_vocab::kRows; i < scene_vocab::kVectors; ++i) v.logit(i, std::log(457.5f));
         },
         std::nullopt},
        {"equal categories: the higher number",
         [](Vectors& v) {
             // The two categories get half each, both above 0.45, so the tie alone decides.
             v.all(-100.0f);
             v.logit(first_of(1), 10.0f);
             v.logit(first_of(2), 10.0f);
         },
         first_of(2)},
        {"equal rows: the later",
         [](Vectors& v) {
             // Both rows are in category 3, which therefore holds nearly everything, and each has
             // half of it; the test is about the choice within a category.
             v.all(-100.0f);
             v.logit(first_of(3, 0), 10.0f);
             v.logit(first_of(3, 5), 10.0f);
         },
         first_of(3, 5)},
    };
    for (const auto& c : cases) {
        // A new table for each case, as some setups change only one row and rely on the rest being
        // zero.
        Vectors v;
        c.setup(v);
        EXPECT_EQ(scene_vocab::classify(e, v.v), c.want) << c.what;
    }
    // Vectors of the wrong size match nothing.
    EXPECT_EQ(scene_vocab::classify(e, std::vector<float>(10, 1.0f)), std::nullopt);
}

TEST(SceneVocab, CompiledInVectorsAreWholeOrAbsent) {
    const auto v = scene_vocab::vectors();
    if (v.empty()) {
        // Not produced for this checkout: every match finds nothing.
        std::vector<float> e(scene_vocab::kDim, 0.0f);
        e[0] = 1.0f;
        // Called without a table, classify uses the compiled-in one, which is empty here.
        EXPECT_EQ(scene_vocab::classify(e), std::nullopt);
        return;
    }
    // Has to hold before the loop, which cuts the table into rows without checking its length.
    ASSERT_EQ(v.size(), scene_vocab::kVectors * scene_vocab::kDim);
    for (size_t i = 0; i < scene_vocab::kVectors; ++i) {
        const auto row = v.subspan(i * scene_vocab::kDim, scene_vocab::kDim);
        // The product of a row with itself is its squared length, so each vector must be of unit
        // length to within a thousandth.
        EXPECT_NEAR(analyze::dot(row, row), 1.0f, 1e-3f) << i;
    }
}

}  // namespace
