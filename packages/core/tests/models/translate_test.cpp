#include "models/translate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "models/seq2seq.h"
#include "listedmodels.h"
#include "seqmodels.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Pieces of the test vocabulary: id = position + 2 (0 is </s>, 1 <unk>); "x0" to "x69"
// follow as ids 16 to 85.
std::vector<std::string> pieces() {
    std::vector<std::string> p = {
        "\xe2\x96\x81"
        "a",
        "\xe2\x96\x81"
        "dog",
        "\xe2\x96\x81"
        "on",
        "\xe2\x96\x81"
        "beach",                                 // 2..5
        "\xe2\x96\x81\xe6\xb5\xb7\xe6\xbb\xa9",  // 6 ▁海滩
        "\xe4\xb8\x8a",
        "\xe7\x9a\x84",
        "\xe7\x8b\x97",
        "\xe3\x80\x82",  // 7 上, 8 的, 9 狗, 10 。
        "\xe5\xb1\xb1",
        "\xe6\xb0\xb4",
        "\xe4\xba\x91",  // 11 山, 12 水, 13 云
        "\xe2\x96\x81"
        "A",
        "\xe2\x96\x81"
        "B",  // 14, 15
    };
    for (int i = 0; i < 70; ++i) p.push_back("x" + std::to_string(i));
    return p;
}

// A models folder with the tokenizer and the two models.
void make_models(const fs::path& dir, const std::string& rows, int vocab = 100) {
    testsupport::opus_mt_files(dir, pieces(), rows, vocab);
    testsupport::list_models(dir);
}

translate::OpusMt load(const fs::path& dir) {
    auto m = translate::load(dir);
    EXPECT_TRUE(m.has_value()) << m.error();
    return std::move(m).value();
}

TEST(Translate, GreedyDecodeSkipsTheStartIdAndTheLastIdAndTrimsTheEnd) {
    TempDir dir;
    // Step 1 ranks the start id first, step 2 the id just taken; then 的 狗 。 and the end.
    make_models(dir.path(), R"([{"65000":9,"6":5,"7":1},{"6":6,"7":5},{"8":5},{"9":5},{"10":5},{"0":5}])", 65001);
    auto m = load(dir.path());
    const auto zh = translate::translate(m, "a dog on a beach");
    ASSERT_TRUE(zh.has_value()) << zh.error();
    EXPECT_EQ(*zh, "\xe6\xb5\xb7\xe6\xbb\xa9\xe4\xb8\x8a\xe7\x9a\x84\xe7\x8b\x97");  // 海滩上的狗

    // Concurrent callers share one translator and get the same answer.
    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
        threads.emplace_back([&, i] { got[i] = translate::translate(m, "a dog").value_or("failed"); });
    }
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, *zh);
}

TEST(Translate, APairThatOccurredIsBannedAfterItsFirstIdAgain) {
    TempDir dir;
    // 山 水 山, then 水 would repeat the pair (山, 水): 云 instead; blanks between Latin pieces go.
    make_models(dir.path(), R"([{"11":5},{"12":5},{"11":5},{"12":5,"13":4},{"14":5},{"15":5},{"0":5}])");
    auto m = load(dir.path());
    EXPECT_EQ(translate::translate(m, "x").value_or("failed"),
              "\xe5\xb1\xb1\xe6\xb0\xb4\xe5\xb1\xb1\xe4\xba\x91"
              "AB");
}

TEST(Translate, ATranslationStopsAfterSixtyFourIdsWithoutTheEnd) {
    TempDir dir;
    // 70 different ids in a row, none of them the end: only the first 64 are taken.
    std::string rows = "[", want;
    for (int i = 0; i < 70; ++i) {
        rows += (i ? "," : "") + std::string("{\"") + std::to_string(16 + i) + "\":5}";
        if (i < 64) want += "x" + std::to_string(i);
    }
    rows += "]";
    make_models(dir.path(), rows, 100);
    auto m = load(dir.path());
    EXPECT_EQ(translate::translate(m, "x").value_or("failed"), want);
}

TEST(Translate, ADecoderWithoutLogitsFailsTheTranslation) {
    TempDir dir;
    make_models(dir.path(), "[{}]");
    std::string spec = testsupport::translator_decoder_spec("[{}]", 100);
    spec.replace(spec.find("\"logits\""), 8, "\"scores\"");
    fs::remove(dir.path() / translate::kDecoder);
    fs::copy_file(testsupport::model(spec), dir.path() / translate::kDecoder);
    auto m = load(dir.path());
    const auto r = translate::translate(m, "a dog");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("logits"), std::string::npos) << r.error();

    // The last position of [1, T, V]; no dimensions or no values: "no logits".
    using V = std::vector<float>;
    EXPECT_EQ(seq2seq::last_logits(V{1, 2, 3, 4}, {1, 2, 2}).value(), (V{3, 4}));
    EXPECT_EQ(seq2seq::last_logits(V{}, {}).error(), "no logits");
    EXPECT_EQ(seq2seq::last_logits(V{}, {1, 0, 5}).error(), "no logits");
    EXPECT_FALSE(seq2seq::last_logits(V{1, NAN}, {1, 1, 2}).has_value());
}

TEST(Translate, DecodingHelpers) {
    EXPECT_EQ(translate::repeats(std::vector<int64_t>{65000, 5, 7, 5, 9, 5}, 5), (std::vector<int64_t>{7, 9}));
    EXPECT_EQ(translate::repeats(std::vector<int64_t>{65000}, 65000), std::vector<int64_t>{});
    const std::vector<float> logits = {1, 3, 3, 2};
    struct Case {
        std::vector<int64_t> banned;
        int64_t last;
        std::optional<int64_t> want;
    } cases[] = {
        {{}, 65000, 2},  // equal values: the later index
        {{}, 2, 1},      // never the last id again
        {{2, 1}, 0, 3},  // banned ids are skipped
        {{1, 2, 3}, 0, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(translate::next_token(logits, c.banned, c.last), c.want);
    std::vector<float> wide(65001, 0.0f);
    wide[65000] = 10.0f;
    wide[7] = 1.0f;
    EXPECT_EQ(translate::next_token(wide, {}, 0), 7);

    const std::pair<std::string, std::string> trims[] = {
        {"\xe7\x8b\x97\xe3\x80\x82", "\xe7\x8b\x97"},                 // 。
        {"\xe7\x8b\x97\xef\xbc\x81", "\xe7\x8b\x97"},                 // ！
        {"\xe7\x8b\x97\xef\xbc\x9f", "\xe7\x8b\x97\xef\xbc\x9f"},     // ？ stays
        {"\xe7\x8b\x97.,!\xef\xbc\x8c\xe3\x80\x82", "\xe7\x8b\x97"},  // a run of marks
        {"a.b", "a.b"},
        {"...", ""},
    };
    for (const auto& [in, want] : trims) EXPECT_EQ(translate::trim(in), want) << in;
}

TEST(Translate, LoadFailsWithTheFirstProblem) {
    TempDir dir;
    fs::create_directories(dir.path() / "other");
    make_models(dir.path() / "other", "[{}]");
    testsupport::write_file(dir.path() / translate::kTokenizer, "{\"model\":");
    auto bad = translate::load(dir.path());
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().find("EOF while parsing"), std::string::npos) << bad.error();

    testsupport::write_file(dir.path() / translate::kTokenizer, testsupport::unigram_definition(pieces()));
    fs::copy_file(dir.path() / "other" / translate::kEncoder, dir.path() / translate::kEncoder);
    auto no_decoder = translate::load(dir.path());
    ASSERT_FALSE(no_decoder.has_value());
    EXPECT_EQ(no_decoder.error().rfind((dir.path() / translate::kDecoder).string() + ": ", 0), 0u)
        << no_decoder.error();
}

}  // namespace
