// Model sessions against real ONNX Runtime sessions of generated models: the log
// filter and a real warning reaching the application log, the session options,
// sessions from files and from compiled-in bytes, pools and their locks.
#include "models/onnx.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/applog.h"
#include "listedmodels.h"
#include "models/modelfiles.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;

// A small linear model: pixel_values [N,3,2,2] -> image_embeds [N,4].
const char* kSmall = R"({"inputs":[{"name":"pixel_values","shape":["N",3,2,2]}],
                         "outputs":[{"name":"image_embeds","shape":["N",4]}],"seed":7})";
// An image-embedding model whose embedding is the picture's first 8 values.
const char* kVision = R"({"inputs":[{"name":"pixel_values","shape":["N",3,224,224]}],
                          "outputs":[{"name":"image_embeds","shape":["N",8]}],"kind":"identity"})";

std::vector<float> run_small(onnx::Session& s, std::vector<float> input) {
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const int64_t shape[] = {1, 3, 2, 2};
    auto x = Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), shape, 4);
    auto r = onnx::run_embeds(s, x);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(std::vector<float>{});
}

void expect_small_model(onnx::Session& s) {
    std::vector<float> input{0.5f, -1.f, 2.f, 0.f, 1.f, 1.f, -0.25f, 3.f, 0.f, 0.125f, -2.f, 4.f};
    auto got = run_small(s, input);
    auto want = testsupport::model_expected(kSmall, {input});
    ASSERT_EQ(want.size(), 1u);
    ASSERT_EQ(got.size(), want[0].size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[0][i], 1e-4) << i;
}

std::vector<float> picture(float first) {
    std::vector<float> p(onnx::kVisionPixels, 0.f);
    for (size_t i = 0; i < 8; ++i) p[i] = first + static_cast<float>(i);
    return p;
}

TEST(OnnxLog, FilterForwardsByLevelNoiseAndVerbosity) {
    struct Case {
        bool verbose;
        OrtLoggingLevel level;
        std::string message;
        std::optional<std::string> line;
    };
    const Case cases[] = {
        {false, ORT_LOGGING_LEVEL_WARNING, "w", "ONNX Runtime 警告：w"},
        {false, ORT_LOGGING_LEVEL_ERROR, "bad model", "ONNX Runtime 错误：bad model"},
        {false, ORT_LOGGING_LEVEL_FATAL, "f", "ONNX Runtime 致命：f"},
        {false, ORT_LOGGING_LEVEL_INFO, "loaded", std::nullopt},
        {false, ORT_LOGGING_LEVEL_VERBOSE, "detail", std::nullopt},
        {true, ORT_LOGGING_LEVEL_INFO, "loaded", "ONNX Runtime 信息：loaded"},
        {true, ORT_LOGGING_LEVEL_VERBOSE, "detail", "ONNX Runtime 信息：detail"},
        {true, ORT_LOGGING_LEVEL_INFO, "Removing initializer 'x'", std::nullopt},
        {false, ORT_LOGGING_LEVEL_WARNING, "x appears in graph inputs", std::nullopt},
        {false, ORT_LOGGING_LEVEL_ERROR, "removing initializer (lower case is no noise)",
         "ONNX Runtime 错误：removing initializer (lower case is no noise)"},
        {false, ORT_LOGGING_LEVEL_INFO, "3 partitions supported", "ONNX Runtime 信息：3 partitions supported"},
        {false, ORT_LOGGING_LEVEL_VERBOSE, "Removing initializer; 1 partitions supported",
         "ONNX Runtime 信息：Removing initializer; 1 partitions supported"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(onnx::log_line(c.verbose, c.level, c.message), c.line) << c.message;
    }
}

// Loads a model with ONNX Runtime and answers what reached standard error (every
// application-log line is echoed there).
std::string log_of_loading(const fs::path& model) {
    testing::internal::CaptureStderr();
    auto s = onnx::open_session(model, 1);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(s.has_value()) << s.error();
    return out;
}

TEST(OnnxLog, RealWarningsOfGeneratedModelsAreForwardedOrDroppedAsNoise) {
    if (onnx::verbose()) GTEST_SKIP() << "ZL_ORT_VERBOSE is set for this run";
    // ONNX Runtime warns about a declared output shape that disagrees with the graph.
    auto mismatch = testsupport::model(R"({"inputs":[{"name":"x","shape":["N",4]}],
        "outputs":[{"name":"y","shape":["N",3]}],"kind":"shapewarn"})");
    std::string log = log_of_loading(mismatch);
    EXPECT_NE(log.find("ONNX Runtime 警告：Error merging shape info for output. 'y'"), std::string::npos) << log;
    EXPECT_EQ(log.find("ONNX Runtime 信息"), std::string::npos) << log;

    // Its warning about an unused initializer is noise.
    auto unused = testsupport::model(R"({"inputs":[{"name":"x","shape":["N",4]}],
        "outputs":[{"name":"y","shape":["N",3]}],"kind":"warn"})");
    log = log_of_loading(unused);
    EXPECT_EQ(log.find("ONNX Runtime"), std::string::npos) << log;
}

// Run in a child process by VerboseVariableIsReadByPresence: loads the small model
// in a fresh process, where the environment reads ZL_ORT_VERBOSE.
TEST(OnnxChild, LoadSmallModel) {
    if (!std::getenv("ZL_ONNX_TEST_CHILD")) GTEST_SKIP() << "only run as a child";
    auto s = onnx::open_session(std::getenv("ZL_ONNX_TEST_CHILD"), 1);
    ASSERT_TRUE(s.has_value()) << s.error();
}

TEST(OnnxLog, VerboseVariableIsReadByPresence) {
    auto model = testsupport::model(kSmall);
    ScopedEnv child("ZL_ONNX_TEST_CHILD", model.string());
    struct Case {
        std::optional<std::string> value;
        bool info_lines;
    };
    for (const Case& c : {Case{std::nullopt, false}, Case{"", true}, Case{"0", true}, Case{"1", true}}) {
        ScopedEnv verbose("ZL_ORT_VERBOSE", c.value);
        auto r = testsupport::run({"/proc/self/exe", "--gtest_filter=OnnxChild.LoadSmallModel"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find("ONNX Runtime 信息：") != std::string::npos, c.info_lines)
            << "ZL_ORT_VERBOSE=" << c.value.value_or("(unset)") << "\n"
            << r.out;
    }
}

TEST(OnnxOptions, SpinningIsOffUnlessSpinIsExactlyOne) {
    struct Case {
        std::optional<std::string> spin;
        bool entries;
    };
    for (const Case& c : {Case{std::nullopt, true}, Case{"1", false}, Case{"true", true}, Case{"01", true},
                          Case{"", true}, Case{"1 ", true}}) {
        ScopedEnv spin("ZL_SPIN", c.spin);
        auto opts = onnx::session_options(std::nullopt);
        ASSERT_TRUE(opts.has_value()) << opts.error();
        for (const char* key : {"session.intra_op.allow_spinning", "session.inter_op.allow_spinning"}) {
            EXPECT_EQ(opts->HasConfigEntry(key), c.entries) << key << " ZL_SPIN=" << c.spin.value_or("(unset)");
            if (c.entries) {
                EXPECT_EQ(opts->GetConfigEntry(key), "0");
            }
        }
    }
}

TEST(OnnxSession, OpensFromFileOrCompiledInBytes) {
    testsupport::TempDir models;
    auto small = testsupport::model(kSmall);
    auto standin = testsupport::read_file(small);
    modelfiles::ScopedEmbedded table({{"face_landmarks.onnx", standin}});

    // A model file on disk.
    auto s = onnx::open_session(small, 2);
    ASSERT_TRUE(s.has_value()) << s.error();
    expect_small_model(*s);

    // Missing from the models folder: the compiled-in copy, also with CoreML asked for.
    const fs::path landmarks = models / "face_landmarks.onnx";
    ASSERT_TRUE(onnx::model_bytes(landmarks).has_value());
    for (auto open : {&onnx::open_session, &onnx::open_session_coreml}) {
        auto e = open(landmarks, std::nullopt);
        ASSERT_TRUE(e.has_value()) << e.error();
        expect_small_model(*e);
    }

    // A file in the models folder wins, even a damaged one.
    testsupport::write_file(landmarks, "not a model");
    EXPECT_FALSE(onnx::model_bytes(landmarks).has_value());
    auto damaged = onnx::open_session(landmarks, std::nullopt);
    ASSERT_FALSE(damaged.has_value());
    EXPECT_TRUE(damaged.error().starts_with(landmarks.string() + ": ")) << damaged.error();
    EXPECT_GT(damaged.error().size(), landmarks.string().size() + 2);

    // Neither on disk nor compiled in.
    const fs::path sface = models / "face_recognition_sface_2021dec.onnx";
    auto missing = onnx::open_session(sface, std::nullopt);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), sface.string() + ": File at `" + sface.string() + "` does not exist");
}

// A model whose weights are external data at `location`, written by the generator to
// `out`, with the weights' bytes at `weights`.
void external_model(const fs::path& out, const std::string& external, const fs::path& weights) {
    std::string spec = kSmall;
    spec.insert(spec.rfind('}'), R"(,"external":)" + external);
    auto r = testsupport::run({"/usr/bin/python3", (testsupport::source_dir() / "tools/models/gen_model.py").string(),
                               "--spec", spec, "--out", out.string(), "--weights", weights.string()});
    ASSERT_EQ(r.status, 0) << r.out;
}

// A model file that names external data, relative (out of the models folder) or absolute,
// for an initializer or a node's constant, is never handed to ONNX Runtime, and the file
// it names is never opened.
TEST(OnnxSession, AModelThatKeepsItsWeightsInAnotherFileIsRefused) {
    testsupport::TempDir dir;
    const fs::path models = dir / "data" / "app" / "models";
    fs::create_directories(models);
    const fs::path secret = dir / "outside-secret.bin";
    struct Case {
        std::string what, name, external, tensor, location;
    };
    const Case cases[] = {
        {"relative", "face_recognition_sface_2021dec.onnx", R"({"location":"../../../outside-secret.bin"})", "W_0",
         "../../../outside-secret.bin"},
        {"absolute", "model.onnx", R"({"location":")" + secret.string() + R"("})", "W_0", secret.string()},
        {"in a constant", "model.onnx", R"({"location":"../../../outside-secret.bin","where":"constant"})", "B_0",
         "../../../outside-secret.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path model = models / c.name;
        external_model(model, c.external, secret);
        int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, secret.c_str(), IN_OPEN | IN_ACCESS), 0);
        auto session = onnx::open_session(model, std::nullopt);
        char events[4096];
        const ssize_t seen = read(watch, events, sizeof events);
        close(watch);
        ASSERT_FALSE(session.has_value()) << "loaded the weights from outside the folder";
        EXPECT_EQ(session.error(), model.string() + ": refused: its tensor \"" + c.tensor +
                                       "\" keeps its data in another file (\"" + c.location +
                                       "\"); a model file must hold all its weights itself");
        EXPECT_EQ(seen, -1) << "the file outside was opened";
        fs::remove(model);
    }
    // The same model with its weights inside loads.
    fs::copy_file(testsupport::model(kSmall), models / "model.onnx");
    auto inside = onnx::open_session(models / "model.onnx", std::nullopt);
    ASSERT_TRUE(inside.has_value()) << inside.error();
    expect_small_model(*inside);
}

// A file put into the models folder by hand under a catalogue name is used only when it is
// the file the catalogue lists: other bytes are refused, naming the file, on every road that
// reads a model file; the listed bytes load. A name the catalogue gives no digest takes any.
TEST(OnnxSession, AHandPlacedFileIsUsedOnlyWhenItIsTheListedFile) {
    testsupport::TempDir dir;
    applog::ScopedLogDir logs(dir.path());
    const fs::path models = dir / "models";
    fs::create_directories(models);
    const std::string small = testsupport::read_file(testsupport::model(kSmall));
    const std::string half = testsupport::read_file(testsupport::model(
        R"({"kind":"vit","seed":5,"width":64,"layers":1,"mlp":128,"proj":16,"patch":32,"dtype":"float16-converted"})"));
    const std::string head = R"({"weight":[1,2],"bias":0})";
    auto refusal = [&](const std::string& name) {
        return (models / name).string() + ": refused: it does not match the SHA-256 checksum the model list gives for " +
               name + ", so it is damaged or another file; remove it and download its pack again";
    };
    auto error_of = [](const auto& r) { return r ? std::string("loaded") : r.error(); };
    struct Road {
        const char* what;
        std::string name, bytes;
        std::function<std::string()> open;
    };
    const Road roads[] = {
        {"a session", "face_recognition_sface_2021dec.onnx", small,
         [&] { return error_of(onnx::open_session(models / "face_recognition_sface_2021dec.onnx", 1)); }},
        {"a pool", "face_landmarks.onnx", small,
         [&] { return error_of(onnx::load_parallel(models / "face_landmarks.onnx", 2)); }},
        {"a widened session", "clip_vit_b32_vision_fp16.onnx", half,
         [&] { return error_of(onnx::open_session_widened(models / "clip_vit_b32_vision_fp16.onnx", 1)); }},
        {"a file's bytes", "aesthetic_head_vit_b_32.json", head,
         [&] { return error_of(modelfiles::read_bytes(models, "aesthetic_head_vit_b_32.json")); }},
    };
    for (const auto& r : roads) {
        SCOPED_TRACE(r.what);
        testsupport::write_file(models / r.name, r.bytes);
        EXPECT_EQ(r.open(), refusal(r.name));
        const std::string want = modelpacks::manifest().at(r.name).sha256;
        EXPECT_NE(testsupport::read_file(dir / "app.log")
                      .find(refusal(r.name) + " (SHA-256 " + testsupport::sha256_hex(r.bytes) + ", the model list's " +
                            want + ")"),
                  std::string::npos);
    }
    // Listed with their own digests by a catalogue of the user's own, the same files load.
    testsupport::list_models(models);
    for (const auto& r : roads) EXPECT_EQ(r.open(), "loaded") << r.what;
    // A file changed after it was listed is refused again.
    testsupport::write_file(models / "face_recognition_sface_2021dec.onnx",
                            testsupport::read_file(testsupport::model(kVision)));
    EXPECT_EQ(roads[0].open(), refusal("face_recognition_sface_2021dec.onnx"));
    // A catalogue name without a digest takes the file as it is.
    ASSERT_TRUE(modelpacks::manifest().at("clip_vit_l14_vision_fp16.onnx").sha256.empty());
    testsupport::write_file(models / "clip_vit_l14_vision_fp16.onnx", small);
    auto unlisted = onnx::open_session(models / "clip_vit_l14_vision_fp16.onnx", 1);
    ASSERT_TRUE(unlisted) << unlisted.error();
    expect_small_model(*unlisted);
}

// A length-delimited protobuf field.
std::string wrap(int field, const std::string& inner) {
    std::string out(1, static_cast<char>(field << 3 | 2));
    for (uint64_t n = inner.size();; n >>= 7) {
        out += static_cast<char>(n < 0x80 ? n : (n & 0x7f) | 0x80);
        if (n < 0x80) break;
    }
    return out + inner;
}

TEST(OnnxSession, OnlyAWholeWellFormedModelIsSelfContained) {
    const std::string good = testsupport::read_file(testsupport::model(kSmall));
    EXPECT_TRUE(onnx::self_contained(good));
    // A graph (model field 7) whose initializer (5) or sparse initializer (15, values 1)
    // names a location; graphs nested in node attributes (graph 1, node 5, attribute 6).
    const std::string flagged = "\x70\x01";  // data location: external
    const std::string entry = wrap(13, wrap(1, "location") + wrap(2, "w.bin"));  // an external data entry
    std::string deep;
    for (int i = 0; i < 30; ++i) deep = wrap(1, wrap(5, wrap(6, deep)));
    std::string nested = wrap(5, wrap(8, "t") + flagged);
    for (int i = 0; i < 3; ++i) nested = wrap(1, wrap(5, wrap(6, nested)));
    const std::string why_t = "its tensor \"t\" keeps its data in another file (\"w.bin\"); a model file must hold all its weights itself";
    struct Case {
        const char* what;
        std::string bytes;
        std::string why;
    };
    const Case cases[] = {
        {"text", "not a model", "it is not a valid model file"},
        {"cut short", good.substr(0, good.size() / 2), "it is not a valid model file"},
        {"the location flag", wrap(7, wrap(5, flagged)),
         "its tensor \"\" keeps its data in another file (\"\"); a model file must hold all its weights itself"},
        {"an entry", wrap(7, wrap(5, wrap(8, "t") + entry)), why_t},
        {"sparse", wrap(7, wrap(15, wrap(1, wrap(8, "t") + entry))), why_t},
        {"in a subgraph", wrap(7, nested),
         "its tensor \"t\" keeps its data in another file (\"\"); a model file must hold all its weights itself"},
        {"too deep", wrap(7, deep), "its graphs nest too deeply"},
    };
    for (const auto& c : cases) {
        auto r = onnx::self_contained(c.bytes);
        EXPECT_EQ(r ? "loads" : r.error(), c.why) << c.what;
    }
}

// The names of this process's threads, from /proc.
std::multiset<std::string> thread_names() {
    std::multiset<std::string> out;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        if (std::string name; std::getline(comm, name)) out.insert(name);
    }
    return out;
}

TEST(OnnxSession, PoolThreadsAreNamedAndJoinedWithTheSession) {
    const auto before = thread_names().count("zl-onnx");
    {
        auto s = onnx::open_session(testsupport::model(kSmall), 3);
        ASSERT_TRUE(s.has_value()) << s.error();
        expect_small_model(*s);
        // Three intra-op threads: the caller and two of the pool's own.
        EXPECT_EQ(thread_names().count("zl-onnx"), before + 2);
    }
    EXPECT_EQ(thread_names().count("zl-onnx"), before);
}

TEST(OnnxPool, CopyCountRule) {
    struct Case {
        std::optional<std::string_view> value;
        long cpus;
        size_t copies;
    };
    const Case cases[] = {
        {"3", 8, 3},          {"+3", 8, 3},       {"0", 8, 0},     {"", 8, 4},
        {"-1", 8, 4},         {"abc", 8, 4},      {"2.5", 8, 4},   {"99999999999999999999999", 8, 4},
        {"+", 8, 4},          {"3 ", 8, 4},       {std::nullopt, 2, 2}, {std::nullopt, 3, 2},
        {std::nullopt, 4, 2}, {std::nullopt, 8, 4}, {std::nullopt, 10, 5}, {std::nullopt, 12, 6},
        {std::nullopt, 16, 6}, {std::nullopt, 24, 6}, {std::nullopt, 0, 2}, {std::nullopt, -1, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(onnx::small_copies_rule(c.value, c.cpus), c.copies)
            << "value " << c.value.value_or("(unset)") << ", cpus " << c.cpus;
    }
    ScopedEnv set("ZL_SMALL_COPIES", "+5");
    EXPECT_EQ(onnx::small_copies(), 5u);
    ScopedEnv unset("ZL_SMALL_COPIES", std::nullopt);
    EXPECT_EQ(onnx::small_copies(), onnx::small_copies_rule(std::nullopt, ::sysconf(_SC_NPROCESSORS_ONLN)));
}

size_t thread_count() {
    size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/self/task"); it != fs::directory_iterator(); ++it) ++n;
    return n;
}

TEST(OnnxPool, LoadParallelOpensEveryCopyOrFailsWithTheFirstText) {
    auto small = testsupport::model(kSmall);
    for (size_t copies : {0u, 1u, 3u}) {
        auto pool = onnx::load_parallel(small, copies);
        ASSERT_TRUE(pool.has_value()) << pool.error();
        ASSERT_EQ(pool->size(), std::max<size_t>(copies, 1));
        std::set<size_t> used;
        for (size_t i = 0; i < pool->size(); ++i) {
            auto r = pool->with_session([&](onnx::Session& s, size_t slot) -> Result<size_t> {
                expect_small_model(s);
                return slot;
            });
            ASSERT_TRUE(r.has_value());
            used.insert(*r);
        }
        EXPECT_EQ(used.size(), pool->size()) << "uncontended runs go round the copies";
    }

    testsupport::TempDir models;
    const fs::path sface = models / "face_recognition_sface_2021dec.onnx";
    const size_t threads = thread_count();
    auto missing = onnx::load_parallel(sface, 4);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), sface.string() + ": File at `" + sface.string() + "` does not exist");
    EXPECT_EQ(thread_count(), threads);
}

// A gate that runs hold on a slot until the test opens it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    std::set<size_t> open;
    std::vector<size_t> entered;

    void wait_open(size_t slot) {
        std::unique_lock lock(m);
        entered.push_back(slot);
        cv.notify_all();
        cv.wait(lock, [&] { return open.contains(slot); });
    }
    void wait_entered(size_t count) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return entered.size() >= count; });
    }
    void release(size_t slot) {
        std::lock_guard lock(m);
        open.insert(slot);
        cv.notify_all();
    }
    size_t entered_count() {
        std::lock_guard lock(m);
        return entered.size();
    }
};

TEST(OnnxPool, ConcurrentRunsSpreadOverCopiesThenWaitOnTheCountersPick) {
    auto pool = onnx::load_parallel(testsupport::model(kSmall), 3);
    ASSERT_TRUE(pool.has_value()) << pool.error();
    Gate gate;
    auto hold = [&] {
        return pool->with_session([&](onnx::Session&, size_t slot) -> Result<size_t> {
            gate.wait_open(slot);
            return slot;
        });
    };
    std::vector<std::future<Result<size_t>>> runs;
    for (size_t i = 0; i < 3; ++i) {
        runs.push_back(std::async(std::launch::async, hold));
        gate.wait_entered(i + 1);
    }
    EXPECT_EQ(std::set<size_t>(gate.entered.begin(), gate.entered.end()).size(), 3u);

    // A fourth run finds every copy busy and waits on copy 3 mod 3 = 0, not on a copy freed first.
    runs.push_back(std::async(std::launch::async, hold));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.release(1);
    gate.release(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(gate.entered_count(), 3u);
    gate.release(0);
    for (auto& r : runs) ASSERT_TRUE(r.get().has_value());
    ASSERT_EQ(gate.entered.size(), 4u);
    EXPECT_EQ(gate.entered[3], 0u);
}

TEST(OnnxPool, PoisonedCopyIsSkippedWhileAnotherIsFreeAndFailsAWaitingRun) {
    auto pool = onnx::load_parallel(testsupport::model(kSmall), 2);
    ASSERT_TRUE(pool.has_value()) << pool.error();
    // The first run (counter 0) takes copy 0 and fails inside while holding it.
    EXPECT_THROW(pool->with_session([](onnx::Session&, size_t) -> Result<int> { throw std::runtime_error("boom"); }),
                 std::runtime_error);

    // Later runs skip copy 0, whichever copy the counter picks (1, then 0).
    for (int i = 0; i < 2; ++i) {
        auto r = pool->with_session([](onnx::Session& s, size_t slot) -> Result<size_t> {
            expect_small_model(s);
            return slot;
        });
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(*r, 1u);
    }

    // With copy 1 held (counter 3), the next run (counter 4) finds no free copy and
    // waits on copy 0, which is poisoned.
    Gate gate;
    Result<size_t> busy_result;
    std::thread busy([&] {
        busy_result = pool->with_session([&](onnx::Session&, size_t slot) -> Result<size_t> {
            gate.wait_open(slot);
            return slot;
        });
    });
    gate.wait_entered(1);
    auto r = pool->with_session([](onnx::Session&, size_t slot) -> Result<size_t> { return slot; });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
    gate.release(1);
    busy.join();
    EXPECT_EQ(busy_result.value_or(99), 1u);
}

TEST(OnnxVision, RunsOneImageThroughThePool) {
    auto pool = onnx::load_parallel(testsupport::model(kVision), 2);
    ASSERT_TRUE(pool.has_value()) << pool.error();
    for (float first : {0.f, 10.f, -3.5f}) {
        auto e = onnx::run_vision(*pool, picture(first));
        ASSERT_TRUE(e.has_value()) << e.error();
        ASSERT_EQ(e->size(), 8u);
        for (size_t i = 0; i < 8; ++i) EXPECT_FLOAT_EQ((*e)[i], first + static_cast<float>(i));
    }
}

TEST(OnnxVision, CopiesSharingOneSessionRunAtOnceWithTheSameResults) {
    auto session = onnx::open_session(testsupport::model(kVision), 4);
    ASSERT_TRUE(session.has_value()) << session.error();
    onnx::SessionPool pool(std::move(*session), 3);
    ASSERT_EQ(pool.size(), 3u);
    // Three copies held at once, all on the one session.
    Gate gate;
    std::set<const onnx::Session*> sessions;
    std::mutex seen;
    std::vector<std::future<Result<size_t>>> held;
    for (size_t i = 0; i < 3; ++i) {
        held.push_back(std::async(std::launch::async, [&] {
            return pool.with_session([&](onnx::Session& s, size_t slot) -> Result<size_t> {
                {
                    std::lock_guard lock(seen);
                    sessions.insert(&s);
                }
                gate.wait_open(slot);
                return slot;
            });
        }));
        gate.wait_entered(i + 1);
    }
    EXPECT_EQ(std::set<size_t>(gate.entered.begin(), gate.entered.end()).size(), 3u);
    EXPECT_EQ(sessions.size(), 1u);
    for (size_t slot = 0; slot < 3; ++slot) gate.release(slot);
    for (auto& h : held) ASSERT_TRUE(h.get().has_value());

    // Real runs from many threads at once give each picture its own answer.
    std::vector<std::future<bool>> runs;
    for (int t = 0; t < 6; ++t) {
        runs.push_back(std::async(std::launch::async, [&pool, t] {
            for (int k = 0; k < 5; ++k) {
                const float first = static_cast<float>(t * 10 + k);
                auto e = onnx::run_vision(pool, picture(first));
                if (!e || e->size() != 8) return false;
                for (size_t i = 0; i < 8; ++i)
                    if ((*e)[i] != first + static_cast<float>(i)) return false;
            }
            return true;
        }));
    }
    for (auto& r : runs) EXPECT_TRUE(r.get());
}

TEST(OnnxVision, FailuresCarryTheirTexts) {
    auto wrong_output = testsupport::model(R"({"inputs":[{"name":"pixel_values","shape":["N",3,224,224]}],
        "outputs":[{"name":"embeds","shape":["N",2]}],"kind":"identity"})");
    auto wrong_input = testsupport::model(R"({"inputs":[{"name":"pixels","shape":["N",3,224,224]}],
        "outputs":[{"name":"image_embeds","shape":["N",2]}],"kind":"identity"})");
    auto half = testsupport::model(R"({"inputs":[{"name":"pixel_values","shape":["N",3,224,224]}],
        "outputs":[{"name":"image_embeds","shape":["N",2]}],"kind":"identity","dtype":"float16"})");
    struct Case {
        fs::path model;
        size_t pixels;
        std::string error_part;
    };
    const Case cases[] = {
        {wrong_output, onnx::kVisionPixels, "no output named `image_embeds`"},
        {wrong_input, onnx::kVisionPixels, "pixel_values"},
        {half, onnx::kVisionPixels, "float"},
        {testsupport::model(kVision), 100, "not enough space"},
    };
    for (const auto& c : cases) {
        auto pool = onnx::load_parallel(c.model, 1);
        ASSERT_TRUE(pool.has_value()) << pool.error();
        auto e = onnx::run_vision(*pool, std::vector<float>(c.pixels, 0.f));
        ASSERT_FALSE(e.has_value()) << c.model;
        EXPECT_NE(e.error().find(c.error_part), std::string::npos) << e.error();
    }
}

}  // namespace

namespace {

// A small CLIP-shaped encoder: the batch runs through every kind of node the real one has.
const char* kSmallVit = R"({"kind":"vit","seed":9,"width":64,"layers":2,"mlp":128,"proj":16})";

// The small encoder on one session that `copies` copies share, `count` pictures made from
// seeds from `seed` on, and the embedding each gets run alone.
struct SmallVit {
    onnx::SessionPool pool;
    std::vector<std::vector<float>> pictures;
    std::vector<std::vector<float>> alone;
};
std::optional<SmallVit> small_vit(size_t copies, unsigned count, unsigned seed) {
    auto session = onnx::open_session(testsupport::model(kSmallVit), 2);
    EXPECT_TRUE(session) << session.error();
    if (!session) return std::nullopt;
    std::optional<SmallVit> out(SmallVit{onnx::SessionPool(std::move(*session), copies), {}, {}});
    for (unsigned i = 0; i < count; ++i) {
        out->pictures.push_back(testsupport::normal_floats(onnx::kVisionPixels, seed + i));
        auto e = onnx::run_vision(out->pool, out->pictures.back());
        EXPECT_TRUE(e) << e.error();
        if (!e) return std::nullopt;
        out->alone.push_back(std::move(*e));
    }
    return out;
}

// Runs the pictures through the batcher from a thread each while the pool's one copy is
// held until all but the first wait, so that those go into runs of the batcher's size.
std::vector<std::optional<Result<std::vector<float>>>> run_held(onnx::SessionPool& pool, onnx::VisionBatcher& batcher,
                                                                const std::vector<std::vector<float>>& pictures) {
    std::vector<std::optional<Result<std::vector<float>>>> got(pictures.size());
    std::vector<std::thread> callers;
    {
        std::promise<void> release;
        std::promise<void> holding;
        std::thread holder([&] {
            (void)pool.with_session([&](onnx::Session&, size_t) -> Result<void> {
                holding.set_value();
                release.get_future().wait();
                return {};
            });
        });
        holding.get_future().wait();
        callers.emplace_back([&] { got[0].emplace(batcher.run(pictures[0])); });
        // The first caller runs (and waits for the held copy); the others queue behind it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (batcher.runs_and_pictures().first < 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        for (size_t i = 1; i < pictures.size(); ++i)
            callers.emplace_back([&, i] { got[i].emplace(batcher.run(pictures[i])); });
        while (batcher.waiting() < pictures.size() - 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(batcher.waiting(), pictures.size() - 1);
        release.set_value();
        holder.join();
    }
    for (auto& c : callers) c.join();
    return got;
}

TEST(OnnxVisionBatch, PicturesRunTogetherGetTheEmbeddingsTheyGetAlone) {
    auto vit = small_vit(1, 5, 20);
    ASSERT_TRUE(vit);
    onnx::SessionPool& pool = vit->pool;
    const auto& pictures = vit->pictures;
    std::vector<const std::vector<float>*> all;
    for (const auto& p : pictures) all.push_back(&p);
    auto together = onnx::run_vision_batch(pool, all);
    ASSERT_TRUE(together) << together.error();
    ASSERT_EQ(together->size(), pictures.size());
    for (size_t i = 0; i < pictures.size(); ++i) EXPECT_EQ((*together)[i], vit->alone[i]) << i;

    // Through the batcher: with the one copy held, the pictures that come meanwhile wait
    // and then run together, each answered with its own row.
    onnx::VisionBatcher batcher(pool, 3);
    auto got = run_held(pool, batcher, pictures);
    EXPECT_EQ(batcher.largest_batch(), 3u);
    // The first caller alone, then batches of at most three: five pictures in three runs.
    EXPECT_EQ(batcher.runs_and_pictures(), (std::pair<size_t, size_t>{3, 5}));
    for (size_t i = 0; i < pictures.size(); ++i) {
        ASSERT_TRUE(got[i] && *got[i]) << i;
        EXPECT_EQ(**got[i], vit->alone[i]) << i;
    }
    // A picture of the wrong size fails alone.
    auto wrong = batcher.run(std::vector<float>(10, 0.f));
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().find("a picture of 10 values"), std::string::npos) << wrong.error();
}

// Waits (up to 30 s) until `done` holds; answers whether it did.
template <typename F>
bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(OnnxVisionBatch, WhileARunGoesPicturesWaitForAFullBatchBeforeAnotherCopyRuns) {
    auto vit = small_vit(2, 4, 40);
    ASSERT_TRUE(vit);
    onnx::VisionBatcher batcher(vit->pool, 3);
    const auto& pictures = vit->pictures;
    std::vector<std::optional<Result<std::vector<float>>>> got(pictures.size());
    std::vector<std::thread> callers;
    auto call = [&](size_t i) { callers.emplace_back([&, i] { got[i].emplace(batcher.run(pictures[i])); }); };
    {
        // Both copies held, so that the batcher's runs stay going until the end.
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::vector<std::thread> holders;
        std::atomic<int> holding{0};
        for (int h = 0; h < 2; ++h)
            holders.emplace_back([&] {
                (void)vit->pool.with_session([&](onnx::Session&, size_t) -> Result<void> {
                    ++holding;
                    released.wait();
                    return {};
                });
            });
        ASSERT_TRUE(eventually([&] { return holding.load() == 2; }));

        call(0);  // no run going: it runs at once, alone
        ASSERT_TRUE(eventually([&] { return batcher.runs_and_pictures().first == 1; }));
        call(1);  // a copy is free for the batcher, but one run is going: these two wait
        call(2);
        ASSERT_TRUE(eventually([&] { return batcher.waiting() == 2; }));
        EXPECT_EQ(batcher.runs_and_pictures(), (std::pair<size_t, size_t>{1, 1}));
        call(3);  // a full batch: the second copy runs it
        ASSERT_TRUE(eventually([&] { return batcher.runs_and_pictures().first == 2; }));
        EXPECT_EQ(batcher.waiting(), 0u);
        EXPECT_EQ(batcher.runs_and_pictures(), (std::pair<size_t, size_t>{2, 4}));
        EXPECT_EQ(batcher.largest_batch(), 3u);
        release.set_value();
        for (auto& h : holders) h.join();
    }
    for (auto& c : callers) c.join();
    for (size_t i = 0; i < pictures.size(); ++i) {
        ASSERT_TRUE(got[i] && *got[i]) << i;
        EXPECT_EQ(**got[i], vit->alone[i]) << i;
    }
}

// A run that fails is run again one picture at a time: a picture the model cannot take
// fails alone, and a model whose batch is fixed at one picture still embeds every picture.
TEST(OnnxVisionBatch, AFailedRunIsRunAgainOnePictureAtATime) {
    auto vit = small_vit(1, 3, 60);
    ASSERT_TRUE(vit);
    {
        onnx::VisionBatcher batcher(vit->pool, 3);
        const std::vector<std::vector<float>> pictures{vit->pictures[0], vit->pictures[1], std::vector<float>(10, 0.f),
                                                       vit->pictures[2]};
        auto got = run_held(vit->pool, batcher, pictures);
        for (size_t i : {0, 1, 3}) {
            ASSERT_TRUE(got[i] && *got[i]) << i << ": " << (got[i] ? got[i]->error() : "no answer");
            EXPECT_EQ(**got[i], vit->alone[i == 3 ? 2 : i]) << i;
        }
        ASSERT_TRUE(got[2] && !*got[2]);
        EXPECT_NE(got[2]->error().find("a picture of 10 values"), std::string::npos) << got[2]->error();
        // The first alone, the three together, then each of them again.
        EXPECT_EQ(batcher.runs_and_pictures(), (std::pair<size_t, size_t>{5, 7}));
    }

    auto session = onnx::open_session(
        testsupport::model(R"({"kind":"take","inputs":[{"name":"pixel_values","shape":[1,3,224,224]}],)"
                           R"("outputs":[{"name":"image_embeds","shape":[1,8]}]})"),
        1);
    ASSERT_TRUE(session) << session.error();
    onnx::SessionPool single(std::move(*session), 1);
    std::vector<std::vector<float>> pictures;
    for (int i = 0; i < 4; ++i) pictures.push_back(picture(static_cast<float>(10 * i)));
    std::vector<const std::vector<float>*> two{&pictures[0], &pictures[1]};
    ASSERT_FALSE(onnx::run_vision_batch(single, two)) << "the model takes one picture a run";
    onnx::VisionBatcher batcher(single, 4);
    auto got = run_held(single, batcher, pictures);
    EXPECT_EQ(batcher.largest_batch(), 3u);
    for (size_t i = 0; i < pictures.size(); ++i) {
        ASSERT_TRUE(got[i] && *got[i]) << i << ": " << (got[i] ? got[i]->error() : "no answer");
        EXPECT_EQ(**got[i], std::vector<float>(pictures[i].begin(), pictures[i].begin() + 8)) << i;
    }
}

}  // namespace
