// Widening half-precision models: the widened bytes read back by the onnx package as the
// same graph in single precision with the same values, the models it leaves alone, and
// sessions of a small CLIP-shaped half export opened widened against the runtime's own
// load of the file.
#include "models/widen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "models/onnx.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

// A small ViT as the half export has it (float16 everywhere, float32 input and output).
const char* kHalfVit =
    R"({"kind":"vit","seed":5,"width":64,"layers":2,"mlp":128,"proj":16,"patch":32,"dtype":"float16-converted"})";

std::span<const uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string widened(const std::string& model) {
    std::string out;
    const bool ok = widen::write(bytes_of(model), [&](std::span<const uint8_t> b) {
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
        return true;
    });
    EXPECT_TRUE(ok);
    return out;
}

// Runs python3 with a script and arguments; its output, or a failed test.
std::string python(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testsupport::run(argv);
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
}

// Checks that the second model is the first with every float16 tensor, type and cast made
// float32 and nothing else changed; prints "same".
const char* kCompare = R"(
import sys, onnx, numpy as np
from onnx import numpy_helper, TensorProto as T
a, b = onnx.load(sys.argv[1]), onnx.load(sys.argv[2])
onnx.checker.check_model(b)
def widen_type(t):
    return T.FLOAT if t == T.FLOAT16 else t
ai, bi = {t.name: t for t in a.graph.initializer}, {t.name: t for t in b.graph.initializer}
assert ai.keys() == bi.keys()
for name, t in ai.items():
    u = bi[name]
    assert u.data_type == widen_type(t.data_type), name
    x, y = numpy_helper.to_array(t), numpy_helper.to_array(u)
    assert x.shape == y.shape, name
    assert np.array_equal(x.astype(np.float32), y, equal_nan=True), name
assert len(a.graph.node) == len(b.graph.node)
for n, m in zip(a.graph.node, b.graph.node):
    assert (n.op_type, list(n.input), list(n.output)) == (m.op_type, list(m.input), list(m.output))
    for x, y in zip(n.attribute, m.attribute):
        if n.op_type == "Cast" and x.name == "to":
            assert y.i == widen_type(x.i)
        elif x.type == onnx.AttributeProto.TENSOR:
            assert np.array_equal(numpy_helper.to_array(x.t).astype(np.float32), numpy_helper.to_array(y.t))
        else:
            assert x == y, (n.name, x.name)
for x, y in zip(list(a.graph.input) + list(a.graph.output), list(b.graph.input) + list(b.graph.output)):
    assert widen_type(x.type.tensor_type.elem_type) == y.type.tensor_type.elem_type
print("same")
)";

// A half model beside the usual export's pieces: a float16 Constant, a cast to float16,
// values held as int32_data, a float16 graph input and a value_info entry.
const char* kOddHalf = R"(
import sys, onnx, numpy as np
from onnx import helper, numpy_helper, TensorProto as T
w = helper.make_tensor("w", T.FLOAT16, [4], np.array([1, -2.5, 65504, 6e-8], dtype=np.float16).view(np.uint16).tolist())
k = numpy_helper.from_array(np.array([0.5, 0.25, -1, 3], dtype=np.float16), "k")
nodes = [helper.make_node("Constant", [], ["c"], value=numpy_helper.from_array(np.array([2, 4, 8, 16], dtype=np.float16))),
         helper.make_node("Cast", ["x32"], ["x16"], to=T.FLOAT16),
         helper.make_node("Mul", ["x16", "w"], ["m"]), helper.make_node("Add", ["m", "c"], ["a"]),
         helper.make_node("Add", ["a", "h"], ["s"]), helper.make_node("Mul", ["s", "k"], ["y16"]),
         helper.make_node("Cast", ["y16"], ["y"], to=T.FLOAT)]
g = helper.make_graph(nodes, "odd", [helper.make_tensor_value_info("x32", T.FLOAT, [4]),
                                     helper.make_tensor_value_info("h", T.FLOAT16, [4])],
                      [helper.make_tensor_value_info("y", T.FLOAT, [4])], [w, k],
                      value_info=[helper.make_tensor_value_info("m", T.FLOAT16, [4])])
m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)])
m.ir_version = 8
onnx.checker.check_model(m)
onnx.save(m, sys.argv[1])
)";

std::vector<float> embed(onnx::Session& s, std::vector<float> pixels, int64_t batch) {
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const int64_t shape[] = {batch, 3, 224, 224};
    auto x = Ort::Value::CreateTensor<float>(mem, pixels.data(), pixels.size(), shape, 4);
    auto r = onnx::run_embeds(s, x);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(std::vector<float>{});
}

TEST(Widen, HalfExportBecomesTheSameGraphInSinglePrecision) {
    testsupport::TempDir dir;
    const fs::path half = testsupport::model(kHalfVit);
    const std::string bytes = testsupport::read_file(half);
    auto plan = widen::plan(bytes_of(bytes));
    ASSERT_TRUE(plan);
    EXPECT_GT(plan->half_tensors, 20u);
    const std::string wide = widened(bytes);
    EXPECT_EQ(wide.size(), plan->size);
    testsupport::write_file(dir / "wide.onnx", wide);
    EXPECT_EQ(python(kCompare, {half.string(), (dir / "wide.onnx").string()}), "same\n");

    python(kOddHalf, {(dir / "odd.onnx").string()});
    const std::string odd = testsupport::read_file(dir / "odd.onnx");
    ASSERT_TRUE(widen::plan(bytes_of(odd)));
    testsupport::write_file(dir / "odd-wide.onnx", widened(odd));
    EXPECT_EQ(python(kCompare, {(dir / "odd.onnx").string(), (dir / "odd-wide.onnx").string()}), "same\n");
}

TEST(Widen, LeavesAloneWhatItCannotOrNeedNotWiden) {
    testsupport::TempDir dir;
    // Weights kept in a file beside the model cannot be widened in the stream.
    python(kOddHalf, {(dir / "odd.onnx").string()});
    python(R"(
import sys, onnx
m = onnx.load(sys.argv[1])
onnx.save(m, sys.argv[2], save_as_external_data=True, all_tensors_to_one_file=True, location="w.bin", size_threshold=0)
)",
           {(dir / "odd.onnx").string(), (dir / "external.onnx").string()});
    const std::string single = testsupport::read_file(testsupport::model(R"({"kind":"vit","seed":5,"width":64,
        "layers":1,"mlp":128,"proj":16})"));
    const std::string half = testsupport::read_file(testsupport::model(kHalfVit));
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"a single-precision model", single},
        {"weights in an external file", testsupport::read_file(dir / "external.onnx")},
        {"a cut-off model", half.substr(0, half.size() / 2)},
        {"bytes that are no model", std::string("\x0f\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11)},
        {"nothing", std::string()},
    };
    for (const auto& c : cases) EXPECT_FALSE(widen::plan(bytes_of(c.bytes))) << c.what;
}

TEST(Widen, WidenedSessionHoldsTheExportsEncoder) {
    const fs::path half = testsupport::model(kHalfVit);
    auto widened_session = onnx::open_session_widened(half, 2);
    ASSERT_TRUE(widened_session) << widened_session.error();
    auto as_is = onnx::open_session(half, 2);
    ASSERT_TRUE(as_is) << as_is.error();
    // Three pictures at once, as the scan batches them.
    const auto pixels = testsupport::normal_floats(3 * onnx::kVisionPixels, 11);
    const auto a = embed(*widened_session, pixels, 3);
    const auto b = embed(*as_is, pixels, 3);
    ASSERT_EQ(a.size(), 3u * 16u);
    ASSERT_EQ(a.size(), b.size());
    // The runtime computes the half model partly in half precision; the widened one in
    // single precision throughout, on the same weights.
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 2e-2 * (1 + std::fabs(b[i]))) << i;

    // A model that needs no widening opens as it is.
    const fs::path single = testsupport::model(R"({"kind":"vit","seed":5,"width":64,"layers":1,"mlp":128,"proj":16})");
    auto s = onnx::open_session_widened(single, 2);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(embed(*s, testsupport::normal_floats(onnx::kVisionPixels, 3), 1).size(), 16u);
    // A missing file keeps the open's own message.
    auto missing = onnx::open_session_widened("/nonexistent/model.onnx", 2);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("/nonexistent/model.onnx"), std::string::npos);
}

}  // namespace
