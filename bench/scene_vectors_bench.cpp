// The cost of making the scene vectors once: the 14 class prompts and the 565 vocabulary
// texts through a text encoder of the search pack's size and form (the "bert" stand-in of
// tools/models/gen_model.py: 8-bit DistilBERT, 135 MB, random weights), with a WordPiece
// tokenizer knowing the texts' words (about as many tokens per text as the real one gives
// English text) and a random projection.
//   build/release/bin/scene_vectors_bench [models folder with the three search files]
// Without a folder the stand-ins are generated into a temporary one. Prints the load's and
// the making's wall and processor time and the peak memory of each step.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench_env.h"
#include "engine/scene_vectors.h"
#include "listedmodels.h"
#include "search/textsearch.h"
#include "testsupport.h"
#include "tokenizers.h"

namespace {

namespace fs = std::filesystem;

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void stand_ins(const fs::path& models) {
    fs::create_directories(models);
    fs::copy_file(testsupport::model(R"({"kind":"bert"})"), models / textsearch::kEncoderFile,
                  fs::copy_options::overwrite_existing);
    std::vector<std::string> texts(scene_vectors::class_prompts().begin(), scene_vectors::class_prompts().end());
    for (auto& t : scene_vectors::vocab_texts()) texts.push_back(t);
    testsupport::write_file(models / textsearch::kTokenizerFile, testsupport::wordpiece_for(texts));
    std::mt19937 rng(1);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> w(512 * 768);
    for (float& x : w) x = normal(rng);
    testsupport::write_file(models / textsearch::kProjectionFile,
                            std::string(reinterpret_cast<const char*>(w.data()), w.size() * sizeof(float)));
    testsupport::list_models(models);  // the stand-ins are the catalogue's files for this run
}

}  // namespace

int main(int argc, char** argv) {
    testsupport::TempDir dir;
    fs::path models = argc > 1 ? fs::path(argv[1]) : dir / "models";
    if (argc <= 1) stand_ins(models);
    std::printf("encoder %s: %.1f MB\n", (models / textsearch::kEncoderFile).c_str(),
                static_cast<double>(fs::file_size(models / textsearch::kEncoderFile)) / 1e6);
    std::printf("before: resident %.0f MiB\n", benchenv::status_mib("VmRSS"));

    using Clock = std::chrono::steady_clock;
    reset_peak();
    auto t0 = Clock::now();
    double c0 = benchenv::cpu_seconds();
    auto digests = scene_vectors::encoder_digests(models);
    if (!digests) {
        std::fprintf(stderr, "%s\n", digests.error().c_str());
        return 1;
    }
    auto t1 = Clock::now();
    double c1 = benchenv::cpu_seconds();
    std::printf("digests: %.2f s wall, %.2f s processor\n", std::chrono::duration<double>(t1 - t0).count(), c1 - c0);

    reset_peak();
    auto made = scene_vectors::make(models, *digests);
    auto t2 = Clock::now();
    double c2 = benchenv::cpu_seconds();
    if (!made) {
        std::fprintf(stderr, "%s\n", made.error().c_str());
        return 1;
    }
    const size_t texts = made->classes.size() / 512 + made->vocab.size() / 512;
    std::printf("made %zu vectors (load and run): %.2f s wall, %.2f s processor, %.1f ms wall per text; "
                "peak %.0f MiB, resident after %.0f MiB\n",
                texts, std::chrono::duration<double>(t2 - t1).count(), c2 - c1,
                std::chrono::duration<double, std::milli>(t2 - t1).count() / static_cast<double>(texts),
                benchenv::status_mib("VmHWM"), benchenv::status_mib("VmRSS"));
    std::printf("file: %zu bytes\n", scene_vectors::file_text(*made).size());
    return 0;
}
