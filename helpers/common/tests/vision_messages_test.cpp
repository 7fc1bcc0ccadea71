/*
 * Tests both directions of the vision protocol: which image lists a request may announce, and how
 * results are written back. The size cases sit right at the limits and at 64-bit extremes. The
 * envelope is parsed again and compared by value, apart from the empty one, which is compared as
 * text.
 */
#include "common/vision_messages.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/json_line.h"
#include "testsupport.h"

namespace common {
namespace {

// Repeats `pair` n times in one request, with a comma before each copy but the first.
std::string images(std::size_t n, const char* pair) {
    std::string s = R"({"id":1,"imgs":[)";
    for (std::size_t i = 0; i < n; ++i) s += std::string(i ? "," : "") + pair;
    return s + "]}";
}

// An image with a zero side has no pixels, so it passes beside a full-size one and with a huge
// other side. With a width of 2, the height may be at most 64000000 / 2 = 32000000, so the largest
// 64-bit value is refused without being multiplied.
TEST(VisionMessages, SizesAreCheckedAtTheirLimits) {
    struct Case {
        std::string line;
        bool accepted;
    } cases[] = {
        {R"({"imgs":[[8000,8000]]})", true},  // exactly 64,000,000 pixels
        {R"({"imgs":[[8000,8001]]})", false},
        {R"({"imgs":[[64000000,1],[0,9]]})", true},
        {R"({"imgs":[[64000000,1],[1,1]]})", false},  // one pixel over the request's total
        {R"({"imgs":[[0,9223372036854775807]]})", true},
        {R"({"imgs":[[2,9223372036854775807]]})", false},
        {images(kVisionMaxRequestImages, "[1,1]"), true},
        {images(kVisionMaxRequestImages + 1, "[1,1]"), false},
    };
    for (const auto& c : cases) {
        // The generated lists run to hundreds of pairs, so only their start is shown on failure.
        SCOPED_TRACE(c.line.substr(0, 60));
        auto parsed = parse_vision_request(c.line);
        EXPECT_EQ(std::holds_alternative<VisionPixelRequest>(parsed), c.accepted);
        EXPECT_EQ(std::holds_alternative<VisionBadSizes>(parsed), !c.accepted);
    }
    auto ok = std::get<VisionPixelRequest>(parse_vision_request(R"({"id":9,"imgs":[[3,2],[0,4]]})"));
    EXPECT_EQ(ok.id, 9);
    // The empty image keeps its place in the list, so positions still match the request.
    EXPECT_EQ(ok.sizes, (std::vector<std::pair<std::int64_t, std::int64_t>>{{3, 2}, {0, 4}}));
}

TEST(VisionMessages, EnvelopeCarriesEveryResultInOrder) {
    VisionReply face;
    face.ok = true;
    face.measures.faces = {0.5, 0.25};
    face.measures.eyes = {0.3};
    face.measures.eye_boxes = {{0.1, 0.2, 0.3, 0.4}};
    std::array<double, 14> marks{};
    // Sixteenths are exact in binary, so the values can be compared with == after the trip through
    // text; the last is 13 / 16 = 0.8125.
    for (int i = 0; i < 14; ++i) marks[i] = i / 16.0;
    face.measures.face_marks = {marks};
    VisionReply failed;
    failed.error = "cannot open \"a/b\"";
    // The third result succeeded without any faces and must carry empty lists instead of lacking
    // the keys.
    std::vector<VisionReply> results{face, failed, VisionReply{true, {}, false, {}}};

    auto line = vision_envelope(12, results);
    ASSERT_TRUE(line);
    // A line feed inside the envelope would end the message early for a reader that splits on
    // lines.
    EXPECT_EQ(line->find('\n'), std::string::npos);
    auto json = parse_json(*line);
    ASSERT_TRUE(json && json->is_object());
    EXPECT_EQ(testsupport::member(*json, "id").as_int(), 12);
    const JsonArray& list = *testsupport::member(*json, "results").as_array();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(testsupport::member(list[0], "ok").as_bool(), true);
    EXPECT_EQ(testsupport::member(list[0], "utility").as_bool(), false);
    EXPECT_EQ(list[0].find("aesthetic"), nullptr);
    EXPECT_EQ(testsupport::member(list[0], "faces").as_array()->at(1).as_number(), 0.25);
    EXPECT_EQ(testsupport::member(list[0], "eyeBoxes").as_array()->at(0).as_array()->size(), 4u);
    const JsonArray& m = *testsupport::member(list[0], "faceMarks").as_array()->at(0).as_array();
    ASSERT_EQ(m.size(), 14u);
    EXPECT_EQ(m[13].as_number(), 13 / 16.0);
    EXPECT_EQ(testsupport::member(list[1], "ok").as_bool(), false);
    EXPECT_EQ(*testsupport::member(list[1], "error").as_string(), "cannot open \"a/b\"");
    EXPECT_EQ(testsupport::member(list[2], "faces").as_array()->size(), 0u);
    EXPECT_EQ(*vision_envelope(0, {}), R"({"id":0,"results":[]})");

    // A value JSON cannot carry makes the whole reply unwritable.
    face.measures.eyes = {std::nan("")};
    EXPECT_FALSE(vision_envelope(1, std::vector<VisionReply>{face}));
}

}  // namespace
}  // namespace common
