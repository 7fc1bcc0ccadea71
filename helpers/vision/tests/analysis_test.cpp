#include "analysis.h"

#include <gtest/gtest.h>

namespace vision {
namespace {

TEST(Analysis, AFailedImageAnswersItsTextAndSwitchesTheProcessToTheCpu) {
    struct Case {
        Source source;
        const char* error;
    } cases[] = {
        {PixelSource{std::string(47, '\0'), 4, 4}, "bad pixel buffer 4x4 (47 bytes)"},
        {PixelSource{std::string(49, '\0'), 4, 4}, "bad pixel buffer 4x4 (49 bytes)"},
        {PixelSource{{}, 0, 7}, "bad pixel buffer 0x7 (0 bytes)"},
        {PixelSource{{}, -1, 7}, "bad pixel buffer -1x7 (0 bytes)"},
        {FileSource{"/no/such/picture.jpg"}, "cannot decode image"},
        {FileSource{"/etc/hostname"}, "cannot decode image"},
    };
    for (const auto& c : cases) {
        CpuOnlyFlag cpu_only(false);
        AnalysisResult r = analyze_source(c.source, cpu_only, Trace::off);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_TRUE(cpu_only.get());
    }
}

}  // namespace
}  // namespace vision
