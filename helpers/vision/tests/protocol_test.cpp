// The request loop over real pipes against the built program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "common/json_line.h"
#include "helper_child.h"
#include "testsupport.h"

namespace vision_test {
namespace {

constexpr const char* kBadHeader = "zl-vision: bad request header, exiting\n";
constexpr const char* kTruncated = "zl-vision: truncated pixel request, exiting\n";

struct Reply {
    std::int64_t id = -1;
    std::vector<common::Json> results;
};

Reply parse_reply(const std::string& line) {
    Reply r;
    auto json = common::parse_json(line);
    EXPECT_TRUE(json && json->is_object()) << line;
    if (!json || !json->is_object()) return r;
    r.id = testsupport::member(*json, "id").as_int().value_or(-1);
    if (const auto* list = testsupport::member(*json, "results").as_array()) r.results = *list;
    return r;
}

Reply next_reply(HelperChild& child) {
    auto line = child.read_line();
    EXPECT_TRUE(line.has_value()) << child.error_text();
    return line ? parse_reply(*line) : Reply{};
}

std::string error_of(const common::Json& result) {
    EXPECT_EQ(testsupport::member(result, "ok").as_bool(), false);
    const common::Json* e = result.find("error");
    return e && e->as_string() ? *e->as_string() : "";
}

bool no_faces(const common::Json& result) {
    if (testsupport::member(result, "ok").as_bool() != true) return false;
    for (const char* key : {"faces", "eyes", "eyeBoxes", "faceMarks"})
        if (!result.find(key) || !result.find(key)->as_array() || !result.find(key)->as_array()->empty())
            return false;
    return testsupport::member(result, "utility").as_bool() == false && result.find("aesthetic") == nullptr;
}

std::string gradient(int w, int h) {
    std::string px;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            px += static_cast<char>(x * 255 / std::max(w - 1, 1));
            px += static_cast<char>(y * 255 / std::max(h - 1, 1));
            px += static_cast<char>(128);
        }
    return px;
}

TEST(VisionProtocol, FileAndPixelRequestsAreAnsweredInRequestOrderWithinEachReply) {
    HelperChild child({"--par", "2"});
    // Header and payload in one write: the bytes read with the line are used first.
    std::string two = std::string(R"({"id":5,"imgs":[[2,1],[1,1]]})") + "\n" + std::string(9, '\x40');
    ASSERT_TRUE(child.write(R"({"id":7,"path":"/no/such/file.jpg"})"
                            "\n" +
                            two + R"({"path":"/no/such/either.png"})" + "\n"));
    child.close_input();
    std::map<std::int64_t, Reply> replies;
    for (int i = 0; i < 3; ++i) {
        Reply r = next_reply(child);
        replies[r.id] = r;
    }
    ASSERT_EQ(replies.size(), 3u);
    ASSERT_EQ(replies[7].results.size(), 1u);
    EXPECT_EQ(error_of(replies[7].results[0]), "cannot decode image");
    ASSERT_EQ(replies[0].results.size(), 1u);  // no "id": answered as 0
    EXPECT_EQ(error_of(replies[0].results[0]), "cannot decode image");
    ASSERT_EQ(replies[5].results.size(), 2u);
    EXPECT_TRUE(no_faces(replies[5].results[0]));
    EXPECT_TRUE(no_faces(replies[5].results[1]));
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.error_text(), "");
}

TEST(VisionProtocol, RequestsWithoutImagesAnswerAnEmptyList) {
    struct Case {
        const char* line;
        std::int64_t id;
    } cases[] = {
        {R"({"id":3,"imgs":[]})", 3},
        {R"({"id":4})", 4},
        {R"({"id":5,"imgs":"none"})", 5},
        {R"({"id":6,"imgs":[[1.5,2]]})", 6},
        {R"({"id":7,"imgs":[3,4]})", 7},
        {R"({"id":8,"path":5})", 8},
        {R"({"id":"9","imgs":[]})", 0},
        {R"({"id":2.5})", 0},
    };
    HelperChild child({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(child.write(std::string(c.line) + "\n"));
        Reply r = next_reply(child);
        EXPECT_EQ(r.id, c.id);
        EXPECT_TRUE(r.results.empty());
    }
    child.close_input();
    EXPECT_EQ(child.wait(), 0);
}

TEST(VisionProtocol, PathWinsAndEmptySidesFailInAnalysis) {
    HelperChild child({});
    // "path" wins: no payload is read for "imgs", so the next line is read as a request.
    ASSERT_TRUE(child.write(R"({"id":1,"path":"/no/such.jpg","imgs":[[1,1]]})"
                            "\n"
                            R"({"id":2,"imgs":[[0,5],[3,0],[1,1]]})"
                            "\nxyz"));
    child.close_input();
    std::map<std::int64_t, Reply> replies;
    for (int i = 0; i < 2; ++i) {
        Reply r = next_reply(child);
        replies[r.id] = r;
    }
    ASSERT_EQ(replies[1].results.size(), 1u);
    EXPECT_EQ(error_of(replies[1].results[0]), "cannot decode image");
    ASSERT_EQ(replies[2].results.size(), 3u);
    EXPECT_EQ(error_of(replies[2].results[0]), "bad pixel buffer 0x5 (0 bytes)");
    EXPECT_EQ(error_of(replies[2].results[1]), "bad pixel buffer 3x0 (0 bytes)");
    EXPECT_TRUE(no_faces(replies[2].results[2]));
    EXPECT_EQ(child.wait(), 0);
}

TEST(VisionProtocol, MalformedInputEndsTheProgram) {
    std::string many_images = R"({"id":1,"imgs":[)";
    for (int i = 0; i < 257; ++i) many_images += std::string(i ? "," : "") + "[1,1]";
    many_images += "]}";
    struct Case {
        const char* name;
        std::string input;
        const char* message;
    } cases[] = {
        {"blank line", "\n", kBadHeader},
        {"array", "[1,2]\n", kBadHeader},
        {"plain text", "hello\n", kBadHeader},
        {"cut-off object", R"({"id":1)" "\n", kBadHeader},
        // Sizes are refused before any payload is read: none follows here, and none is waited for.
        {"over 64,000,000 pixels", R"({"id":1,"imgs":[[8000,8001]]})" "\n", kTruncated},
        {"three numbers", R"({"id":1,"imgs":[[1,2,3]]})" "\n", kTruncated},
        {"one number", R"({"id":1,"imgs":[[1]]})" "\n", kTruncated},
        {"negative side", R"({"id":1,"imgs":[[-1,2]]})" "\n", kTruncated},
        {"huge sides", R"({"id":1,"imgs":[[4611686018427387904,4]]})" "\n", kTruncated},
        {"too many pixels in all", R"({"id":1,"imgs":[[1,1],[8000,8000]]})" "\n", kTruncated},
        {"too many images", many_images + "\n", kTruncated},
        {"short payload", R"({"id":1,"imgs":[[2,1],[1,1]]})" "\n" + std::string(8, 'x'), kTruncated},
        {"input ends before the payload", R"({"id":1,"imgs":[[2,2]]})" "\n", kTruncated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HelperChild child({});
        // A request before the bad one is answered: the loop was running.
        ASSERT_TRUE(child.write(R"({"id":42,"imgs":[]})" "\n"));
        EXPECT_EQ(next_reply(child).id, 42);
        ASSERT_TRUE(child.write(c.input));
        if (c.message == kTruncated && c.input.find("payload") == std::string::npos &&
            c.input.find("[[2,") == std::string::npos) {
            // Oversized or malformed sizes: the program stops without waiting for payload bytes (it
            // ends while its input is still open).
            EXPECT_EQ(child.wait(), 1);
        }
        child.close_input();
        EXPECT_EQ(child.wait(), 1);
        EXPECT_EQ(child.error_text(), c.message);
        EXPECT_FALSE(child.read_line(1s).has_value());
    }
}

TEST(VisionProtocol, EveryRequestIsAnsweredBeforeTheEndOfInputExits) {
    HelperChild child({"--par", "1"});
    std::string input;
    for (int id = 1; id <= 10; ++id)
        input += R"({"id":)" + std::to_string(id) + R"(,"imgs":[[64,48]]})" "\n" + gradient(64, 48);
    ASSERT_TRUE(child.write(input));
    child.close_input();
    std::set<std::int64_t> ids;
    for (int i = 0; i < 10; ++i) {
        Reply r = next_reply(child);
        ASSERT_EQ(r.results.size(), 1u);
        EXPECT_TRUE(no_faces(r.results[0]));
        ids.insert(r.id);
    }
    EXPECT_EQ(ids.size(), 10u);
    EXPECT_EQ(child.wait(), 0);
}

TEST(VisionProtocol, TraceLinesGoToStandardErrorOnly) {
    HelperChild child({}, true);
    ASSERT_TRUE(child.write(R"({"id":1,"imgs":[[32,32],[0,1]]})" "\n" + gradient(32, 32)));
    child.close_input();
    Reply r = next_reply(child);
    EXPECT_EQ(r.results.size(), 2u);
    EXPECT_EQ(child.wait(), 0);
    std::string err = child.error_text();
    // One line per image; the failed one too.
    std::size_t lines = 0;
    for (std::size_t p = 0; (p = err.find("zl-vision: ", p)) != std::string::npos; ++p) ++lines;
    EXPECT_EQ(lines, 2u) << err;
    EXPECT_NE(err.find(" ms faces=0\n"), std::string::npos) << err;
}

// Makes a named pipe: a file request for it holds its analysis until the test opens the pipe for writing.
std::string fifo(const testsupport::TempDir& dir, const std::string& name) {
    std::string path = (dir.path() / name).string();
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    return path;
}

void release(const std::string& fifo_path) {
    int fd = open(fifo_path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    close(fd);
}

TEST(VisionProtocol, ParBoundsTheRequestsInFlight) {
    struct Case {
        std::vector<std::string> args;
        int in_flight;  // par + 2
    } cases[] = {
        // "--cpu" in every case, in any position: a failed image is not tried again, so each pipe is opened once.
        {{"--cpu", "--par", "1"}, 3},
        {{"--par", "2", "--cpu"}, 4},
        {{"--par", "0", "--cpu"}, 3},  // below 1 counts as 1
        {{"--cpu", "--par", "many", "--par", "5"}, 3},  // the first "--par" counts; unparsable is 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        testsupport::TempDir dir;
        HelperChild child(c.args);
        std::vector<std::string> held;
        for (int i = 1; i <= c.in_flight; ++i) {
            held.push_back(fifo(dir, "held" + std::to_string(i)));
            ASSERT_TRUE(child.write(R"({"id":)" + std::to_string(i) + R"(,"path":")" + held.back() + "\"}\n"));
        }
        // The next request is read with its payload, larger than a pipe holds...
        ASSERT_TRUE(child.write(R"({"id":100,"imgs":[[200,200]]})" "\n" + gradient(200, 200)));
        // ...but neither answered nor followed by reading the one after it and its payload.
        EXPECT_FALSE(child.write(R"({"id":101,"imgs":[[300,300]]})" "\n" + gradient(300, 300), 1000ms));
        EXPECT_FALSE(child.read_line(300ms).has_value());

        release(held[0]);
        Reply first = next_reply(child);
        EXPECT_EQ(first.id, 1);
        ASSERT_EQ(first.results.size(), 1u);
        EXPECT_EQ(error_of(first.results[0]), "cannot decode image");
        ASSERT_TRUE(child.write({}));  // the rest of the last request is taken now
        std::set<std::int64_t> ids;
        for (int i = 0; i < 2; ++i) ids.insert(next_reply(child).id);
        EXPECT_EQ(ids, (std::set<std::int64_t>{100, 101}));
        for (std::size_t i = 1; i < held.size(); ++i) release(held[i]);
        for (std::size_t i = 1; i < held.size(); ++i) ids.insert(next_reply(child).id);
        EXPECT_EQ(ids.size(), held.size() + 1);
        child.close_input();
        EXPECT_EQ(child.wait(), 0);
    }
}

TEST(VisionProtocol, AFailedImageIsTriedOnceMoreOnlyUntilTheProcessRunsOnTheCpu) {
    testsupport::TempDir dir;
    HelperChild child({"--par", "1"});
    std::string first = fifo(dir, "first");
    ASSERT_TRUE(child.write(R"({"id":1,"path":")" + first + "\"}\n"));
    release(first);
    // The retry opens the file again and waits there: no answer until the test serves it a second time.
    EXPECT_FALSE(child.read_line(500ms).has_value());
    release(first);
    Reply one = next_reply(child);
    EXPECT_EQ(one.id, 1);
    ASSERT_EQ(one.results.size(), 1u);
    EXPECT_EQ(error_of(one.results[0]), "cannot decode image");
    // From now on the process runs on the CPU: a failure is final at once.
    std::string second = fifo(dir, "second");
    ASSERT_TRUE(child.write(R"({"id":2,"path":")" + second + "\"}\n"));
    release(second);
    Reply two = next_reply(child);
    EXPECT_EQ(two.id, 2);
    ASSERT_EQ(two.results.size(), 1u);
    EXPECT_EQ(error_of(two.results[0]), "cannot decode image");
    child.close_input();
    EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace vision_test
