/*
 * Writes small grey images through the rendition writer and inspects the files with ImageMagick's
 * identify, then checks whether a fake vision pool is handed pixels or a path. The images come
 * from one helper, and each test works in a temporary folder of its own. The last step goes to the
 * shared scratch folder instead and removes its file by hand.
 */
#include "library/tempjpeg.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "library/media.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

pixels::Image grey(uint32_t w, uint32_t h) {
    pixels::Image img = pixels::make(w, h, 1);
    for (size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<uint8_t>(i % 251);
    return img;
}

TEST(TempJpeg, RenditionsAreRgbJpegsOfQuality90) {
    testsupport::TempDir dir;
    const fs::path folder = dir / "scratch" / "deeper";  // missing folders are made
    auto p = tempjpeg::write_rendition(grey(120, 80), "/photos/IMG_1.JPG", folder);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, media::hashed_path(folder, "/photos/IMG_1.JPG", ".a.jpg"));
    auto id = testsupport::run({"identify", "-format", "%m %w %h %Q %[channels]", p->string()});
    // The source has a single channel, so srgb shows that the writer expanded it to colour.
    EXPECT_EQ(id.out, "JPEG 120 80 90 srgb");
    // Written again over the older one, never in place.
    auto again = tempjpeg::write_rendition(grey(60, 40), "/photos/IMG_1.JPG", folder);
    ASSERT_TRUE(again);
    EXPECT_EQ(testsupport::run({"identify", "-format", "%w %h", again->string()}).out, "60 40");
    // A single entry shows that the second rendition took the first one's name and that no
    // temporary file stayed behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    // A file where the folder should be: nothing, and no error.
    testsupport::write_file(dir / "blocked", "x");
    EXPECT_FALSE(tempjpeg::write_rendition(grey(8, 8), "/p.jpg", dir / "blocked"));
}

TEST(TempJpeg, PixelsOrPathAsThePoolWants) {
    testsupport::TempDir dir;
    engine::VisionResult answer;
    answer.faces = {0.5f};
    struct Case {
        bool wants_pixels;
        fs::path folder;
        int image_calls, path_calls;
        bool result;
    } cases[] = {
        {true, dir / "r", 1, 0, true},
        {false, dir / "r", 0, 1, true},
        {false, dir / "blocked", 0, 0, false},
    };
    // Has to exist before the loop: the third case uses this plain file as its folder, so no
    // rendition can be written and the pool is not asked at all.
    testsupport::write_file(dir / "blocked", "x");
    for (const Case& c : cases) {
        fakes::VisionPool pool;
        pool.answer = answer;
        pool.wants_pixels = c.wants_pixels;
        auto r = tempjpeg::with_readable_file(pool, grey(16, 16), "/p.jpg", c.folder);
        EXPECT_EQ(r.has_value(), c.result);
        EXPECT_EQ(pool.image_calls.load(), c.image_calls);
        EXPECT_EQ(pool.path_calls.load(), c.path_calls);
    }
    // Without a folder the rendition goes to the private scratch folder.
    fakes::VisionPool pool;
    pool.wants_pixels = false;
    pool.answer = answer;
    ASSERT_TRUE(tempjpeg::with_readable_file(pool, grey(16, 16), "/q.jpg"));
    auto scratch = engine::data_dir();
    ASSERT_TRUE(scratch);
    EXPECT_TRUE(fs::exists(media::hashed_path(*scratch, "/q.jpg", ".a.jpg")));
    fs::remove(media::hashed_path(*scratch, "/q.jpg", ".a.jpg"));
}

}  // namespace
