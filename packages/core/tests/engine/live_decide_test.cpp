#include "engine/live_decide.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>

#include "json/json.h"
#include "testsupport.h"

namespace {

using namespace std::chrono_literals;
using photo::Photo;
using std::chrono::milliseconds;

// Events as the web UI would get them.
struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::string, json::Value>> events;

    size_t count() {
        std::lock_guard g(m);
        return events.size();
    }
};

// The worker's time: each pass reads the clock twice (start and end), and the end lies
// the next scripted pass length after the start. Sleeps return at once, recorded.
struct FakeTime {
    std::mutex m;
    std::condition_variable cv;
    std::chrono::steady_clock::time_point t{};
    std::deque<milliseconds> pass_lengths;
    std::vector<milliseconds> sleeps;
    int now_calls = 0;
    std::function<void()> on_first_now;  // runs (outside the lock) when a pass starts the first time
    bool hold_sleep = false;             // a sleep waits until released
    bool sleeping = false;

    engine::DecideClock clock(const std::shared_ptr<FakeTime>& self) {
        engine::DecideClock c;
        c.now = [self] {
            std::function<void()> hook;
            std::chrono::steady_clock::time_point at;
            {
                std::lock_guard g(self->m);
                if (self->now_calls % 2 == 1) {
                    const milliseconds d = self->pass_lengths.empty() ? 0ms : self->pass_lengths.front();
                    if (!self->pass_lengths.empty()) self->pass_lengths.pop_front();
                    self->t += d;
                }
                if (self->now_calls == 0) hook = std::move(self->on_first_now);
                ++self->now_calls;
                at = self->t;
            }
            if (hook) hook();
            self->cv.notify_all();
            return at;
        };
        c.sleep = [self](milliseconds d) {
            std::unique_lock g(self->m);
            self->sleeps.push_back(d);
            self->sleeping = true;
            self->cv.notify_all();
            self->cv.wait(g, [&] { return !self->hold_sleep; });
            self->sleeping = false;
        };
        return c;
    }

    // Waits until `n` clock readings were made (a pass that ends reads it twice).
    void wait_now_calls(int n) {
        std::unique_lock g(m);
        ASSERT_TRUE(cv.wait_for(g, 60s, [&] { return now_calls >= n; })) << "worker never got to reading " << n;
    }
};

// A photo of its own group and scene; its score is 0.55 + 0.45 x ai.
Photo photo_at(std::string path, int64_t taken_at, float ai) {
    Photo p;
    p.path = std::move(path);
    p.taken_at = taken_at;
    p.ai_score = ai;
    p.sharp_score = 1.0f;
    p.expo_score = 1.0f;
    return p;
}

struct Rig {
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    std::shared_ptr<FakeTime> time = std::make_shared<FakeTime>();
    std::shared_ptr<engine::Engine> engine;

    Rig() {
        auto r = rec;
        engine = std::make_shared<engine::Engine>(engine::Folders{}, "test",
                                                  [r](std::string_view name, const json::Value& payload) {
                                                      {
                                                          std::lock_guard g(r->m);
                                                          r->events.emplace_back(std::string(name), payload);
                                                      }
                                                      r->cv.notify_all();
                                                  });
    }

    engine::DecideSettings settings(float keep_ratio) {
        engine::DecideSettings s;
        s.keep_ratio = keep_ratio;
        s.clock = time->clock(time);
        return s;
    }

    // path -> state of each photo in event k.
    std::map<std::string, std::string> event(size_t k) {
        std::lock_guard g(rec->m);
        std::map<std::string, std::string> out;
        EXPECT_EQ(rec->events.at(k).first, "scan-decide");
        for (const auto& item : *rec->events.at(k).second.get_array()) {
            out[*testsupport::member(item, "path").get_string()] = *testsupport::member(testsupport::member(item, "decision"), "state").get_string();
        }
        return out;
    }
};

TEST(LiveDecide, WaitIsThreeTimesThePassWithinItsLimits) {
    struct Case {
        std::chrono::steady_clock::duration pass;
        milliseconds wait;
    };
    const Case cases[] = {{0ms, 400ms},     {100ms, 400ms}, {134ms, 402ms}, {200ms, 600ms},
                          {1000ms, 3000ms}, {5s, 3000ms},   {-20ms, 400ms}};
    for (const auto& c : cases) EXPECT_EQ(engine::next_decide_wait(c.pass), c.wait) << c.pass.count();
}

TEST(LiveDecide, CachedPhotosAreSentOnceAndTheFinishAddsNothing) {
    Rig rig;
    engine::LiveDecide live(rig.settings(0.3f), rig.engine,
                            {photo_at("/a", 0, 1.0f), photo_at("/b", 1000, 1.0f), photo_at("/c", 2000, 0.0f)});
    rig.time->wait_now_calls(2);
    live.finish();
    ASSERT_EQ(rig.rec->count(), 1u);
    EXPECT_EQ(rig.event(0), (std::map<std::string, std::string>{{"/a", "keep"}, {"/b", "review"}, {"/c", "reject"}}));
    EXPECT_EQ(rig.time->sleeps, std::vector<milliseconds>{400ms});
    // The event's exact form: keys in byte order, parameters only where a reason has them.
    Rig one;
    engine::LiveDecide solo(one.settings(0.5f), one.engine, {photo_at("/a", 0, 1.0f)});
    one.time->wait_now_calls(2);
    solo.finish();
    ASSERT_EQ(one.rec->count(), 1u);
    EXPECT_EQ(json::to_string(one.rec->events[0].second),
              R"([{"decision":{"manual":false,"reasons":[{"k":"reason.keepSolo","p":{"score":100}}],)"
              R"("state":"keep"},"path":"/a"}])");
}

TEST(LiveDecide, SendsOnlyChangedStatesAndWaitsByThePassLength) {
    Rig rig;
    rig.time->pass_lengths = {200ms, 1500ms, 100ms, -50ms};
    engine::LiveDecide live(rig.settings(0.5f), rig.engine, {photo_at("/x", 0, 0.8f)});
    using States = std::map<std::string, std::string>;
    rig.time->wait_now_calls(2);
    ASSERT_EQ(rig.rec->count(), 1u);
    EXPECT_EQ(rig.event(0), (States{{"/x", "keep"}}));

    // A better photo arrives: x drops to review, y is new.
    live.add(photo_at("/y", 10000, 1.0f));
    rig.time->wait_now_calls(4);
    ASSERT_EQ(rig.rec->count(), 2u);
    EXPECT_EQ(rig.event(1), (States{{"/x", "review"}, {"/y", "keep"}}));

    // A weak twin of y (same group): two keeps now, so x is back; y stays keep with a new
    // reason (group keep) and is not sent.
    live.add(photo_at("/y2", 10010, 0.0f));
    rig.time->wait_now_calls(6);
    ASSERT_EQ(rig.rec->count(), 3u);
    EXPECT_EQ(rig.event(2), (States{{"/x", "keep"}, {"/y2", "reject"}}));

    // Another top photo pushes x back to review.
    live.add(photo_at("/w", 20000, 1.0f));
    rig.time->wait_now_calls(8);
    ASSERT_EQ(rig.rec->count(), 4u);
    EXPECT_EQ(rig.event(3), (States{{"/w", "keep"}, {"/x", "review"}}));

    // The finish makes its last pass at once, without a wait: five photos give three keeps.
    live.add(photo_at("/v", 30000, 0.0f));
    live.finish();
    ASSERT_EQ(rig.rec->count(), 5u);
    EXPECT_EQ(rig.event(4), (States{{"/v", "reject"}, {"/x", "keep"}}));
    // The worker may already have begun its wait for /v when the finish comes; the finish cuts
    // that wait short, so the waits asked for are the four above and at most that one more.
    auto sleeps = rig.time->sleeps;
    if (sleeps.size() == 5 && sleeps.back() == 400ms) sleeps.pop_back();
    EXPECT_EQ(sleeps, (std::vector<milliseconds>{400ms, 600ms, 3000ms, 400ms}));
}

TEST(LiveDecide, APassThatGivesTheSameStatesSendsNothing) {
    Rig rig;
    engine::LiveDecide live(rig.settings(0.5f), rig.engine, {photo_at("/a", 0, 1.0f), photo_at("/b", 1000, 0.0f)});
    rig.time->wait_now_calls(2);
    // A copy of b under another path changes nobody else's state: only it is sent.
    live.add(photo_at("/c", 2000, 0.0f));
    rig.time->wait_now_calls(4);
    live.finish();
    ASSERT_EQ(rig.rec->count(), 2u);
    EXPECT_EQ(rig.event(1), (std::map<std::string, std::string>{{"/c", "reject"}}));
}

TEST(LiveDecide, AnEmptyListSendsNothing) {
    Rig rig;
    engine::LiveDecide live(rig.settings(0.5f), rig.engine, {});
    rig.time->wait_now_calls(2);
    live.finish();
    EXPECT_EQ(rig.rec->count(), 0u);
}

TEST(LiveDecide, StoppingDuringAPassSendsNothingMore) {
    Rig rig;
    std::weak_ptr<engine::DecideWorker> state;
    rig.time->on_first_now = [&state] {
        if (auto s = state.lock()) s->set_stop();
    };
    engine::DecideSettings settings = rig.settings(0.5f);
    auto worker = std::make_shared<engine::DecideWorker>(std::vector<Photo>{photo_at("/a", 0, 1.0f)});
    state = worker;
    std::thread t(engine::decide_worker, std::move(settings), worker, rig.engine);
    t.join();  // the worker ends by itself after the computed pass
    EXPECT_EQ(rig.rec->count(), 0u);
    EXPECT_EQ(rig.time->now_calls, 2);
}

TEST(LiveDecide, AbandonedWorkerEndsAfterItsWaitWithoutSending) {
    Rig rig;
    rig.time->hold_sleep = true;
    auto live = std::make_unique<engine::LiveDecide>(rig.settings(0.5f), rig.engine,
                                                     std::vector<Photo>{photo_at("/a", 0, 1.0f)});
    {
        std::unique_lock g(rig.time->m);
        ASSERT_TRUE(rig.time->cv.wait_for(g, 60s, [&] { return rig.time->sleeping; }));
    }
    const std::shared_ptr<engine::DecideWorker> state = live->state();
    live->abandon();
    live.reset();
    {
        std::lock_guard g(rig.time->m);
        rig.time->hold_sleep = false;
    }
    rig.time->cv.notify_all();
    // The thread lets go of the shared state when it ends.
    for (int i = 0; i < 1000 && state.use_count() > 1; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(state.use_count(), 1);
    EXPECT_EQ(rig.rec->count(), 0u);
    EXPECT_EQ(rig.time->now_calls, 0);
}

}  // namespace
