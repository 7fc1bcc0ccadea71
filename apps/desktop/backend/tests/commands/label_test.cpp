#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "commands/label.h"
#include "fixture.h"
#include "taste/ops.h"

namespace {

using cmdtest::object;
using cmdtest::strings;
namespace fs = std::filesystem;

class RecordLabel : public cmdtest::Workspace {
protected:
    Result<json::Value> label(const std::string& path, json::Value mark, json::Value style = json::Value()) {
        return call("record_label", object({{"path", path}, {"label", std::move(mark)}, {"style", std::move(style)}}));
    }
    // Waits until no relearning is due any more (up to a minute, a limit only a relearning
    // that never comes reaches).
    void settle() {
        auto& r = lib::label_retrainer(state);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (r.pending() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(r.pending(), 0u);
    }
    std::string styles_file() { return testsupport::read_file(data / "styles.json"); }
};

uint64_t n(const json::Value& v, const char* key) { return *v.find(key)->get_u64(); }

TEST_F(RecordLabel, LabelsAreCountedAtOnceAndReplaceEachOther) {
    auto keep = label("/p/a.jpg", json::Value(true));
    ASSERT_TRUE(keep) << keep.error();
    EXPECT_EQ(json::to_string(*keep).substr(0, 40), R"({"labels":1,"keeps":1,"rejects":0,"refs")");
    EXPECT_EQ(n(*label("/p/a.jpg", json::Value(true)), "labels"), 1u);
    auto flipped = label("/p/a.jpg", json::Value(false));
    EXPECT_EQ(n(*flipped, "keeps"), 0u);
    EXPECT_EQ(n(*flipped, "rejects"), 1u);
    EXPECT_EQ(n(*call("record_label", object({{"path", "/p/a.jpg"}})), "labels"), 0u);
    EXPECT_EQ(n(*label("/p/none.jpg", json::Value()), "labels"), 0u) << "removing no label changes nothing";
    // An unknown style labels the default one.
    EXPECT_EQ(n(*label("/p/b.jpg", json::Value(true), json::Value("s-none")), "labels"), 1u);
    auto bad = call("record_label", object({{"path", "/p/a.jpg"}, {"label", "keep"}}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid args `label` for command `record_label`: invalid type: string \"keep\", expected a boolean");
}

TEST_F(RecordLabel, ABurstOfLabelsRelearnsItsStyleOnceAndEveryStyleGetsItsOwn) {
    // Absent, empty and the default style's own id all teach the default style: one timer.
    const std::string default_id = state.engine->styles.with([](prefs::Styles& s) { return s.list.front().id; });
    ASSERT_TRUE(label("/p/1.jpg", json::Value(true)));
    ASSERT_TRUE(label("/p/2.jpg", json::Value(true), json::Value("")));
    ASSERT_TRUE(label("/p/3.jpg", json::Value(true), json::Value(default_id)));
    settle();
    EXPECT_EQ(lib::label_retrainer(state).retrains(), 1u);
    EXPECT_NE(styles_file().find("/p/3.jpg"), std::string::npos) << "the relearning saved the styles";

    auto list = state.engine->styles.with([](prefs::Styles& s) { return s.list.size(); });
    ASSERT_EQ(list, 1u);
    prefs::style_create(*state.engine, "Second");
    const std::string second = state.engine->styles.with([](prefs::Styles& s) { return s.list.back().id; });
    ASSERT_TRUE(label("/p/4.jpg", json::Value(false)));
    ASSERT_TRUE(label("/p/5.jpg", json::Value(true), json::Value(second)));
    settle();
    EXPECT_EQ(lib::label_retrainer(state).retrains(), 3u) << "a label of another style cancels nothing";
    EXPECT_NE(styles_file().find("/p/4.jpg"), std::string::npos);
    EXPECT_NE(styles_file().find("/p/5.jpg"), std::string::npos);
}

TEST_F(RecordLabel, LabelsWithinTheDelayAreSavedWhenTheProgramQuits) {
    ASSERT_TRUE(label("/p/last.jpg", json::Value(true)));
    EXPECT_EQ(styles_file().find("/p/last.jpg"), std::string::npos);
    lib::flush_pending_labels(state);
    EXPECT_NE(styles_file().find("/p/last.jpg"), std::string::npos);
    EXPECT_EQ(lib::label_retrainer(state).pending(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(lib::label_retrainer(state).retrains(), 1u) << "the flushed style is not relearned twice";
}

TEST_F(RecordLabel, AFlushWhileAnotherIsUnderWayReturnsOnlyOnceThatOneSaved) {
    // The quit flushes on its own thread while the program's end flushes again: the second
    // must not return, and let the program end, before the first one's relearning saved.
    // The styles are held so that the first flush stays inside its relearning.
    ASSERT_TRUE(label("/p/quit.jpg", json::Value(true)));
    std::promise<void> release;
    std::promise<void> held;
    std::thread holder([&] {
        state.engine->styles.with([&](prefs::Styles&) {
            held.set_value();
            release.get_future().wait();
        });
    });
    held.get_future().wait();
    std::thread quitting([&] { lib::flush_pending_labels(state); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::atomic<bool> ended{false};
    std::thread ending([&] {
        lib::flush_pending_labels(state);
        ended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(ended) << "the second flush returned while the first was still relearning";
    release.set_value();
    quitting.join();
    ending.join();
    holder.join();
    EXPECT_NE(styles_file().find("/p/quit.jpg"), std::string::npos);
    EXPECT_EQ(lib::label_retrainer(state).pending(), 0u);
}

class LearnFromFolder : public cmdtest::Workspace {};

TEST_F(LearnFromFolder, ReadablePhotosBecomeTheStylesReferencesWithProgress) {
    photos(dir / "refs", 6);
    auto r = call("learn_from_folder", object({{"dir", (dir / "refs").string()}}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(n(*r, "refs"), 6u);
    EXPECT_EQ(*testsupport::member(*r, "refs_from").get_string(), (dir / "refs").string());
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (const auto& e : events.named("reference-progress"))
        got.emplace_back(n(e.payload, "done"), n(e.payload, "total"));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 6}, {4, 6}, {6, 6}}));
}

TEST_F(LearnFromFolder, TooFewReadablePhotosOrNoneChangeNothing) {
    auto good = photos(dir / "refs", 5);
    const std::string header = testsupport::read_file(good[0]).substr(0, 700);
    for (int i = 0; i < 5; ++i) {
        testsupport::write_file(dir / "refs" / ("broken-" + std::to_string(i) + ".jpg"), header + std::string(20000, 'Z'));
    }
    auto r = call("learn_from_folder", object({{"dir", (dir / "refs").string()}, {"quality", "Fast"}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "at least 6 readable photos are needed to learn from a folder");
    EXPECT_EQ(events.count("reference-progress"), 4u);  // 0, 4, 8 and 10 of 10
    events.clear();
    auto none = call("learn_from_folder", object({{"dir", (dir / "missing").string()}}));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no photos in that folder");
    EXPECT_EQ(events.count("reference-progress"), 0u);
    auto info = state.engine->styles.with([](prefs::Styles& s) { return prefs::info(s.pick(std::nullopt).prefs); });
    EXPECT_EQ(info.refs, 0u);
}

}  // namespace
