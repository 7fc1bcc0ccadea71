// Image embeddings per second through a SessionPool, against one session that uses
// every core, on an image encoder the size and shape of CLIP ViT-B/32 (random weights);
// and what opening a session of it costs when the file must match a catalogue digest.
//
// The model (about 350 MB) is generated on the first run by tools/models/gen_model.py
// into $ZL_BENCH_CACHE (default: the system temporary folder's "zl-bench-cache").
//   build/release/bench/session_pool_bench --benchmark_min_time=5
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "models/modelfiles.h"
#include "models/modelpacks.h"
#include "models/onnx.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = fs::path(__FILE__).parent_path().parent_path();

fs::path model_path() {
    const char* c = std::getenv("ZL_BENCH_CACHE");
    fs::path dir = c ? fs::path(c) : fs::temp_directory_path() / "zl-bench-cache";
    fs::create_directories(dir);
    fs::path out = dir / "vit_b32_random.onnx";
    if (fs::exists(out)) return out;
    fs::path tmp = out;
    tmp += ".tmp";
    std::string gen = (kSourceDir / "tools/models/gen_model.py").string();
    std::string desc = R"({"kind":"vit","inputs":[],"outputs":[],"seed":1})";
    std::string tmp_s = tmp.string();
    std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), gen.data(), const_cast<char*>("--spec"),
                               desc.data(), const_cast<char*>("--out"), tmp_s.data(), nullptr};
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) < 0 ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "generating the model failed\n");
        std::exit(1);
    }
    fs::rename(tmp, out);
    return out;
}

onnx::SessionPool must(Result<onnx::SessionPool> r) {
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        std::exit(1);
    }
    return std::move(r).value();
}

// The pool as the scan builds one: small_copies() copies of 2 intra-op threads each.
onnx::SessionPool& pool() {
    static onnx::SessionPool p = must(onnx::load_parallel(model_path(), onnx::small_copies()));
    return p;
}

// A pool of one session with the given intra-op thread count.
onnx::SessionPool one_session(int threads) {
    auto s = onnx::open_session(model_path(), threads);
    if (!s) {
        std::fprintf(stderr, "%s\n", s.error().c_str());
        std::exit(1);
    }
    std::vector<onnx::Session> v;
    v.push_back(std::move(*s));
    return onnx::SessionPool(std::move(v));
}

// One session with an intra-op thread per online processor.
onnx::SessionPool& single() {
    static onnx::SessionPool p = one_session(static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)));
    return p;
}

// One copy as the pool has them, alone: what each copy of the pool contributes.
onnx::SessionPool& one_copy() {
    static onnx::SessionPool p = one_session(2);
    return p;
}

void embed(benchmark::State& state, onnx::SessionPool& p) {
    std::vector<float> pixels(onnx::kVisionPixels);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<float>(i % 255) / 255.f - 0.5f;
    for (auto _ : state) {
        auto e = onnx::run_vision(p, pixels);
        if (!e) {
            state.SkipWithError(e.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(e->data());
    }
    state.SetItemsProcessed(state.iterations());
}

// As many callers as the pool has copies, each running one image at a time.
void BM_PoolOfSmallCopies(benchmark::State& state) {
    if (state.thread_index() == 0) state.counters["copies"] = static_cast<double>(pool().size());
    embed(state, pool());
}

void BM_OneSessionAllThreads(benchmark::State& state) { embed(state, single()); }

void BM_OneCopyOfTwoThreads(benchmark::State& state) { embed(state, one_copy()); }

// The model under a catalogue name in a folder of its own, listed with its digest by a
// catalogue of the user's own, so that opening it checks the digest.
const fs::path& listed_model() {
    static const fs::path path = [] {
        const fs::path dir = model_path().parent_path() / "listed";
        fs::create_directories(dir);
        const fs::path listed = dir / "face_recognition_sface_2021dec.onnx";
        std::error_code ec;
        fs::remove(listed, ec);
        fs::create_hard_link(model_path(), listed, ec);
        if (ec) fs::copy_file(model_path(), listed);
        auto digest = modelfiles::sha256_file(listed);
        if (!digest) {
            std::fprintf(stderr, "%s\n", digest.error().c_str());
            std::exit(1);
        }
        std::ofstream(dir / "catalogue.json")
            << R"({"files":{"face_recognition_sface_2021dec.onnx":{"sha256":")" << *digest << R"("}}})";
        return listed;
    }();
    return path;
}

void open(benchmark::State& state, const fs::path& model) {
    for (auto _ : state) {
        auto s = onnx::open_session(model, 2);
        if (!s) {
            state.SkipWithError(s.error().c_str());
            break;
        }
    }
}

// The same file under a name without a digest, and under a name the catalogue gives one.
void BM_OpenUnlisted(benchmark::State& state) { open(state, model_path()); }

void BM_OpenListed(benchmark::State& state) {
    static modelpacks::ScopedCatalogue listed(listed_model().parent_path() / "catalogue.json");
    open(state, listed_model());
}

// The digest alone, of the bytes in memory.
void BM_DigestOfTheModel(benchmark::State& state) {
    std::ifstream in(model_path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (auto _ : state) benchmark::DoNotOptimize(modelfiles::sha256_bytes(bytes));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

int pool_callers() {
    size_t n = onnx::small_copies();
    return static_cast<int>(n == 0 ? 1 : n);
}

}  // namespace

BENCHMARK(BM_PoolOfSmallCopies)->Threads(pool_callers())->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneSessionAllThreads)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneCopyOfTwoThreads)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenUnlisted)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenListed)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DigestOfTheModel)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
