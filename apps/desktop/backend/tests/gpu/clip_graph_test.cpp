// The OpenCL CLIP encoder on generated CLIP-shaped models (float32 and float16 weights) against ONNX Runtime
// on the same files, on whatever OpenCL device the machine has (pocl here); batching and the native
// interface's refusals.
#include "gpu/clip_graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "gpu/clipgpu.h"
#include "models/onnx.h"
#include "onnx_writer.h"
#include "testsupport.h"

namespace clipgpu {
namespace {

// Three planes of 224 x 224 values, 150528 floats for one picture.
constexpr std::size_t kPicture = 3 * 224 * 224;

// The tests make the same picture again from its seed and compare results, so equal seeds must
// give equal values.
std::vector<float> picture(unsigned seed) { return testsupport::normal_floats(kPicture, seed); }

// Compares direction and ignores length. b must be at least as long as a; an all-zero vector gives
// NaN, which fails the comparison with 0.999.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) ab += a[i] * b[i], aa += a[i] * a[i], bb += b[i] * b[i];
    return ab / std::sqrt(aa * bb);
}

std::string read_bytes(const std::filesystem::path& p) { return testsupport::read_file(p); }

// The span only points into the string, so callers keep the string in a variable of its own for as
// long as the span is used.
std::span<const std::uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Lets the suite run on a processor-only OpenCL device, then restores the cards-only setting for
// suites that follow in the same process.
class ClipGraph : public ::testing::Test {
protected:
    static void SetUpTestSuite() { set_devices(opencl::Devices::any); }
    static void TearDownTestSuite() { set_devices(opencl::Devices::gpu); }
};

TEST_F(ClipGraph, AgreesWithOnnxRuntime) {
    // An output width that is not a multiple of eight takes the products' column tail.
    for (auto [dtype, proj] : {std::pair{"float32", 44}, {"float16", 48}}) {
        // 44 is 5 x 8 + 4 and leaves a tail of four columns; 48 is 6 x 8 and leaves none.
        const std::string spec = R"({"kind":"vit","width":128,"patch":32,"layers":2,"mlp":256,"proj":)" +
                                 std::to_string(proj) + R"(,"seed":5,"dtype":")" + dtype + R"("})";
        const auto path = testsupport::model(spec);
        const std::string bytes = read_bytes(path);
        auto encoder = GpuEncoderBuilder().build(span_of(bytes));
        ASSERT_TRUE(encoder) << encoder.error();
        EXPECT_EQ((*encoder)->dim(), static_cast<std::size_t>(proj));
        auto pool = onnx::load_parallel(path, 1);
        ASSERT_TRUE(pool) << pool.error();
        for (unsigned seed : {1u, 2u}) {
            const auto px = picture(seed);
            auto want = onnx::run_vision(*pool, px);
            ASSERT_TRUE(want) << want.error();
            auto got = (*encoder)->embed(px);
            ASSERT_TRUE(got) << got.error();
            ASSERT_EQ(got->size(), want->size());
            // The encoder's weights are binary16, so single values differ a little from the
            // reference; the direction of the embedding is what has to agree.
            EXPECT_GT(cosine(*got, *want), 0.999) << dtype << " picture " << seed;
        }
    }
}

TEST_F(ClipGraph, BatchesPadAndAgreeWithSingles) {
    const std::string bytes = read_bytes(testsupport::model(R"({"kind":"vit","width":64,"patch":32,"layers":1,"mlp":128,"proj":16,"seed":2})"));
    auto prep = prepare(span_of(bytes));
    ASSERT_TRUE(prep) << prep.error();
    void* h = zl_clip_create(prep->config, prep->blob.data(), prep->sizes.data(),
                             static_cast<std::int32_t>(prep->sizes.size()));
    ASSERT_NE(h, nullptr);
    std::vector<float> three;
    std::vector<std::vector<float>> singles;
    // Each picture is embedded alone for reference and also appended to three, so the batch below
    // sees the same pixels in the same order.
    for (unsigned s = 1; s <= 3; ++s) {
        auto p = picture(s);
        three.insert(three.end(), p.begin(), p.end());
        std::vector<float> out(16);
        ASSERT_EQ(zl_clip_embed(h, p.data(), 1, out.data()), 1);
        singles.push_back(out);
    }
    // Room for 3 x 16 results plus four marked values. The run is padded to four pictures, and the
    // results of the padding must not reach the caller's buffer.
    std::vector<float> out(3 * 16 + 4, 777.0f);
    ASSERT_EQ(zl_clip_embed(h, three.data(), 3, out.data()), 1) << "three pictures run the batch of four";
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 16; ++i) EXPECT_NEAR(out[k * 16 + i], singles[k][i], 1e-4) << k << "," << i;
    for (int i = 48; i < 52; ++i) EXPECT_EQ(out[i], 777.0f) << "nothing written past n × output";
    std::vector<float> five(5 * kPicture);
    // Returning 0 means refusal. No pictures, and five where the configured maximum is four, are
    // both out of range.
    EXPECT_EQ(zl_clip_embed(h, five.data(), 0, out.data()), 0);
    EXPECT_EQ(zl_clip_embed(h, five.data(), 5, out.data()), 0);
    zl_clip_free(h);

    // A maximum batch of 1 still compiles a batch of two.
    prep->config[7] = 1;
    h = zl_clip_create(prep->config, prep->blob.data(), prep->sizes.data(), static_cast<std::int32_t>(prep->sizes.size()));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zl_clip_embed(h, three.data(), 2, out.data()), 1);
    // Results lie picture after picture, 16 values each, so index 16 is the first value of the
    // second picture.
    EXPECT_NEAR(out[16], singles[1][0], 1e-4);
    zl_clip_free(h);
}

TEST_F(ClipGraph, CreateRefusesSizesThatDoNotFit) {
    // ViT-B/32 sizes need 200 tensors; only the sizes array is read before the refusal, so no weights are needed.
    const std::int32_t config[8] = {768, 50, 32, 12, 12, 512, 3072, 4};
    // Sizes are in bytes, two for each binary16 value. These five are the patch weight, class
    // embedding, position table, and the pre-norm's weight and bias.
    std::vector<std::int64_t> sizes = {768 * 3 * 32 * 32 * 2, 768 * 2, 50 * 768 * 2, 768 * 2, 768 * 2};
    // Sixteen tensors a layer: weight and bias of the first norm, of four attention products, of
    // the second norm and of two MLP products. With five before and three after, 5 + 12 x 16 + 3 =
    // 200.
    for (int l = 0; l < 12; ++l)
        for (std::int64_t n : {768, 768, 768 * 768, 768, 768 * 768, 768, 768 * 768, 768, 768 * 768, 768, 768, 768,
                               768 * 3072, 3072, 3072 * 768, 768})
            sizes.push_back(n * 2);
    sizes.insert(sizes.end(), {768 * 2, 768 * 2, 768 * 512 * 2});
    ASSERT_EQ(sizes.size(), 200u);
    const std::uint8_t byte = 0;
    EXPECT_EQ(zl_clip_create(config, &byte, sizes.data(), 199), nullptr);
    sizes.push_back(2);
    EXPECT_EQ(zl_clip_create(config, &byte, sizes.data(), 201), nullptr);
    sizes.pop_back();
    sizes[3] += 2;  // the pre-norm weight one value too long
    EXPECT_EQ(zl_clip_create(config, &byte, sizes.data(), 200), nullptr);
    const std::int32_t no_heads[8] = {768, 50, 32, 12, 0, 512, 3072, 4};
    EXPECT_EQ(zl_clip_create(no_heads, &byte, sizes.data(), 200), nullptr);
}

TEST_F(ClipGraph, FiveThreadsMakeOneRunOfFourAndOneOfOne) {
    const std::string bytes = read_bytes(testsupport::model(R"({"kind":"vit","width":64,"patch":32,"layers":1,"mlp":128,"proj":16,"seed":2})"));
    auto built = GpuEncoderBuilder().build(span_of(bytes));
    ASSERT_TRUE(built) << built.error();
    // The runs, the queue length and the test lock belong to the concrete class, not to the
    // interface the builder returns.
    auto* enc = dynamic_cast<ClipGpuEncoder*>(built->get());
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(enc->embed(std::vector<float>(kPicture - 1)).error(), "the picture is not 3 x 224 x 224");
    EXPECT_TRUE(enc->runs().empty()) << "refused before the queue";
    // Every thread writes only its own slot, so no lock is needed. A failed embed leaves its slot
    // empty, and the size check below reports it.
    std::vector<std::vector<float>> results(5);
    {
        // Holding the GPU lock until all five wait makes the split certain.
        auto hold = enc->hold_gpu_for_test();
        std::vector<std::thread> threads;
        for (int i = 0; i < 5; ++i)
            threads.emplace_back([&, i] {
                auto r = enc->embed(picture(static_cast<unsigned>(i + 1)));
                if (r) results[static_cast<std::size_t>(i)] = *r;
            });
        while (enc->queued() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Must come before the joins: the workers cannot finish while the lock is held, so joining
        // first would wait forever.
        hold.unlock();
        for (auto& t : threads) t.join();
    }
    // Read before the single calls below, which add runs of their own. Five waiting pictures with
    // a maximum batch of four split into 4 and 1.
    EXPECT_EQ(enc->runs(), (std::vector<int>{4, 1}));
    for (int i = 0; i < 5; ++i) {
        auto alone = enc->embed(picture(static_cast<unsigned>(i + 1)));
        ASSERT_TRUE(alone);
        ASSERT_EQ(results[static_cast<std::size_t>(i)].size(), 16u) << i;
        EXPECT_NEAR(results[static_cast<std::size_t>(i)][3], (*alone)[3], 1e-4) << "each owner gets its own picture";
    }
}

}  // namespace
}  // namespace clipgpu
