/*
 * Checks photo analysis from the bottom up: first the plain functions for measures, scores,
 * capture times, decode slots and stage timing, then analyze_photo as a whole on image files
 * generated into a temporary folder. The later tests share a fixture whose run() passes a photo
 * through decoding, measuring, the optional scorer and vision answer, and thumbnail writing, then
 * returns one record to compare. Fakes stand in for vision and the event sink, so expected scores
 * can be worked out by hand. Decode slots and the lifetime stage totals outlive a single test, so
 * tests that touch them release what they take or compare against a starting value.
 */
#include "analyze/analyze.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cmath>
#include <thread>

#include "analyze/eye_models_fixture.h"
#include "analyze/faces.h"
#include "analyze/mediapipe.h"
#include "analyze/score.h"
#include "base/applog.h"
#include "fakes.h"
#include "json/json.h"
#include "library/media.h"
#include "models/onnx.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// One value goes into all three channels of the image, so the result is a neutral grey; 0 and 255
// give pure black and white.
pixels::Image solid(uint32_t w, uint32_t h, uint8_t v) {
    pixels::Image img = pixels::make(w, h, 3);
    std::fill(img.data.begin(), img.data.end(), v);
    return img;
}

// A grey image whose first `n` pixels take the value `special`.
pixels::Image with_pixels(uint32_t w, uint32_t h, uint8_t base, uint8_t special, size_t n) {
    // The fill counts bytes, three per pixel, and runs row by row from the top left. `n` must not
    // exceed w * h, or the fill would run past the buffer.
    pixels::Image img = solid(w, h, base);
    std::fill(img.data.begin(), img.data.begin() + 3 * n, special);
    return img;
}

TEST(Measures, UniformAndClippedImages) {
    struct Case {
        const char* what;
        pixels::Image image;
        // A negative brightness marks a case whose four exposure values are not compared, because
        // they depend on the pattern; sharpness and flags are still checked.
        float brightness, high, low, expo;
        std::vector<std::string> flags;
    };
    const Case cases[] = {
        {"mid grey", solid(64, 64, 128), 128.0f / 255, 0, 0, 1, {"blur"}},
        {"white", solid(64, 64, 255), 1, 1, 0, 0, {"blur", "over"}},
        {"black", solid(64, 64, 0), 0, 0, 1, 0, {"blur", "under"}},
        {"tiny noise",
         [] {
             // The bytes vary strongly, yet a sharpness of exactly 0 is expected below. At 23
             // pixels wide that zero cannot be explained by flat content, so this covers the
             // narrow-image path.
             pixels::Image i = pixels::make(23, 100, 3);
             for (size_t k = 0; k < i.data.size(); ++k) i.data[k] = (k * 7919) % 251;
             return i;
         }(),
         -1,
         -1,
         -1,
         -1,
         {"blur"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const analyze::Measures m = analyze::measure(c.image);
        EXPECT_EQ(m.sharpness, 0);
        EXPECT_EQ(m.sharp_score, 0);
        if (c.brightness >= 0) {
            EXPECT_FLOAT_EQ(m.brightness, c.brightness);
            EXPECT_FLOAT_EQ(m.clipped_high, c.high);
            EXPECT_FLOAT_EQ(m.clipped_low, c.low);
            EXPECT_FLOAT_EQ(m.expo_score, c.expo);
        }
        // The flag lists are compared as vectors, so order counts: "blur" comes before "over" or
        // "under".
        EXPECT_EQ(analyze::quality_flags(m, false), c.flags);
    }
}

TEST(Measures, ClippingThresholds) {
    struct Case {
        uint8_t value;
        float high, low;
    };
    // 100 of 10,000 pixels at the value, the rest mid grey.
    for (auto c : {Case{250, 0.01f, 0}, Case{249, 0, 0}, Case{5, 0, 0.01f}, Case{6, 0, 0}}) {
        // Both limits are inclusive: 250 counts as clipped high and 249 does not, 5 counts as
        // clipped low and 6 does not. With 100 of 10,000 pixels changed, the expected share is 100
        // / 10,000 = 0.01.
        SCOPED_TRACE(int(c.value));
        const analyze::Measures m = analyze::measure(with_pixels(100, 100, 128, c.value, 100));
        EXPECT_FLOAT_EQ(m.clipped_high, c.high);
        EXPECT_FLOAT_EQ(m.clipped_low, c.low);
    }
}

TEST(Measures, ScoresFromRawMeasures) {
    struct Case {
        const char* what;
        float sharpness, brightness, high, low;
        float sharp, expo;
    };
    // A `sharp` of -1 means the sharpness score is not compared in that row. The first three rows
    // pin the ends of the scale, including that a negative sharpness is clamped to 0. The
    // brightness rows show that 0.05 and 0.92 themselves are still in range, while a step beyond
    // either costs 0.3.
    const Case cases[] = {
        {"sharpness 6 scores 0", 6, 0.5f, 0, 0, 0, 1},
        {"sharpness 220 scores 1", 220, 0.5f, 0, 0, 1, 1},
        {"negative sharpness", -3, 0.5f, 0, 0, 0, 1},
        {"brightness 0.05 has no penalty", 100, 0.05f, 0, 0, -1, 1},
        {"brightness 0.92 has no penalty", 100, 0.92f, 0, 0, -1, 1},
        {"just under 0.05", 100, 0.0499f, 0, 0, -1, 0.7f},
        {"just over 0.92", 100, 0.9201f, 0, 0, -1, 0.7f},
        {"clipping penalties", 100, 0.5f, 0.1f, 0.25f, -1, 0.4f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Filled by position: sharpness, brightness, clipped high, clipped low. Reordering these
        // fields in Measures would still compile here but would feed the wrong numbers to
        // score_measures, which fills in the three scores from them.
        analyze::Measures m{c.sharpness, c.brightness, c.high, c.low};
        analyze::score_measures(m);
        if (c.sharp >= 0) {
            EXPECT_NEAR(m.sharp_score, c.sharp, 1e-6);
        }
        EXPECT_NEAR(m.expo_score, c.expo, 1e-6);
        // The blend uses the two scores just computed, not the raw measures. For sharpness 6 and a
        // good exposure it is 0.65 * 0 + 0.35 * 1 = 0.35.
        EXPECT_FLOAT_EQ(m.tech_score, 0.65f * m.sharp_score + 0.35f * m.expo_score);
    }
}

TEST(Measures, SharpnessIsTheMeanOfTheSharpestTiles) {
    // A board of 2 x 2 squares (coarse enough to survive the light blur) in one tile only:
    // 8 of 64 tiles are averaged, so that tile's variance is mostly divided by 8; the same
    // board everywhere gives all of it.
    pixels::Image one = pixels::to_luma8(solid(64, 64, 128));
    // A copy taken while the image is still flat, so the two pictures differ only in where the
    // loop below draws the board.
    pixels::Image all = one;
    for (uint32_t y = 0; y < 64; ++y) {
        for (uint32_t x = 0; x < 64; ++x) {
            // Integer division groups the pixels in pairs: in row 0, x = 0 and 1 give 56, x = 2
            // and 3 give 200, and two rows further down the colours swap.
            const uint8_t v = ((x / 2 + y / 2) % 2) ? 200 : 56;
            all.data[y * 64 + x] = v;
            // With 64 tiles on a 64 x 64 picture a tile is 8 x 8 pixels, so this condition selects
            // the top-left tile.
            if (x < 8 && y < 8) one.data[y * 64 + x] = v;
        }
    }
    const float s_all = analyze::sharpness(all);
    const float s_one = analyze::sharpness(one);
    EXPECT_GT(s_all, 1000);
    EXPECT_GT(s_one, 0);
    // The bound is a quarter rather than an exact eighth because the edge of the board can also
    // add some variance to the neighbouring tiles.
    EXPECT_LT(s_one, s_all / 4);
}

TEST(Measures, DifferenceHash) {
    // Brightness falling to the right sets every bit; rising clears them all.
    pixels::Image falling = pixels::make(90, 80, 3), rising = falling;
    // The ramps stay inside a byte: 250 - 2 * 89 = 72 at the right end of one and 10 + 2 * 89 =
    // 188 of the other. A wrap-around would put a reversed step into the ramp and change the
    // expected bits.
    for (uint32_t y = 0; y < 80; ++y) {
        for (uint32_t x = 0; x < 90; ++x) {
            for (int c = 0; c < 3; ++c) {
                falling.data[(y * 90 + x) * 3 + c] = uint8_t(250 - x * 2);
                rising.data[(y * 90 + x) * 3 + c] = uint8_t(10 + x * 2);
            }
        }
    }
    EXPECT_EQ(analyze::difference_hash(falling), ~uint64_t{0});
    EXPECT_EQ(analyze::difference_hash(rising), 0u);
    // The first comparison is the most significant bit: only the top-left pair brighter.
    pixels::Image grey = solid(9, 8, 100);
    // Nine columns and eight rows give 8 neighbour comparisons a row and 64 in all. Raising the
    // first pixel makes one pair fall to the right; the other pairs are equal and must leave their
    // bits clear, so the comparison is strict.
    grey.data[0] = grey.data[1] = grey.data[2] = 200;
    EXPECT_EQ(analyze::difference_hash(grey), uint64_t{1} << 63);
}

TEST(Scores, AiScoreBlend) {
    struct Case {
        std::optional<float> sys, clip, want;
    };
    // The system score is shifted by 0.2 and clamped to 0..1 before it is used: 0.9 becomes 1.1
    // and then 1, while -0.5 becomes -0.3 and then 0. When one input is absent, the other counts
    // in full instead of being weighted, and with neither there is no score.
    const Case cases[] = {
        {0.9f, 0.5f, 0.8f},  // 0.6 x clamp(1.1) + 0.4 x 0.5
        {0.3f, 0.5f, 0.5f},  // 0.6 x 0.5 + 0.4 x 0.5
        {std::nullopt, 0.42f, 0.42f}, {-0.5f, std::nullopt, 0.0f},
        {0.5f, std::nullopt, 0.7f},   {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = analyze::ai_score(c.sys, c.clip);
        // Once this holds, a present result implies a present expectation, so both may be
        // dereferenced below.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_NEAR(*got, *c.want, 1e-6);
        }
    }
}

// The separators carry no meaning: the minus in "x-12" is not a sign, and leading zeros vanish, so
// "003" is 3. A run too large for int64_t is dropped without ending the scan, while INT64_MAX
// itself is kept.
TEST(CaptureTime, DigitRuns) {
    EXPECT_EQ(analyze::digit_runs("2023:06:15 12:30:45"), (std::vector<int64_t>{2023, 6, 15, 12, 30, 45}));
    EXPECT_EQ(analyze::digit_runs("x-12ab003 "), (std::vector<int64_t>{12, 3}));
    EXPECT_EQ(analyze::digit_runs("99999999999999999999 7 9223372036854775807"), (std::vector<int64_t>{7, INT64_MAX}));
    EXPECT_TRUE(analyze::digit_runs("none").empty());
}

TEST(CaptureTime, FromDateText) {
    struct Case {
        const char* text;
        std::optional<int64_t> want;
    };
    // Times are seconds counted from 1 March of year 0, which is why that date gives 0. 1970-01-01
    // lies 719,468 days later, and 719,468 * 86,400 = 62,162,035,200. No time zone takes part. A
    // text with only a date has three numbers instead of six and gives no time.
    const Case cases[] = {
        {"2023:06:15 12:30:45", 63'848'867'445},
        {"1970:01:01 00:00:00", 62'162'035'200},
        {"0000:03:01 00:00:00", 0},
        {"2024:02:29 00:00:00", 63'871'200'000},
        {"2023:06:15", std::nullopt},
        // Out-of-range fields run through the formula as they are.
        {"2023:13:01 00:00:00", 63'866'102'400},  // the same as 2024-01-01
        {"2023:06:32 00:00:00", 63'850'291'200},  // the same as 2023-07-02
        // Years and fields too large for the arithmetic give no time.
        {"9223372036854775807:06:15 12:30:45", std::nullopt},
        {"100000000000000:01:01 00:00:00", std::nullopt},
        {"2023:06:15 9223372036854775807:00:00", std::nullopt},
        {"2023:9223372036854775807:15 00:00:00", std::nullopt},
        {"2023:06:9223372036854775807 00:00:00", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(analyze::taken_at_from_text(c.text), c.want);
    }
    // Negative years come only from the arithmetic; floors still hold.
    EXPECT_EQ(analyze::seconds_since_epoch0(0, 1, 1, 0, 0, 0), int64_t{-60} * 86'400);  // year 0 is a leap year
    // The smallest int64_t would overflow in the year and month arithmetic, and signed overflow is
    // undefined behaviour in C++, so the function has to report no time instead of calculating.
    EXPECT_EQ(analyze::seconds_since_epoch0(INT64_MIN, 1, 1, 0, 0, 0), std::nullopt);
    EXPECT_EQ(analyze::seconds_since_epoch0(2023, INT64_MIN, 1, 0, 0, 0), std::nullopt);
}

// Reading the date text from a file and turning it into seconds are separate steps, so a row may
// expect no value for either reason: "n.jpg" is made without a date, while "s.jpg" is given one
// that is too short to convert.
TEST(CaptureTime, ExifDatesOfEveryContainer) {
    TempDir dir;
    struct Case {
        const char* file;
        std::vector<std::string> args;
        std::optional<int64_t> want;
    };
    const Case cases[] = {
        {"d.jpg", {"jpeg", "--date", "2023:06:15 12:30:45"}, 63'848'867'445},
        {"o.jpg", {"jpeg", "--date", "2023:06:15 12:30:45", "--orientation", "6"}, 63'848'867'445},
        {"t.jpg", {"jpeg", "--datetime", "1970:01:01 00:00:00"}, 62'162'035'200},
        {"d.png", {"png", "--date", "2023:06:15 12:30:45"}, 63'848'867'445},
        {"d.webp", {"webp", "--date", "2023:06:15 12:30:45"}, 63'848'867'445},
        {"n.jpg", {"jpeg"}, std::nullopt},
        {"r.jpg", {"jpeg", "--orientation", "3"}, std::nullopt},
        {"s.jpg", {"jpeg", "--date", "2023:06:15"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path p = testsupport::photo(dir / c.file, c.args);
        auto date = analyze::exif_date(p.string());
        EXPECT_EQ(date ? analyze::taken_at_from_text(*date) : std::nullopt, c.want);
    }
    // HEIF keeps EXIF in an item of its own; heif-enc carries the JPEG's over.
    const fs::path src = testsupport::photo(dir / "h.jpg", {"jpeg", "--date", "2023:06:15 12:30:45"});
    // This needs the heif-enc program at exactly this path. The status is asserted first so that a
    // failed conversion is reported with the tool's own output and not as a missing date.
    auto enc = testsupport::run({"/usr/bin/heif-enc", "-q", "50", src.string(), "-o", (dir / "h.heic").string()});
    ASSERT_EQ(enc.status, 0) << enc.out;
    auto heic = analyze::exif_date((dir / "h.heic").string());
    EXPECT_EQ(heic ? analyze::taken_at_from_text(*heic) : std::nullopt, 63'848'867'445);
    // Keeping just the first 200 bytes leaves a file that starts like a HEIF container but breaks
    // off, so the reader has to stop at the end of the data and report no date.
    std::string cut = testsupport::read_file(dir / "h.heic");
    testsupport::write_file(dir / "cut.heic", cut.substr(0, 200));
    EXPECT_EQ(analyze::exif_date((dir / "cut.heic").string()), std::nullopt);

    // Six bytes of JPEG markers and length plus "Exif" make the 10 bytes passed. The segment
    // claims a length of 0xFFFF, far more than the file holds. The literal is split because a hex
    // escape takes in every hex digit that follows it, and the E of "Exif" is one.
    testsupport::write_file(dir / "junk.jpg", std::string("\xFF\xD8\xFF\xE1\xFF\xFF"
                                                          "Exif",
                                                          10));
    EXPECT_EQ(analyze::exif_date((dir / "junk.jpg").string()), std::nullopt);
    EXPECT_EQ(analyze::exif_date((dir / "missing.jpg").string()), std::nullopt);
}

TEST(DecodeGate, LargeFilesWaitForOneOfThreeSlots) {
    TempDir dir;
    const fs::path big = dir / "big.raw", small = dir / "small.raw";
    // The comma expression creates the empty file and then yields its path for resize_file, which
    // sets the size without any content being written. The two files are one byte apart, which
    // pins the limit as inclusive.
    fs::resize_file((testsupport::write_file(big, ""), big), analyze::kLargeFile);
    fs::resize_file((testsupport::write_file(small, ""), small), analyze::kLargeFile - 1);
    // The returned bool says whether a slot was taken, and the caller hands it back to
    // release_decode_slot later. A file that does not exist takes none, like a small one.
    EXPECT_FALSE(analyze::take_decode_slot(small.string()));
    EXPECT_FALSE(analyze::take_decode_slot((dir / "none").string()));
    // The slot count is shared by the whole process. Starting from anything but 0, the calls below
    // would block or the counts would be off.
    ASSERT_EQ(analyze::decode_slots_in_use(), 0u);

    bool taken[3];
    for (bool& t : taken) t = analyze::take_decode_slot(big.string());
    EXPECT_EQ(analyze::decode_slots_in_use(), 3u);
    std::atomic<bool> fourth{false};
    // The thread uses locals by reference, so it must be joined before the test returns. It sets
    // `fourth` only after its slot is granted, then gives that slot back itself.
    std::thread waiter([&] {
        const bool t = analyze::take_decode_slot(big.string());
        fourth = true;
        analyze::release_decode_slot(t);
    });
    // The pause gives the waiter time to reach the gate. A slow machine cannot make the next check
    // fail wrongly, since a waiter that has not started also leaves `fourth` false.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fourth.load());
    EXPECT_FALSE(analyze::take_decode_slot(small.string()));  // small files never wait
    // Freeing one slot is what lets the waiter continue; without it the join below would never
    // return.
    analyze::release_decode_slot(taken[0]);
    waiter.join();
    EXPECT_TRUE(fourth.load());
    analyze::release_decode_slot(taken[1]);
    analyze::release_decode_slot(taken[2]);
    // Passing false must leave the count alone, so callers can release without checking whether
    // they had a slot.
    analyze::release_decode_slot(false);
    EXPECT_EQ(analyze::decode_slots_in_use(), 0u);
}

TEST(Stages, ProcessorTimeGoesToTheStageThatSpentItAndToTheLifetimeTotals) {
    // The lifetime totals also hold time from other tests in this process, so the end of the test
    // looks at the growth since this value.
    const auto lifetime_before = analyze::StageTotals::lifetime().cpu_snapshot()["quality"];
    analyze::StageTotals totals;
    analyze::StageTimer timer(&totals);
    // Busy until this thread has had 50 ms of processor time, however loaded the machine is.
    auto spin = [] {
        // Processor time of the calling thread in milliseconds. Unlike a wall clock, it stands
        // still while the thread sleeps or is not scheduled.
        auto cpu_ms = [] {
            timespec t{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
        };
        // volatile keeps the compiler from removing the loop's otherwise pointless work.
        volatile uint64_t x = 0;
        for (const double end = cpu_ms() + 50; cpu_ms() < end;) x = x + 1;
    };
    timer.switch_to("quality");
    spin();
    timer.switch_to("ai");
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // waiting costs no processor time
    // Time is credited to a stage when the timer leaves it, so this last switch is needed before
    // the snapshots can show the sleep under "ai".
    timer.switch_to("start");
    auto cpu = totals.cpu_snapshot();
    auto wall = totals.snapshot();
    EXPECT_GE(cpu["quality"], 49.0);
    // One thread cannot use more processor time than has passed on the clock; the extra
    // millisecond allows for the two clocks not being read at the same instant. In the wall
    // snapshot `first` is milliseconds and `second` is how often the stage ended.
    EXPECT_LE(cpu["quality"], wall["quality"].first + 1.0);
    EXPECT_LT(cpu["ai"], 30.0);
    EXPECT_GE(wall["ai"].first, 55.0);
    EXPECT_GE(analyze::StageTotals::lifetime().cpu_snapshot()["quality"] - lifetime_before, cpu["quality"] - 0.001);
}

TEST(Stages, TimerAndEvent) {
    analyze::StageTotals totals;
    analyze::StageTimer timer(&totals);
    fakes::EventLog log;
    analyze::StageContext ctx{&timer, false, log.sink(), "/p/a.jpg"};
    // The emitted names are mapped to timing names: "system" is counted as "faces", "thumb" as
    // "tail", and an unknown name such as "weird" as "other".
    for (auto s : {"decode", "quality", "ai", "system", "thumb", "weird", "end"}) {
        analyze::emit_stage(ctx, s,
                            std::string_view(s) == "quality"
                                ? std::optional(analyze::StageProgress{30, "/t/x.jpg", 4000, 3000})
                                : std::nullopt);
    }
    auto t = totals.snapshot();
    EXPECT_EQ(t.size(), 6u);  // "start" is never counted; "end" has not ended
    for (auto name : {"decode", "quality", "ai", "faces", "tail", "other"}) EXPECT_EQ(t[name].second, 1u) << name;
    EXPECT_EQ(totals.cpu_snapshot().size(), 6u);
    // Seven stages were emitted but one event is expected, for the call that carried progress. The
    // text is compared exactly, so the alphabetical key order matters as well.
    EXPECT_EQ(log.texts("scan-stage"),
              (std::vector<std::string>{R"({"height":3000,"path":"/p/a.jpg","pct":30,"stage":"quality",)"
                                        R"("thumb":"/t/x.jpg","width":4000})"}));
    // Quiet suppresses the event, so the log stays at the one entry from before.
    ctx.quiet = true;
    analyze::emit_stage(ctx, "quality", analyze::StageProgress{30, "t", 1, 1});
    EXPECT_EQ(log.texts("scan-stage").size(), 1u);
}

// ---------------------------------------------------------------------------
// The whole analysis on generated photos

class AnalyzePhoto : public ::testing::Test {
protected:
    fs::path make(const std::string& name, std::vector<std::string> args) {
        return testsupport::photo(dir_ / name, std::move(args));
    }
    // The context is new for each call but points at the fixture's timer and log, so several runs
    // in one test add up in the same totals and event list.
    Result<photo::Photo> run(const fs::path& p, const analyze::Inputs& in = {}, bool quiet = false) {
        analyze::StageContext ctx{&timer_, quiet, log_.sink(), p.string()};
        return analyze::analyze_photo(p.string(), dir_ / "thumbs", in, ctx);
    }
    // The answer is uneven on purpose: three face scores, one of them NaN, but a single eye box
    // and a single face mark. That separates the face count (3) from the number of embeddings (1)
    // and shows that the NaN is skipped when the lowest score, 0.4, is picked.
    static engine::VisionResult vision(std::vector<float> eyes, bool utility = false) {
        engine::VisionResult v;
        v.aesthetic = 0.9f;
        v.utility = utility;
        v.faces = {0.7f, std::nanf(""), 0.4f};
        v.eyes = std::move(eyes);
        v.eye_boxes = {{0.3f, 0.3f, 0.4f, 0.4f}};
        // The first four values are the face box; ten more follow as five x, y points. All are
        // fractions of the picture's size.
        v.face_marks = {{0.3f, 0.2f, 0.4f, 0.5f, 0.40f, 0.45f, 0.60f, 0.45f, 0.50f, 0.55f, 0.42f, 0.65f, 0.58f, 0.65f}};
        return v;
    }
    TempDir dir_;
    // Members are constructed in this order and destroyed in reverse. The timer holds a pointer to
    // the totals, so they must be declared before it.
    analyze::StageTotals totals_;
    analyze::StageTimer timer_{&totals_};
    fakes::EventLog log_;
};

TEST_F(AnalyzePhoto, MeasuresOfGeneratedPhotos) {
    struct Case {
        const char* file;
        std::vector<std::string> args;
        std::vector<std::string> flags;
        uint32_t width, height;
    };
    // Expected sizes are those of the upright picture: "turned.jpg" is stored as 120 x 80, and
    // orientation 6 turns it a quarter, giving 80 x 120.
    const Case cases[] = {
        {"sharp.jpg", {"jpeg", "--pattern", "noise", "--size", "1600x1200"}, {}, 1600, 1200},
        {"blur.png", {"png", "--pattern", "blur", "--size", "640x480"}, {"blur"}, 640, 480},
        {"over.webp", {"webp", "--pattern", "solid", "--color", "255,255,255"}, {"blur", "over"}, 64, 48},
        {"under.jpg", {"jpeg", "--pattern", "solid", "--color", "0,0,0"}, {"blur", "under"}, 64, 48},
        {"turned.jpg", {"jpeg", "--pattern", "quadrants", "--size", "120x80", "--orientation", "6"}, {"over"}, 80, 120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path p = make(c.file, c.args);
        auto r = run(p);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->path, p.string());
        EXPECT_EQ(r->name, c.file);
        EXPECT_EQ(r->width, c.width);
        EXPECT_EQ(r->height, c.height);
        EXPECT_EQ(r->flags, c.flags);
        // The thumbnail's path is derived from the photo's path, so a test can predict it and a
        // second run writes to the same place.
        EXPECT_EQ(r->thumb, media::hashed_path(dir_ / "thumbs", p.string(), ".jpg").string());
        EXPECT_TRUE(fs::exists(r->thumb));
        auto dims = media::dimensions(r->thumb);
        ASSERT_TRUE(dims);
        EXPECT_EQ(*dims, media::fit_size(c.width, c.height, media::THUMB_EDGE));
        // Without a scorer and a vision answer the media part is still complete, while faces, eye
        // method and AI score stay unset, so a later pass can tell what is left to do.
        EXPECT_TRUE(r->media_done);
        EXPECT_FALSE(r->faces_done);
        EXPECT_EQ(r->eye_method, std::nullopt);
        EXPECT_EQ(r->face_count, 0u);
        EXPECT_EQ(r->ai_score, std::nullopt);
        // The same photo gives the same record again.
        auto again = run(p);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->hash, r->hash);
        EXPECT_EQ(again->sharpness, r->sharpness);
    }
}

TEST_F(AnalyzePhoto, DecodeFailureIsTheDecodersText) {
    testsupport::write_file(dir_ / "broken.jpg", "not a picture");
    auto r = run(dir_ / "broken.jpg");
    ASSERT_FALSE(r);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with the photo's path.
    EXPECT_EQ(r.error().rfind((dir_ / "broken.jpg").string(), 0), 0u) << r.error();
    EXPECT_TRUE(log_.texts("scan-stage").empty());
    EXPECT_EQ(analyze::decode_slots_in_use(), 0u);
}

TEST_F(AnalyzePhoto, ThumbnailReplacesAnOlderFileAndFailsCleanly) {
    const fs::path p = make("a.jpg", {"jpeg", "--pattern", "gradient", "--size", "200x100"});
    const fs::path thumb = media::hashed_path(dir_ / "thumbs", p.string(), ".jpg");
    fs::create_directories(thumb.parent_path());
    testsupport::write_file(thumb, "stale");
    ASSERT_TRUE(run(p));
    // Valid dimensions prove that the "stale" text was replaced. A picture this small keeps its
    // own size and is not enlarged.
    EXPECT_EQ(media::dimensions(thumb.string()), (media::Size{200, 100}));
    // No temporary files are left beside it.
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(thumb.parent_path())) ++files;
    EXPECT_EQ(files, 1u);

    // A previews "folder" that is a file: the file system's text, not a record.
    testsupport::write_file(dir_ / "blocked", "");
    // The timer and the sink may both be null; analysis then runs without timing or events.
    analyze::StageContext ctx{nullptr, false, nullptr, p.string()};
    auto r = analyze::analyze_photo(p.string(), dir_ / "blocked", {}, ctx);
    EXPECT_FALSE(r);
}

TEST_F(AnalyzePhoto, OneStageEventUnlessQuiet) {
    const fs::path p = make("e.jpg", {"jpeg", "--size", "300x200"});
    ASSERT_TRUE(run(p));
    ASSERT_TRUE(run(p, {}, true));
    const std::string thumb = media::hashed_path(dir_ / "thumbs", p.string(), ".jpg").string();
    auto want = json::Object();
    want.set("height", json::Value(200u));
    want.set("path", json::Value(p.string()));
    want.set("pct", json::Value(30u));
    want.set("stage", json::Value("quality"));
    want.set("thumb", json::Value(thumb));
    want.set("width", json::Value(300u));
    // Comparing the whole list checks the number of events too: two runs, one of them quiet, leave
    // one entry. The stage counts below are still 2, so quiet runs are timed like any other.
    EXPECT_EQ(log_.texts("scan-stage"), std::vector<std::string>{json::to_string(json::Value(want))});
    auto t = totals_.snapshot();
    for (auto name : {"decode", "quality", "ai", "faces"}) EXPECT_EQ(t[name].second, 2u) << name;
}

TEST_F(AnalyzePhoto, ScorerAndVisionMatrix) {
    const fs::path p = make("m.jpg", {"jpeg", "--pattern", "noise", "--size", "400x300"});
    fs::create_directories(dir_ / "logs");
    // Sends the application log to the temporary folder while this object lives, so the last check
    // of the test can read it.
    applog::ScopedLogDir logs(dir_ / "logs");
    // Refuses a picture with a longer edge above 1024, so a scorer handed a larger rendition would
    // show up as a missing score. The 400 x 300 photo passes.
    const analyze::ImageScorer good = [](const pixels::Image& img) -> Result<analyze::Scored> {
        if (std::max(img.width, img.height) > 1024) return fail("too big");
        return analyze::Scored{{0.6f, 0.8f}, 0.5f};
    };
    const analyze::ImageScorer bad = [](const pixels::Image&) -> Result<analyze::Scored> {
        return fail("session broke");
    };
    fakes::VisionPool pool;
    pool.answer = vision({0.8f, 0.3f});
    fakes::VisionPool failing;
    // Two ways for vision to give nothing: here an answer arrives marked as not ok, while `silent`
    // below has no answer at all. Both must leave the record as if no vision had been asked.
    failing.answer = engine::VisionResult{};
    failing.answer->ok = false;
    fakes::VisionPool silent;

    struct Case {
        const char* what;
        const analyze::ImageScorer* scorer;
        engine::VisionPool* vision;
        std::optional<float> clip, sys, ai;
        bool has_vision;
    };
    // With vision alone 0.9 + 0.2 is clamped to 1, so the AI score is 1. With both inputs it is
    // 0.6 * 1 + 0.4 * 0.5 = 0.8. A failing scorer costs the photo its clip score and embedding,
    // but not the record.
    const Case cases[] = {
        {"neither", nullptr, nullptr, std::nullopt, std::nullopt, std::nullopt, false},
        {"scorer only", &good, nullptr, 0.5f, std::nullopt, 0.5f, false},
        {"vision only", nullptr, &pool, std::nullopt, 0.9f, 1.0f, true},
        {"both", &good, &pool, 0.5f, 0.9f, 0.8f, true},
        {"failing scorer", &bad, &pool, std::nullopt, 0.9f, 1.0f, true},
        {"failure answer", &good, &failing, 0.5f, std::nullopt, 0.5f, false},
        {"no answer", &good, &silent, 0.5f, std::nullopt, 0.5f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        analyze::Inputs in;
        in.scorer = c.scorer;
        in.vision = c.vision;
        auto r = run(p, in);
        ASSERT_TRUE(r) << r.error();
        // Exact comparison works because the clip and system scores are carried over unchanged;
        // the blended AI score is calculated and needs a tolerance.
        EXPECT_EQ(r->clip_score, c.clip);
        EXPECT_EQ(r->sys_score, c.sys);
        ASSERT_EQ(r->ai_score.has_value(), c.ai.has_value());
        if (c.ai) {
            EXPECT_NEAR(*r->ai_score, *c.ai, 1e-6);
        }
        EXPECT_EQ(r->emb, (c.clip ? std::vector<float>{0.6f, 0.8f} : std::vector<float>{}));
        EXPECT_EQ(r->face_count, c.has_vision ? 3u : 0u);
        EXPECT_EQ(r->face_min, c.has_vision ? std::optional(0.4f) : std::nullopt);
        EXPECT_EQ(r->eye_method, c.has_vision ? std::optional<std::string>("vision") : std::nullopt);
        // The lowest eye value decides: of 0.8 and 0.3 the record keeps 0.3, so one closed eye
        // marks the whole photo.
        EXPECT_EQ(r->eyes_open, c.has_vision ? std::optional(0.3f) : std::nullopt);
        EXPECT_FALSE(r->faces_done);
        // Recomputes the total from the record's own fields, so the stored score cannot drift from
        // the values stored beside it.
        EXPECT_FLOAT_EQ(r->score,
                        analyze::photo_score("", r->ai_score, std::nullopt, r->flags, r->sharp_score, r->expo_score));
    }
    // The scorer's error does not reach the caller, so the log is the place where its text has to
    // appear.
    EXPECT_NE(testsupport::read_file(dir_ / "logs" / "app.log").find("ai: session broke"), std::string::npos);
}

TEST_F(AnalyzePhoto, EyeMethodMatrix) {
    const fs::path p = make("eyes.jpg", {"jpeg", "--pattern", "noise", "--size", "400x300"});
    // Blink scores 0.9 and 0.2: the models say the eyes are 0.1 open.
    auto closed =
        eyefixture::eye_models(eyefixture::landmark_spec(128.0f, 128.0f, 3.0f), eyefixture::blendshape_spec(0.9f, 0.2f));
    // The third landmark value decides whether the model reports a face: 3 does, -3 does not. The
    // blink scores are unchanged, so a result of 0.1 in this case would mean they were used
    // without a face.
    auto no_face =
        eyefixture::eye_models(eyefixture::landmark_spec(128.0f, 128.0f, -3.0f), eyefixture::blendshape_spec(0.9f, 0.2f));
    fakes::VisionPool normal, utility, no_eyes;
    normal.answer = vision({0.8f, 0.6f});
    utility.answer = vision({0.8f, 0.6f}, true);
    no_eyes.answer = vision({});

    struct Case {
        const char* what;
        engine::VisionPool* pool;
        analyze::EyeMethod method;
        // Plain pointers into the models created above, which own them and stay alive until the
        // loop ends.
        engine::EyeModels* models;
        std::string want_method;
        float want_open;
    };
    // The vision answer gives 0.6, the lower of 0.8 and 0.6, and the models give 1 - 0.9 = 0.1, so
    // the number shows which source was used. "mediapipe-fallback" marks photos where the models
    // were wanted but gave no result. A utility shot keeps the plain "mediapipe" name although its
    // value comes from vision.
    const Case cases[] = {
        {"vision", &normal, analyze::EyeMethod::VISION, closed.get(), "vision", 0.6f},
        {"vision, no eye values", &no_eyes, analyze::EyeMethod::VISION, nullptr, "vision", 1.0f},
        {"models", &normal, analyze::EyeMethod::MEDIAPIPE, closed.get(), "mediapipe", 0.1f},
        {"utility shot skips the models", &utility, analyze::EyeMethod::MEDIAPIPE, closed.get(), "mediapipe", 0.6f},
        {"no models", &normal, analyze::EyeMethod::MEDIAPIPE, nullptr, "mediapipe-fallback", 0.6f},
        {"models see no face", &normal, analyze::EyeMethod::MEDIAPIPE, no_face.get(), "mediapipe-fallback", 0.6f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        analyze::Inputs in;
        in.vision = c.pool;
        in.eye_method = c.method;
        in.eye_models = c.models;
        auto r = run(p, in);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->eye_method, c.want_method);
        ASSERT_TRUE(r->eyes_open);
        EXPECT_NEAR(*r->eyes_open, c.want_open, 1e-6);
        const bool utility_flag = c.pool == &utility;
        EXPECT_EQ(r->utility, utility_flag);
        // When present, the utility flag is the last in the list, after the measured ones.
        EXPECT_EQ(!r->flags.empty() && r->flags.back() == "utility", utility_flag);
    }
}

TEST_F(AnalyzePhoto, FaceEmbeddingsWithARecognizer) {
    const fs::path p = make("f.jpg", {"jpeg", "--pattern", "noise", "--size", "400x400"});
    onnx::SessionPool recognizer = eyefixture::pool(eyefixture::recognizer_spec());
    fakes::VisionPool pool, empty;
    pool.answer = vision({0.9f});
    // A default answer counts as a success with no faces, unlike the answer marked not ok in the
    // scorer and vision test.
    empty.answer = engine::VisionResult{};

    analyze::Inputs in;
    in.vision = &pool;
    in.recognizer = &recognizer;
    auto r = run(p, in);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->faces_done);
    // One embedding is made per face mark, not per face score, and `face_boxes` runs parallel to
    // `fe`.
    ASSERT_EQ(r->fe.size(), 1u);
    ASSERT_EQ(r->face_boxes.size(), 1u);
    EXPECT_EQ(r->face_boxes[0], (photo::FaceBox{0.3f, 0.2f, 0.4f, 0.5f}));
    // Summed in double to keep rounding small. The embedding is expected at unit length.
    double len = 0;
    for (float v : r->fe[0]) len += double(v) * v;
    EXPECT_NEAR(len, 1.0, 1e-5);

    in.vision = &empty;  // a photo without faces is still done
    r = run(p, in);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->faces_done);
    EXPECT_TRUE(r->fe.empty());
    EXPECT_EQ(r->face_min, std::nullopt);
    // With no eyes to judge, the photo counts as fully open and is not marked down.
    EXPECT_EQ(r->eyes_open, 1.0f);

    in.vision = nullptr;  // no vision answer: nothing to embed, not done
    r = run(p, in);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->faces_done);
}

TEST_F(AnalyzePhoto, VisionGetsARenditionWhenItWantsPaths) {
    const fs::path p = make("v.jpg", {"jpeg", "--size", "2000x1000"});
    fakes::VisionPool pool;
    pool.answer = vision({0.9f});
    pool.wants_pixels = false;
    analyze::Inputs in;
    in.vision = &pool;
    auto r = run(p, in);
    ASSERT_TRUE(r);
    // A pool that does not want pixels is called once with a path, and never with an image.
    EXPECT_EQ(pool.path_calls.load(), 1);
    EXPECT_EQ(pool.image_calls.load(), 0);
    EXPECT_EQ(r->sys_score, 0.9f);
    // The record keeps the original's width, even though vision was given a smaller copy.
    EXPECT_EQ(r->width, 2000u);
}

TEST_F(AnalyzePhoto, ManyAtOnceWithSharedModels) {
    std::vector<fs::path> photos;
    for (int i = 0; i < 6; ++i) {
        // Separate seeds give separate pictures, which the last check of this test relies on.
        photos.push_back(make("c" + std::to_string(i) + ".jpg",
                              {"jpeg", "--pattern", "noise", "--seed", std::to_string(i), "--size", "300x200"}));
    }
    auto models =
        eyefixture::eye_models(eyefixture::landmark_spec(128.0f, 128.0f, 3.0f), eyefixture::blendshape_spec(0.9f, 0.2f));
    // Two sessions serve twelve threads, so threads have to share them and wait for their turn.
    onnx::SessionPool recognizer = eyefixture::pool(eyefixture::recognizer_spec(), 2);
    fakes::VisionPool pool;
    pool.answer = vision({0.9f});
    analyze::Inputs in;
    in.vision = &pool;
    in.eye_method = analyze::EyeMethod::MEDIAPIPE;
    in.eye_models = models.get();
    in.recognizer = &recognizer;

    std::vector<photo::Photo> alone;
    // The reference results are made one after another, before any thread starts.
    for (const auto& p : photos) alone.push_back(*run(p, in));
    // Twice as many slots as photos, so each photo is analysed by two threads that also write the
    // same thumbnail. The vector is not resized afterwards, and a thread writes only its own
    // element, so no lock is needed.
    std::vector<std::optional<photo::Photo>> together(photos.size() * 2);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < together.size(); ++i) {
        // `i` is captured by value because the loop changes it while threads are running; the rest
        // is shared by reference and outlives the joins.
        threads.emplace_back([&, i] {
            // No timer is passed, since the fixture's timer follows one photo at a time and is not
            // meant for several threads.
            analyze::StageContext ctx{nullptr, true, nullptr, photos[i % photos.size()].string()};
            auto r = analyze::analyze_photo(photos[i % photos.size()].string(), dir_ / "thumbs", in, ctx);
            // A failure leaves the slot empty, and the main thread reports it after the joins.
            if (r) together[i] = std::move(*r);
        });
    }
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < together.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(together[i]);
        const photo::Photo& want = alone[i % photos.size()];
        EXPECT_EQ(together[i]->hash, want.hash);
        EXPECT_EQ(together[i]->sharpness, want.sharpness);
        EXPECT_EQ(together[i]->eyes_open, want.eyes_open);
        EXPECT_EQ(together[i]->fe, want.fe);
    }
    // Confirms that the photos really differ; with equal hashes, a result stored for the wrong
    // photo could pass the comparisons above.
    EXPECT_NE(alone[0].hash, alone[1].hash);
}

}  // namespace
