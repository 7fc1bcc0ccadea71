/*
 * Runs the florence functions on small generated model files whose decoder output is fixed
 * beforehand, so the text and boxes to expect are known exactly. make_models parses a tokenizer
 * from kWords, counts the tokens of both prompts and writes the files; load opens them, and
 * generate or describe runs them on a checkerboard picture. The id helpers and the tokenizer share
 * kWords, which ties the scripted ids to the text that comes out. Box parsing, blurring and
 * sentence clean-up need no models and are tested on plain strings and pictures.
 */
#include "models/florence.h"

#include <gtest/gtest.h>

#include "listedmodels.h"
#include "seqmodels.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using florence::Box;
using testsupport::TempDir;

// Token ids derive from a word's position here, and location ids from the length of the list, so
// every scripted id must go through word() or loc() rather than be written as a number.
const std::vector<std::string> kWords = {"person", "dog", "a", "photo", "of", "man", "and", "on", "beach"};

// `spaced` picks the token with a blank before the word, as inside a sentence; a sentence's first
// word takes false. A word outside kWords gives -1.
int64_t word(std::string_view w, bool spaced) {
    for (size_t i = 0; i < kWords.size(); ++i) {
        if (kWords[i] == w) return testsupport::bpe_word_id(i, spaced);
    }
    return -1;
}

int64_t loc(int k) {
    return testsupport::bpe_loc_id(kWords.size(), k);
}

// The models in a folder: the decoder answers `grounding` to the grounding prompt and
// `caption` to the caption prompt.
void make_models(const fs::path& dir, const std::vector<int64_t>& grounding, const std::vector<int64_t>& caption) {
    const auto tok = tokenizer::Tokenizer::parse(testsupport::bpe_definition(kWords)).value();
    const size_t caption_len = tok.encode(florence::kCaptionPrompt, tokenizer::Specials::add).value().size();
    const size_t grounding_len = tok.encode(florence::kGroundingPrompt, tokenizer::Specials::add).value().size();
    // The caption prompt's length is all that florence_files learns about the prompts, so with
    // equal lengths the two scripted answers could not be told apart.
    ASSERT_NE(caption_len, grounding_len);
    testsupport::florence_files(dir, kWords, testsupport::rows_for(grounding, 2, 2),
                                testsupport::rows_for(caption, 2, 2), caption_len);
    testsupport::list_models(dir);
}

// Squares of 2 x 2 pixels, 0 or 255: pixel (2, 0) gives 1 + 0, odd, so 255, and (2, 2) gives 1 +
// 1, even, so 0. The three channels are equal.
pixels::Image checkerboard(uint32_t w, uint32_t h) {
    pixels::Image img = pixels::make(w, h, 3);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t v = ((x / 2 + y / 2) % 2) ? 255 : 0;
            for (int c = 0; c < 3; ++c) img.data[(size_t{y} * w + x) * 3 + c] = v;
        }
    }
    return img;
}

// Spells "a photo of a man and a dog on a beach." and is computed at program start from kWords, so
// it must stay below that list in this file.
const std::vector<int64_t> kCaption = {word("a", false),  word("photo", true), word("of", true),    word("a", true),
                                       word("man", true), word("and", true),   word("a", true),     word("dog", true),
                                       word("on", true),  word("a", true),     word("beach", true), 4 + '.'};

TEST(Florence, DescribeGroundsCaptionsAndCleansTheSentence) {
    TempDir dir;
    make_models(dir.path(),
                {word("person", false), loc(100), loc(200), loc(300), loc(400), word("dog", false), loc(1), loc(2),
                 loc(3), loc(4)},
                kCaption);
    auto models = florence::load(dir.path());
    ASSERT_TRUE(models.has_value()) << models.error();
    const pixels::Image img = checkerboard(40, 30);

    const auto grounding = florence::generate(*models, img, florence::kGroundingPrompt, florence::kGroundingSteps,
                                              tokenizer::Decoding::keep_special);
    ASSERT_TRUE(grounding.has_value()) << grounding.error();
    EXPECT_EQ(*grounding, "person<loc_100><loc_200><loc_300><loc_400>dog<loc_1><loc_2><loc_3><loc_4>");
    // Location values are thousandths of the picture, so 100 reads 0.1. The dog's group yields no
    // box.
    EXPECT_EQ(florence::person_boxes(*grounding), (std::vector<Box>{{0.1f, 0.2f, 0.3f, 0.4f}}));

    // The step limit cuts a generation short.
    const auto short_caption =
        florence::generate(*models, img, florence::kCaptionPrompt, 3, tokenizer::Decoding::skip_special);
    // Three steps give the first three ids of kCaption; a failure would show up as the text
    // "failed".
    EXPECT_EQ(short_caption.value_or("failed"), "a photo of");

    // The same scripted caption after clean-up: lead-in and full stop gone, first letter raised.
    EXPECT_EQ(florence::describe(*models, img), "A man and a dog on a beach");

    // A picture that cannot be scaled fails the generation, and the description is nothing.
    EXPECT_FALSE(
        florence::generate(*models, pixels::Image{}, florence::kCaptionPrompt, 3, tokenizer::Decoding::skip_special)
            .has_value());
    EXPECT_EQ(florence::describe(*models, pixels::Image{}), std::nullopt);
}

TEST(Florence, LoadStopsAtTheFirstMissingModel) {
    TempDir dir;
    make_models(dir.path(), {word("dog", false)}, kCaption);
    fs::remove(dir.path() / florence::kEncoder);
    const auto m = florence::load(dir.path());
    ASSERT_FALSE(m.has_value());
    // rfind from position 0 can match only at the start, so a result of 0 means that the error
    // begins with the encoder's full path.
    EXPECT_EQ(m.error().rfind((dir.path() / florence::kEncoder).string() + ": ", 0), 0u) << m.error();
}

// The snowman row shows that a label counts when it merely contains a person word, the Man row
// that case is ignored. In the row with tree, the blank after location 2 drops the values 1 and 2,
// so 3 and 4 make no full group of four.
TEST(Florence, PersonBoxesFromGroundingText) {
    const struct {
        std::string text;
        std::vector<Box> want;
    } cases[] = {
        {"person<loc_100><loc_200><loc_300><loc_400>", {{0.1f, 0.2f, 0.3f, 0.4f}}},
        // A second group without a new label keeps the label.
        {"woman<loc_0><loc_0><loc_10><loc_10><loc_20><loc_20><loc_30><loc_30>",
         {{0, 0, 0.01f, 0.01f}, {0.02f, 0.02f, 0.03f, 0.03f}}},
        {"snowman<loc_1><loc_2><loc_3><loc_4>", {{0.001f, 0.002f, 0.003f, 0.004f}}},
        {"dog<loc_1><loc_2><loc_3><loc_4>", {}},
        // A location without a number reads 0; an unclosed one runs to the end.
        {"Man<loc_><loc_x><loc_500><loc_600", {{0, 0, 0.5f, 0.6f}}},
        // A label in between resets the values; blanks alone keep the label.
        {"boy<loc_1><loc_2> <loc_3><loc_4>tree<loc_1><loc_2><loc_3><loc_4>", {}},
        {"boy<loc_1><loc_2><loc_3><loc_4> <loc_5><loc_6><loc_7><loc_8>",
         {{0.001f, 0.002f, 0.003f, 0.004f}, {0.005f, 0.006f, 0.007f, 0.008f}}},
    };
    for (const auto& c : cases) EXPECT_EQ(florence::person_boxes(c.text), c.want) << c.text;
}

TEST(Florence, BlurReplacesOnlyTheBoxesCutAtTheEdge) {
    const pixels::Image img = checkerboard(40, 40);
    // The first box is cut to pixels 20 to 39 both ways; the second has no extent along one axis
    // and must change nothing.
    const Box boxes[] = {{0.5f, 0.5f, 2.0f, 2.0f}, {0.1f, 0.1f, 0.1f, 0.3f}};
    const pixels::Image out = florence::blur_boxes(img, boxes);
    ASSERT_EQ(out.data.size(), img.data.size());
    size_t changed_inside = 0, changed_outside = 0;
    for (uint32_t y = 0; y < 40; ++y) {
        for (uint32_t x = 0; x < 40; ++x) {
            const size_t at = (size_t{y} * 40 + x) * 3;
            const bool inside = x >= 20 && y >= 20;
            const bool differs = out.data[at] != img.data[at];
            (inside ? changed_inside : changed_outside) += differs;
            // Blurred pixels lie between the extremes of the pattern.
            if (inside) {
                EXPECT_TRUE(out.data[at] > 40 && out.data[at] < 215) << x << "," << y;
            }
        }
    }
    // The box covers 20 x 20 = 400 pixels. The source holds only 0 and 255, so a pixel that passes
    // the range check above has also changed.
    EXPECT_GT(changed_inside, 300u);
    EXPECT_EQ(changed_outside, 0u);
    EXPECT_EQ(florence::blur_boxes(img, {}).data, img.data);
}

// Lead-ins are removed repeatedly, but one with nothing after it stays, as in "a photo of".
// Raising ß gives two letters, hence "SStreet", and text of only blanks and stops gives no
// caption.
TEST(Florence, CaptionCleanUp) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"a photo of a man and a dog on a beach.", "A man and a dog on a beach"},
        {"A blurry photo of a dog.", "A dog"},
        {"a photo of", "A photo of"},
        {"A photo of a picture of a cat", "A cat"},
        {"a photo of a picture of an image of a collage of cats", "A collage of cats"},
        {"  Blurry lights...  ", "Lights"},
        {"ßtreet at night", "SStreet at night"},
        {" . ", std::nullopt},
    };
    for (const auto& [raw, want] : cases) EXPECT_EQ(florence::clean_caption(raw), want) << raw;
}

}  // namespace
