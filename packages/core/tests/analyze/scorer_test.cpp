/*
 * Follows a photo from the model files on disk to its embedding and score. The rule tests call
 * model choice, copy counts, head parsing and pixel preparation directly. The load tests fill a
 * Models folder with small fake encoders that return the first values of their input, so expected
 * embeddings can be worked out from the picture. GpuSetup adds a fake GPU builder and private
 * marker and log folders to follow the agreement check and the fallback to the CPU. Files must be
 * in place before load_scorer runs; loaded scorers are shared through the engine's cache until
 * drop_models or the idle sweep releases them.
 */
#include "analyze/scorer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <sstream>
#include <thread>

#include "base/applog.h"
#include "engine/engine.h"
#include "fakes.h"
#include "listedmodels.h"
#include "models/modelfiles.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using scorer::Choice;
using scorer::Reach;
using scorer::Tier;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// 64-bit on purpose: the tables go up to 64 * kGiB, which is 2 to the power of 36.
constexpr uint64_t kGiB = uint64_t{1} << 30;

// 17 significant digits let a double survive the trip through text unchanged. The stream's default
// of 6 would round the head weights, and the expected scores would drift from the computed ones.
std::string number(double x) {
    std::ostringstream out;
    out << std::setprecision(17) << x;
    return out.str();
}

// A CLIP-shaped vision model whose embedding is the first `dim` values of its picture, times `scale`.
fs::path take_model(int side, int dim, double scale = 1.0) {
    const auto n = std::to_string(side);
    // The side and width are spliced into a JSON description. For side 224 and dim 512 the input
    // shape reads ["N",3,224,224] and the output shape ["N",512].
    return testsupport::model(R"({"kind":"take","inputs":[{"name":"pixel_values","shape":["N",3,)" + n + "," + n +
                              R"(]}],"outputs":[{"name":"image_embeds","shape":["N",)" + std::to_string(dim) +
                              R"(]}],"scale":)" + number(scale) + "}");
}

// The comma goes in front of a value unless the text is still empty, so {1, 0.5} becomes [1,0.5]
// and an empty vector becomes [].
std::string head_json(const std::vector<float>& weight, float bias, std::string extra = "") {
    std::string w;
    for (float x : weight) w += (w.empty() ? "" : ",") + number(x);
    return R"({"weight":[)" + w + R"(],"bias":)" + number(bias) + extra + "}";
}

// Seven values repeat: a step of 0.01 gives -0.02, -0.01, 0, 0.01, 0.02, 0.03, 0.04. The values
// differ in sign and size, so a head applied to the wrong positions gives another score.
std::vector<float> ramp(size_t n, float step) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = step * static_cast<float>(i % 7) - 0.02f;
    return v;
}

// An RGB photo with smooth colour changes, so crops and resizes show.
pixels::Image test_photo(uint32_t width, uint32_t height) {
    auto img = pixels::make(width, height, 3);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = &img.data[(size_t{y} * width + x) * 3];
            // Red runs from 0 at the left to 254 at the right and green does the same from top to
            // bottom, so a shifted crop changes the values. Blue rises by 7 per pixel and wraps at
            // 256, which adds fine detail for the resize filter to work on.
            p[0] = static_cast<uint8_t>((x * 255) / width);
            p[1] = static_cast<uint8_t>((y * 255) / height);
            p[2] = static_cast<uint8_t>(((x + y) * 7) % 256);
        }
    }
    return img;
}

// Scales to length 1, as the scorer does with its embeddings. The input must not be all zeros,
// because the division by a zero length would give NaN.
std::vector<float> unit(std::vector<float> v) {
    float s = 0;
    for (float x : v) s += x * x;
    for (float& x : v) x /= std::sqrt(s);
    return v;
}

// A models folder and an Engine over it; the scorer cache is the Engine's.
struct Models {
    // Declaration order matters: models is built from dir, and members are destroyed in reverse,
    // so the engine goes before the folder it reads from.
    TempDir dir;
    fs::path models = dir.path() / "models";
    std::shared_ptr<engine::Engine> engine;
    Models() {
        fs::create_directories(models);
        engine = std::make_shared<engine::Engine>(engine::Folders{dir.path(), dir.path() / "thumbs", models, models},
                                                  "test", [](std::string_view, const json::Value&) {});
    }
    // fs::copy_file throws when the target exists, so a name can be put once per folder. Use write
    // to replace a file that is already there. Both refresh the model list after the change, which
    // keeps it in step with the folder.
    void put(std::string_view name, const fs::path& from) {
        fs::copy_file(from, models / name);
        testsupport::list_models(models);
    }
    void write(std::string_view name, std::string_view text) {
        testsupport::write_file(models / name, text);
        testsupport::list_models(models);
    }
};

// The standard tier's files: a 512-wide ViT-B/32 stand-in and its head.
void put_b32(Models& s, std::string_view file = scorer::kB32Fp16) {
    // The 512 values this model returns are the first two rows of the 224-wide red plane and 64
    // values of the third. The head has 512 weights to match.
    s.put(file, take_model(224, 512));
    s.write(scorer::kB32Head, head_json(ramp(512, 0.01f), 5.0f));
}

// Polls a condition that another thread will make true. It tests before the first sleep, so a
// condition that already holds costs nothing, and gives up after 2000 waits of 5 ms, about 10
// seconds.
template <typename F>
bool eventually(F&& f) {
    for (int i = 0; i < 2000; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace

// Choice 0 is ViT-B/32, 1 is ViT-L/14 and 2 is SigLIP. A tier is an upper wish: when files for it
// are missing, or the caller is limited to the CPU, a smaller choice comes back. SigLIP also needs
// a ViT-B/32 export, because it supplies the score alone and the embedding still comes from CLIP.
TEST(ScorerChoice, PicksTheModelFromTheFilesPresent) {
    struct Case {
        std::vector<std::string_view> files;
        Reach reach;
        Tier tier;
        Choice want;
    };
    using namespace scorer;
    const std::vector<std::string_view> all = {kB32Fp16, kB32Int8, kL14Fp16, kL14Head, kSiglip, kSiglipHead};
    const Case cases[] = {
        {all, Reach::full, Tier::fast, 0},
        {all, Reach::full, Tier::normal, 1},
        {all, Reach::full, Tier::ultra, 2},
        {all, Reach::cpu_only, Tier::ultra, 0},
        {{kB32Int8, kSiglip, kSiglipHead}, Reach::full, Tier::ultra, 2},
        // Without any ViT-B/32 export SigLIP is skipped for ViT-L/14, else the standard tier.
        {{kL14Fp16, kL14Head, kSiglip, kSiglipHead}, Reach::full, Tier::ultra, 1},
        {{kSiglip, kSiglipHead}, Reach::full, Tier::ultra, 0},
        {{kB32Fp16, kSiglip}, Reach::full, Tier::ultra, 0},
        // The ViT-L/14 head comes with the program.
        {{kL14Fp16}, Reach::full, Tier::normal, 1},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // One byte per file will do, as the choice goes by which names are present and not by
        // their content.
        for (auto f : c.files) testsupport::write_file(dir.path() / f, "x");
        EXPECT_EQ(pick_model(dir.path(), c.reach, c.tier), c.want)
            << c.files.size() << " files, tier " << int(c.tier) << ", reach " << int(c.reach);
    }
    {
        // A build without the compiled-in heads needs the head in the folder too.
        modelfiles::ScopedEmbedded none({});
        // The block limits the life of the ScopedEmbedded above, so the compiled-in heads are
        // missing for this one check. The same single file gave choice 1 in the table and gives 0
        // here.
        TempDir dir;
        testsupport::write_file(dir.path() / kL14Fp16, "x");
        EXPECT_EQ(pick_model(dir.path(), Reach::full, Tier::normal), 0);
    }
    EXPECT_EQ(model_key(0), "b32");
    EXPECT_EQ(model_key(1), "l14");
    EXPECT_EQ(model_key(2), "s25");
}

// Covers how many model copies run side by side and how many threads a copy gets. A valid number
// in the environment overrides both the memory rule and the single copy of a large model.
TEST(ScorerRules, CopiesAndThreadsSplitTheMachine) {
    using scorer::Export;
    struct Case {
        std::optional<std::string_view> env;
        bool large;
        Export exp;
        long cpus;
        uint64_t memory;
        size_t copies;
        int threads;
    };
    // The thread counts are the CPUs divided by the copies, rounded down, with 2 as the least: 8
    // CPUs and 3 copies give 2, and 8 CPUs with 6 copies give 2 instead of 1. A setting of 0 means
    // one copy. Text that is not a number, is negative or overflows counts as unset.
    const Case cases[] = {
        {std::nullopt, false, Export::fp16, 8, 16 * kGiB, 3, 2},
        {std::nullopt, false, Export::fp16, 8, 8 * kGiB, 2, 4},
        {std::nullopt, false, Export::int8, 8, 4 * kGiB, 2, 4},
        {std::nullopt, false, Export::fp16, 32, 64 * kGiB, 4, 8},
        {std::nullopt, false, Export::fp16, 8, 1 * kGiB, 1, 8},
        {std::nullopt, false, Export::fp16, 0, 16 * kGiB, 1, 4},  // unknown CPU count
        {std::nullopt, true, Export::fp16, 8, 64 * kGiB, 1, 8},
        {"0", false, Export::fp16, 8, 16 * kGiB, 1, 8},
        {"+6", false, Export::fp16, 8, 1 * kGiB, 6, 2},
        {"6", true, Export::fp16, 24, 1 * kGiB, 6, 4},
        {"six", false, Export::fp16, 8, 16 * kGiB, 3, 2},
        {"-1", false, Export::fp16, 8, 16 * kGiB, 3, 2},
        {"", false, Export::fp16, 8, 16 * kGiB, 3, 2},
        {"99999999999999999999999", false, Export::fp16, 8, 16 * kGiB, 3, 2},
    };
    for (const auto& c : cases) {
        auto [copies, threads] = scorer::clip_copies(c.env, c.large, c.exp, c.cpus, c.memory);
        EXPECT_EQ(copies, c.copies) << c.env.value_or("unset") << " " << c.cpus << " cpus " << c.memory / kGiB;
        EXPECT_EQ(threads, c.threads) << c.env.value_or("unset") << " " << c.cpus << " cpus " << c.memory / kGiB;
    }

    // A single copy leaves threads empty, so no thread count is imposed on it. With more copies
    // the parallelism is divided among them.
    struct SiglipCase {
        std::optional<std::string_view> env;
        long cpus;
        uint64_t memory;
        unsigned parallel;
        size_t copies;
        std::optional<int> threads;
    };
    // Two copies need enough of both CPUs and memory: 5 CPUs with 32 GiB get one, and so do 8 CPUs
    // with one byte less than 16 GiB. The setting +3 wins even on 2 CPUs and no known memory, and
    // 12 / 3 gives 4 threads.
    const SiglipCase siglip[] = {
        {std::nullopt, 8, 16 * kGiB, 8, 2, 4},
        {std::nullopt, 5, 32 * kGiB, 8, 1, std::nullopt},
        {std::nullopt, 8, 16 * kGiB - 1, 8, 1, std::nullopt},
        {std::nullopt, 8, 16 * kGiB, 0, 2, 2},  // parallelism unknown: 4
        {"+3", 2, 0, 12, 3, 4},
        {"0", 8, 64 * kGiB, 8, 1, std::nullopt},
        {"x", 8, 64 * kGiB, 8, 2, 4},
    };
    for (const auto& c : siglip) {
        auto [copies, threads] = scorer::siglip_copies(c.env, c.cpus, c.memory, c.parallel);
        EXPECT_EQ(copies, c.copies) << c.env.value_or("unset") << " " << c.cpus;
        EXPECT_EQ(threads, c.threads) << c.env.value_or("unset") << " " << c.cpus;
    }
}

// The size passed in has no effect on the name of the .onnx export, as 123456 and 7 give the same
// stem. For the bare name "model" the size becomes part of the marker, so models of different
// sizes do not share one.
TEST(ScorerRules, MarkerNamesFollowTheModelStem) {
    EXPECT_EQ(scorer::marker_name("clip_vit_b32_vision_fp16.onnx", 123456, "ok"),
              "zl-clip-gpu-clip_vit_b32_vision_fp16.ok");
    EXPECT_EQ(scorer::marker_name("clip_vit_b32_vision_fp16.onnx", 7, "bad"),
              "zl-clip-gpu-clip_vit_b32_vision_fp16.bad");
    EXPECT_EQ(scorer::marker_name("model", 7, "ok"), "zl-clip-gpu-model-7.ok");
}

// The file gives no lo and hi, so the defaults 3 and 7 apply, and the unknown field is skipped. A
// repeated field is an error and does not replace the first value.
TEST(ScorerHead, ReadsDefaultsAndRejectsBadFiles) {
    auto h = scorer::read_head(R"({"weight":[1, 0.5, -2],"bias":0.25,"note":"ignored"})");
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h->weight, (std::vector<float>{1.0f, 0.5f, -2.0f}));
    EXPECT_EQ(h->bias, 0.25f);
    EXPECT_EQ(h->lo, 3.0f);
    EXPECT_EQ(h->hi, 7.0f);

    struct Bad {
        std::string_view text;
        std::string_view message;
    };
    // Messages are looked up as substrings, so the parser may add a position or other detail
    // around them.
    const Bad bad[] = {
        {R"({"bias":1})", "missing field `weight`"},
        {R"({"weight":[1]})", "missing field `bias`"},
        {R"({"weight":[1],"bias":1,"bias":2})", "duplicate field `bias`"},
        {R"({"weight":[1,"a"],"bias":1})", "expected f32"},
        {R"({"weight":1,"bias":1})", "invalid type"},
    };
    for (const auto& b : bad) {
        auto r = scorer::read_head(b.text);
        ASSERT_FALSE(r) << b.text;
        EXPECT_NE(r.error().find(b.message), std::string::npos) << b.text << " -> " << r.error();
    }
}

TEST(ScorerHead, StretchesTheRatingRangeOntoZeroToOne) {
    // One weight of 1 on a one-value embedding: the head's output is the value plus the bias.
    auto head = scorer::read_head(R"({"weight":[1],"bias":1})");
    ASSERT_TRUE(head);
    // The score is (value + bias - lo) / (hi - lo), cut to 0..1. With lo 3 and hi 7, a value of 3
    // gives (4 - 3) / 4 = 0.25, a value of 1 falls below the range and gives 0, and 9 lies above
    // it and gives 1.
    const std::pair<float, float> cases[] = {{4.0f, 0.5f}, {2.0f, 0.0f}, {1.0f, 0.0f},
                                             {6.0f, 1.0f}, {9.0f, 1.0f}, {3.0f, 0.25f}};
    for (auto [value, score] : cases) {
        EXPECT_FLOAT_EQ(scorer::apply_head(*head, std::vector<float>{value}), score) << value;
    }
    // One embedding value against two weights: 2 * 1 + 0 = 2, and 2 / 4 = 0.5. The weight of 10
    // would push the result to 1 if it were counted.
    auto custom = scorer::read_head(R"({"weight":[2,10],"bias":0,"lo":0,"hi":4})");
    ASSERT_TRUE(custom);
    // Only the shorter of weight and embedding counts.
    EXPECT_FLOAT_EQ(scorer::apply_head(*custom, std::vector<float>{1.0f}), 0.5f);
}

TEST(ScorerPixels, ResizesTheShorterSideTo224) {
    struct Case {
        uint32_t w, h, rw, rh;
    };
    // The longer side is rounded to the nearest pixel: 1024 * 224 / 683 is 335.8 and becomes 336,
    // while 4000 * 224 / 225 is 3982.2 and becomes 3982. Photos smaller than 224 are enlarged, so
    // 100x50 becomes 448x224.
    const Case cases[] = {
        {1024, 683, 336, 224}, {683, 1024, 224, 336}, {224, 500, 224, 500},
        {100, 50, 448, 224},   {224, 224, 224, 224},  {4000, 225, 3982, 224},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scorer::clip_size(c.w, c.h), std::pair(c.rw, c.rh)) << c.w << "x" << c.h;
    }
}

TEST(ScorerPixels, NormalisesChannelMajorWithTheClipStatistics) {
    for (auto exp : {scorer::Export::fp16, scorer::Export::int8}) {
        // One flat colour stays the same under any resize and crop, so what remains to be tested
        // is the normalisation and the order of the channels.
        auto img = pixels::make(300, 400, 3);
        for (size_t i = 0; i < img.data.size(); i += 3) {
            img.data[i] = 255;
            img.data[i + 1] = 128;
            img.data[i + 2] = 0;
        }
        auto v = scorer::clip_pixels(img, exp);
        ASSERT_TRUE(v) << v.error();
        // Must be an ASSERT: the loops below index up to the last value of the third plane.
        ASSERT_EQ(v->size(), onnx::kVisionPixels);
        const float want[3] = {(1.0f - 0.48145466f) / 0.26862954f, (128.0f / 255 - 0.4578275f) / 0.26130258f,
                               (0.0f - 0.40821073f) / 0.27577711f};
        for (size_t c = 0; c < 3; ++c) {
            // The first, middle and last value of a plane are sampled. Interleaved channels would
            // put a green or blue value at some of these places.
            for (size_t i : {size_t{0}, size_t{224 * 224 / 2}, size_t{224 * 224 - 1}}) {
                EXPECT_NEAR((*v)[c * 224 * 224 + i], want[c], 1e-4) << "channel " << c << " at " << i;
            }
        }
    }
}

// The window starts at half of the surplus: (300 - 224) / 2 = 38.
TEST(ScorerPixels, CropsTheCentreWindow) {
    // 224 wide: no scaling; 300 tall: rows 38 to 261 are kept. Grey rows brightening downwards.
    auto img = pixels::make(224, 300, 3);
    for (uint32_t y = 0; y < 300; ++y) {
        for (uint32_t x = 0; x < 224; ++x) {
            for (int c = 0; c < 3; ++c) img.data[(size_t{y} * 224 + x) * 3 + c] = static_cast<uint8_t>(y * 255 / 299);
        }
    }
    for (auto exp : {scorer::Export::fp16, scorer::Export::int8}) {
        auto v = scorer::clip_pixels(img, exp);
        ASSERT_TRUE(v) << v.error();
        for (uint32_t row : {0u, 100u, 223u}) {
            // The integer division repeats the one that filled the image, so the grey is exact:
            // row 0 of the crop is image row 38, with 38 * 255 / 299 = 32.
            const float want = (static_cast<float>((row + 38) * 255 / 299) / 255 - 0.48145466f) / 0.26862954f;
            EXPECT_NEAR((*v)[row * 224 + 17], want, 1e-5) << "row " << row;
        }
    }
    // A landscape photo is cut at column (336 - 224) / 2 = 56 of its resized width.
    auto wide = test_photo(1024, 683);
    // The photo is resized as floats, in the same way as for the fp16 export. Its height becomes
    // exactly 224, so no rows are cut and row 10 below is row 10 in both pictures.
    auto resized = pixels::resize(pixels::to_rgbf(wide), 336, 224, pixels::Filter::CATMULL_ROM);
    ASSERT_TRUE(resized);
    auto v = scorer::clip_pixels(wide, scorer::Export::fp16);
    ASSERT_TRUE(v);
    for (uint32_t x : {0u, 111u, 223u}) {
        const float r = resized->data[(size_t{10} * 336 + 56 + x) * 3];
        // Exactly: the encoder sees the same picture however it is resized.
        EXPECT_EQ((*v)[10 * 224 + x], (r / 255 - 0.48145466f) / 0.26862954f) << "column " << x;
    }
}

TEST(ScorerLoad, TheCompiledInHeadsScoreWhatTheEncodersEmbed) {
    // Only the image encoder is downloaded; the real ViT-B/32 and ViT-L/14 heads come with the program.
    struct Case {
        std::string_view encoder;
        Tier tier;
        size_t width;
        const char* label;
    };
    for (const auto& c : {Case{scorer::kB32Fp16, Tier::fast, 512, "ViT-B/32"},
                          Case{scorer::kL14Fp16, Tier::normal, 768, "ViT-L/14"}}) {
        SCOPED_TRACE(c.label);
        Models s;
        // The widths must be the real ones, 512 and 768, to fit the heads that come with the
        // program. No head is written to the folder.
        s.put(c.encoder, take_model(224, c.width));
        ScopedEnv no_gpu("ZL_NO_GPU", std::nullopt);
        auto sc = scorer::load_scorer(*s.engine, Reach::full, c.tier);
        ASSERT_TRUE(sc) << sc.error();
        EXPECT_EQ((*sc)->model_label, c.label);
        auto r = scorer::score_image(**sc, test_photo(640, 480));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->first.size(), c.width);
        // The expected score would depend on the weights of the real head, so the test asks for a
        // finite number and no particular value.
        EXPECT_TRUE(std::isfinite(r->second));
    }
}

// The highest tier is asked for, but the folder holds ViT-B/32 alone, so this also covers the
// fallback during a load.
TEST(ScorerLoad, ScoresWithTheStandardModel) {
    Models s;
    put_b32(s);
    // Fixes the number of copies, which would otherwise depend on the CPUs and memory of the
    // machine running the test.
    ScopedEnv copies("ZL_CLIP_COPIES", "2");
    // An empty optional removes the variable, so the CPU label below does not come from ZL_NO_GPU.
    ScopedEnv no_gpu("ZL_NO_GPU", std::nullopt);
    auto sc = scorer::load_scorer(*s.engine, Reach::full, Tier::ultra);
    ASSERT_TRUE(sc) << sc.error();
    EXPECT_EQ((*sc)->model_label, "ViT-B/32");
    EXPECT_EQ((*sc)->compute_label, "cpu-fp16");
    EXPECT_EQ((*sc)->model_file, scorer::kB32Fp16);
    EXPECT_EQ((*sc)->copies, 2u);
    EXPECT_FALSE((*sc)->siglip);

    auto img = test_photo(1024, 683);
    auto r = scorer::score_image(**sc, img);
    ASSERT_TRUE(r) << r.error();
    auto picture = scorer::clip_pixels(img, scorer::Export::fp16);
    ASSERT_TRUE(picture);
    // The model returns the start of the prepared picture, and the scorer is expected to scale it
    // to length 1 before handing it out or applying the head.
    auto want = unit(std::vector<float>(picture->begin(), picture->begin() + 512));
    ASSERT_EQ(r->first.size(), 512u);
    for (size_t i = 0; i < 512; i += 37) EXPECT_NEAR(r->first[i], want[i], 1e-5) << i;
    auto head = scorer::read_head(testsupport::read_file(s.models / scorer::kB32Head));
    ASSERT_TRUE(head);
    EXPECT_FLOAT_EQ(r->second, scorer::apply_head(*head, r->first));
    // The ramp weights have a length of about 0.51, so against a unit embedding the head gives 5
    // plus or minus 0.51, which maps to between 0.37 and 0.63. A 0 or 1 would mean that the clamp
    // had hidden a wrong result.
    EXPECT_GT(r->second, 0.0f);
    EXPECT_LT(r->second, 1.0f);

    auto e = scorer::embed_image(**sc, img);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, r->first);  // the same image always gives the same embedding
}

TEST(ScorerLoad, TheHighTierUsesOneCopyOfViTL14) {
    Models s;
    put_b32(s);
    s.put(scorer::kL14Fp16, take_model(224, 768));
    s.write(scorer::kL14Head, head_json(ramp(768, 0.01f), 5.0f));
    // The setting must be absent here: it would override the rule that a large model runs as a
    // single copy.
    ScopedEnv copies("ZL_CLIP_COPIES", std::nullopt);
    ScopedEnv no_gpu("ZL_NO_GPU", std::nullopt);
    auto high = scorer::load_scorer(*s.engine, Reach::full, Tier::normal);
    ASSERT_TRUE(high) << high.error();
    EXPECT_EQ((*high)->model_label, "ViT-L/14");
    EXPECT_EQ((*high)->model_file, scorer::kL14Fp16);
    EXPECT_EQ((*high)->compute_label, "cpu-fp16");
    EXPECT_EQ((*high)->copies, 1u);
    auto r = scorer::score_image(**high, test_photo(800, 600));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->first.size(), 768u);
    // The fast tier ignores the ViT-L/14 files.
    auto fast = scorer::load_scorer(*s.engine, Reach::full, Tier::fast);
    ASSERT_TRUE(fast) << fast.error();
    EXPECT_EQ((*fast)->model_label, "ViT-B/32");
}

// Both exports are present, so the choice of export depends on the reach alone: int8 for callers
// limited to the CPU, fp16 for the others. The two results are separate scorers in one engine.
TEST(ScorerLoad, CpuOnlyCallersPreferTheInt8Export) {
    Models s;
    put_b32(s);
    s.put(scorer::kB32Int8, take_model(224, 512));
    auto cpu = scorer::load_scorer(*s.engine, Reach::cpu_only, Tier::normal);
    ASSERT_TRUE(cpu) << cpu.error();
    EXPECT_EQ((*cpu)->compute_label, "cpu-int8");
    EXPECT_EQ((*cpu)->model_file, scorer::kB32Int8);
    ScopedEnv no_gpu("ZL_NO_GPU", std::nullopt);
    auto full = scorer::load_scorer(*s.engine, Reach::full, Tier::normal);
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ((*full)->compute_label, "cpu-fp16");
    EXPECT_NE(cpu->get(), full->get());
    auto r = scorer::score_image(**cpu, test_photo(500, 700));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->first.size(), 512u);
}

TEST(ScorerLoad, FailuresLeaveTheCacheUnchanged) {
    struct Case {
        std::string_view name;
        std::function<void(Models&)> prepare;
        std::string message;
    };
    // Messages are matched as substrings. A ViT-L/14 head without its encoder counts for nothing,
    // so the load goes on to ViT-B/32 and fails with the same text as an empty folder.
    const Case cases[] = {
        {"no model", [](Models&) {}, "clip_vit_b32_vision_int8.onnx: not downloaded"},
        {"ViT-L/14 head without model", [](Models& s) { s.write(scorer::kL14Head, head_json({1}, 0)); },
         "clip_vit_b32_vision_int8.onnx: not downloaded"},
        {"broken model",
         [](Models& s) {
             s.write(scorer::kB32Fp16, "not a model");
             s.write(scorer::kB32Head, head_json({1}, 0));
         },
         "load CLIP model: "},
        {"no head", [](Models& s) { s.put(scorer::kB32Fp16, take_model(224, 512)); }, "read aesthetic head: "},
        {"bad head",
         [](Models& s) {
             s.put(scorer::kB32Fp16, take_model(224, 512));
             s.write(scorer::kB32Head, R"({"weight":[1]})");
         },
         "missing field `bias`"},
    };
    ScopedEnv no_gpu("ZL_NO_GPU", std::nullopt);
    // A build without the compiled-in heads, so that a missing head is missing.
    modelfiles::ScopedEmbedded none({});
    for (const auto& c : cases) {
        Models s;
        c.prepare(s);
        auto r = scorer::load_scorer(*s.engine, Reach::full, Tier::normal);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().find(c.message), std::string::npos) << c.name << ": " << r.error();
        // A failed load must not leave an entry behind, or later calls would get it and not look
        // at the files again.
        EXPECT_TRUE(scorer::cache_of(*s.engine)->map.empty()) << c.name;
        // The next call tries again and succeeds once the files are right.
        if (c.name == "no head") {
            // A head with one weight is enough for a load against a 512-wide model, as the CLIP
            // head simply uses the shorter length.
            s.write(scorer::kB32Head, head_json({1}, 0));
            EXPECT_TRUE(scorer::load_scorer(*s.engine, Reach::full, Tier::normal));
        }
    }
}

TEST(ScorerScore, ImageErrorsDoNotChangeTheScorer) {
    Models s;
    s.put(scorer::kB32Fp16, take_model(224, 512, 3e38));
    s.write(scorer::kB32Head, head_json({1}, 0));
    ScopedEnv no_gpu("ZL_NO_GPU", std::nullopt);
    auto sc = scorer::load_scorer(*s.engine, Reach::full, Tier::fast);
    ASSERT_TRUE(sc) << sc.error();
    // White is 1.93 in the red channel after normalisation. Times the model's scale of 3e38 this
    // is 5.8e38, beyond the largest float of about 3.4e38, so the embedding becomes infinite.
    auto bright = pixels::make(300, 300, 3);
    std::fill(bright.data.begin(), bright.data.end(), 255);
    auto r = scorer::score_image(**sc, bright);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "model produced non-finite embedding");
    EXPECT_FALSE(scorer::score_image(**sc, pixels::Image{}));
    // Greys near the CLIP mean stay finite after the scaling: the scorer works on.
    auto grey = pixels::make(300, 300, 3);
    // Grey 120 normalises to about -0.04 in red, and -0.04 * 3e38 is about -1.2e37, which a float
    // can hold.
    std::fill(grey.data.begin(), grey.data.end(), 120);
    auto ok = scorer::score_image(**sc, grey);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->first.size(), 512u);
}

// Loads both models and checks which one each half of the result comes from. The outputs have
// different widths, 512 for CLIP and 16 for SigLIP, so a mix-up shows at once.
TEST(ScorerScore, SiglipGivesTheScoreAndClipTheEmbedding) {
    Models s;
    put_b32(s);
    s.put(scorer::kSiglip, take_model(384, 16));
    const auto weights = ramp(16, 0.5f);
    s.write(scorer::kSiglipHead, head_json(weights, 5.0f));
    ScopedEnv no_gpu("ZL_NO_GPU", std::nullopt);
    ScopedEnv copies("ZL_SIGLIP_COPIES", "2");
    auto sc = scorer::load_scorer(*s.engine, Reach::full, Tier::ultra);
    ASSERT_TRUE(sc) << sc.error();
    EXPECT_EQ((*sc)->model_label, "SigLIP so400m");
    ASSERT_TRUE((*sc)->siglip);
    EXPECT_EQ((*sc)->siglip->pool.size(), 2u);

    auto img = test_photo(640, 480);
    auto r = scorer::score_image(**sc, img);
    ASSERT_TRUE(r) << r.error();
    auto clip = scorer::embed_image(**sc, img);
    ASSERT_TRUE(clip);
    EXPECT_EQ(r->first, *clip);

    // The SigLIP picture: 384 x 384 without keeping the aspect, x / 127.5 - 1, red plane first.
    auto small = pixels::resize(img, 384, 384, pixels::Filter::CATMULL_ROM);
    ASSERT_TRUE(small);
    std::vector<float> first(16);
    // The resized image is interleaved, so 3 * i picks the red of pixel i. The first 16 of them
    // are what the 16-wide model returns from the red plane. A byte of 0 becomes -1 and 255
    // becomes 1.
    for (size_t i = 0; i < 16; ++i) first[i] = small->data[3 * i] / 127.5f - 1.0f;
    auto head = scorer::read_head(head_json(weights, 5.0f));
    ASSERT_TRUE(head);
    EXPECT_NEAR(r->second, scorer::apply_head(*head, unit(first)), 1e-5);

    // A head of another length than the model's output: an image error.
    Models wrong;
    put_b32(wrong);
    wrong.put(scorer::kSiglip, take_model(384, 16));
    wrong.write(scorer::kSiglipHead, head_json(ramp(8, 0.5f), 5.0f));
    auto bad = scorer::load_scorer(*wrong.engine, Reach::full, Tier::ultra);
    // The load succeeds although 8 weights face 16 output values; the mismatch is reported when an
    // image is scored. This is stricter than the CLIP head, which uses the shorter length.
    ASSERT_TRUE(bad) << bad.error();
    auto e = scorer::score_image(**bad, img);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "the aesthetic model produced an unusable embedding");

    // A broken SigLIP model fails the load with its own text.
    Models broken;
    put_b32(broken);
    broken.write(scorer::kSiglip, "garbage");
    broken.write(scorer::kSiglipHead, head_json(weights, 5.0f));
    auto f = scorer::load_scorer(*broken.engine, Reach::full, Tier::ultra);
    // There is no fallback to ViT-B/32 here, although its files are good: once SigLIP is chosen, a
    // model that cannot be read fails the whole load and nothing is cached.
    ASSERT_FALSE(f);
    EXPECT_NE(f.error().find(scorer::kSiglip), std::string::npos) << f.error();
    EXPECT_TRUE(scorer::cache_of(*broken.engine)->map.empty());
}

namespace {

// The fixed picture the GPU check compares on.
std::vector<float> probe() {
    std::vector<float> p(onnx::kVisionPixels);
    // The remainder runs from 0 to 254, which maps to -1..1. 7919 leaves 14 when divided by 255,
    // so neighbours differ: the first values are -1 and 14 / 127 - 1 = -0.89. The formula must
    // stay the same as the one in the scorer's check, or agreeing() would no longer agree.
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<float>((7919 * i) % 255) / 127.0f - 1.0f;
    return p;
}

// What the 512-wide stand-in model answers for the probe: an encoder giving it agrees.
std::vector<float> agreeing() {
    auto p = probe();
    return std::vector<float>(p.begin(), p.begin() + 512);
}

// A scratch folder and log folder of their own, the GPU allowed, and a fake builder registered.
struct GpuSetup : Models {
    // The members depend on their order. Each folder is created before the setting that points to
    // it and destroyed after that setting is restored, and the registration, being last, ends
    // first.
    TempDir runtime;
    ScopedEnv xdg{"XDG_RUNTIME_DIR", runtime.path().string()};
    ScopedEnv no_gpu{"ZL_NO_GPU", std::nullopt};
    TempDir logs;
    applog::ScopedLogDir log_dir{logs.path()};
    // A view of the builder that registration owns, used to change its answers during a test. It
    // is null when another kind of builder is passed in, as with FlakyBuilder, so such tests must
    // not use it.
    fakes::GpuEncoderBuilder* builder;
    engine::ScopedRegistration<engine::GpuEncoderBuilder> registration;
    // builder is declared before registration and is therefore initialised first, while b still
    // holds the object. In the other order the pointer would already have been moved away and
    // builder would be null.
    explicit GpuSetup(std::unique_ptr<engine::GpuEncoderBuilder> b = std::make_unique<fakes::GpuEncoderBuilder>())
        : builder(dynamic_cast<fakes::GpuEncoderBuilder*>(b.get())), registration(engine::GPU_ENCODER, std::move(b)) {
        put_b32(*this);
    }
    // Spells out the name that marker_name gives for the fp16 export, so the tests see the file
    // that the scorer itself writes and reads.
    fs::path marker(std::string_view suffix) {
        return runtime.path() / "zephlin" / ("zl-clip-gpu-clip_vit_b32_vision_fp16." + std::string(suffix));
    }
    std::string log() { return testsupport::read_file(logs.path() / "app.log"); }
    // Empties the cache before loading, so that a new scorer is built and the markers are
    // consulted again; a plain load would return the cached one. A failed load is recorded and
    // gives null, so callers check the pointer before using it.
    std::shared_ptr<scorer::Scorer> reload() {
        engine::drop_models(*engine);
        auto r = scorer::load_scorer(*engine, Reach::full, Tier::fast);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : nullptr;
    }
};

// An encoder that agrees with the stand-in model until `fail_after` embeddings, then fails.
class FlakyEncoder : public engine::GpuEncoder {
public:
    explicit FlakyEncoder(int fail_after) : fail_after_(fail_after) {}
    Result<std::vector<float>> embed(std::span<const float> picture) override {
        // fetch_add returns the count before this call. With fail_after 1 the first call sees 0
        // and succeeds, and the second sees 1 and fails. The counter is atomic because the encoder
        // may be called from several threads.
        if (calls.fetch_add(1) >= fail_after_) return fail("device lost");
        return std::vector<float>(picture.begin(), picture.begin() + 512);
    }
    size_t dim() const override { return 512; }
    std::atomic<int> calls{0};

private:
    int fail_after_;
};

// Builds encoders that survive one embedding, just enough for the agreement check at load time,
// and fail at the first real photo. Each encoder starts with a counter of its own.
class FlakyBuilder : public engine::GpuEncoderBuilder {
public:
    Result<std::unique_ptr<engine::GpuEncoder>> build(std::span<const uint8_t>) override {
        return std::unique_ptr<engine::GpuEncoder>(std::make_unique<FlakyEncoder>(1));
    }
};

}  // namespace

// Goes through the life of the markers with one model file: checked and accepted, accepted from
// the marker, checked and refused, refused from the marker, then checked again. Each step relies
// on the marker left by the step before.
TEST(ScorerGpu, TheCheckRunsOncePerModelFileAndIsRemembered) {
    GpuSetup g;
    g.builder->embedding = agreeing();
    auto sc = g.reload();
    ASSERT_TRUE(sc);
    EXPECT_EQ(sc->compute_label, "gpu-fp16");
    EXPECT_EQ(testsupport::read_file(g.marker("ok")), "ok");
    auto* enc = dynamic_cast<fakes::GpuEncoder*>(sc->gpu.get());
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(enc->embed_calls, 1);  // the check
    auto r = scorer::score_image(*sc, test_photo(300, 300));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(enc->embed_calls, 2);
    // The fake gives its fixed embedding for any picture, so the photo has no influence here. The
    // comparison is exact, which requires the scorer to scale with the same float arithmetic as
    // unit.
    EXPECT_EQ(r->first, unit(agreeing()));

    // The agree marker is trusted: an encoder that would now disagree is used unchecked.
    g.builder->embedding = std::vector<float>(512, 1.0f);
    // Do not use enc after this: the reload replaces the scorer that owned it. The new encoder is
    // fetched from sc again below.
    sc = g.reload();
    EXPECT_EQ(sc->compute_label, "gpu-fp16");
    EXPECT_EQ(dynamic_cast<fakes::GpuEncoder*>(sc->gpu.get())->embed_calls, 0);

    // Without the marker the check runs again, disagrees and leaves its marker.
    fs::remove(g.marker("ok"));
    sc = g.reload();
    EXPECT_EQ(sc->compute_label, "cpu-fp16");
    EXPECT_FALSE(sc->gpu);
    EXPECT_EQ(testsupport::read_file(g.marker("bad")), "bad");
    EXPECT_NE(g.log().find("GPU encoder disagrees with ONNX Runtime: not used"), std::string::npos) << g.log();
    EXPECT_FALSE(fs::exists(g.marker("ok")));

    // The disagree marker keeps the GPU off, even for an encoder that would agree.
    g.builder->embedding = agreeing();
    // Counting builds shows that the marker is read before an encoder is even built, not just
    // before the check.
    const int builds = g.builder->builds;
    sc = g.reload();
    EXPECT_EQ(sc->compute_label, "cpu-fp16");
    EXPECT_EQ(g.builder->builds, builds);

    fs::remove(g.marker("bad"));
    sc = g.reload();
    EXPECT_EQ(sc->compute_label, "gpu-fp16");
}

TEST(ScorerGpu, StaysOnTheCpuWhenTheEncoderIsNotWanted) {
    struct Case {
        std::string_view name;
        std::string builder_error;
        std::optional<std::string> no_gpu;
        Reach reach;
        std::string_view log;
        int builds;
    };
    // An empty ZL_NO_GPU turns the GPU off just as "1" does; what counts is that it is set. In
    // those cases and for CPU-only callers the builder is not called. An empty log column means
    // that the log is not looked at.
    const Case cases[] = {
        {"builder fails", "no device", std::nullopt, Reach::full, "GPU encoder not used: no device", 1},
        {"ZL_NO_GPU empty", "", "", Reach::full, "", 0},
        {"ZL_NO_GPU set", "", "1", Reach::full, "", 0},
        {"cpu only", "", std::nullopt, Reach::cpu_only, "", 0},
    };
    for (const auto& c : cases) {
        GpuSetup g;
        g.builder->embedding = agreeing();
        g.builder->error = c.builder_error;
        // Declared after g, so it overrides the setting made by GpuSetup and is undone before g
        // restores its own.
        ScopedEnv no_gpu("ZL_NO_GPU", c.no_gpu);
        auto sc = scorer::load_scorer(*g.engine, c.reach, Tier::fast);
        ASSERT_TRUE(sc) << c.name << ": " << sc.error();
        EXPECT_EQ((*sc)->compute_label, "cpu-fp16") << c.name;
        EXPECT_FALSE((*sc)->gpu) << c.name;
        EXPECT_EQ(g.builder->builds, c.builds) << c.name;
        if (!c.log.empty()) {
            EXPECT_NE(g.log().find(c.log), std::string::npos) << c.name << ": " << g.log();
        }
        // A builder error says nothing about whether the encoder agrees, so neither marker may
        // appear; one would settle the question for later loads.
        EXPECT_FALSE(fs::exists(g.marker("ok"))) << c.name;
        EXPECT_FALSE(fs::exists(g.marker("bad"))) << c.name;
    }
    // The check cannot run (the CPU model is unreadable): logged, no marker, CPU sessions fail too.
    GpuSetup g;
    g.builder->embedding = agreeing();
    // Replaces the good model that GpuSetup has put there. The fake encoder is still built, but
    // there is no CPU result to compare it with.
    g.write(scorer::kB32Fp16, "not a model");
    auto sc = scorer::load_scorer(*g.engine, Reach::full, Tier::fast);
    ASSERT_FALSE(sc);
    EXPECT_NE(sc.error().find("load CLIP model: "), std::string::npos) << sc.error();
    EXPECT_NE(g.log().find("GPU encoder not used: "), std::string::npos) << g.log();
    EXPECT_FALSE(fs::exists(g.marker("ok")));
    EXPECT_FALSE(fs::exists(g.marker("bad")));
}

// The photo that meets the failure still gets a correct embedding, because the same call is
// repeated on the CPU. The caller sees no error.
TEST(ScorerGpu, AFailingEncoderHandsOverToTheCpuForGood) {
    GpuSetup g(std::make_unique<FlakyBuilder>());
    auto sc = g.reload();
    ASSERT_TRUE(sc);
    ASSERT_EQ(sc->compute_label, "gpu-fp16");
    auto* enc = dynamic_cast<FlakyEncoder*>(sc->gpu.get());
    ASSERT_NE(enc, nullptr);

    auto img = test_photo(400, 300);
    auto picture = scorer::clip_pixels(img, scorer::Export::fp16);
    ASSERT_TRUE(picture);
    const auto want = unit(std::vector<float>(picture->begin(), picture->begin() + 512));
    // The first round fails on the GPU and moves to the CPU. The second and third go straight to
    // the CPU, which is why the call count below stays at 2.
    for (int i = 0; i < 3; ++i) {
        auto r = scorer::embed_image(*sc, img);
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->size(), 512u);
        for (size_t k = 0; k < 512; k += 51) EXPECT_NEAR((*r)[k], want[k], 1e-5);
    }
    EXPECT_FALSE(sc->gpu_usable);
    EXPECT_EQ(enc->calls, 2);  // the check, then the one failure
    EXPECT_NE(g.log().find("GPU encoder: device lost; using the CPU"), std::string::npos) << g.log();
}

// The encoder has used up its one good answer in the check, so the photos end on the CPU whichever
// thread comes first. The CPU pool is created on demand while several threads ask for it.
TEST(ScorerGpu, ConcurrentUsersShareTheLazyCpuPool) {
    GpuSetup g(std::make_unique<FlakyBuilder>());
    ScopedEnv copies("ZL_CLIP_COPIES", "2");
    auto sc = g.reload();
    ASSERT_TRUE(sc);
    ASSERT_EQ(sc->compute_label, "gpu-fp16");
    const auto img = test_photo(320, 240);
    // The slots start as failures, so a thread that did not run would be noticed. The vector keeps
    // its size while the threads hold references into it.
    std::vector<Result<std::vector<float>>> got(8, fail("not run"));
    {
        // The jthreads join at the end of this block, so the results are complete before they are
        // read.
        std::vector<std::jthread> users;
        for (auto& slot : got) users.emplace_back([&sc, &img, &slot] { slot = scorer::embed_image(*sc, img); });
    }
    for (const auto& r : got) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, *got[0]);
    }
    auto pool = sc->cpu_pool();
    ASSERT_TRUE(pool);
    // Two copies as set above, not one pool per user. This call returns the pool that the threads
    // already share.
    EXPECT_EQ((*pool)->size(), 2u);
    EXPECT_FALSE(sc->gpu_usable);
}

TEST(ScorerGpu, ALaterCpuPoolFailureIsRemembered) {
    GpuSetup g(std::make_unique<FlakyBuilder>());
    auto sc = g.reload();
    ASSERT_TRUE(sc);
    ASSERT_EQ(sc->compute_label, "gpu-fp16");
    // The scorer is loaded and its check is done before the file goes. The CPU pool does not exist
    // yet, so the missing file first matters when the encoder fails on a photo.
    const auto saved = testsupport::read_file(g.models / scorer::kB32Fp16);
    fs::remove(g.models / scorer::kB32Fp16);
    auto img = test_photo(300, 300);
    auto first = scorer::embed_image(*sc, img);
    ASSERT_FALSE(first);
    testsupport::write_file(g.models / scorer::kB32Fp16, saved);
    // The model file is back, yet the same error returns: the failed attempt is stored in this
    // scorer and is not repeated for each photo.
    auto second = scorer::embed_image(*sc, img);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), first.error());
}

TEST(ScorerCacheTest, ConcurrentLoadsShareOneScorer) {
    Models s;
    put_b32(s);
    ScopedEnv no_gpu("ZL_NO_GPU", std::nullopt);
    std::vector<std::shared_ptr<scorer::Scorer>> got(6);
    {
        std::vector<std::jthread> users;
        for (auto& slot : got) {
            users.emplace_back([&s, &slot] {
                // A failed load leaves the slot null, which the loop after the join reports; an
                // assertion inside the thread could not stop the test.
                auto r = scorer::load_scorer(*s.engine, Reach::full, Tier::normal);
                if (r) slot = *r;
            });
        }
    }
    for (const auto& p : got) {
        ASSERT_TRUE(p);
        EXPECT_EQ(p.get(), got[0].get());
    }
    EXPECT_EQ(scorer::cache_of(*s.engine)->map.size(), 1u);
    // Another reach is another scorer; after drop_models the next load is a fresh one.
    auto other = scorer::load_scorer(*s.engine, Reach::cpu_only, Tier::normal);
    ASSERT_TRUE(other);
    EXPECT_NE(other->get(), got[0].get());
    engine::drop_models(*s.engine);
    auto again = scorer::load_scorer(*s.engine, Reach::full, Tier::normal);
    ASSERT_TRUE(again);
    // The pointers in got still hold the first scorer, so its memory cannot be reused and a
    // different address proves a new object.
    EXPECT_NE(again->get(), got[0].get());
}

// Drives the idle sweep with a hand-set clock, so ten minutes pass at once. The cache must be put
// into the engine with its clock and period before the first load, since that load starts the
// keep-idle thread.
TEST(ScorerCacheTest, KeepIdleReleasesOnlyUnusedScorers) {
    Models s;
    put_b32(s);
    ScopedEnv no_gpu("ZL_NO_GPU", std::nullopt);
    // Atomic because the test writes it while the sweep thread reads it, and shared so that the
    // clock function keeps it alive for as long as the cache exists.
    auto seconds = std::make_shared<std::atomic<int64_t>>(0);
    const auto base = std::chrono::steady_clock::now();
    auto cache = std::make_shared<scorer::ScorerCache>();
    cache->now = [seconds, base] { return base + std::chrono::seconds(seconds->load()); };
    cache->period = std::chrono::milliseconds(2);
    s.engine->scorers.set(cache);
    // Waits for two whole sweeps, so that one has surely seen the latest clock.
    auto settle = [&] {
        const uint64_t start = cache->sweeps;
        EXPECT_TRUE(eventually([&] { return cache->sweeps >= start + 2; }));
    };
    auto entries = [&] {
        // The sweep thread may be removing entries at the same moment, so the map is read under
        // the cache's own lock.
        std::lock_guard lock(cache->mutex);
        return cache->map.size();
    };

    auto held = scorer::load_scorer(*s.engine, Reach::full, Tier::fast);
    ASSERT_TRUE(held) << held.error();
    EXPECT_TRUE(cache->keep_idle_running);
    // Watches the scorer without counting as a user. A shared pointer here would keep it from ever
    // being released.
    std::weak_ptr<scorer::Scorer> weak = *held;

    // A scan holding the scorer keeps it, however long it runs.
    seconds->store(100000);
    settle();
    EXPECT_EQ(entries(), 1u);

    // Gives up the test's own reference, which leaves the cache as the holder. The idle time
    // counts from the last sweep that saw the scorer in use, here at 100000 seconds and not at its
    // load at 0.
    held->reset();
    seconds->store(100000 + 599);
    settle();
    EXPECT_EQ(entries(), 1u);
    EXPECT_FALSE(weak.expired());

    // The limit is 600 seconds: at 599 the entry was still there, at 600 it goes. The release
    // happens on the sweep thread, so the test waits for it.
    seconds->store(100000 + 600);
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
    // With the map empty there is nothing left to watch, and the thread ends by itself.
    EXPECT_TRUE(eventually([&] { return !cache->keep_idle_running; }));

    // The next insertion starts a new keep-idle thread.
    auto next = scorer::load_scorer(*s.engine, Reach::full, Tier::fast);
    ASSERT_TRUE(next);
    EXPECT_TRUE(cache->keep_idle_running);
    EXPECT_NE(next->get(), nullptr);

    // Dropping the models releases the cache: the thread ends and lets the scorer go.
    std::weak_ptr<scorer::ScorerCache> weak_cache = cache;
    std::weak_ptr<scorer::Scorer> weak_next = *next;
    // Both references of the test must go before the check, or they would keep the objects alive.
    // The helpers settle and entries use cache by reference and must not be called after this.
    cache.reset();
    next->reset();
    engine::drop_models(*s.engine);
    EXPECT_TRUE(eventually([&] { return weak_cache.expired() && weak_next.expired(); }));
}
