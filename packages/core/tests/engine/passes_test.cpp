/*
 * Checks the colour signature and the batch passes that probe a folder, test readability, make or
 * repair thumbnails and build the search index. The signature tests use pictures built in memory,
 * while the pass tests write small real files to a temporary folder and mix in missing or
 * unreadable ones. Results are compared by position, so a failed file has to leave an empty entry,
 * except in the search pass, where it drops out of the list.
 */
#include "engine/passes.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "json/json.h"
#include "library/media.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Sides other than 48 make the signature resize the picture first; one flat colour survives that
// unchanged, so the expected bins stay exact.
pixels::Image filled(uint8_t r, uint8_t g, uint8_t b, uint32_t side = 64) {
    pixels::Image img = pixels::make(side, side, 3);
    for (size_t i = 0; i < img.data.size(); i += 3) img.data[i] = r, img.data[i + 1] = g, img.data[i + 2] = b;
    return img;
}

// The signature expected when every pixel falls in one bin. Entries 0 to 9 cover the whole picture
// and entries 10 to 19 only the border around the centre, so a flat picture fills the same bin in
// both blocks with the full share, 255. `bin` has to be 0 to 9, or the blocks would overlap.
engine::ColourSignature only(size_t bin) {
    engine::ColourSignature s{};
    s[bin] = 255;
    s[10 + bin] = 255;
    return s;
}

TEST(ColourSignature, UniformPictures) {
    struct Case {
        const char* what;
        pixels::Image image;
        engine::ColourSignature want;
    };
    // Mid grey expects all zeros: a pixel without a bin adds to no share, so the shares of a block
    // need not add up to 255.
    const Case cases[] = {
        {"black", filled(0, 0, 0), only(9)},   {"mid grey", filled(128, 128, 128), engine::ColourSignature{}},
        {"red", filled(255, 0, 0), only(0)},   {"white", filled(250, 250, 250), only(8)},
        {"green", filled(0, 200, 0), only(3)}, {"blue, not square", filled(0, 0, 255, 100), only(5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(engine::colour_signature(c.image), c.want);
    }
}

TEST(ColourSignature, BorderAndCentre) {
    // A red picture with a blue centre: the centre 30 x 30 of the 48 x 48 copy only counts
    // in the first block. Built at 48 x 48 so the resize keeps the pixels.
    pixels::Image img = filled(255, 0, 0, 48);
    // Both limits are inclusive: 9 to 38 is 30 pixels, which leaves 9 red ones on each side (9 +
    // 30 + 9 = 48).
    for (uint32_t y = 9; y <= 38; ++y) {
        for (uint32_t x = 9; x <= 38; ++x) {
            uint8_t* p = img.data.data() + (size_t(y) * 48 + x) * 3;
            // Green is already 0 from the fill, so changing red and blue is enough to turn the
            // pixel pure blue.
            p[0] = 0, p[2] = 255;
        }
    }
    const auto s = engine::colour_signature(img);
    // A share is count / total x 255, rounded to the nearest whole number: 1,404 / 2,304 x 255 =
    // 155.4 gives 155, and 900 / 2,304 x 255 = 99.6 gives 100, where cutting off would give 99.
    EXPECT_EQ(s[0], 155);  // 1,404 of 2,304 red: 155.4
    EXPECT_EQ(s[5], 100);  // 900 of 2,304 blue: 99.6
    // All 1,404 border pixels are red, so the second block is full in bin 0 and has no blue.
    EXPECT_EQ(s[10], 255);
    EXPECT_EQ(s[15], 0);
}

TEST(ColourSignature, Bins) {
    struct Case {
        uint8_t r, g, b;
        int bin;
    };
    // Several cases sit close to a limit. A red of 40 is still black, while 45 has no bin; grey
    // 200 is white, while 180 has none; 200,160,150 is too pale for a hue. 255,0,50 lies just
    // below the full hue circle (about 348 degrees) and has to wrap round to red, bin 0.
    const Case cases[] = {
        {0, 0, 0, 9},        {40, 40, 40, 9},  {40, 0, 0, 9},       {255, 255, 255, 8}, {200, 200, 200, 8},
        {180, 180, 180, -1}, {45, 0, 0, -1},   {200, 160, 150, -1}, {255, 0, 0, 0},     {255, 0, 50, 0},
        {255, 120, 0, 1},    {255, 230, 0, 2}, {0, 255, 0, 3},      {0, 255, 230, 4},   {0, 100, 255, 5},
        {160, 0, 255, 6},    {255, 0, 200, 7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(engine::colour_bin(c.r, c.g, c.b), c.bin) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
}

TEST(BatchPasses, ProbeFolderReportsProgressSteps) {
    TempDir dir;
    fakes::EventLog log;
    engine::Engine eng({dir.path(), dir / "thumbs", dir / "models", dir / "models"}, "test", log.sink());
    const std::string real = testsupport::photo(dir / "p.jpg", {"jpeg", "--size", "30x20"}).string();
    std::vector<engine::ProbeElement> elements;
    // These paths don't exist on disk. They can only give a result because the size 4 x 3 comes
    // with the element, so opening them would make the test fail.
    for (int i = 0; i < 40; ++i) elements.push_back({"/cached/" + std::to_string(i) + ".jpg", std::pair{4u, 3u}, true});
    // Elements 5 and 6 carry no size and have to be read from disk: one gives 30 x 20, the other
    // is missing. They replace cached entries, so the total stays 40.
    elements[5] = {real, std::nullopt, false};
    elements[6] = {(dir / "missing.jpg").string(), std::nullopt, false};
    std::atomic<uint64_t> done{0};
    EXPECT_EQ(engine::probe_step(40), 20u);
    auto got = engine::probe_folder(elements, eng, done, engine::probe_step(40), 40);
    ASSERT_EQ(got.size(), 40u);
    // The missing file counts as done too; without that the progress would stop at 39 and the last
    // event, 40 of 40, would not come.
    EXPECT_EQ(done.load(), 40u);
    EXPECT_EQ(got[0], (engine::ProbeFile{"/cached/0.jpg", 4, 3, true}));
    EXPECT_EQ(got[5], (engine::ProbeFile{real, 30, 20, false}));
    EXPECT_EQ(got[6], std::nullopt);
    EXPECT_EQ(log.texts("probe-progress"),
              (std::vector<std::string>{R"({"done":20,"total":40})", R"({"done":40,"total":40})"}));
    EXPECT_EQ(engine::probe_step(5000), 100u);
    EXPECT_EQ(engine::probe_step(300), 20u);
}

TEST(BatchPasses, ReadabilityAndPreviewThumbs) {
    TempDir dir;
    const std::string good = testsupport::photo(dir / "a.png", {"png", "--size", "900x300"}).string();
    const std::string bad = (dir / "b.jpg").string();
    testsupport::write_file(bad, "nope");
    // The flags pair with the paths by position. The same unreadable file is refused with false
    // and accepted with true, so the flag alone decides there.
    EXPECT_EQ(engine::dims_pass({good, bad, bad}, {false, false, true}), (std::vector<bool>{true, false, true}));

    const fs::path previews = dir / "thumbs";
    auto thumbs = engine::preview_thumbs({good, bad}, previews);
    ASSERT_EQ(thumbs.size(), 2u);
    EXPECT_EQ(thumbs[0], media::hashed_path(previews, good, ".jpg").string());
    // The long side shrinks from 900 to 640 and the short one follows: 300 x 640 / 900 = 213.3, so
    // 213.
    EXPECT_EQ(media::dimensions(*thumbs[0]), (media::Size{640, 213}));
    EXPECT_EQ(thumbs[1], std::nullopt);
}

TEST(BatchPasses, ThumbnailRepair) {
    TempDir dir;
    const fs::path previews = dir / "thumbs";
    const std::string src = testsupport::photo(dir / "a.jpg", {"jpeg", "--size", "200x100"}).string();
    photo::Photo has;
    has.path = src;
    has.thumb = (dir / "existing.jpg").string();
    // The text is no picture. Finding it unchanged afterwards shows that an existing thumbnail
    // file is kept without being made again.
    testsupport::write_file(has.thumb, "kept as it is");
    photo::Photo missing = has;
    missing.thumb = (dir / "gone.jpg").string();
    // Same source and same lost thumbnail as `missing`, but turned by 90 degrees, so the two
    // differ in what has to be drawn.
    photo::Photo turned = missing;
    turned.width = 200, turned.height = 100, turned.rotation = 90;
    photo::Photo broken = missing;
    // With both source and thumbnail gone there is nothing to repair from, and the entry comes
    // back empty.
    broken.path = (dir / "missing.jpg").string();

    auto got = engine::thumbs_pass({has, missing, turned, broken}, previews);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0]->thumb, has.thumb);
    EXPECT_EQ(testsupport::read_file(has.thumb), "kept as it is");
    const std::string made = media::hashed_path(previews, src, ".jpg").string();
    EXPECT_EQ(got[1]->thumb, made);
    EXPECT_EQ(media::dimensions(made), (media::Size{200, 100}));
    ASSERT_TRUE(got[2]);
    // The turned thumbnail needs a name of its own. Under a shared name the 200 x 100 and the 100
    // x 200 versions would overwrite each other.
    EXPECT_NE(got[2]->thumb, made);
    EXPECT_EQ(media::dimensions(got[2]->thumb), (media::Size{100, 200}));
    EXPECT_EQ(got[3], std::nullopt);
}

TEST(BatchPasses, SearchIndex) {
    TempDir dir;
    const std::string red =
        testsupport::photo(dir / "r.jpg", {"jpeg", "--pattern", "solid", "--color", "255,0,0"}).string();
    const std::string black =
        testsupport::photo(dir / "k.png", {"png", "--pattern", "solid", "--color", "0,0,0"}).string();
    testsupport::write_file(dir / "bad.jpg", "nope");
    // Atomic, so the count stays right even if the pass calls the scorer from several threads.
    std::atomic<int> calls{0};
    const analyze::ImageScorer scorer = [&](const pixels::Image& img) -> Result<analyze::Scored> {
        ++calls;
        if (img.width == 0) return fail("empty");
        return analyze::Scored{{1.0f, 0.0f}, 0.3f};
    };
    // The first path is the one reported, the second the file that is read. The last flag asks for
    // an embedding: black has it off and gets only a signature.
    const std::vector<engine::SearchElement> elements = {
        {"/p/red.jpg", red, 10, 100, true},
        {"/p/bad.jpg", (dir / "bad.jpg").string(), 11, 101, true},
        {"/p/black.png", black, 12, 102, false},
    };
    // Without a scorer the readable photos still get their signatures, only the embedding stays
    // empty. The unreadable file is left out in both rounds.
    for (bool with_scorer : {true, false}) {
        SCOPED_TRACE(with_scorer);
        calls = 0;
        auto got = engine::clip_pass(elements, with_scorer ? &scorer : nullptr);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].path, "/p/red.jpg");
        EXPECT_EQ(got[0].size, 10u);
        EXPECT_EQ(got[0].mtime, 100);
        EXPECT_EQ(got[0].embedding, with_scorer ? std::optional(std::vector<float>{1.0f, 0.0f}) : std::nullopt);
        EXPECT_EQ(got[0].signature, only(0));
        EXPECT_EQ(got[1].path, "/p/black.png");
        EXPECT_EQ(got[1].embedding, std::nullopt);
        EXPECT_EQ(got[1].signature, only(9));
        // Only red reaches the scorer: bad.jpg can't be decoded and black doesn't ask for it.
        EXPECT_EQ(calls.load(), with_scorer ? 1 : 0);
    }
    const analyze::ImageScorer failing = [](const pixels::Image&) -> Result<analyze::Scored> { return fail("x"); };
    // A failing scorer drops a photo that asked for an embedding, even though its signature could
    // be computed. Black doesn't ask, so it stays.
    auto got = engine::clip_pass(elements, &failing);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, "/p/black.png");
}

}  // namespace
