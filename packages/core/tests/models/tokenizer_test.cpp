/*
 * Checks the tokenizer against small definitions, built by helpers or written inline as JSON,
 * whose ids can be worked out by hand. Each test parses a definition, then encodes text to ids,
 * decodes ids to text, or both. Byte-level BPE and unigram models are covered, with added tokens,
 * templates and blanks. The last test expects errors, from parsing and from encoding, and compares
 * their wording.
 */
#include "models/tokenizer.h"

#include <gtest/gtest.h>

#include "tokenizers.h"

namespace {

using tokenizer::Decoding;
using tokenizer::Specials;
using tokenizer::Tokenizer;

// Uses EXPECT because a gtest ASSERT returns without a value and does not compile in a function
// that returns one. Meant for definitions that must parse.
Tokenizer parse(const std::string& text) {
    auto t = Tokenizer::parse(text);
    EXPECT_TRUE(t.has_value()) << t.error();
    return std::move(t).value();
}

TEST(Tokenizer, ByteLevelBpeMergesByRankAndWrapsInTheTemplate) {
    // "Ġ l" ranks first, so " lo" becomes Ġl + o and then Ġlo, never Ġ + lo.
    const auto t = parse(testsupport::bpe_definition({"low", "lo"}, {"\xc4\xa0 l", "\xc4\xa0l o", "l o", "lo w"}));
    // The flag picks the form with a leading blank, whose token starts with Ġ (bytes c4 a0), the
    // byte-level spelling of a space.
    const int64_t low = testsupport::bpe_word_id(0, false), lo = testsupport::bpe_word_id(1, false);
    const int64_t space_lo = *t.token_to_id("\xc4\xa0lo");
    EXPECT_EQ(space_lo, testsupport::bpe_word_id(1, true));
    const auto ids = t.encode("low lo", Specials::add);
    ASSERT_TRUE(ids.has_value()) << ids.error();
    // The template puts 0 (<s>) before the text and 2 (</s>) after it; Specials::none below leaves
    // both off.
    EXPECT_EQ(*ids, (std::vector<int64_t>{0, low, space_lo, 2}));
    EXPECT_EQ(*t.encode("lo", Specials::none), (std::vector<int64_t>{lo}));
    // Unmerged characters stay byte characters: "!" is byte 33, id 4 + 33.
    EXPECT_EQ(*t.encode("!", Specials::none), (std::vector<int64_t>{4 + 33}));
    // Non-ASCII text goes through its bytes and back.
    const auto zh = t.encode("caf\xc3\xa9 \xe7\x8b\x97", Specials::none);
    ASSERT_TRUE(zh.has_value());
    // é is two bytes and 狗 three, and no merge here joins them, so decoding must put the bytes
    // together before they form characters again.
    EXPECT_EQ(*t.decode(*zh, Decoding::skip_special), "caf\xc3\xa9 \xe7\x8b\x97");
}

TEST(Tokenizer, AddedTokensSplitTheTextAndSpecialOnesCanBeSkipped) {
    // Without merges the word "dog" has an id that encoding never reaches: it yields d, o and g,
    // while each <loc_…> is still matched whole.
    const auto t = parse(testsupport::bpe_definition({"dog"}));
    const int64_t loc5 = testsupport::bpe_loc_id(1, 5), loc10 = testsupport::bpe_loc_id(1, 10);
    const int64_t dog = testsupport::bpe_word_id(0, false);
    EXPECT_EQ(*t.encode("dog<loc_5><loc_10>", Specials::none),
              (std::vector<int64_t>{4 + 'd', 4 + 'o', 4 + 'g', loc5, loc10}));
    // 999999 has no token and adds nothing to the text in either mode. The location tokens count
    // as special, so skipping leaves only "dog".
    const std::vector<int64_t> seq{0, dog, loc5, loc10, 2, 999999};
    EXPECT_EQ(*t.decode(seq, Decoding::keep_special), "<s>dog<loc_5><loc_10></s>");
    EXPECT_EQ(*t.decode(seq, Decoding::skip_special), "dog");
    EXPECT_EQ(t.id_to_token(loc5), "<loc_5>");
    EXPECT_EQ(t.id_to_token(999999), std::nullopt);
}

TEST(Tokenizer, ByteLevelSplitKeepsOneLeadingBlankPerWord) {
    const auto t = parse(testsupport::bpe_definition({"a", "b", "it's"}));
    const auto to_text = [&](const std::string& s) {
        std::string out;
        const auto ids = t.encode(s, Specials::none);
        // `ids` is a named variable because looping over the value of a temporary result could
        // read it after its destruction.
        for (int64_t id : ids.value()) out += *t.id_to_token(id) + "|";
        return out;
    };
    // Each piece is encoded on its own, so no merge crosses a piece boundary; without
    // merges every byte is one token, and the blank before a word is part of it.
    EXPECT_EQ(to_text("a  b"), "a|\xc4\xa0|\xc4\xa0|b|");
    EXPECT_EQ(to_text("it's 42!"), "i|t|'|s|\xc4\xa0|4|2|!|");
}

TEST(Tokenizer, UnigramPicksTheBestCutAndMetaspaceDecodesBlanks) {
    // Ids follow the list from 2: ▁a 2, ▁dog 3, ▁do 4, g 5, ▁ 6, d 7, o 8, 海滩 9; 0 is the end and
    // 1 <unk>. The literals are split after \x81 because a following a or d would be read as
    // another hex digit.
    const auto t =
        parse(testsupport::unigram_definition({"\xe2\x96\x81"
                                               "a",
                                               "\xe2\x96\x81"
                                               "dog",
                                               "\xe2\x96\x81"
                                               "do",
                                               "g", "\xe2\x96\x81", "d", "o", "\xe6\xb5\xb7\xe6\xbb\xa9"}));
    // ▁dog (one piece, -1.01) beats ▁do + g (-1.02 - 1.03).
    EXPECT_EQ(*t.encode("a  dog", Specials::add), (std::vector<int64_t>{2, 3, 0}));
    // An unknown character becomes <unk> (1); consecutive ones fuse.
    EXPECT_EQ(*t.encode("a xy", Specials::none), (std::vector<int64_t>{2, 6, 1}));
    const std::vector<int64_t> seq{9, 3, 65000, 0};
    // The blank marker of ▁dog becomes a space, while 65000 and the end id leave no text.
    EXPECT_EQ(*t.decode(seq, Decoding::skip_special), "\xe6\xb5\xb7\xe6\xbb\xa9 dog");
}

TEST(Tokenizer, DefinitionsItCannotReadFailWithTheirReason) {
    const struct {
        std::string text;
        std::string want;
    } cases[] = {
        {"[]", "invalid type"},
        {R"({"added_tokens":[]})", "the tokenizer definition has no model"},
        {R"({"model":{"type":"WordPiece","vocab":{}}})", "unsupported tokenizer model \"WordPiece\""},
        {R"({"normalizer":{"type":"BertNormalizer"},"model":{"type":"BPE","vocab":{},"merges":[]}})",
         "unsupported tokenizer normalizer \"BertNormalizer\""},
        {R"({"model":{"type":"BPE","vocab":{},"merges":["ab"]}})", "a merge is not two tokens"},
        {R"({"post_processor":{"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"X"}}],"special_tokens":{}},)"
         R"("model":{"type":"BPE","vocab":{},"merges":[]}})",
         "a tokenizer template names an unknown special token"},
    };
    // `want` need only occur somewhere in the message, so text around it may change.
    for (const auto& c : cases) {
        const auto t = Tokenizer::parse(c.text);
        ASSERT_FALSE(t.has_value()) << c.text;
        EXPECT_NE(t.error().find(c.want), std::string::npos) << t.error();
    }
    // A piece without an id and no unknown token fails the encode.
    const auto t = parse(R"({"model":{"type":"BPE","vocab":{"a":0},"merges":[]}})");
    // This definition has no post_processor, so Specials::add has nothing to add.
    EXPECT_EQ(*t.encode("a", Specials::add), std::vector<int64_t>{0});
    // One unknown piece fails the whole call; the id already found for "a" is not returned.
    const auto bad = t.encode("ab", Specials::add);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "the tokenizer has no id for \"b\" and no unknown token");
}

}  // namespace
