// The vision helper client against the scriptable fake helper: how answer lines are
// read, what goes into a request, how the pool shares children out, restarts them on
// a budget and gives up on children that die, hang or answer nonsense.
#include "helpers/vision.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <set>
#include <thread>

#include "helpers/test_util.h"
#include "testsupport.h"

namespace {

using namespace std::chrono_literals;
using helpertest::fake_program;
using testsupport::ScopedEnv;
namespace fs = std::filesystem;

// A short limit, for the tests of what a request that runs into it does; every other test
// gives its fake the product's own, which only a request that gets no answer reaches (a fake
// child's first answer on a loaded machine may take longer than a short one).
constexpr vision::VisionLimits kShort{400ms};

// The pool's variables unset, and the fake's log in a fresh folder.
struct CleanEnv {
    testsupport::TempDir dir;
    ScopedEnv log{"FAKE_HELPER_LOG", (dir / "log").string()};
    ScopedEnv procs{"ZL_VISION_PROCS", std::nullopt};
    ScopedEnv trace{"ZL_VISION_TRACE", std::nullopt};
    ScopedEnv mode{"FAKE_VISION", std::nullopt};
    std::vector<std::string> lines() const { return helpertest::log_lines(dir / "log"); }
    // "vstart <pid> <args>" lines, the pid dropped.
    std::vector<std::string> start_args() const {
        std::vector<std::string> r;
        for (auto& l : lines())
            if (l.rfind("vstart ", 0) == 0) r.push_back(l.substr(l.find(' ', 7) + 1));
        return r;
    }
    // The start lines once `n` children have written theirs (at most a minute of waiting).
    std::vector<std::string> starts_of(size_t n) const {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (start_args().size() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        return start_args();
    }
    // Each request line (after the pid) with the pid of the child that got it.
    std::vector<std::pair<pid_t, std::string>> requests() const {
        std::vector<std::pair<pid_t, std::string>> r;
        for (auto& l : lines()) {
            if (l.rfind("vstart ", 0) == 0) continue;
            auto sp = l.find(' ');
            r.emplace_back(std::stoi(l.substr(0, sp)), l.substr(sp + 1));
        }
        return r;
    }
};

// A launcher over a copy of the fake program that the test may delete.
struct FakeLauncher {
    explicit FakeLauncher(const CleanEnv& env, vision::VisionLimits limits = {})
        : program(env.dir / "zl-vision"), launcher(program, limits) {
        fs::copy_file(fake_program(), program);
    }
    fs::path program;
    vision::VisionClientLauncher launcher;
};

lib::AnswerRead<vision::VisionMessage> read_line(std::string_view line) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    close(fds[1]);
    lib::ReplyStream in(fsys::Fd(fds[0], "pipe"), 64);
    return vision::reply_reader(line, in, [](uint64_t) { return std::nullopt; });
}

TEST(VisionClient, AnswerLines) {
    using Kind = lib::AnswerRead<vision::VisionMessage>::Kind;
    const std::string marks = "[[0,1,2,3,4,5,6,7,8,9,10,11,12,13]]";
    struct Case {
        std::string line;
        Kind kind;
        std::vector<bool> present;  // per image, when answered
    };
    const Case cases[] = {
        {"{\"id\":3,\"results\":[{\"ok\":false,\"error\":\"cannot decode image\"}]}\n", Kind::answer, {false}},
        {"{\"id\":3,\"results\":[]}\n", Kind::answer, {}},
        {"{\"id\":3,\"results\":[{\"ok\":true}]}\n", Kind::answer, {true}},  // no "aesthetic" here: still a result
        {"  {\"results\":[{\"ok\":true},{\"ok\":false}],\"id\":3,\"extra\":[1]} \r\n", Kind::answer, {true, false}},
        {"{\"id\":3,\"results\":[{\"ok\":true,\"aesthetic\":null,\"faces\":null,\"eyeBoxes\":null,\"faceMarks\":null,"
         "\"utility\":null,\"eyes\":null,\"error\":7}]}",
         Kind::answer,
         {true}},
        {"{\"id\":3,\"results\":[{\"ok\":true,\"faceMarks\":" + marks + "}]}\n", Kind::answer, {true}},
        // As the real helper writes it: numbers with more digits than a 32-bit float keeps.
        {"{\"id\":3,\"results\":[{\"ok\":true,\"utility\":false,\"faces\":[0.8864569990819898],\"eyes\":"
         "[0.315359477124183],\"eyeBoxes\":[[0.345703125,0.150390625,0.17578125,0.17578125]],\"faceMarks\":[["
         "0.345703125,0.150390625,0.17578125,0.17578125,0.396484375,0.1982421875,0.4814453125,0.20279947916666666,"
         "0.439453125,0.248046875,0.392578125,0.271484375,0.478515625,0.275390625]]}]}\n",
         Kind::answer,
         {true}},
        // Unreadable lines are skipped, not taken as the end of the stream.
        {"{\"id\":3,\"results\":[{\"ok\":true,\"eyeBoxes\":[[0.1,0.2,0.3]]}]}\n", Kind::skip, {}},
        {"{\"id\":3,\"results\":[{\"ok\":true,\"eyeBoxes\":[[0.1,0.2,0.3,0.4,0.5]]}]}\n", Kind::skip, {}},
        {"{\"id\":3,\"results\":[{\"ok\":true,\"faceMarks\":[[1,2,3]]}]}\n", Kind::skip, {}},
        {"{\"id\":3,\"results\":[{\"ok\":true,\"faces\":0.5}]}\n", Kind::skip, {}},
        {"{\"id\":3,\"results\":[{\"ok\":true,\"eyes\":[\"a\"]}]}\n", Kind::skip, {}},
        {"{\"id\":3,\"results\":[{\"ok\":true,\"utility\":1}]}\n", Kind::skip, {}},
        {"{\"id\":3,\"results\":[{\"ok\":\"yes\"}]}\n", Kind::skip, {}},
        {"{\"id\":3,\"results\":[{\"ok\":null}]}\n", Kind::skip, {}},
        {"{\"id\":3,\"results\":[{\"aesthetic\":0.5}]}\n", Kind::skip, {}},
        {"{\"id\":3,\"results\":[{\"ok\":true,\"ok\":true}]}\n", Kind::skip, {}},
        {"{\"id\":3,\"results\":[{\"ok\":true,\"faces\":[],\"faces\":[]}]}\n", Kind::skip, {}},
        {"{\"id\":3,\"id\":3,\"results\":[]}\n", Kind::skip, {}},
        {"{\"id\":3}\n", Kind::skip, {}},
        {"{\"results\":[]}\n", Kind::skip, {}},
        {"{\"id\":-3,\"results\":[]}\n", Kind::skip, {}},
        {"{\"id\":3,\"results\":{}}\n", Kind::skip, {}},
        {"{\"id\":3,\"results\":[]} x\n", Kind::skip, {}},
        {"[]\n", Kind::skip, {}},
        {"\n", Kind::skip, {}},
    };
    for (const auto& c : cases) {
        auto got = read_line(c.line);
        ASSERT_EQ(got.kind, c.kind) << c.line;
        if (c.kind != Kind::answer) continue;
        EXPECT_EQ(got.id, 3u);
        ASSERT_EQ(got.message.size(), c.present.size()) << c.line;
        for (size_t i = 0; i < c.present.size(); ++i) EXPECT_EQ(got.message[i].has_value(), c.present[i]) << c.line;
    }
}

TEST(VisionClient, AnswerValuesAndDefaults) {
    auto full = read_line(
        "{\"id\":9,\"results\":[{\"ok\":true,\"aesthetic\":0.25,\"utility\":true,\"faces\":[0.5,1],\"eyes\":[0.3],"
        "\"eyeBoxes\":[[0.1,0.2,0.3,0.4]],\"faceMarks\":[[0,1,2,3,4,5,6,7,8,9,10,11,12,13]]}]}\n");
    ASSERT_EQ(full.message.size(), 1u);
    const engine::VisionResult& v = *full.message[0];
    EXPECT_EQ(v.aesthetic, 0.25f);
    EXPECT_TRUE(v.utility);
    EXPECT_EQ(v.faces, (std::vector<float>{0.5f, 1.0f}));
    EXPECT_EQ(v.eyes, (std::vector<float>{0.3f}));
    ASSERT_EQ(v.eye_boxes.size(), 1u);
    EXPECT_EQ(v.eye_boxes[0], (std::array<float, 4>{0.1f, 0.2f, 0.3f, 0.4f}));
    ASSERT_EQ(v.face_marks.size(), 1u);
    EXPECT_EQ(v.face_marks[0][13], 13.0f);
    EXPECT_FALSE(v.eyes_final);

    auto bare = read_line("{\"id\":9,\"results\":[{\"ok\":true}]}");
    const engine::VisionResult& b = *bare.message[0];
    EXPECT_FALSE(b.aesthetic);
    EXPECT_FALSE(b.utility);
    EXPECT_TRUE(b.faces.empty() && b.eyes.empty() && b.eye_boxes.empty() && b.face_marks.empty());
    EXPECT_FALSE(b.eyes_final);
}

TEST(VisionClient, RequestLines) {
    EXPECT_EQ(vision::path_request_line(1, "/a\"b\\c\n\xff\xe7\x85\xa7.jpg"),
              "{\"id\":1,\"path\":\"/a\\\"b\\\\c\\n\xef\xbf\xbd\xe7\x85\xa7.jpg\"}\n");
    engine::RgbImage a{640, 480, {}}, b{1, 2, {}};
    EXPECT_EQ(vision::pixels_request_line(2, {&a}), "{\"id\":2,\"imgs\":[[640,480]]}\n");
    EXPECT_EQ(vision::pixels_request_line(18446744073709551615u, {&a, &b}),
              "{\"id\":18446744073709551615,\"imgs\":[[640,480],[1,2]]}\n");
}

TEST(VisionClient, ChildrenAndTheirParallelism) {
    struct Case {
        std::optional<std::string> procs;
        unsigned workers;
        engine::Compute compute;
        std::vector<std::string> starts;
    };
    const Case cases[] = {
        {std::nullopt, 4, engine::Compute::any, {"--par 4"}},
        {"2", 3, engine::Compute::any, {"--par 1", "--par 1"}},
        {"+3", 7, engine::Compute::cpu_only, {"--par 2 --cpu", "--par 2 --cpu", "--par 2 --cpu"}},
        {"0", 0, engine::Compute::any, {"--par 1"}},
        {"", 2, engine::Compute::any, {"--par 2"}},
        {"two", 2, engine::Compute::any, {"--par 2"}},
        {"-2", 2, engine::Compute::any, {"--par 2"}},
        {"2 ", 2, engine::Compute::any, {"--par 2"}},
        {"99999999999", 2, engine::Compute::any, {"--par 2"}},
    };
    for (const auto& c : cases) {
        CleanEnv env;
        ScopedEnv procs("ZL_VISION_PROCS", c.procs);
        FakeLauncher fake(env);
        auto pool = fake.launcher.start_pool(c.workers, c.compute);
        ASSERT_TRUE(pool) << c.procs.value_or("(unset)");
        EXPECT_EQ(pool->slot_pids().size(), c.starts.size());
        EXPECT_EQ(env.starts_of(c.starts.size()), c.starts) << c.procs.value_or("(unset)");
    }
}

TEST(VisionClient, TraceVariableChoosesWhereTheChildsErrorsGo) {
    std::error_code ec;
    const auto ours = fs::read_symlink("/proc/self/fd/2", ec);
    const std::pair<std::optional<std::string>, fs::path> cases[] = {
        {"1", ours}, {std::nullopt, "/dev/null"}, {"0", "/dev/null"}, {"1 ", "/dev/null"}};
    for (const auto& [value, target] : cases) {
        CleanEnv env;
        ScopedEnv trace("ZL_VISION_TRACE", value);
        FakeLauncher fake(env);
        auto pool = fake.launcher.start_pool(1, engine::Compute::any);
        ASSERT_TRUE(pool);
        ASSERT_TRUE(pool->analyze_path("face"));
        const auto fd2 = fs::path("/proc") / std::to_string(pool->slot_pids()[0]) / "fd" / "2";
        EXPECT_EQ(fs::read_symlink(fd2, ec), target) << value.value_or("(unset)");
    }
}

TEST(VisionClient, NoPoolWithoutTheProgram) {
    CleanEnv env;
    ScopedEnv procs("ZL_VISION_PROCS", "2");
    vision::VisionClientLauncher missing(env.dir / "zl-vision");
    EXPECT_FALSE(missing.start(env.dir.path(), 4, engine::Compute::any));
    vision::VisionClientLauncher empty{fs::path()};
    EXPECT_FALSE(empty.start(env.dir.path(), 4, engine::Compute::any));
    // Present but not a program: nothing starts.
    testsupport::write_file(env.dir / "text", "not a program");
    vision::VisionClientLauncher text(env.dir / "text");
    EXPECT_FALSE(text.start(env.dir.path(), 4, engine::Compute::any));
    EXPECT_TRUE(env.lines().empty());

    auto launcher = vision::make_vision_launcher(std::nullopt);
    ASSERT_TRUE(launcher);
    EXPECT_TRUE(launcher->program().empty());
    EXPECT_EQ(vision::make_vision_launcher(fs::path("/res"))->program(), fs::path("/res/bin/zl-vision"));
}

TEST(VisionClient, AnswersOfTheFake) {
    CleanEnv env;
    FakeLauncher fake(env);
    auto pool = fake.launcher.start_pool(2, engine::Compute::any);
    ASSERT_TRUE(pool);
    auto face = pool->analyze_path("face");
    ASSERT_TRUE(face);
    EXPECT_FALSE(face->aesthetic);
    EXPECT_EQ(face->faces, (std::vector<float>{0.8f}));
    EXPECT_EQ(face->face_marks.size(), 1u);
    auto pretty = pool->analyze_path("pretty");
    ASSERT_TRUE(pretty);
    EXPECT_EQ(pretty->aesthetic, 0.75f);
    EXPECT_TRUE(pretty->utility);
    EXPECT_TRUE(pool->analyze_path("crlf"));
    EXPECT_TRUE(pool->ready());
    EXPECT_FALSE(pool->skips_eye_models());
    EXPECT_EQ(env.requests().front().second, "{\"id\":1,\"path\":\"face\"}");
}

TEST(VisionClient, FailuresAnswerNothing) {
    struct Case {
        const char* path;
        bool waits_for_the_limit;  // the answer never comes, so the time limit ends it
        bool kills_the_child;
    };
    const Case cases[] = {
        {"fail", false, false}, {"empty", false, false}, {"exit", false, true},  {"notutf8", false, true},
        {"hang", true, true},   {"garbage", true, true}, {"badbox", true, true},
    };
    for (const auto& c : cases) {
        CleanEnv env;
        // What does not wait for the limit ends without it: its limit is the product's, which
        // would fail the test by the time it takes. What waits runs into a short one.
        FakeLauncher fake(env, c.waits_for_the_limit ? kShort : vision::VisionLimits{});
        auto pool = fake.launcher.start_pool(1, engine::Compute::any);
        ASSERT_TRUE(pool);
        const pid_t first = pool->slot_pids()[0];
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(pool->analyze_path(c.path)) << c.path;
        if (c.waits_for_the_limit) EXPECT_GE(std::chrono::steady_clock::now() - t0, kShort.request) << c.path;
        // The next request works, on a new child only when the old one was lost; the
        // lost one is then gone for good.
        ASSERT_TRUE(pool->analyze_path("face")) << c.path;
        if (c.kills_the_child) {
            EXPECT_TRUE(helpertest::reaped_soon(first)) << c.path;
        }
        EXPECT_EQ(pool->slot_pids()[0] != first, c.kills_the_child) << c.path;
        EXPECT_EQ(env.start_args().size(), c.kills_the_child ? 2u : 1u) << c.path;
    }
}

TEST(VisionClient, PixelsAreSentWhole) {
    CleanEnv env;
    FakeLauncher fake(env);
    auto pool = fake.launcher.start_pool(1, engine::Compute::any);
    ASSERT_TRUE(pool);
    engine::RgbImage img{640, 480, std::vector<uint8_t>(640 * 480 * 3)};
    uint64_t sum = 0;
    for (size_t i = 0; i < img.pixels.size(); ++i) sum += img.pixels[i] = static_cast<uint8_t>(i * 7 % 256);
    auto r = pool->analyze_image(img);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->faces.empty());
    auto req = env.requests();
    ASSERT_EQ(req.size(), 2u);
    EXPECT_EQ(req[0].second, "{\"id\":1,\"imgs\":[[640,480]]}");
    EXPECT_EQ(req[1].second, "bytes 921600 " + std::to_string(sum));

    // Pictures that cannot be framed are refused without a word to the child.
    const engine::RgbImage refused[] = {
        {0, 480, {}},     {640, 0, {}}, {4, 4, std::vector<uint8_t>(47)}, {4, 4, std::vector<uint8_t>(49)},
        {8001, 8000, {}},
    };
    for (const auto& bad : refused) EXPECT_FALSE(pool->analyze_image(bad)) << bad.width << "x" << bad.height;
    EXPECT_EQ(env.requests().size(), 2u);
    EXPECT_EQ(pool->respawns(), 0u);
}

TEST(VisionClient, RequestsTakeTheChildrenInTurn) {
    CleanEnv env;
    ScopedEnv procs("ZL_VISION_PROCS", "2");
    FakeLauncher fake(env);
    auto pool = fake.launcher.start_pool(4, engine::Compute::any);
    ASSERT_TRUE(pool);
    const auto pids = pool->slot_pids();
    ASSERT_EQ(pids.size(), 2u);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool->analyze_path("face"));
    auto req = env.requests();
    ASSERT_EQ(req.size(), 6u);
    for (size_t i = 0; i < req.size(); ++i) EXPECT_EQ(req[i].first, pids[i % 2]) << i;

    // With the first child gone and no restart possible, everything goes to the second.
    fs::remove(fake.program);
    EXPECT_FALSE(pool->analyze_path("exit"));  // request 7 goes to the first child
    // Each visit to the empty slot spends an attempt that fails to start anything.
    while (pool->respawns() < vision::RESPAWN_BUDGET) ASSERT_TRUE(pool->analyze_path("face"));
    fs::copy_file(fake_program(), fake.program);  // too late: the budget is spent
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool->analyze_path("face"));
    req = env.requests();
    for (size_t i = 7; i < req.size(); ++i) EXPECT_EQ(req[i].first, pids[1]) << i;
    EXPECT_EQ(pool->slot_pids(), (std::vector<pid_t>{-1, pids[1]}));
    EXPECT_TRUE(helpertest::reaped_soon(pids[0]));
    EXPECT_EQ(env.start_args().size(), 2u);
}

TEST(VisionClient, RestartsStopWhenTheBudgetIsSpent) {
    CleanEnv env;
    FakeLauncher fake(env);
    auto pool = fake.launcher.start_pool(2, engine::Compute::cpu_only);
    ASSERT_TRUE(pool);
    // Every request kills its child: the first child and eight restarts, then nothing.
    for (int i = 0; i < 12; ++i) EXPECT_FALSE(pool->analyze_path("exit"));
    const auto starts = env.start_args();
    EXPECT_EQ(starts.size(), 1u + vision::RESPAWN_BUDGET);
    for (const auto& s : starts) EXPECT_EQ(s, "--par 2 --cpu");  // restarted children too
    EXPECT_EQ(pool->respawns(), vision::RESPAWN_BUDGET + 3);
    EXPECT_FALSE(pool->analyze_path("face"));
    EXPECT_EQ(pool->slot_pids(), (std::vector<pid_t>{-1}));
    EXPECT_EQ(env.start_args().size(), 1u + vision::RESPAWN_BUDGET);
}

TEST(VisionClient, ChildThatExitsAtOnceIsReplacedOnlyWhileTheBudgetLasts) {
    CleanEnv env;
    ScopedEnv mode("FAKE_VISION", "exit");
    FakeLauncher fake(env);
    auto pool = fake.launcher.start_pool(1, engine::Compute::any);
    ASSERT_TRUE(pool);  // it did start; that it left at once shows only at the first request
    for (int i = 0; i < 12; ++i) EXPECT_FALSE(pool->analyze_path("face"));
    EXPECT_EQ(env.start_args().size(), 1u + vision::RESPAWN_BUDGET);
}

TEST(VisionClient, ConcurrentRequestsRestartADeadChildOnce) {
    const int rounds = helpertest::iterations(5);
    for (int round = 0; round < rounds; ++round) {
        CleanEnv env;
        FakeLauncher fake(env);
        auto pool = fake.launcher.start_pool(8, engine::Compute::any);
        ASSERT_TRUE(pool);
        const pid_t first = pool->slot_pids()[0];
        ASSERT_FALSE(pool->analyze_path("exit"));  // its handle is dead once this returns
        std::vector<std::future<bool>> results;
        for (int i = 0; i < 8; ++i)
            results.push_back(std::async(std::launch::async, [&] { return pool->analyze_path("face").has_value(); }));
        for (auto& r : results) EXPECT_TRUE(r.get());
        EXPECT_EQ(env.start_args().size(), 2u);
        EXPECT_EQ(pool->respawns(), 1u);
        EXPECT_TRUE(helpertest::reaped_soon(first));
    }
}

TEST(VisionClient, TimeOutFailsEveryRequestWaitingOnThatChild) {
    CleanEnv env;
    // The second request comes half a limit after the first, so a busy machine's late
    // wake-ups can't make the two endings look alike.
    constexpr vision::VisionLimits limits{1600ms};
    FakeLauncher fake(env, limits);
    auto pool = fake.launcher.start_pool(2, engine::Compute::any);
    ASSERT_TRUE(pool);
    // Both wait on one child; the kill at the first one's limit ends the second too.
    auto hang = std::async(std::launch::async, [&] { return pool->analyze_path("hang"); });
    std::this_thread::sleep_for(limits.request / 2);
    const auto t0 = std::chrono::steady_clock::now();
    auto behind = std::async(std::launch::async, [&] { return pool->analyze_path("hang"); });
    EXPECT_FALSE(hang.get());
    EXPECT_FALSE(behind.get());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, limits.request);
}

TEST(VisionClient, AQueueLongerThanTheLimitIsAnsweredWhileTheChildKeepsAnswering) {
    CleanEnv env;
    // One child answers one request every 300 ms: the last of eight waits well past the
    // limit, but never that long without an answer from the child.
    constexpr vision::VisionLimits limits{1600ms};
    FakeLauncher fake(env, limits);
    auto pool = fake.launcher.start_pool(8, engine::Compute::any);
    ASSERT_TRUE(pool);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::future<bool>> results;
    for (int i = 0; i < 8; ++i)
        results.push_back(std::async(std::launch::async, [&] { return pool->analyze_path("slow").has_value(); }));
    for (auto& r : results) EXPECT_TRUE(r.get());
    EXPECT_GT(std::chrono::steady_clock::now() - t0, limits.request);
    EXPECT_EQ(env.start_args().size(), 1u);
}

TEST(VisionClient, ReleasingThePoolEndsItsChildren) {
    CleanEnv env;
    ScopedEnv procs("ZL_VISION_PROCS", "3");
    FakeLauncher fake(env);
    auto pool = fake.launcher.start(env.dir.path(), 3, engine::Compute::any);
    ASSERT_TRUE(pool);
    ASSERT_TRUE(pool->analyze_path("face"));
    auto pids = static_cast<vision::VisionClientPool&>(*pool).slot_pids();
    pool.reset();
    for (pid_t p : pids) EXPECT_TRUE(helpertest::reaped_soon(p));
}

TEST(VisionClient, RegisteredAlwaysWithTheResourceFolder) {
    CleanEnv env;
    ScopedEnv res("ZL_RESOURCE_DIR", env.dir.path().string());
    engine::ScopedRegistration<engine::VisionLauncher> scoped(engine::VISION_LAUNCHER, nullptr);
    ASSERT_TRUE(vision::register_vision_launcher());
    auto* launcher = dynamic_cast<vision::VisionClientLauncher*>(engine::VISION_LAUNCHER.get());
    ASSERT_TRUE(launcher);
    EXPECT_EQ(launcher->program(), env.dir.path() / "bin" / "zl-vision");
    EXPECT_FALSE(launcher->start(env.dir.path(), 2, engine::Compute::any));  // no program there
    EXPECT_FALSE(vision::register_vision_launcher());
}

TEST(VisionClient, NoDescriptorIsLeft) {
    const size_t before = helpertest::baseline_fds();
    {
        CleanEnv env;
        ScopedEnv procs("ZL_VISION_PROCS", "2");
        FakeLauncher fake(env);
        auto pool = fake.launcher.start_pool(2, engine::Compute::any);
        ASSERT_TRUE(pool);
        for (const char* p : {"face", "exit", "fail", "notutf8", "face"}) pool->analyze_path(p);
        engine::RgbImage img{2, 2, std::vector<uint8_t>(12)};
        EXPECT_TRUE(pool->analyze_image(img));
        // Children killed at a short limit.
        CleanEnv other;
        FakeLauncher limited(other, kShort);
        auto killing = limited.launcher.start_pool(2, engine::Compute::any);
        ASSERT_TRUE(killing);
        for (const char* p : {"garbage", "hang"}) EXPECT_FALSE(killing->analyze_path(p));
    }
    EXPECT_TRUE(helpertest::fds_settle_to(before)) << helpertest::describe_fds();
}

}  // namespace
