// ONNX Runtime is present and usable the way the model sessions use it:
// a session from a file and one from bytes, runs by input and output names,
// and the device-selection policy on a CPU-only machine.
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include "testsupport.h"

namespace {

// The same text builds the model and its expected output, so the two describe one network. With N
// = 1 the input holds 1*3*2*2 = 12 floats and the output 4.
const char* kSpec = R"({"inputs":[{"name":"pixel_values","shape":["N",3,2,2]}],
                        "outputs":[{"name":"image_embeds","shape":["N",4]}],"seed":7})";

// Created on first use and then shared by every session here; being static, it outlives the
// sessions, which are locals of the tests.
Ort::Env& env() {
    static Ort::Env e(ORT_LOGGING_LEVEL_WARNING, "zl-test");
    return e;
}

// Takes the input by value because CreateTensor wraps the caller's buffer without copying it: the
// vector has to stay alive and unmoved until Run returns.
std::vector<float> run(Ort::Session& s, std::vector<float> input) {
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::array<int64_t, 4> shape{1, 3, 2, 2};
    auto x = Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), shape.data(), shape.size());
    const char* in_names[] = {"pixel_values"};
    const char* out_names[] = {"image_embeds"};
    auto out = s.Run(Ort::RunOptions{nullptr}, in_names, &x, 1, out_names, 1);
    auto info = out[0].GetTensorTypeAndShapeInfo();
    const float* p = out[0].GetTensorData<float>();
    // Copies the values out, since p points into memory owned by `out`, which is gone once the
    // function returns.
    return {p, p + info.GetElementCount()};
}

class OnnxRuntime : public ::testing::Test {
protected:
    std::vector<float> input{0.5f, -1.f, 2.f, 0.f, 1.f, 1.f, -0.25f, 3.f, 0.f, 0.125f, -2.f, 4.f};
    void check(const std::vector<float>& got) {
        auto want = testsupport::model_expected(kSpec, {input});
        // The size checks come first because the loop indexes both vectors. A failed ASSERT leaves
        // only this helper, not the test that called it.
        ASSERT_EQ(want.size(), 1u);
        ASSERT_EQ(got.size(), want[0].size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[0][i], 1e-4) << i;
    }
};

TEST_F(OnnxRuntime, RunsAModelFromAFile) {
    auto path = testsupport::model(kSpec);
    Ort::SessionOptions opts;
    opts.SetIntraOpNumThreads(1);
    Ort::Session s(env(), path.c_str(), opts);
    EXPECT_EQ(s.GetInputCount(), 1u);
    // Comparing with a std::string compares the characters; two char pointers would be compared by
    // address.
    EXPECT_EQ(s.GetInputNameAllocated(0, Ort::AllocatorWithDefaultOptions()).get(), std::string("pixel_values"));
    check(run(s, input));
}

TEST_F(OnnxRuntime, RunsAModelFromBytes) {
    auto bytes = testsupport::read_file(testsupport::model(kSpec));
    ASSERT_FALSE(bytes.empty());
    Ort::SessionOptions opts;
    Ort::Session s(env(), bytes.data(), bytes.size(), opts);
    check(run(s, input));
}

TEST_F(OnnxRuntime, DeviceSelectionPolicyStillOpensOnCpu) {
    auto path = testsupport::model(kSpec);
    Ort::SessionOptions opts;
    opts.SetEpSelectionPolicy(OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY);
    Ort::Session s(env(), path.c_str(), opts);
    check(run(s, input));
}

TEST_F(OnnxRuntime, Float16ModelRuns) {
    const char* spec16 = R"({"inputs":[{"name":"x","shape":[1,3]}],"outputs":[{"name":"y","shape":[1,2]}],"dtype":"float16","seed":3})";
    Ort::SessionOptions opts;
    Ort::Session s(env(), testsupport::model(spec16).c_str(), opts);
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // All three values are exact in half precision, so the plain floats given to model_expected
    // below are the very same input.
    std::vector<Ort::Float16_t> x{Ort::Float16_t(1.f), Ort::Float16_t(2.f), Ort::Float16_t(-1.f)};
    std::array<int64_t, 2> shape{1, 3};
    auto t = Ort::Value::CreateTensor<Ort::Float16_t>(mem, x.data(), x.size(), shape.data(), shape.size());
    const char* in_names[] = {"x"};
    const char* out_names[] = {"y"};
    auto out = s.Run(Ort::RunOptions{nullptr}, in_names, &t, 1, out_names, 1);
    auto want = testsupport::model_expected(spec16, {{1.f, 2.f, -1.f}});
    const Ort::Float16_t* y = out[0].GetTensorData<Ort::Float16_t>();
    // Half precision keeps about 11 significant bits, a step of roughly 0.001 just above 1, so the
    // tolerance is much wider than the 1e-4 used for float32.
    for (size_t i = 0; i < 2; ++i) EXPECT_NEAR(y[i].ToFloat(), want[0][i], 2e-2);
}

}  // namespace
