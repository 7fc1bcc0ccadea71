// The serve child's hardware path end to end, with the stand-in engine in place of the machine's
// (zl-image-standin): routing by "hw", the pixel limit and the cost model, one reply per request when the
// hardware fails, and the benchmark's runs.
#include <gtest/gtest.h>

#include <set>

#include "child.h"
#include "fixtures.h"
#include "testsupport.h"

namespace zltest {
namespace {

class HardwarePath : public SuiteFolder {
protected:
    static void SetUpTestSuite() {
        const auto& d = folder();
        jpeg(d, "q.jpg", "640x480");
        jpeg(d, "o6.jpg", "4000x3000", 6);
        jpeg(d, "progressive.jpg", "640x480", 0, "quadrants", {"--progressive"});
        std::string data = testsupport::read_file(at("q.jpg"));
        auto sof = data.find("\xFF\xC0");
        ASSERT_NE(sof, std::string::npos);
        data.replace(sof + 5, 4, std::string("\x4E\x20\x4E\x20", 4));  // 20000 × 20000
        testsupport::write_file(d / "huge.jpg", data);
    }
    static std::string request(int id, const std::string& name, int max, const std::string& more = "") {
        return "{\"id\":" + std::to_string(id) + ",\"path\":\"" + at(name) + "\",\"max\":" + std::to_string(max) +
               more + "}\n";
    }
    // Sends one request and waits for its reply, so that the backlog is empty again before the next one.
    static std::optional<Reply> ask(ServeChild& child, const std::string& line) {
        child.send(line);
        return child.next();
    }
    static bool hardware(const Reply& r) { return r.head.find("hw") != nullptr; }
    static std::optional<int64_t> int_of(const Reply& r, std::string_view key) {
        return testsupport::member(r.head, key).as_int();
    }
};

TEST_F(HardwarePath, RoutingByHwTheLimitAndTheCost) {
    struct Case {
        std::vector<std::string> env;
        std::string file, more;
        bool hw;
    } cases[] = {
        {{}, "q.jpg", "", true},  // automatic: 0.3 MP decodes sooner on the engine
        {{}, "q.jpg", ",\"hw\":null", true},
        {{}, "q.jpg", ",\"hw\":false", false},
        {{}, "q.jpg", ",\"hw\":true,\"managed\":true", false},
        {{}, "progressive.jpg", ",\"hw\":true", false},
        {{"ZL_IMAGE_HW_MAX_MP=0.3"}, "q.jpg", "", false},  // 307,200 pixels is over the limit
        {{"ZL_IMAGE_HW_MAX_MP=0.3"}, "q.jpg", ",\"hw\":true", true},
        {{"ZL_IMAGE_HW_MAX_MP=0.3072"}, "q.jpg", "", true},  // exactly the limit is allowed
        {{"ZL_IMAGE_HW_BIAS=100"}, "q.jpg", "", false},  // the biased estimate loses
        {{"ZL_IMAGE_HW_BIAS=100"}, "q.jpg", ",\"hw\":true", true},
    };
    for (const auto& c : cases) {
        ServeChild child({"serve"}, c.env, "zl-image-standin");
        const std::string what = c.file + c.more + (c.env.empty() ? "" : " " + c.env[0]);
        const auto r = ask(child, request(7, c.file, 320, c.more));
        ASSERT_TRUE(r) << what << ": no reply\n" << child.stderr_text();
        EXPECT_EQ(hardware(*r), c.hw) << what << ": " << r->line;
        EXPECT_EQ(int_of(*r, "w"), 320) << r->line;
        child.close_input();
        EXPECT_EQ(child.wait(), 0);
    }
}

TEST_F(HardwarePath, HardwarePicturesMatchTheSoftwarePath) {
    for (const char* scale : {"gpu", "lanczos"}) {
        ServeChild child({"serve"}, {std::string("ZL_IMAGE_HW_SCALE=") + scale}, "zl-image-standin");
        const auto hw_reply = ask(child, request(1, "o6.jpg", 1000, ",\"hw\":true"));
        ASSERT_TRUE(hw_reply) << scale << ": no reply\n" << child.stderr_text();
        const auto sw_reply = ask(child, request(2, "o6.jpg", 1000, ",\"hw\":false"));
        ASSERT_TRUE(sw_reply) << scale << ": no reply\n" << child.stderr_text();
        const Reply &hw = *hw_reply, &sw = *sw_reply;
        ASSERT_TRUE(hardware(hw)) << hw.line;
        for (const char* key : {"w", "h", "ow", "oh"}) EXPECT_EQ(int_of(hw, key), int_of(sw, key)) << key;
        EXPECT_EQ(int_of(hw, "w"), 750);
        EXPECT_EQ(int_of(hw, "oh"), 4000);
        ASSERT_EQ(hw.payload.size(), sw.payload.size());
        // Quadrant centres: the turn and the colours agree with the software path.
        for (auto [x, y] : {std::pair{187, 250}, {562, 250}, {187, 750}, {562, 750}})
            EXPECT_TRUE(near(pixel(hw.payload, 750, x, y), pixel(sw.payload, 750, x, y), 12))
                << scale << " at " << x << "," << y;
        child.close_input();
        EXPECT_EQ(child.wait(), 0);
    }
}

TEST_F(HardwarePath, HardwareFailureGivesExactlyOneSoftwareReply) {
    struct Case {
        const char* mode;
        int falling_back;  // trace lines: the creation failures stop after the third
    } cases[] = {{"decode", 6}, {"invalid", 6}, {"create", 3}, {"unusable", 1}};
    for (const auto& c : cases) {
        ServeChild child({"serve"}, {std::string("ZL_STANDIN_FAIL=") + c.mode, "ZL_IMAGE_TRACE=1"},
                         "zl-image-standin");
        for (int i = 1; i <= 6; ++i) {
            const auto r = ask(child, request(i, "q.jpg", 100, ",\"hw\":true"));
            ASSERT_TRUE(r) << c.mode << " " << i << ": no reply\n" << child.stderr_text();
            EXPECT_FALSE(hardware(*r)) << r->line;
            EXPECT_EQ(int_of(*r, "id"), i);
            EXPECT_EQ(int_of(*r, "w"), 100) << r->line;
        }
        // Its input closed, the child ends: its output ends with no second reply for any request.
        child.close_input();
        EXPECT_FALSE(child.next()) << c.mode << ": no second reply for any request";
        EXPECT_EQ(child.wait(), 0);
        const std::string err = child.stderr_text();
        const std::string line = "zl-image: hw decode failed, falling back " + at("q.jpg") + "\n";
        int n = 0;
        for (auto p = err.find(line); p != std::string::npos; p = err.find(line, p + line.size())) ++n;
        EXPECT_EQ(n, c.falling_back) << c.mode << ":\n" << err;
    }
}

TEST_F(HardwarePath, ForcedRequestsStayWithinTheDecodeLimit) {
    ServeChild child({"serve"}, {"ZL_IMAGE_TRACE=1"}, "zl-image-standin");
    // 400 million pixels would be one buffer past the limit; the software path answers (with a scaled decode).
    const auto r = ask(child, request(3, "huge.jpg", 100, ",\"hw\":true"));
    ASSERT_TRUE(r) << "no reply\n" << child.stderr_text();
    EXPECT_FALSE(hardware(*r)) << r->line;
    child.close_input();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.stderr_text().find("hw decode"), std::string::npos) << "never handed to the hardware";
}

TEST_F(HardwarePath, BenchmarkPrintsItsEightRuns) {
    const OneShot r = run_zl_image({"bench-hw", at("q.jpg"), "2"}, {}, "zl-image-standin");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> labels = {
        "紧循环只解码（每次重读文件进常驻缓冲）", "解码 + GPU 缩放 + 摆正", "只解码，帧间停 10 ms",
        "只解码，帧间停 50 ms", "只解码，8 条线程占着 CPU", "解码 + GPU 缩放，8 条线程占着 CPU",
        "只解码，8 路软件解码同时进行（GCD）", "只解码，8 路软件解码同时进行（专用线程）"};
    std::vector<std::string> lines;
    for (std::size_t at = 0, lf; (lf = r.out.find('\n', at)) != std::string::npos; at = lf + 1)
        lines.push_back(r.out.substr(at, lf - at));
    ASSERT_EQ(lines.size(), 9u) << r.out;
    EXPECT_EQ(lines[0], "640x480, 0 MB, SOF0, orientation 1, hardware friendly: true");
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::string& l = lines[i + 1];
        EXPECT_EQ(l.rfind(labels[i] + ": ", 0), 0u) << l;
        EXPECT_NE(l.find(" ms/张（进程 CPU "), std::string::npos) << l;
        EXPECT_TRUE(l.ends_with(" ms/张）")) << l;
    }
    EXPECT_EQ(run_zl_image({"bench-hw", at("q.jpg")}, {"ZL_STANDIN_FAIL=decode"}, "zl-image-standin").err,
              "hardware decode failed (no hardware JPEG decoder here?)\n");
}

}  // namespace
}  // namespace zltest
