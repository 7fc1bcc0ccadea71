// The helper child process against the scriptable fake helper: numbered requests,
// the end of the answer stream, time-outs, the release, and the descriptors.
#include "helpers/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "helpers/image_client.h"
#include "helpers/test_util.h"
#include "testsupport.h"

namespace {

using namespace std::chrono_literals;
using helpertest::fake_program;
using lib::ServeProcess;

std::shared_ptr<ServeProcess> spawn_fake(const std::vector<std::string>& args = {"serve"}) {
    return ServeProcess::spawn({fake_program(), args, "", 1 << 20}, lib::image_reply_reader);
}

// A decode request for the fake: its path picks the answer.
lib::DecodeMessage ask(ServeProcess& p, const std::string& what, std::chrono::milliseconds limit = 60s,
                       bool* answered = nullptr) {
    auto r = p.call(
        [&](uint64_t id, lib::RequestSink& out) {
            return out.write(lib::decode_request(id, lib::DecodeSettings{}, 1024, what));
        },
        limit, 1024);
    if (answered) *answered = r.has_value();
    return r ? std::move(*r) : std::nullopt;
}

// A request on another thread; its future tells whether any answer came.
std::future<bool> waiter(ServeProcess& p, const std::string& what, std::chrono::milliseconds limit) {
    return std::async(std::launch::async, [&p, what, limit] {
        bool answered = true;
        ask(p, what, limit, &answered);
        return answered;
    });
}

TEST(HelperProcess, NumbersRequestsFromOneAndMatchesAnswers) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv log("FAKE_HELPER_LOG", (dir / "log").string());
    auto p = spawn_fake();
    ASSERT_TRUE(p);
    for (unsigned i = 1; i <= 3; ++i) {
        auto img = ask(*p, "ok:3:" + std::to_string(i));
        ASSERT_TRUE(img);
        EXPECT_EQ(img->image.width, 3u);
        EXPECT_EQ(img->image.height, i);
        EXPECT_EQ(img->source_width, 6u);
        ASSERT_EQ(img->image.pixels.size(), 9u * i);
        // The fake's pixel bytes carry the id the answer was made for.
        EXPECT_EQ(img->image.pixels[0], i % 251);
    }
    auto lines = helpertest::log_lines(dir / "log");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1].rfind("{\"hw\":false,\"id\":1,", 0), 0u) << lines[1];
    EXPECT_NE(lines[2].find("\"id\":2,"), std::string::npos);
    EXPECT_NE(lines[3].find("\"id\":3,"), std::string::npos);
    EXPECT_FALSE(p->dead());
}

TEST(HelperProcess, WaitersFailAtOnceWhenTheChildExits) {
    auto p = spawn_fake();
    ASSERT_TRUE(p);
    // Every request's limit starts after this, so one that waited for it ends after t0 + limit.
    constexpr auto limit = 30s;
    const auto t0 = lib::Clock::now();
    std::vector<std::future<bool>> waiters;
    for (int i = 0; i < 10; ++i) waiters.push_back(waiter(*p, "hang", limit));
    // Let the ten requests reach the child before it goes.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(waiter(*p, "exit", limit).get());
    for (auto& w : waiters) EXPECT_FALSE(w.get());
    EXPECT_LT(lib::Clock::now() - t0, limit);
    EXPECT_TRUE(p->dead());
}

TEST(HelperProcess, TimeOutKillsAndReapsTheChildAndWakesTheOthers) {
    auto p = spawn_fake();
    ASSERT_TRUE(p);
    const pid_t pid = p->pid();
    // The other's limit starts after t0: woken by the kill, it ends before t0 + its limit.
    constexpr auto other_limit = 30s;
    const auto t0 = lib::Clock::now();
    auto other = waiter(*p, "hang", other_limit);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(waiter(*p, "hang", 300ms).get());
    EXPECT_FALSE(other.get());
    EXPECT_LT(lib::Clock::now() - t0, other_limit);
    EXPECT_TRUE(p->dead());
    // Killed and reaped: not even a zombie is left under that pid.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(HelperProcess, AnAnswerLostWhileTheChildAnswersOthersFailsAloneWithinItsBound) {
    auto p = spawn_fake();
    ASSERT_TRUE(p);
    constexpr auto limit = 1s;
    // Another thread keeps the child answering, so the child is never silent for the limit;
    // the traffic stops once the lost answer's request has failed, or after 30 s.
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::thread traffic([&] {
        const auto give_up = lib::Clock::now() + 30s;
        while (!stop && lib::Clock::now() < give_up)
            if (ask(*p, "ok:1:1")) ++answered;
    });
    const auto t0 = lib::Clock::now();
    bool lost_answered = true;
    ask(*p, "hang", limit, &lost_answered);
    const auto waited = lib::Clock::now() - t0;
    stop = true;
    traffic.join();
    EXPECT_FALSE(lost_answered);
    EXPECT_LT(waited, lib::kWaitBoundLimits * limit + 5s);
    EXPECT_GT(answered.load(), 0);
    // Only that request failed: the child, still answering, was kept for the others.
    EXPECT_FALSE(p->dead());
    EXPECT_TRUE(ask(*p, "ok:1:1"));
}

TEST(HelperProcess, WritingToAGoneChildFailsWithoutEndingTheProgram) {
    auto p = spawn_fake();
    ASSERT_TRUE(p);
    ask(*p, "exit");
    // The child's input is closed now; large requests make the write itself fail.
    for (int i = 0; i < 3; ++i) {
        auto r = p->call([](uint64_t, lib::RequestSink& out) { return out.write(std::string(1 << 20, 'x')); }, 10s);
        EXPECT_FALSE(r.has_value());
    }
    EXPECT_TRUE(p->dead());
}

TEST(HelperProcess, ProgramThatCannotStartGivesNothing) {
    const size_t before = helpertest::baseline_fds();
    for (const char* program : {"/nonexistent/zl-image", "/dev/null", "/"}) {
        EXPECT_FALSE(ServeProcess::spawn({program, {"serve"}, "", 4096}, lib::image_reply_reader)) << program;
    }
    EXPECT_EQ(helpertest::open_fds(), before);
}

TEST(HelperProcess, AnotherChildHoldsNoneOfAHelpersPipes) {
    auto a = spawn_fake();
    auto b = spawn_fake();
    ASSERT_TRUE(a && b);
    // Once both have answered, they are past their start-up (the loader's own descriptors).
    ASSERT_TRUE(ask(*a, "ok:1:1"));
    ASSERT_TRUE(ask(*b, "ok:1:1"));
    std::set<std::string> pipes_of_a;
    for (const char* fd : {"0", "1"})
        pipes_of_a.insert(
            std::filesystem::read_symlink(std::filesystem::path("/proc") / std::to_string(a->pid()) / "fd" / fd)
                .string());
    for (const auto& e :
         std::filesystem::directory_iterator(std::filesystem::path("/proc") / std::to_string(b->pid()) / "fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(e.path(), ec).string();
        EXPECT_FALSE(pipes_of_a.count(target)) << e.path() << " -> " << target;
        const int n = std::stoi(e.path().filename().string());
        EXPECT_LE(n, 2) << "child inherited descriptor " << n << " -> " << target;
    }
}

TEST(HelperProcess, DroppingHandlesWhileAnswersArriveNeitherHangsNorLeaks) {
    const size_t before = helpertest::baseline_fds();
    const int rounds = helpertest::iterations(30);
    for (int round = 0; round < rounds; ++round) {
        auto p = spawn_fake();
        ASSERT_TRUE(p);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) threads.emplace_back([p, t] { ask(*p, t % 2 ? "ok:8:8" : "unknown"); });
        // This thread lets go first, so the last holder is a requester or the reader itself.
        p.reset();
        for (auto& t : threads) t.join();
    }
    EXPECT_TRUE(helpertest::fds_settle_to(before)) << helpertest::describe_fds();
}

TEST(HelperProcess, ReleaseKillsAHealthyChild) {
    auto p = spawn_fake();
    ASSERT_TRUE(p);
    ASSERT_TRUE(ask(*p, "ok:1:1"));
    const pid_t pid = p->pid();
    p.reset();
    // The reader thread may hold the handle a moment longer while it hands over the answer.
    EXPECT_TRUE(helpertest::reaped_soon(pid));
}

}  // namespace
