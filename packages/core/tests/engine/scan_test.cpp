#include "engine/scan.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "analyze/eye_models_fixture.h"
#include "cache/cache.h"
#include "engine/cache.h"
#include "fakes.h"
#include "json/value.h"
#include "library/media.h"
#include "nas/nas.h"
#include "rawfixture.h"
#include "listedmodels.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using engine::ScanOptions;
using engine::ScanServices;

namespace {

// Every event the core sends, in order.
struct Recorder {
    struct Event {
        std::string name;
        json::Value payload;
    };
    // Guards events, which several scan threads append to. It does not cover on_send, so that hook
    // has to be set before a scan starts.
    std::mutex mutex;
    std::vector<Event> events;
    // Runs on the sending thread before the event is recorded (a test holds a thread there).
    std::function<void(std::string_view name)> on_send;

    // The returned function keeps a pointer to this Recorder, so the Recorder has to outlive the
    // engine it is given to.
    engine::EventSink sink() {
        return [this](std::string_view name, const json::Value& payload) {
            // Called before the lock is taken: a hook that holds its thread here does not stop
            // other threads from recording their events.
            if (on_send) on_send(name);
            std::lock_guard lock(mutex);
            events.push_back({std::string(name), payload});
        };
    }
    // Returns copies in sending order, so a caller can walk them after the lock is released.
    std::vector<Event> named(std::string_view name) {
        std::lock_guard lock(mutex);
        std::vector<Event> out;
        for (const auto& e : events)
            if (e.name == name) out.push_back(e);
        return out;
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.name);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex);
        events.clear();
    }
};

// The key must be present, as the lookup is dereferenced unchecked, and it must hold an unsigned
// number, as value() throws otherwise.
uint64_t u64(const json::Value& v, std::string_view key) {
    return v.find(key)->get_u64().value();
}

// A shoot: `count` small JPEGs spread over nested folders, every tenth with a RAW
// companion (a TIFF-based container), plus one file that only looks like a photo.
struct Shoot {
    testsupport::TempDir dir;
    fs::path root;
    std::vector<std::string> photos;
    std::string broken;

    explicit Shoot(size_t count) {
        root = dir / "shoot";
        // One sample is made and then copied for each photo, so the photos share their content and
        // differ by path. Noise at quality 95 compresses badly, which keeps so small a picture
        // above kMaxIgnoredSize.
        fs::path sample = testsupport::photo(dir / "sample.jpg",
                                             {"jpeg", "--size", "128x96", "--pattern", "noise", "--quality", "95"});
        EXPECT_GT(fs::file_size(sample), files::kMaxIgnoredSize);
        auto raw = rawfixture::container(rawfixture::orientation_block(1), {rawfixture::text_bytes("raw")}, 9000);
        for (size_t i = 0; i < count; ++i) {
            // The two remainders together give six folders: photo 0 goes to day0/card0, 1 to
            // day1/card1, 2 to day2/card0, 3 to day0/card1, and so on.
            fs::path folder = root / ("day" + std::to_string(i % 3)) / ("card" + std::to_string(i % 2));
            fs::create_directories(folder);
            fs::path p = folder / ("IMG_" + std::to_string(1000 + i) + ".jpg");
            fs::copy_file(sample, p);
            photos.push_back(p.string());
            // A companion shares its photo's stem: photos 0, 10 and 20 of a shoot of 30 get a .dng
            // beside the .jpg.
            if (i % 10 == 0) {
                fs::path r = p;
                r.replace_extension(".dng");
                testsupport::write_file(r, std::string(raw.begin(), raw.end()));
            }
        }
        // Files were made in number order across the folders, while a scan answers in byte-wise
        // path order. Sorting here lets tests compare whole lists.
        std::sort(photos.begin(), photos.end());
        // Kept out of photos, so comparing a scan's paths with that list also shows that this file
        // was dropped.
        broken = (root / "broken.jpg").string();
        testsupport::write_file(broken, std::string(9000, 'x'));
    }
};

// The per-photo analysis stand-in: makes the real thumbnail and counts its calls.
struct Analysis {
    // Atomic because the scan calls analyze from several threads at once.
    std::atomic<int> calls{0};
    // Paths whose analysis reports an error. It is read without a lock on the scan's threads, so
    // tests change it between scans.
    std::set<std::string> failing;
    std::function<void(int call)> on_call;
    bool media_done = true;
    uint32_t face_count = 0;

    // The function captures this and reads the fields at the time of each call, so a test can
    // alter failing or on_call between scans. The Analysis must stay alive as long as the services
    // are in use.
    ScanServices services() {
        ScanServices s;
        // ScanBench::store builds its cache tag from the same "none"; if the two differed, the
        // entries it stores would not match those of a scan.
        s.model_key = "none";
        s.analyze = [this](const std::string& path, const engine::PhotoContext& ctx) -> Result<photo::Photo> {
            // Taking the number from the increment itself gives each call its own n, so a hook
            // waiting for "n == 5" fires once even with many threads.
            int n = ++calls;
            if (on_call) on_call(n);
            // Comes after the count, so a failing photo still counts as a call: 30 calls with one
            // failure give 29 photos.
            if (failing.count(path)) return fail("cannot decode");
            photo::Photo p;
            p.path = path;
            p.width = 128;
            p.height = 96;
            TRY(media::ensure_thumb(p, 0, ctx.previews_folder));
            // Both values are exact in binary floating point, so a test can compare them with
            // plain equality after they have been through the cache.
            p.emb = {0.5f, 0.25f};
            p.media_done = media_done;
            p.faces_done = true;
            p.face_count = face_count;
            return p;
        };
        return s;
    }
};

// The order of the members matters. The engine is built last, from the data folder and the
// recorder, and is destroyed first, before the recorder its sink points to; the temporary folder
// goes last.
struct ScanBench {
    testsupport::TempDir data;
    applog::ScopedLogDir logs{data.path()};
    engine::ScopedRegistration<engine::ImageHelper> helper{engine::IMAGE_HELPER,
                                                           std::make_unique<fakes::ImageHelper>()};
    Recorder recorder;
    std::shared_ptr<engine::Engine> engine = make();

    // Calling it again gives another engine over the same folders, which is how a test imitates a
    // restart: what the new engine knows has to come from disk.
    std::shared_ptr<engine::Engine> make() {
        engine::Folders f{data / "data", data / "data" / "thumbs", data / "data" / "models", data / "data" / "models"};
        fs::create_directories(f.data);
        return std::make_shared<engine::Engine>(f, "test", recorder.sink());
    }
    // Goes through ensure_loaded, so it also works on an engine that has not read its cache yet.
    size_t cached_entries() {
        return engine->cache.with([&](std::shared_ptr<cache::AnalysisCache>& slot) {
            return cache::ensure_loaded(slot, engine->data_folder).entries.size();
        });
    }
    std::string log() { return testsupport::read_file(data / "app.log"); }
    // Stores the photo as the cache entry of its file as it is now, as a user command would.
    void store(const photo::Photo& photo) {
        // Size and time are taken now, so the entry matches the file even if a test has just
        // rewritten it. A failed ASSERT returns from store alone; the calling test goes on.
        auto st = files::size_and_mtime(photo.path);
        ASSERT_TRUE(st);
        engine->cache.with([&](std::shared_ptr<cache::AnalysisCache>& slot) {
            auto& c = cache::ensure_loaded(slot, engine->data_folder);
            engine::put_entry(c, st->size, st->mtime, engine::analysis_tag("none"), photo);
        });
    }
};

// The default key "p1" is what the cancelling tests pass to cancel_scan and what the first scan's
// log line contains.
ScanOptions options(const Shoot& shoot, std::string key = "p1") {
    ScanOptions o;
    o.key = std::move(key);
    o.folders = {shoot.root.string()};
    return o;
}

std::vector<std::string> paths(const std::vector<photo::Photo>& photos) {
    std::vector<std::string> out;
    for (const auto& p : photos) out.push_back(p.path);
    return out;
}

}  // namespace

TEST(ScanSettings, CountsFromTheEnvironment) {
    struct Case {
        const char* text;
        std::optional<unsigned> want;
    };
    // The whole text has to be a number with at most a leading plus. "0" is a valid count of zero
    // and differs from no value at all, which is what empty, negative, padded or trailing-letter
    // text gives.
    const Case cases[] = {{"8", 8},
                          {"+3", 3},
                          {"0", 0},
                          {"", std::nullopt},
                          {"-1", std::nullopt},
                          {"4x", std::nullopt},
                          {"+", std::nullopt},
                          {" 2", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(engine::parse_count(c.text), c.want) << c.text;

    setenv("ZL_SCAN_THREADS", "+3", 1);
    setenv("ZL_VISION_WORKERS", "5", 1);
    EXPECT_EQ(engine::scan_threads(), 3u);
    EXPECT_EQ(engine::vision_workers(), 5u);
    // Text that is no count and a variable that is not set both fall back to a default. The
    // default can depend on the machine, so the checks below give ranges rather than figures.
    setenv("ZL_SCAN_THREADS", "many", 1);
    unsetenv("ZL_VISION_WORKERS");
    EXPECT_GE(engine::scan_threads(), 2u);
    EXPECT_GE(engine::vision_workers(), 2u);
    // The ceiling of 4 belongs to the default alone: an explicit 5 was accepted above.
    EXPECT_LE(engine::vision_workers(), 4u);
    unsetenv("ZL_SCAN_THREADS");
    // Written out in full so that any change to the form of the tag shows here. The model key is
    // part of it, so results stored for one model do not pass for another's.
    EXPECT_EQ(engine::analysis_tag("clip-b"), "v3|clip-b|thumb640");
}

TEST(ScanBatches, FlushAtTwentyFiveOrAfterTenSeconds) {
    using namespace std::chrono;
    // The buffer is handed its times, so ten seconds pass here without any waiting.
    const auto t0 = steady_clock::time_point{} + hours(1);
    struct Case {
        const char* name;
        int photos;
        milliseconds step;
        std::vector<size_t> flushes;  // sizes of the batches handed out, then what remains
        size_t left;
    };
    // Photos at 4, 8 and 12 s: the third is the first to come ten seconds or more after the start
    // and takes a batch of 3 with it; the count then runs from 12 s, and the photo at 24 s takes
    // the next 3. Twenty-four photos in 240 ms reach neither limit and all stay behind.
    const Case cases[] = {
        {"thirty quickly", 30, milliseconds(1), {25}, 5},
        {"one every four seconds", 6, seconds(4), {3, 3}, 0},
        {"fewer than a batch", 24, milliseconds(10), {}, 24},
    };
    for (const auto& c : cases) {
        engine::BatchBuffer buffer(t0);
        std::vector<size_t> flushes;
        for (int i = 1; i <= c.photos; ++i) {
            photo::Photo p;
            p.path = "/p/" + std::to_string(i);
            // i starts at 1, so the first photo arrives one step after the buffer was made.
            auto out = buffer.add(p, t0 + c.step * i);
            if (!out.empty()) flushes.push_back(out.size());
        }
        EXPECT_EQ(flushes, c.flushes) << c.name;
        // take() hands over what no limit has flushed; a scan that skipped this at its end would
        // lose up to 24 photos.
        EXPECT_EQ(buffer.take().size(), c.left) << c.name;
    }
}

TEST(ScanProgress, AtMostOneEventPerHundredMilliseconds) {
    engine::ProgressThrottle throttle;
    std::vector<uint64_t> sent;
    for (uint64_t ms = 10; ms <= 4000; ms += 10)
        if (throttle.due(ms)) sent.push_back(ms);
    ASSERT_FALSE(sent.empty());
    // 4000 ms hold 40 windows of 100 ms, and the first opens at 100, not at zero.
    EXPECT_LE(sent.size(), 40u);
    EXPECT_GE(sent.front(), 100u);
    for (size_t i = 1; i < sent.size(); ++i) EXPECT_GE(sent[i] - sent[i - 1], 100u);

    // Many threads finishing at once claim each window once.
    engine::ProgressThrottle shared;
    // Eight threads ask for the same ten times, 80 questions with 10 grants. The figure is exact
    // however they interleave: a thread asks in rising order, so by the time one asks for 300
    // somebody has already been granted 200.
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (uint64_t ms = 100; ms <= 1000; ms += 100)
                if (shared.due(ms)) ++wins;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 10);
}

TEST(ScanProgress, TheDoneCountNeverGoesBackWhenAThreadIsHeldUpBeforeItReports) {
    // The thread of the first photo to finish is held in its "scan-photo" until every
    // other photo is done and a progress window has opened again; what it then reports
    // must be the count as it is, not the one its photo got long before.
    Shoot shoot(24);
    ScanBench s;
    Analysis a;
    // Longer than the 100 ms progress window, so finished photos keep finding a window open.
    a.on_call = [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(110)); };
    std::atomic<bool> held{false};
    std::atomic<int> photos{0};
    s.recorder.on_send = [&](std::string_view name) {
        if (name != "scan-photo") return;
        ++photos;
        // exchange returns the old value: the first thread sees false and goes on to wait, later
        // ones see true and return at once.
        if (held.exchange(true)) return;
        // A limit on the wait, so that a scan which stalls fails the checks below instead of
        // hanging the test.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (photos.load() < 24 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Longer than one window, so the held thread's own report is due when it is let go.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    };
    // One thread is held, which leaves three to finish the other 23 photos.
    setenv("ZL_SCAN_THREADS", "4", 1);
    auto r = engine::scan(s.engine, options(shoot), a.services());
    unsetenv("ZL_SCAN_THREADS");
    ASSERT_TRUE(r) << r.error();
    std::vector<uint64_t> done;
    for (const auto& e : s.recorder.named("scan-progress")) done.push_back(u64(e.payload, "done"));
    // The opening zero and the closing count make two; a third shows that something was reported
    // during the pass itself.
    ASSERT_GE(done.size(), 3u);
    EXPECT_TRUE(std::is_sorted(done.begin(), done.end())) << testing::PrintToString(done);
    // Being sorted is not enough: the last count must also have reached the total.
    EXPECT_EQ(done.back(), 24u);
}

TEST(ScanSort, ByteWisePathOrderStableAtAnySize) {
    for (size_t n : {3u, 20u, 21u, 60u}) {
        std::vector<photo::Photo> photos(n);
        for (size_t i = 0; i < n; ++i) {
            // Five digits and two endings give ten different paths, so from 20 photos on paths
            // repeat: 0 and 10 are both "/p/0Z". "é" begins with a byte above "Z", so byte order
            // puts it after "Z", where a locale's order might not.
            photos[i].path = "/p/" + std::to_string((i * 7) % 5) + (i % 2 ? "é" : "Z");
            // Holds the original position, the one thing that tells photos with equal paths apart
            // and so shows whether the sort kept their order.
            photos[i].width = static_cast<uint32_t>(i);
        }
        auto want = photos;
        // The reference result: std::string compares bytes as unsigned values, and stable_sort
        // leaves equal paths in place.
        std::stable_sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.path < b.path; });
        engine::sort_photos(photos);
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(photos[i].path, want[i].path) << n;
            EXPECT_EQ(photos[i].width, want[i].width) << n;
        }
    }
}

TEST(Scan, FirstScanAnalysesAndSecondReusesTheCache) {
    Shoot shoot(300);
    ScanBench s;
    Analysis a;
    // Stored with each photo as not done, which gives the second scan 300 photos to bring up to
    // date.
    a.media_done = false;
    auto first = engine::scan(s.engine, options(shoot), a.services());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(a.calls.load(), 300);
    EXPECT_EQ(paths(*first), shoot.photos);  // the unreadable file is neither analysed nor returned
    for (const auto& p : *first) {
        bool paired = fs::exists(fs::path(p.path).replace_extension(".dng"));
        EXPECT_EQ(p.companions.size(), paired ? 1u : 0u) << p.path;
    }
    auto names = s.recorder.names();
    // 300 photo events, the info event, and a progress event at each end.
    ASSERT_GE(names.size(), 303u);
    EXPECT_EQ(names[0], "scan-progress");
    EXPECT_EQ(names[1], "scan-info");
    EXPECT_TRUE(s.recorder.named("scan-photos").empty());
    EXPECT_EQ(s.recorder.named("scan-photo").size(), 300u);
    auto progress = s.recorder.named("scan-progress");
    EXPECT_EQ(u64(progress.front().payload, "done"), 0u);
    EXPECT_EQ(u64(progress.back().payload, "done"), 300u);
    EXPECT_EQ(u64(progress.back().payload, "total"), 300u);
    auto info = s.recorder.named("scan-info").front().payload;
    EXPECT_TRUE(testsupport::member(info, "clip").is_null());
    // No vision launcher is registered in this test; RealAnalysisWithVisionHelpers registers one
    // and expects true.
    EXPECT_EQ(testsupport::member(info, "vision").get_bool(), false);
    EXPECT_EQ(s.cached_entries(), 300u);
    // The line reads: analysis started, 300 photos, 300 to analyse, 0 cache hits.
    EXPECT_NE(s.log().find("分析开始 [p1#1]：300 张，要分析 300，缓存命中 0"), std::string::npos);

    // A fresh engine reads the stored results back: nothing is analysed or decoded again.
    s.recorder.clear();
    s.engine = s.make();
    // The cast relies on the bench having registered the fake. The registration is not part of the
    // engine, so the fake and its count survive the change of engine, and decodes is taken as the
    // starting point.
    auto* helper = static_cast<fakes::ImageHelper*>(engine::IMAGE_HELPER.get());
    int decodes = helper->decode_calls.load();
    auto second = engine::scan(s.engine, options(shoot), a.services());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(a.calls.load(), 300);
    EXPECT_EQ(helper->decode_calls.load(), decodes);
    EXPECT_EQ(paths(*second), shoot.photos);
    EXPECT_EQ(second->front().emb, (std::vector<float>{0.5f, 0.25f}));
    std::vector<size_t> chunks;
    for (const auto& e : s.recorder.named("scan-photos")) chunks.push_back(e.payload.get_array()->size());
    // Cached photos are sent in arrays of at most 250, so 300 arrive as 250 and 50, instead of as
    // one event per photo.
    EXPECT_EQ(chunks, (std::vector<size_t>{250, 50}));
    EXPECT_TRUE(s.recorder.named("scan-info").empty());
    EXPECT_TRUE(s.recorder.named("scan-photo").empty());
    EXPECT_EQ(s.recorder.named("media-progress").size(), 300u);  // brought up to date once

    // The second scan stored the finished state, so a third finds nothing to update.
    s.recorder.clear();
    auto third = engine::scan(s.engine, options(shoot), a.services());
    ASSERT_TRUE(third);
    EXPECT_TRUE(s.recorder.named("media-progress").empty());
    EXPECT_TRUE(std::all_of(third->begin(), third->end(), [](auto& p) { return p.media_done; }));
}

TEST(Scan, ForceAndQuiet) {
    Shoot shoot(30);
    struct Case {
        const char* name;
        bool force, quiet;
        int analysed;  // by the second scan
        std::vector<std::string> absent, present;
    };
    const Case cases[] = {
        {"force", true, false, 30, {}, {"scan-info", "scan-photo", "scan-skip"}},
        {"quiet", false, true, 0, {"scan-progress", "scan-photos", "scan-info", "scan-photo"}, {}},
        {"force quiet", true, true, 30, {"scan-progress", "scan-photos", "scan-info", "scan-photo"}, {"scan-skip"}},
    };
    for (const auto& c : cases) {
        ScanBench s;
        Analysis a;
        // Fills the cache without failures, so what the second scan analyses depends on force
        // alone.
        ASSERT_TRUE(engine::scan(s.engine, options(shoot), a.services()));
        a.calls = 0;
        a.failing = {shoot.photos[3]};  // fails only the second time, once forced
        s.recorder.clear();
        auto o = options(shoot);
        o.force = c.force;
        o.quiet = c.quiet;
        auto r = engine::scan(s.engine, o, a.services());
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(a.calls.load(), c.analysed) << c.name;
        // Without force the failing photo comes from the cache and its analysis is not run, so all
        // 30 are answered; with force it is analysed, fails and drops out.
        EXPECT_EQ(r->size(), c.force ? 29u : 30u) << c.name;
        for (const auto& n : c.absent) EXPECT_TRUE(s.recorder.named(n).empty()) << c.name << " " << n;
        for (const auto& n : c.present) EXPECT_FALSE(s.recorder.named(n).empty()) << c.name << " " << n;
        // The skip is sent in the quiet case too, although the progress and photo events are held
        // back there.
        if (c.force) {
            auto skip = s.recorder.named("scan-skip");
            ASSERT_EQ(skip.size(), 1u) << c.name;
            EXPECT_EQ(*testsupport::member(skip[0].payload, "path").get_string(), shoot.photos[3]);
            EXPECT_EQ(*testsupport::member(skip[0].payload, "error").get_string(), "cannot decode");
            EXPECT_NE(s.log().find("分析失败，跳过：" + shoot.photos[3] + "：cannot decode"), std::string::npos);
        }
    }
}

TEST(Scan, CancelsPromptlyForEitherReason) {
    Shoot shoot(120);
    struct Case {
        const char* name;
        bool all;
        const char* reason;
    };
    // The texts are the reasons written to the log: the project began a new analysis or read, or
    // was cancelled by project; and everything was cancelled.
    const Case cases[] = {{"by project", false, "这个项目又开始了一次新的分析或读取，或被按项目取消"},
                          {"everything", true, "全部取消"}};
    for (const auto& c : cases) {
        ScanBench s;
        Analysis a;
        // Cancels from inside the tenth analysis, on one of the scan's own threads, when most of
        // the 120 photos are still waiting.
        a.on_call = [&](int n) {
            if (n != 10) return;
            if (c.all) {
                engine::cancel_all_scans(*s.engine);
            } else {
                engine::cancel_scan(*s.engine, "p1");
            }
        };
        setenv("ZL_SCAN_THREADS", "2", 1);
        auto r = engine::scan(s.engine, options(shoot), a.services());
        unsetenv("ZL_SCAN_THREADS");
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), "cancelled");
        // With two threads, little more than the tenth call and the other thread's photo can be
        // under way when the cancel comes.
        EXPECT_LE(a.calls.load(), 12) << c.name;  // the photos already started, nothing more
        EXPECT_NE(s.log().find(std::string("（") + c.reason + "）"), std::string::npos) << c.name;
        // A cancelled scan leaves no list of photos behind for its project, not even a partial
        // one.
        EXPECT_TRUE(s.engine->decide_lists.get().empty()) << c.name;
    }
}

TEST(Scan, ANewerScanOfTheProjectWins) {
    Shoot shoot(60);
    ScanBench s;
    Analysis a;
    std::optional<Result<std::vector<photo::Photo>>> second;
    Analysis b;
    // Runs a whole second scan with the same key inside the fifth analysis of the first, on the
    // first scan's one thread. Analysis must therefore run without holding a lock that another
    // scan needs, or this would deadlock.
    a.on_call = [&](int n) {
        if (n == 5) second = engine::scan(s.engine, options(shoot), b.services());
    };
    setenv("ZL_SCAN_THREADS", "1", 1);
    auto first = engine::scan(s.engine, options(shoot), a.services());
    unsetenv("ZL_SCAN_THREADS");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "cancelled");
    // Checks two things: that the inner scan ran at all, and that it succeeded.
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->size(), 60u);
    // The first scan stops once the fifth call returns. The second counts its 60 photos in b, so
    // the two figures do not mix.
    EXPECT_EQ(a.calls.load(), 5);
}

TEST(Scan, RepairsMissingThumbnails) {
    Shoot shoot(20);
    ScanBench s;
    Analysis a;
    auto first = engine::scan(s.engine, options(shoot), a.services());
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 20u);
    // One thumbnail deleted can be made again; a photo whose thumbnail cannot be made
    // (its file now unreadable) is analysed again.
    fs::remove((*first)[0].thumb);
    fs::remove((*first)[1].thumb);
    // Still above the size limit, but no longer a picture, so the missing thumbnail cannot be made
    // from it.
    testsupport::write_file((*first)[1].path, std::string(9000, 'y'));
    // Rewriting the file changed its size and time. Storing the entry again makes the cache match
    // the new file, so what sends this photo back to analysis is its lost thumbnail, not a stale
    // entry.
    s.store((*first)[1]);
    a.calls = 0;
    a.failing = {(*first)[1].path};
    auto second = engine::scan(s.engine, options(shoot), a.services());
    ASSERT_TRUE(second);
    EXPECT_TRUE(fs::exists((*second)[0].thumb));
    // The one call is for the second photo; the first got its thumbnail back without being
    // analysed.
    EXPECT_EQ(a.calls.load(), 1);
    EXPECT_EQ(second->size(), 19u);
    EXPECT_EQ(s.recorder.named("scan-skip").size(), 1u);
}

// The previews folder on a volume with no room left: each photo whose thumbnail must be
// written is skipped and told to the page with the coded full-disk text, naming that folder
// and the bytes the thumbnail needed, and the scan still answers every photo it has, so the
// analysed ones can be culled at once; what the cache held stays there for when there is room.
TEST(Scan, OnAFullCacheDiskAnswersThePhotosItHasAndTellsTheSkipsWithTheFolder) {
    Shoot shoot(12);
    ScanBench s;
    const fs::path thumbs = s.engine->previews_folder;
    // The folder has to exist before anything can be mounted on it.
    fs::create_directories(thumbs);
    if (mount("tmpfs", thumbs.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    // Declared after the bench, so it runs first and the volume is gone before the temporary
    // folder is removed, also when an assertion leaves the test early. MNT_DETACH lets the unmount
    // go through even if a file on it is still open.
    struct Unmount {
        fs::path at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{thumbs};
    int fillers = 0;
    // Writes 4096-byte blocks until the disk refuses one. The flush makes the refusal show at once
    // rather than when the stream closes. Each call uses a new file name, so it can run again
    // after something was deleted.
    auto fill = [&] {
        std::ofstream filler(thumbs / ("filler" + std::to_string(fillers++)), std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    };
    // The full-disk skips, each checked for the folder and a figure.
    auto space_skips = [&] {
        size_t n = 0;
        // The expected text is "space:", the folder, ": " and then the bytes needed.
        const std::string head = "space:" + thumbs.string() + ": ";
        for (const auto& e : s.recorder.named("scan-skip")) {
            const std::string error = *testsupport::member(e.payload, "error").get_string();
            if (!error.starts_with("space:")) continue;
            ++n;
            EXPECT_TRUE(error.starts_with(head)) << error;
            // The min keeps substr from throwing when the text is shorter than the head, since a
            // failed EXPECT does not stop the loop.
            const std::string figures = error.substr(std::min(head.size(), error.size()));
            // strtoull reads the leading digits and gives 0 when there are none, so this also
            // fails if the figure is absent.
            EXPECT_GT(std::strtoull(figures.c_str(), nullptr, 10), 0u) << error;
        }
        return n;
    };

    auto first = engine::scan(s.engine, options(shoot), ScanServices{});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(paths(*first), shoot.photos);
    EXPECT_EQ(space_skips(), 0u);

    fill();
    std::vector<std::string> added;
    for (int i = 0; i < 3; ++i) {
        const fs::path p = shoot.root / ("NEW_" + std::to_string(i) + ".jpg");
        fs::copy_file(shoot.photos[0], p);
        added.push_back(p.string());
    }
    // All but the first photo, whose thumbnail the second case deletes.
    const std::vector<std::string> others(shoot.photos.begin() + 1, shoot.photos.end());
    struct Case {
        const char* name;
        bool force;
        bool quiet;
        bool lose_a_thumbnail;  // the first photo's, so it must be analysed again
        std::vector<std::string> answered;
        size_t skipped;
    };
    // 12 photos are cached and 3 are new. The first case skips the 3 new ones; the second also
    // skips the photo that lost its thumbnail, 4 in all; the third ignores the cache, so all 12 +
    // 3 need room and none is answered.
    const Case cases[] = {
        {"analysed and new photos", false, false, false, shoot.photos, 3},
        {"a quiet load whose cached photo must be analysed again", false, true, true, others, 4},
        {"every photo analysed again", true, false, false, {}, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.lose_a_thumbnail) {
            fs::remove((*first)[0].thumb);
            // Deleting the thumbnail freed some room; it is filled again, or the photo could
            // simply have its thumbnail made anew.
            fill();
        }
        s.recorder.clear();
        ScanOptions o = options(shoot);
        o.force = c.force;
        o.quiet = c.quiet;
        auto full = engine::scan(s.engine, o, ScanServices{});
        ASSERT_TRUE(full) << full.error();
        EXPECT_EQ(paths(*full), c.answered);
        EXPECT_EQ(space_skips(), c.skipped);
        // Skipped photos add no entry, and the entries from before stay even for photos that
        // failed this time.
        EXPECT_EQ(s.cached_entries(), 12u);
    }

    // With room again, the scan answers 12 + 3 photos and skips none.
    for (int i = 0; i < fillers; ++i) fs::remove(thumbs / ("filler" + std::to_string(i)));
    s.recorder.clear();
    auto after = engine::scan(s.engine, options(shoot), ScanServices{});
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->size(), 15u);
    EXPECT_EQ(space_skips(), 0u);
}

// A thumbnail disk that holds the analysis cache too: each skip tells the room its photo takes
// there (the thumbnail's whole blocks and the photo's record in the cache), so that once as much
// room is free as the skips sum up (to the block) the next scan skips none of them.
TEST(Scan, FreeingTheRoomTheSkipsSumUpIsEnoughForTheNextScanToSkipNothing) {
    Shoot shoot(6);
    ScanBench s;
    // The previews folder lies inside the data folder, so this one mount holds both the thumbnails
    // and the cache.
    const fs::path disk = s.engine->data_folder;
    const fs::path thumbs = s.engine->previews_folder;
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=2m") != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    struct Unmount {
        fs::path at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    auto first = engine::scan(s.engine, options(shoot), ScanServices{});
    ASSERT_TRUE(first) << first.error();
    constexpr int kNew = 20;
    // The six photos are reused in turn: NEW_0 and NEW_6 are copies of the same one.
    for (int i = 0; i < kNew; ++i) fs::copy_file(shoot.photos[i % 6], shoot.root / ("NEW_" + std::to_string(i) + ".jpg"));
    const fs::path filler = disk / "filler";
    {
        // The inner block closes the stream, so the file has its final size before it is measured
        // and cut below.
        std::ofstream out(filler, std::ios::binary);
        const std::string block(4096, 'x');
        while (out.write(block.data(), block.size()) && out.flush()) {
        }
    }
    // Counts the blocks open to ordinary users, widened to 64 bits before the multiplication.
    auto free_now = [&] {
        struct statvfs vfs {};
        EXPECT_EQ(statvfs(disk.c_str(), &vfs), 0);
        return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    };
    s.recorder.clear();
    auto full = engine::scan(s.engine, options(shoot), ScanServices{});
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->size(), 6u);
    uint64_t need = 0;
    size_t skips = 0;
    const std::string head = "space:" + thumbs.string() + ": ";
    for (const auto& e : s.recorder.named("scan-skip")) {
        const std::string error = *testsupport::member(e.payload, "error").get_string();
        ASSERT_TRUE(error.starts_with(head)) << error;
        // Adds up the figures that follow the head. The sum is the room the page would tell a user
        // to free.
        need += std::strtoull(error.c_str() + head.size(), nullptr, 10);
        ++skips;
    }
    ASSERT_EQ(skips, size_t{kNew});
    const uint64_t free = free_now();
    // The subtraction below is unsigned and would wrap if free were the larger.
    ASSERT_GT(need, free);
    // The filler gives back whole pages only: as many as make the free room reach the sum.
    fs::resize_file(filler, fs::file_size(filler) - (need - free + 4095) / 4096 * 4096);
    // With need 100000 and free 8192, the cut is (91808 + 4095) / 4096 = 23 pages, or 94208 bytes,
    // which leaves 102400 free: at least the sum, and less than one page over it.
    ASSERT_GE(free_now(), need);
    // The upper bound gives the test its force: with much more room freed, a scan without skips
    // would not show that the figures were enough.
    ASSERT_LT(free_now(), need + 4096);
    s.recorder.clear();
    auto again = engine::scan(s.engine, options(shoot), ScanServices{});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(s.recorder.named("scan-skip").size(), 0u);
    // The 6 old and 20 new photos are all answered, and the next line shows that the cache found
    // room for their records too.
    EXPECT_EQ(again->size(), 6u + kNew);
    EXPECT_EQ(s.cached_entries(), 6u + kNew);
}

TEST(Scan, KeepsARotationGivenWhileItRuns) {
    Shoot shoot(6);
    ScanBench s;
    Analysis a;
    auto first = engine::scan(s.engine, options(shoot), a.services());
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 6u);
    photo::Photo turned = (*first)[2];
    // Makes the turned thumbnail and updates turned to match, so the object can be stored as a
    // user's rotation and compared later.
    ASSERT_TRUE(media::ensure_thumb(turned, 90, s.engine->previews_folder));
    a.calls = 0;
    a.on_call = [&](int n) {
        if (n == 6) s.store(turned);
    };
    auto o = options(shoot);
    o.force = true;
    auto r = engine::scan(s.engine, o, a.services());
    ASSERT_TRUE(r);
    EXPECT_EQ(engine::cached_entry(*s.engine, turned.path).rotation, 90);
    EXPECT_EQ((*r)[2].rotation, 90);
    EXPECT_EQ((*r)[2].thumb, turned.thumb);
    // A quarter turn swaps 128x96, so the width is now 96.
    EXPECT_EQ((*r)[2].width, 96u);
    EXPECT_EQ((*r)[0].rotation, 0);
}

TEST(Scan, KeepsTheDecideListsOfTheFourNewestProjects) {
    Shoot shoot(3);
    ScanBench s;
    Analysis a;
    // The fifth key pushes out "a", leaving b, c, d, e. Scanning "c" again moves it to the newest
    // end instead of adding it twice, which gives b, d, e, c.
    for (const char* key : {"a", "b", "c", "d", "e", "c"})
        ASSERT_TRUE(engine::scan(s.engine, options(shoot, key), a.services()));
    auto lists = s.engine->decide_lists.get();
    std::vector<std::string> keys;
    for (const auto& [k, photos] : lists) {
        keys.push_back(k);
        EXPECT_EQ(photos.size(), 3u);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "d", "e", "c"}));
}

TEST(Scan, FeedsTheLiveWorkerAndGroups) {
    Shoot shoot(40);
    // The counters belong to the test and are reached through pointers, because the worker itself
    // is handed over to the scan and may be gone when they are read. added is atomic since photos
    // finish on several threads.
    struct Worker : engine::LiveWorker {
        std::atomic<int>* added;
        int* finished;
        int* abandoned;
        void add(const photo::Photo&) override { ++*added; }
        void finish() override { ++*finished; }
        void abandon() override { ++*abandoned; }
    };
    struct Case {
        const char* name;
        bool quiet, cancel;
        int added, finished, abandoned;
    };
    // -1 means the number is not checked: how many photos reach the worker before a cancel depends
    // on timing. A started worker gets either finish or abandon, not both, and a quiet scan starts
    // none even though live is set.
    const Case cases[] = {
        {"runs", false, false, 40, 1, 0}, {"quiet", true, false, 0, 0, 0}, {"cancelled", false, true, -1, 0, 1}};
    for (const auto& c : cases) {
        ScanBench s;
        Analysis a;
        int finished = 0, abandoned = 0, groups = 0;
        std::atomic<int> added{0};
        auto services = a.services();
        services.start_live = [&](const std::vector<photo::Photo>& cached, const engine::DecideSettings&) {
            // The engine is new in each case, so there are no cached photos to hand to the worker.
            EXPECT_TRUE(cached.empty());
            auto w = std::make_unique<Worker>();
            w->finished = &finished;
            w->abandoned = &abandoned;
            w->added = &added;
            return w;
        };
        services.group_pass = [&](std::vector<photo::Photo>& photos, const std::optional<prefs::Prefs>&) {
            // The grouping sees the whole list at once. It also runs for a quiet scan, but not for
            // a cancelled one.
            ++groups;
            EXPECT_EQ(photos.size(), 40u);
        };
        if (c.cancel)
            a.on_call = [&](int n) {
                if (n == 3) engine::cancel_scan(*s.engine, "p1");
            };
        auto o = options(shoot);
        o.live = engine::DecideSettings{};
        o.quiet = c.quiet;
        auto r = engine::scan(s.engine, o, services);
        EXPECT_EQ(r.has_value(), !c.cancel) << c.name;
        if (c.added >= 0) {
            EXPECT_EQ(added.load(), c.added) << c.name;
        }
        EXPECT_EQ(finished, c.finished) << c.name;
        EXPECT_EQ(abandoned, c.abandoned) << c.name;
        EXPECT_EQ(groups, c.cancel ? 0 : 1) << c.name;
    }
}

TEST(Scan, LiveDecisionsReachThePageWithEveryAnalysedPhoto) {
    Shoot shoot(30);
    ScanBench s;
    Analysis a;
    auto o = options(shoot);
    o.live = engine::DecideSettings{};
    auto r = engine::scan(s.engine, o, a.services());
    ASSERT_TRUE(r) << r.error();
    // The final pass runs before the scan returns, so every analysed photo has had its state sent.
    std::set<std::string> decided;
    // A photo's state may be sent more than once while the scan goes on, so the paths are
    // collected in a set before counting.
    for (const auto& e : s.recorder.named("scan-decide"))
        for (const auto& item : *e.payload.get_array())
            decided.insert(std::string(*testsupport::member(item, "path").get_string()));
    EXPECT_EQ(decided.size(), shoot.photos.size());
    // A quiet scan has no live worker.
    s.recorder.clear();
    o.quiet = true;
    // Forced so that the photos are analysed again; otherwise the silence could come from having
    // nothing new to decide.
    o.force = true;
    ASSERT_TRUE(engine::scan(s.engine, o, a.services()));
    EXPECT_TRUE(s.recorder.named("scan-decide").empty());
}

TEST(Scan, NasSyncRunsForMirrorFoldersAndItsErrorEndsTheScan) {
    ScanBench s;
    testsupport::write_file(s.engine->data_folder / "nas.json",
                            R"({"list":[{"id":"n1","name":"Box","host":"127.0.0.1","user":"","enabled":true}]})");
    fs::path mirror = nas::mirror_folder(s.engine->data_folder.string(), "n1");
    fs::create_directories(mirror / "photos");
    std::vector<std::string> seen;
    // false lets the scan go on; the test changes it to an error later, and the handler sees the
    // change because it captures by reference.
    Result<bool> answer = false;
    // Returns the handler that was in place before, which is put back once the scans are done.
    auto saved = nas::set_mirror_sync([&](engine::Engine&, const std::vector<std::string>& folders,
                                          const std::function<bool()>& cancelled) -> Result<bool> {
        seen = folders;
        EXPECT_FALSE(cancelled());
        return answer;
    });
    Analysis a;
    ScanOptions o;
    o.key = "nas";
    // One mirror folder and one ordinary folder: the handler must be given the first and not the
    // second.
    o.folders = {(mirror / "photos").string(), s.data.path().string()};
    ASSERT_TRUE(engine::scan(s.engine, o, a.services()));
    EXPECT_EQ(seen, std::vector<std::string>{(mirror / "photos").string()});
    answer = fail("cancelled");
    auto r = engine::scan(s.engine, o, a.services());
    ASSERT_FALSE(r);
    // The handler's error is passed on as the scan's own.
    EXPECT_EQ(r.error(), "cancelled");
    EXPECT_EQ(a.calls.load(), 0);
    nas::set_mirror_sync(saved);

    // Without a synchroniser a mirror counts as not brought up to date; other folders never do.
    auto never = [] { return false; };
    auto none = nas::set_mirror_sync(nullptr);
    EXPECT_EQ(nas::sync_for_scan(*s.engine, {(mirror / "photos").string()}, never), true);
    EXPECT_EQ(nas::sync_for_scan(*s.engine, {s.data.path().string()}, never), false);
    nas::set_mirror_sync(none);
}

TEST(Scan, RealAnalysisWithVisionHelpers) {
    Shoot shoot(12);
    ScanBench s;
    auto launcher = std::make_unique<fakes::VisionLauncher>();
    // Ownership moves to the registration below, so this pointer is valid as long as vision lives.
    auto* fake = launcher.get();
    engine::ScopedRegistration<engine::VisionLauncher> vision(engine::VISION_LAUNCHER, std::move(launcher));
    ScanOptions o = options(shoot);
    o.compute = "cpu";
    auto r = engine::scan(s.engine, o, ScanServices{});
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(paths(*r), shoot.photos);
    for (const auto& p : *r) {
        EXPECT_TRUE(fs::exists(p.thumb)) << p.path;
        EXPECT_EQ(p.width, 128u);
    }
    // One start serves all 12 photos.
    EXPECT_EQ(fake->starts.load(), 1);
    EXPECT_EQ(fake->last_compute, engine::Compute::cpu_only);
    auto info = s.recorder.named("scan-info");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(testsupport::member(info[0].payload, "vision").get_bool(), true);
    EXPECT_EQ(testsupport::member(info[0].payload, "cpu_only").get_bool(), true);
    EXPECT_FALSE(s.recorder.named("scan-stage").empty());
    EXPECT_NE(s.log().find("AI disabled: "), std::string::npos);  // no model files here
    EXPECT_NE(s.log().find("分析 12 张：每张 "), std::string::npos);

    // Everything cached: the helpers are not started again and nothing is analysed.
    s.recorder.clear();
    auto again = engine::scan(s.engine, o, ScanServices{});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 12u);
    // The quiet load's text, written straight from these analysed photos, is their value forms.
    json::Array values;
    for (const auto& p : *again) values.push_back(engine::serialize_photo(p));
    // Two separate ways of writing the same list must agree to the byte, so a field added to
    // serialize_photo has to be added to photo_list_text as well.
    EXPECT_EQ(engine::photo_list_text(*again), json::to_string(json::Value(std::move(values))));
    EXPECT_EQ(fake->starts.load(), 1);
    EXPECT_TRUE(s.recorder.named("scan-photo").empty());
    EXPECT_TRUE(s.recorder.named("scan-stage").empty());
}

// Uses the error-code forms, so a folder that does not exist yet counts as 0 files instead of
// throwing. The test below polls a folder that the scan may still have to create.
size_t files_in(const fs::path& dir) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
}

// While the vision helpers start, the pass decodes, measures and writes the thumbnails of
// the first photos, a few per thread ahead and no more; their results, and every event
// of a photo, come after "scan-info", once the helpers are there.
TEST(Scan, DecodesAheadWhileTheModelsLoadAndSendsEveryPhotoAfterScanInfo) {
    Shoot shoot(24);
    ScanBench s;
    auto launcher = std::make_unique<fakes::VisionLauncher>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Holds the start of the helpers until the test sets the promise, so "still loading" lasts as
    // long as the test needs.
    launcher->on_start = [released] { released.wait(); };
    engine::ScopedRegistration<engine::VisionLauncher> vision(engine::VISION_LAUNCHER, std::move(launcher));
    setenv("ZL_SCAN_THREADS", "2", 1);
    std::optional<Result<std::vector<photo::Photo>>> r;
    // Runs on a thread of its own because the call cannot return before release is set. The
    // optional is empty until then and is read after the join.
    std::thread scan([&] { r.emplace(engine::scan(s.engine, options(shoot), ScanServices{})); });
    // Two threads, each with a photo in hand, and four photos a thread parked.
    const size_t ahead = 2 + 4 * 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Thumbnails on disk are the one visible sign of the work done ahead, as no photo event may be
    // sent yet.
    while (files_in(s.engine->previews_folder) < ahead && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Time for a thread that ignored the limit to write an eleventh thumbnail; 14 of the 24 photos
    // are still there to be taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // These checks are EXPECT on purpose of flow: an ASSERT would leave the function with the scan
    // thread unjoined, and destroying a joinable std::thread ends the process.
    EXPECT_EQ(files_in(s.engine->previews_folder), ahead);
    EXPECT_TRUE(s.recorder.named("scan-info").empty());
    EXPECT_TRUE(s.recorder.named("scan-stage").empty());
    EXPECT_TRUE(s.recorder.named("scan-photo").empty());
    release.set_value();
    scan.join();
    unsetenv("ZL_SCAN_THREADS");
    ASSERT_TRUE(r && *r) << (r ? r->error() : "no answer");
    EXPECT_EQ(paths(**r), shoot.photos);
    const auto names = s.recorder.names();
    const auto info = std::find(names.begin(), names.end(), "scan-info");
    ASSERT_NE(info, names.end());
    // Progress events may come before "scan-info", but nothing about a single photo.
    for (auto it = names.begin(); it != info; ++it)
        EXPECT_TRUE(*it != "scan-stage" && *it != "scan-photo" && *it != "scan-skip") << *it;
    EXPECT_EQ(s.recorder.named("scan-stage").size(), shoot.photos.size());
    EXPECT_EQ(s.recorder.named("scan-photo").size(), shoot.photos.size());
}

// The scan's clock starts with the pass over the photos, once the models are ready: a
// slow start of the vision helpers is neither in the timing line's wall time per photo
// nor in the clock of the progress events, whose first window of 100 ms opens then.
TEST(Scan, TheClockStartsOnceTheModelsAreReady) {
    Shoot shoot(2);
    ScanBench s;
    auto launcher = std::make_unique<fakes::VisionLauncher>();
    launcher->on_start = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); };
    engine::ScopedRegistration<engine::VisionLauncher> vision(engine::VISION_LAUNCHER, std::move(launcher));
    // A lock of its own is needed, because the recorder calls on_send outside its mutex.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> sent;
    s.recorder.on_send = [&](std::string_view name) {
        std::lock_guard lock(mutex);
        sent.emplace_back(std::string(name), std::chrono::steady_clock::now());
    };
    Analysis a;
    auto r = engine::scan(s.engine, options(shoot), a.services());
    const auto returned = std::chrono::steady_clock::now();
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 2u);
    // Between "scan-info" and the count sent after the pass, a progress event only once
    // 100 ms of the pass have gone by.
    auto info = std::find_if(sent.begin(), sent.end(), [](const auto& e) { return e.first == "scan-info"; });
    ASSERT_NE(info, sent.end());
    // Searches from the back for the closing count, which is sent after the pass whatever the time
    // and so is exempt from the 100 ms rule.
    auto last = std::find_if(sent.rbegin(), sent.rend(), [](const auto& e) { return e.first == "scan-progress"; });
    ASSERT_NE(last, sent.rend());
    // base() points one past the element a reverse iterator refers to, so base() - 1 is the
    // closing count itself and the loop stops just before it.
    for (auto it = info; it != last.base() - 1; ++it) {
        if (it->first == "scan-progress") EXPECT_GE(it->second - info->second, std::chrono::milliseconds(100));
    }
    // The log line reads: analysed 2 photos, per photo, followed by the milliseconds.
    const std::string log = s.log(), mark = " 张：每张 ";
    const size_t at = log.find("分析 2" + mark);
    ASSERT_NE(at, std::string::npos) << log;
    // Each of the two photos takes at most half the time from "scan-info" to the scan's end,
    // by the test's own clock; with the load in it, each would take 750 ms more than that.
    const double pass_ms = std::chrono::duration<double, std::milli>(returned - info->second).count();
    // For a pass of 40 ms the limit is 21 ms; with the 1500 ms of loading counted in, the line
    // would say about 770. The extra 1.0 leaves room for rounding.
    EXPECT_LE(std::stod(log.substr(at + std::string("分析 2").size() + mark.size())), pass_ms / 2 + 1.0) << log;
}

// A pool asked for more threads than the machine has processors runs that many photos
// at once (they wait on the helpers more than they compute).
TEST(Scan, RunsMoreThreadsThanProcessorsWhenAskedTo) {
    // sysconf answers -1 when it cannot tell, hence the floor of 1.
    const unsigned want = static_cast<unsigned>(std::max<long>(sysconf(_SC_NPROCESSORS_ONLN), 1)) + 3;
    // Two photos per thread, so there is work enough for all threads to be busy at once.
    Shoot shoot(2 * want);
    ScanBench s;
    std::mutex mutex;
    std::condition_variable cv;
    unsigned in_flight = 0, most = 0;
    Analysis a;
    ScanServices services = a.services();
    // A copy, because services.analyze is replaced on the next line by a function that calls it;
    // without the copy it would call itself.
    auto inner = services.analyze;
    services.analyze = [&](const std::string& path, const engine::PhotoContext& ctx) {
        {
            std::unique_lock lock(mutex);
            // most keeps the highest number seen. The wait below looks at it rather than at
            // in_flight, so once the goal is reached nobody waits again, also not for the later
            // photos.
            most = std::max(most, ++in_flight);
            cv.notify_all();
            // Until `want` are in at once; a pool that cannot get there goes on after a while.
            cv.wait_for(lock, std::chrono::seconds(20), [&] { return most >= want; });
        }
        auto r = inner(path, ctx);
        std::lock_guard lock(mutex);
        --in_flight;
        return r;
    };
    setenv("ZL_SCAN_THREADS", std::to_string(want).c_str(), 1);
    auto r = engine::scan(s.engine, options(shoot), services);
    unsetenv("ZL_SCAN_THREADS");
    ASSERT_TRUE(r) << r.error();
    // Equality checks both sides: the pool reached the number asked for and did not go beyond it.
    EXPECT_EQ(most, want);
}

TEST(Scan, MeasuresTheEyesOfCachedPhotosOnce) {
    Shoot shoot(8);
    struct Case {
        const char* name;
        std::optional<std::string> eye_method;
        bool utility;
        const char* want;
    };
    // Without eye models a MediaPipe measurement falls back to the vision value; a
    // utility image keeps the vision value as its own.
    const Case cases[] = {{"vision", std::nullopt, false, "vision"},
                          {"mediapipe", "mediapipe", false, "mediapipe-fallback"},
                          {"mediapipe utility", "mediapipe", true, "mediapipe"}};
    for (const auto& c : cases) {
        ScanBench s;
        Analysis a;
        // Gives the cached photos a face; this first scan has no vision launcher, so their eyes
        // are left to be measured later.
        a.face_count = 1;
        ASSERT_TRUE(engine::scan(s.engine, options(shoot), a.services()));
        auto launcher = std::make_unique<fakes::VisionLauncher>();
        auto* fake = launcher.get();
        engine::VisionResult answer;
        // The two values differ, so the 0.25 expected below shows which of them is kept.
        answer.eyes = {0.75f, 0.25f};
        answer.utility = c.utility;
        fake->answer = answer;
        engine::ScopedRegistration<engine::VisionLauncher> vision(engine::VISION_LAUNCHER, std::move(launcher));
        auto o = options(shoot);
        o.eye_method = c.eye_method;
        auto r = engine::scan(s.engine, o, a.services());
        ASSERT_TRUE(r) << c.name;
        // Still the 8 calls of the first scan: the eyes are measured without analysing the photos
        // again.
        EXPECT_EQ(a.calls.load(), 8) << c.name;
        for (const auto& p : *r) {
            EXPECT_EQ(p.eye_method, c.want) << c.name;
            EXPECT_EQ(p.eyes_open, 0.25f) << c.name;
        }
        auto again = engine::scan(s.engine, o, a.services());
        ASSERT_TRUE(again);
        EXPECT_EQ((*again)[0].eye_method, c.want) << c.name;
        EXPECT_EQ(fake->starts.load(), 1) << c.name;  // nothing left to measure: no helpers started
    }
}

// One vision pool serves both the analysis of new photos and the eye pass of cached ones,
// and the eye models are loaded for the new photos too.
TEST(Scan, StartsTheVisionHelpersOnceAndLoadsTheEyeModelsForNewPhotos) {
    Shoot shoot(6);
    ScanBench s;
    Analysis a;
    a.face_count = 1;
    ASSERT_TRUE(engine::scan(s.engine, options(shoot), a.services()));  // cached, eyes not measured yet
    fs::create_directories(s.engine->models_folder);
    // Small models made by the fixture stand in for the two eye models; list_models then has to
    // run after both files are in place.
    fs::copy_file(testsupport::model(eyefixture::landmark_spec(128.0f, 128.0f, 4.0f)),
                  s.engine->models_folder / "face_landmarks.onnx");
    fs::copy_file(testsupport::model(eyefixture::blendshape_spec(0.1f, 0.1f)),
                  s.engine->models_folder / "face_blendshapes.onnx");
    testsupport::list_models(s.engine->models_folder);
    // The one photo that is not cached, so this scan has both kinds of work: 1 analysis and 6 eye
    // measurements.
    auto fresh = shoot.root / "later" / "new.jpg";
    fs::create_directories(fresh.parent_path());
    fs::copy_file(shoot.photos.front(), fresh);

    auto launcher = std::make_unique<fakes::VisionLauncher>();
    auto* fake = launcher.get();
    engine::VisionResult answer;
    answer.eyes = {0.75f, 0.25f};
    fake->answer = answer;
    engine::ScopedRegistration<engine::VisionLauncher> vision(engine::VISION_LAUNCHER, std::move(launcher));
    auto o = options(shoot);
    o.eye_method = "mediapipe";
    auto r = engine::scan(s.engine, o, a.services());
    ASSERT_TRUE(r) << r.error();
    // 6 from the first scan and 1 for the new photo.
    EXPECT_EQ(a.calls.load(), 7);
    EXPECT_EQ(fake->starts.load(), 1);
    EXPECT_TRUE(s.engine->eye_models.with([](auto& slot) { return slot != nullptr; }));
}

// Run by ScanRestart below in a child process: scans and is killed part-way through.
TEST(ScanChild, KilledPartWay) {
    const char* root = std::getenv("ZL_SCAN_CHILD_ROOT");
    // In an ordinary run of the tests the variable is not set and the test does nothing.
    // ScanRestart sets it together with the other two, which are read without a check.
    if (!root) GTEST_SKIP() << "only as a child of ScanRestart";
    const char* data = std::getenv("ZL_SCAN_CHILD_DATA");
    int kill_at = std::atoi(std::getenv("ZL_SCAN_CHILD_KILL"));
    engine::ScopedRegistration<engine::ImageHelper> helper{engine::IMAGE_HELPER,
                                                           std::make_unique<fakes::ImageHelper>()};
    // Must be the same layout as in ScanRestart, which looks for the cache in this folder
    // afterwards.
    engine::Folders f{data, fs::path(data) / "thumbs", fs::path(data) / "models", fs::path(data) / "models"};
    auto e = std::make_shared<engine::Engine>(f, "test", engine::EventSink{});
    Analysis a;
    a.on_call = [&](int n) {
        // SIGKILL cannot be caught, so no destructor runs and no buffer is flushed: what is on
        // disk is what the scan had already stored.
        if (n == kill_at) raise(SIGKILL);
    };
    ScanOptions o;
    o.key = "p";
    o.folders = {root};
    (void)engine::scan(e, o, a.services());
}

TEST(ScanRestart, AKilledScanLosesNoStoredResultAndFinishesNextTime) {
    Shoot shoot(150);
    testsupport::TempDir data;
    std::mt19937 rng(std::random_device{}());
    // A different point each run, printed when a check fails. From 40 on, at least one batch of 25
    // is complete, and up to 140 the scan of 150 is still unfinished.
    int kill_at = std::uniform_int_distribution<int>(40, 140)(rng);
    setenv("ZL_SCAN_CHILD_ROOT", shoot.root.c_str(), 1);
    setenv("ZL_SCAN_CHILD_DATA", data.path().c_str(), 1);
    setenv("ZL_SCAN_CHILD_KILL", std::to_string(kill_at).c_str(), 1);
    setenv("ZL_SCAN_THREADS", "1", 1);
    // Starts this same test program again with a filter that picks the child test; the child gets
    // its settings from the environment set above.
    auto child = testsupport::run({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=ScanChild.*"});
    // Without the variable, ScanChild skips itself if it runs later in this process, instead of
    // killing it.
    unsetenv("ZL_SCAN_CHILD_ROOT");
    unsetenv("ZL_SCAN_THREADS");
    // A death by signal is reported as 128 plus the signal's number.
    EXPECT_EQ(child.status, 128 + SIGKILL) << child.out;

    // With one thread, every full batch of 25 before the kill was acknowledged.
    size_t acknowledged = static_cast<size_t>((kill_at - 1) / 25) * 25;
    // Read straight from the folder, before any engine opens it. Killed at 76, 75 photos were done
    // and three batches count, 75; killed at 75, only 74 were done and two batches count, 50.
    auto loaded = cache::load(data / cache::kSnapshotName);
    // At least, not exactly: a batch also goes out when ten seconds have passed, so more may have
    // been stored.
    EXPECT_GE(loaded.entries.size(), acknowledged) << "killed at " << kill_at;

    applog::ScopedLogDir logs{data.path()};
    engine::ScopedRegistration<engine::ImageHelper> helper{engine::IMAGE_HELPER,
                                                           std::make_unique<fakes::ImageHelper>()};
    engine::Folders f{data.path(), data / "thumbs", data / "models", data / "models"};
    auto e = std::make_shared<engine::Engine>(f, "test", engine::EventSink{});
    // Kept as a number because the loaded entries are released on the next line, before the scan
    // opens the same cache.
    size_t before = loaded.entries.size();
    { auto drop = std::move(loaded); }
    Analysis a;
    ScanOptions o;
    o.key = "p";
    o.folders = {shoot.root.string()};
    auto r = engine::scan(e, o, a.services());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(paths(*r), shoot.photos);
    // Exactly the photos without a stored result are analysed: with 75 stored it is 75 calls, so
    // no stored result is redone and no photo is left out.
    EXPECT_EQ(static_cast<size_t>(a.calls.load()), 150 - before) << "killed at " << kill_at;
}
