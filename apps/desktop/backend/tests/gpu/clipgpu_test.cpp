// The CLIP encoder builder: its protobuf reader, the architecture checks with their exact texts, the
// binary16 blob, and the gathering of many threads' pictures into runs.
#include "gpu/clipgpu.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <cmath>
#include <functional>
#include <thread>

#include "gpu/clip_graph.h"
#include "opencl/opencl.h"
#include "onnx_writer.h"

namespace clipgpu {
namespace {

using namespace zltest::onnxw;

std::span<const std::uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Success is turned into "ok", so one table can list accepted and refused models side by side.
std::string error_of(const std::string& model) {
    auto r = prepare(span_of(model));
    return r ? "ok" : r.error();
}

TEST(ClipBuilder, ProtobufReaderErrors) {
    // Ten bytes that all say another one follows. If the input ends there the varint is truncated;
    // an eleventh byte makes it too long.
    const std::string ten_ff(10, '\xFF');
    // A tag holds the field number above its low three bits, which are the wire type. So 0x08 is
    // field 1 as a varint, 0x3A is field 7 with a length, and 0x0B is field 1 with type 3. The
    // graph is field 7, and it counts only when it is length-delimited: as a varint it gives "no
    // graph".
    struct Case {
        std::string bytes, error;
    } cases[] = {
        {"\x08", "truncated varint"},
        {"\x08" + ten_ff, "truncated varint"},
        {"\x08" + ten_ff + "\x01", "varint too long"},
        {"\x3A\x05" "abc", "truncated field"},
        {"\x3A" + varint(UINT64_MAX), "bad length"},
        {"\x09\x01\x02\x03", "truncated field"},  // a fixed 64-bit value cut short
        {"\x0D\x01", "truncated field"},          // a fixed 32-bit value cut short
        {"\x0B", "unsupported wire type 3"},
        {"\x0F", "unsupported wire type 7"},
        {"", "no graph"},
        {varint_field(7, 5), "no graph"},
        {bytes_field(7, "\x0C"), "unsupported wire type 4"},
    };
    // PrintToString escapes the raw bytes, so a failing case can be read.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.bytes), c.error) << testing::PrintToString(c.bytes);

    // The tenth byte of a varint adds only its lowest bit; fixed fields are kept as ranges.
    const std::string ok = "\x08" + std::string(9, '\xFF') + "\x01" + "\x11" + std::string(8, 'x') + "\x1D" "abcd";
    // Nine bytes of seven bits make 63 and the tenth supplies the last, giving 64 set bits. After
    // it come field 2 with eight bytes and field 3 with four. The literal is split before "abcd"
    // because those letters would otherwise continue the hex escape.
    auto fields = parse_fields(span_of(ok));
    ASSERT_TRUE(fields) << fields.error();
    ASSERT_EQ(fields->size(), 3u);
    EXPECT_EQ((*fields)[0].value, UINT64_MAX);
    EXPECT_EQ((*fields)[1].end - (*fields)[1].begin, 8u);
    EXPECT_EQ((*fields)[2].number, 3u);
}

// Each case makes one change to a fresh, well-formed model, so the text it expects can come only
// from that change.
TEST(ClipBuilder, ArchitectureChecksAndTheirTexts) {
    // Initializers use dotted names and nodes use names with slashes, so each layer needs both
    // prefixes.
    const std::string P0 = "vision_model.encoder.layers.0", N0 = "/vision_model/encoder/layers.0";
    const char* unexpected = "not the expected CLIP vision model";
    struct Case {
        const char* what;
        std::function<void(Clip&)> change;
        std::string error;
    } cases[] = {
        {"a well-formed model", [](Clip&) {}, "ok"},
        {"no patch weight", [](Clip& c) { c.drop_tensor("vision_model.embeddings.patch_embedding.weight"); },
         "the model has no vision_model.embeddings.patch_embedding.weight"},
        {"no position table", [](Clip& c) { c.drop_tensor("vision_model.embeddings.position_embedding.weight"); },
         "the model has no vision_model.embeddings.position_embedding.weight"},
        {"49 positions", [](Clip& c) { c.tensor("vision_model.embeddings.position_embedding.weight").dims = {49, 64}; },
         unexpected},
        {"width 1000", [](Clip& c) {
             // Both tables change together and still agree with each other, so it is the width
             // itself that is refused.
             c.tensor("vision_model.embeddings.patch_embedding.weight").dims = {1000, 3, 32, 32};
             c.tensor("vision_model.embeddings.position_embedding.weight").dims = {50, 1000};
         }, unexpected},
        {"patch 30 does not divide 224", [](Clip& c) {
             // 224 / 30 rounds down to 7, and 7 x 7 + 1 is still the 50 positions in the table.
             // Only a check of the remainder, 14, can catch this.
             c.tensor("vision_model.embeddings.patch_embedding.weight").dims = {64, 3, 30, 30};
         }, unexpected},
        {"four input channels", [](Clip& c) {
             c.tensor("vision_model.embeddings.patch_embedding.weight").dims = {64, 4, 32, 32};
         }, unexpected},
        {"no q_proj in layer 0", [&](Clip& c) { c.drop_node(N0 + "/self_attn/q_proj/MatMul"); },
         "no encoder layers found"},
        {"no fc1", [&](Clip& c) { c.drop_node(N0 + "/mlp/fc1/MatMul"); },
         "no matrix product /vision_model/encoder/layers.0/mlp/fc1/MatMul"},
        {"fc1's weight is not an initializer", [&](Clip& c) {
             // The old weight stays in the model. What fails is looking up the node's new input
             // among the initializers.
             for (auto& n : c.nodes)
                 if (n.name == N0 + "/mlp/fc1/MatMul") n.inputs[1] = "computed";
         }, "the model has no computed"},
        {"a projection of the wrong width", [](Clip& c) {
             // The weight was 64 x 32; its input side no longer matches the width of 64.
             for (auto& n : c.nodes)
                 if (n.name == "/visual_projection/MatMul") c.tensor(n.inputs[1]).dims = {32, 32};
         }, unexpected},
        {"no q_proj bias", [&](Clip& c) { c.drop_tensor(P0 + ".self_attn.q_proj.bias"); },
         "the model has no vision_model.encoder.layers.0.self_attn.q_proj.bias"},
        {"a weight of the wrong size", [&](Clip& c) { c.tensor(P0 + ".layer_norm1.bias").dims = {64, 3}; },
         "a weight has [64, 3], expected [64]"},
        {"same count in another shape is fine", [&](Clip& c) { c.tensor(P0 + ".layer_norm1.bias").dims = {8, 8}; },
         "ok"},
        {"doubles", [&](Clip& c) { c.tensor(P0 + ".layer_norm1.bias").type = 11; },
         "a weight is stored in a way that is not handled"},
        {"raw data one value short", [&](Clip& c) { c.tensor(P0 + ".layer_norm1.bias").raw = std::string(252, '\0'); },
         "a weight is stored in a way that is not handled"},
        {"float_data", [&](Clip& c) { c.tensor(P0 + ".layer_norm2.bias").extra = bytes_field(4, "abcd"); },
         "vision_model.encoder.layers.0.layer_norm2.bias: stored in a way that is not handled"},
        {"external data", [](Clip& c) { c.tensor("vision_model.pre_layrnorm.bias").extra = bytes_field(13, ""); },
         "vision_model.pre_layrnorm.bias: stored in a way that is not handled"},
        {"a name that is not UTF-8", [](Clip& c) { c.tensor("vision_model.pre_layrnorm.bias").name = "ab\xC3("; },
         "invalid utf-8 sequence of 1 bytes from index 2"},
        {"a name cut inside a character", [](Clip& c) { c.tensor("vision_model.pre_layrnorm.bias").name = "ab\xE2\x82"; },
         "incomplete utf-8 byte sequence from index 2"},
        {"unpacked dims", [](Clip& c) { c.tensor("vision_model.pre_layrnorm.bias").packed = false; }, "ok"},
        {"an initializer that is not a message", [](Clip& c) {
             // Appended after the tensor's own fields, this byte is a tag of wire type 3, so the
             // error arises while reading the nested message.
             c.tensors.back().extra = "\x0B";
         }, "unsupported wire type 3"},
    };
    for (const auto& c : cases) {
        // Width 64, patch 32, one layer, MLP width 96 and output 32; built anew each time so that
        // changes do not add up.
        Clip clip(64, 32, 1, 96, 32);
        c.change(clip);
        EXPECT_EQ(error_of(clip.bytes()), c.error) << c.what;
    }
}

TEST(ClipBuilder, LayersAndTheBlob) {
    // Layers 0 to 2 and 4: the count stops at the first gap.
    Clip clip(64, 32, 3, 96, 32);
    const std::int64_t w = 64;
    // These two take the place of the helpers in Clip's constructor, so a layer can be added
    // afterwards. The extra_ prefix keeps its weights apart from the numbered ones.
    auto vec = [&](const std::string& name, std::int64_t n) { clip.tensors.push_back({name, {n}}); };
    auto mm = [&](const std::string& node, std::int64_t in, std::int64_t o) {
        clip.nodes.push_back({node, "MatMul", {"x", "extra_" + node}});
        clip.tensors.push_back({"extra_" + node, {in, o}});
    };
    // Layer 3 is missing, so layer 4 must count neither in the configuration nor in the blob.
    clip.add_layer(4, w, 96, vec, mm);
    // A float32 1.0, 65520 and 1e-8 in the class embedding; a float16 pre-norm weight copied as it is.
    std::string cls(64 * 4, '\0');
    for (auto [i, v] : {std::pair{0, 1.0f}, {1, 65520.0f}, {2, 1e-8f}, {3, -2.5f}})
        std::memcpy(cls.data() + i * 4, &v, 4);
    clip.tensor("vision_model.embeddings.class_embedding").raw = cls;
    auto& pre = clip.tensor("vision_model.pre_layrnorm.weight");
    pre.type = 10;
    // Both bytes of each value are equal, so it reads 0x1111 in either byte order.
    pre.raw = std::string(64 * 2, '\x11');
    const std::string bytes = clip.bytes();
    auto prep = prepare(span_of(bytes));
    ASSERT_TRUE(prep) << prep.error();
    const std::vector<std::int32_t> config(prep->config, prep->config + 8);
    // Width, tokens, patch, layers, heads, output, MLP width and maximum batch, in the order
    // zl_clip_create takes them.
    EXPECT_EQ(config, (std::vector<std::int32_t>{64, 50, 32, 3, 1, 32, 96, 4}));
    // Five tensors before the layers and three after them, with 16 for each of the three layers:
    // 56 in all.
    ASSERT_EQ(prep->sizes.size(), 8u + 16 * 3);
    std::int64_t total = 0;
    for (auto s : prep->sizes) total += s;
    // The tensors follow each other without gaps, which is what lets the offsets below be sums of
    // sizes.
    EXPECT_EQ(total, static_cast<std::int64_t>(prep->blob.size()));
    EXPECT_EQ(prep->sizes[0], 64 * 3 * 32 * 32 * 2);
    const std::size_t cls_at = static_cast<std::size_t>(prep->sizes[0]);
    // Values are stored with the low byte first.
    auto half_at = [&](std::size_t at) { return static_cast<int>(prep->blob[at] | prep->blob[at + 1] << 8); };
    // 1.0 is exact, 65520 overflows to infinity, 1e-8 is too small and becomes 0, and -2.5 is
    // exact again.
    EXPECT_EQ(half_at(cls_at), 0x3C00);
    EXPECT_EQ(half_at(cls_at + 2), 0x7C00);
    EXPECT_EQ(half_at(cls_at + 4), 0x0000);
    EXPECT_EQ(half_at(cls_at + 6), 0xC100);
    // Past the class embedding of 128 bytes and the position table of 6400.
    const std::size_t pre_at = cls_at + 64 * 2 + 50 * 64 * 2;
    EXPECT_EQ(half_at(pre_at), 0x1111);
}

TEST(ClipBuilder, TooManyLayersAreRefused) {
    // One layer above the limit, with everything else in order.
    Clip clip(64, 32, kMaxLayers + 1, 64, 32);
    EXPECT_EQ(error_of(clip.bytes()), "not the expected CLIP vision model");
    // One shared weight for every layer would make a blob far larger than the file.
    Clip shared(64, 32, 40, 64, 64);
    // MLP width and output are 64 here like the width, so every product is 64 x 64 and a single
    // weight fits all of them.
    for (auto& n : shared.nodes) n.inputs[1] = shared.nodes.front().inputs[1];
    // With the other weights gone the file stays small, while the blob would hold a copy of the
    // shared one for each product.
    std::erase_if(shared.tensors, [&](auto& t) {
        return t.name.starts_with("onnx::MatMul_") && t.name != shared.nodes.front().inputs[1];
    });
    for (auto& t : shared.tensors)
        if (t.name == shared.nodes.front().inputs[1]) t.dims = {64, 64};
    EXPECT_EQ(error_of(shared.bytes()), "not the expected CLIP vision model");
}

TEST(ClipBuilder, HalfConversionRoundsToNearestEven) {
    // 65504 is the largest finite half. 65520 lies halfway to the next step and becomes infinity,
    // while 65519 rounds down. The smallest half is 2^-24: half of it ties to 0, and three
    // quarters of it, 3 x 2^-26, rounds up.
    struct Case {
        float in;
        std::uint16_t out;
    } cases[] = {
        {1.0f, 0x3C00},         {65520.0f, 0x7C00},   {65504.0f, 0x7BFF},         {65519.0f, 0x7BFF},
        {1e-8f, 0x0000},        {-1e-8f, 0x8000},     {-0.0f, 0x8000},            {0.1f, 0x2E66},
        {std::ldexp(1.0f, -24), 0x0001},              {std::ldexp(1.0f, -25), 0x0000},  // the tie goes to even
        {std::ldexp(3.0f, -26), 0x0001},              {std::ldexp(1.0f, -14), 0x0400},
        {-INFINITY, 0xFC00},    {1.0009765625f, 0x3C01}, {1.00048828125f, 0x3C00},  // halfway: stays even
    };
    for (const auto& c : cases) EXPECT_EQ(to_half(c.in), c.out) << c.in;
    const std::uint16_t nan = to_half(std::numeric_limits<float>::quiet_NaN());
    // A NaN needs a full exponent and a mantissa other than 0; with a mantissa of 0 it would be
    // infinity. The exact payload is left open.
    EXPECT_EQ(nan & 0x7C00, 0x7C00);
    EXPECT_NE(nan & 0x3FF, 0);
}

TEST(ClipBuilder, RegisteredOnlyWithAGraphicsCard) {
    // pocl offers only a CPU device: then nothing is registered and the scorer stays on ONNX Runtime.
    register_gpu_encoder();
    // Both sides are computed, so the test holds on machines with and without a card.
    EXPECT_EQ(engine::GPU_ENCODER.get() != nullptr, opencl::has_device(opencl::Devices::gpu));
}

}  // namespace
}  // namespace clipgpu
