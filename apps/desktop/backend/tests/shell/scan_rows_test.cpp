/*
 * Checks the sink that turns engine events into JSON text for a delivery function and, while a
 * scan slot is held, also keeps a copy of each photo row by its path. The rows and the slot count
 * sit in one process-wide table: taking a slot opens it for copies, and releasing the last slot
 * empties it. The tests therefore look at two results of each event, the delivered text and the
 * table. The fixture records the deliveries and gives back slots that a test left held.
 */
#include "shell/scan_rows.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

json::Value photo(std::string path, int stars) {
    return json::Value(json::Object({{"path", std::move(path)}, {"stars", stars}}));
}

// The lock guards deliveries from several threads. The tests read the events without it, so they
// must join their threads first.
struct Emitted {
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> events;
};

class EventSink : public ::testing::Test {
protected:
    // Some tests end with a slot still held. Left so, it would break the checks that expect no
    // copies while no scan runs, in whatever order the tests run.
    void TearDown() override {
        // Leave the process-wide table as every test found it.
        while (lib::with_scan_rows([](lib::ScanRows& t) { return t.running; }) > 0) lib::release_scan_slot();
        lib::release_scan_slot();
    }
    std::shared_ptr<Emitted> out = std::make_shared<Emitted>();
    // The lambda takes its own share of the record, so the record lives as long as the sink. It
    // reads the member above, which must stay declared first.
    engine::EventSink sink = lib::make_event_sink([o = out](std::string_view name, std::string payload) {
        std::lock_guard lock(o->m);
        o->events.emplace_back(name, std::move(payload));
    });
};

TEST_F(EventSink, EveryEventIsDeliveredAsJsonText) {
    sink("nas-changed", json::Value(json::Object({{"id", "n1"}})));
    sink("menu", json::Value("undo"));
    ASSERT_EQ(out->events.size(), 2u);
    EXPECT_EQ(out->events[0], (std::pair<std::string, std::string>{"nas-changed", R"({"id":"n1"})"}));
    EXPECT_EQ(out->events[1], (std::pair<std::string, std::string>{"menu", R"("undo")"}));
}

TEST_F(EventSink, PhotosAreCopiedOnlyWhileAVisibleScanRuns) {
    sink("scan-photos", json::Value(json::Array{photo("/a.jpg", 1)}));
    EXPECT_EQ(lib::scan_row_count(), 0u);

    lib::take_scan_slot();
    struct Case {
        const char* name;
        json::Value payload;
        size_t rows_after;
    };
    // The expected counts build up from case to case: three rows, then a fourth, then 4
    // throughout. Event names must match exactly, so a longer, a shorter and a differently cased
    // name add nothing.
    std::vector<Case> cases;
    cases.push_back(
        {"scan-photos", json::Value(json::Array{photo("/a.jpg", 1), photo("/b.jpg", 2), photo("/c.jpg", 3)}), 3});
    cases.push_back({"scan-photo", photo("/d.jpg", 4), 4});
    cases.push_back({"scan-photo", json::Value(json::Object({{"stars", 1}})), 4});                    // no path
    cases.push_back({"scan-photo", json::Value(json::Object({{"path", 7}})), 4});                     // path not text
    cases.push_back({"scan-photos", json::Value(json::Array{json::Value(1), json::Value("x")}), 4});  // not objects
    cases.push_back({"scan-photos-extra", photo("/e.jpg", 5), 4});
    cases.push_back({"Scan-Photo", photo("/f.jpg", 5), 4});
    cases.push_back({"scan-phot", photo("/g.jpg", 5), 4});
    cases.push_back({"scan-photo", photo("/a.jpg", 9), 4});  // the later copy replaces the earlier
    for (auto& c : cases) {
        sink(c.name, c.payload);
        EXPECT_EQ(lib::scan_row_count(), c.rows_after) << c.name << " " << json::to_string(c.payload);
    }
    // Nine cases and the one event sent before the slot was taken make ten deliveries.
    EXPECT_EQ(out->events.size(), cases.size() + 1);  // everything is delivered either way

    auto a = lib::take_scan_row("/a.jpg");
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, photo("/a.jpg", 9));
    EXPECT_FALSE(lib::take_scan_row("/a.jpg"));  // taken out
    EXPECT_FALSE(lib::take_scan_row("/e.jpg"));
    EXPECT_EQ(lib::scan_row_count(), 3u);
}

TEST_F(EventSink, RowsLiveUntilTheLastSlotIsReleased) {
    lib::take_scan_slot();
    lib::take_scan_slot();
    sink("scan-photo", photo("/a.jpg", 1));
    lib::release_scan_slot();
    EXPECT_EQ(lib::scan_row_count(), 1u);  // the other scan still holds a slot
    lib::release_scan_slot();
    EXPECT_EQ(lib::scan_row_count(), 0u);  // rows nobody took are dropped too
    lib::release_scan_slot();              // a release without a slot stays at zero
    EXPECT_EQ(lib::with_scan_rows([](lib::ScanRows& t) { return t.running; }), 0u);
    // Had the extra release wrapped the count below zero, a scan would seem to be running and this
    // row would be kept.
    sink("scan-photo", photo("/a.jpg", 1));
    EXPECT_EQ(lib::scan_row_count(), 0u);
}

TEST_F(EventSink, ManyThreadsEmitAtOnce) {
    lib::take_scan_slot();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // The remainder gives each thread 50 paths, each sent four times, so 1600 photo
                // events leave 400 rows. With the progress events every thread delivers 400,
                // together 3200.
                sink("scan-photo", photo("/p" + std::to_string(t) + "-" + std::to_string(i % 50) + ".jpg", i));
                sink("scan-progress", json::Value(json::Object({{"done", i}})));
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(lib::scan_row_count(), 8u * 50u);
    EXPECT_EQ(out->events.size(), 8u * 400u);
}

TEST_F(EventSink, ADeliveryThatFailsIsDropped) {
    // The sink swallows what the delivery throws, so a host that is gone does not stop the code
    // that sent the event.
    auto throwing = lib::make_event_sink([](std::string_view, std::string) { throw std::runtime_error("gone"); });
    EXPECT_NO_THROW(throwing("menu", json::Value("undo")));
    auto without = lib::make_event_sink(nullptr);
    EXPECT_NO_THROW(without("menu", json::Value("undo")));
}

}  // namespace
