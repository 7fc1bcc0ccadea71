// The serve protocol, spoken over real pipes with the built zl-image.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <zlib.h>

#include "child.h"
#include "fixtures.h"
#include "testsupport.h"

namespace zltest {
namespace {

// Holds the source pictures in one folder, while each test starts children of its own, so settings
// and closed pipes do not carry over from one test to the next.
class Serve : public SuiteFolder {
protected:
    static void SetUpTestSuite() {
        const auto& d = folder();
        jpeg(d, "big.jpg", "6000x4000", 0, "gradient");
        jpeg(d, "o6.jpg", "4000x3000", 6);
        jpeg(d, "o8.jpg", "400x300", 8);
        png(d, "small.png", "100x80");
        png(d, "line.png", "5000x1", 0, "gradient");
        jpeg(d, "progressive.jpg", "640x480", 0, "quadrants", {"--progressive"});
        testsupport::write_file(d / "not-an-image.jpg", "hello, this is text");
    }
    // Builds one request line. `more` is pasted in as raw JSON and must begin with a comma, as in
    // ,"hw":true. The path is not escaped, so names must not contain quotes or backslashes.
    static std::string request(int id, const std::string& name, int max, const std::string& more = "") {
        return "{\"id\":" + std::to_string(id) + ",\"path\":\"" + at(name) + "\",\"max\":" + std::to_string(max) +
               more + "}\n";
    }
};

// Gives -1 for a value that is not an integer. The key must be present, because the result of find
// is dereferenced unchecked.
std::int64_t num(const Reply& r, const char* key) { return r.head.find(key)->as_int().value_or(-1); }

// Mixes lines that get no reply, requests that are refused and one good request. A refusal repeats
// the request's id, or 0 when the id is missing or not a number, as with "seven".
TEST_F(Serve, RequestAndReplyForms) {
    ServeChild child;
    const std::string missing = at("missing.png");
    child.send("\n[1,2,3]\nplain text\n{\"id\":5\n");  // skipped: no replies
    child.send("{\"id\":1,\"path\":\"" + at("small.png") + "\",\"max\":0}\n");
    child.send("{\"id\":2,\"path\":\"" + at("small.png") + "\",\"max\":-5}\n");
    child.send("{\"id\":3,\"max\":10}\n");
    child.send("{\"path\":\"" + missing + "\",\"max\":10}\n");
    child.send("{\"id\":4,\"path\":\"" + at("not-an-image.jpg") + "\",\"max\":10}\n");
    child.send("{\"id\":6,\"path\":\"" + at("small.png") + "\",\"max\":10,\"hw\":true}\n");
    child.send("{\"id\":\"seven\",\"path\":\"" + at("small.png") + "\",\"max\":1.5}\n");
    child.close_input();

    // The key joins id and error text, for example "1:bad request", so the two different errors
    // that carry id 0 do not overwrite each other. Comparing sets also leaves the order of replies
    // open.
    std::map<std::string, std::string> errors;  // id → error text
    std::vector<Reply> decoded;
    while (auto r = child.next()) {
        if (auto* e = r->head.find("error"))
            errors[std::to_string(num(*r, "id")) + ":" + *e->as_string()] = r->line;
        else
            decoded.push_back(*r);
    }
    EXPECT_EQ(child.wait(), 0);
    std::set<std::string> got;
    for (auto& [k, _] : errors) got.insert(k);
    EXPECT_EQ(got, (std::set<std::string>{"1:bad request", "2:bad request", "3:bad request", "0:bad request",
                                          "0:cannot decode " + missing, "4:cannot decode " + at("not-an-image.jpg")}));
    ASSERT_EQ(decoded.size(), 1u);
    const Reply& r = decoded[0];
    EXPECT_EQ(num(r, "id"), 6);
    EXPECT_EQ(r.head.find("hw"), nullptr) << "a PNG never takes the hardware path: " << r.line;
    EXPECT_EQ(r.line.find(' '), std::string::npos) << "compact: " << r.line;
    EXPECT_EQ(num(r, "w"), 10);
    EXPECT_EQ(num(r, "h"), 8);
    // 100 × 80 limited to 10 gives 10 × 8, and three bytes per pixel make 240.
    EXPECT_EQ(r.payload.size(), 10u * 8 * 3);
    EXPECT_EQ(child.stderr_text(), "") << "no trace without ZL_IMAGE_TRACE";
}

TEST_F(Serve, SizesAndOrientation) {
    struct Case {
        const char* file;
        int max;
        std::string more;
        // w and h are the size of the answer, ow and oh the upright size of the source: o6.jpg is
        // stored as 4000 × 3000 and reports 3000 × 4000. Its quarter turn clockwise also moves the
        // stored colours red, green / blue, white to blue, red / white, green.
        int w, h, ow, oh;
        // Expected colours near the four corners of the answer: top-left, top-right, bottom-left, bottom-right.
        std::vector<Rgb> corners;
    } cases[] = {
        {"big.jpg", 1024, "", 1024, 683, 6000, 4000, {}},
        {"small.png", 1024, "", 100, 80, 100, 80, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}},
        {"line.png", 100, "", 100, 1, 5000, 1, {}},
        {"o6.jpg", 1000, "", 750, 1000, 3000, 4000, {{0, 0, 255}, {255, 0, 0}, {255, 255, 255}, {0, 255, 0}}},
        {"o6.jpg", 1000, ",\"managed\":true,\"hw\":null", 750, 1000, 3000, 4000, {}},
        {"o8.jpg", 5000, "", 300, 400, 300, 400, {{0, 255, 0}, {255, 255, 255}, {255, 0, 0}, {0, 0, 255}}},
        {"progressive.jpg", 320, ",\"hw\":true", 320, 240, 640, 480, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}},
    };
    ServeChild child({"serve", "--par", "3"});
    for (std::size_t i = 0; i < std::size(cases); ++i) child.send(request(static_cast<int>(i), cases[i].file, cases[i].max, cases[i].more));
    // Three workers may finish out of order, so replies are filed by id, which is the index of the
    // case.
    std::map<std::int64_t, Reply> replies;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto r = child.next();
        ASSERT_TRUE(r) << "reply " << i;
        replies[num(*r, "id")] = *r;
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const Reply& r = replies[static_cast<std::int64_t>(i)];
        SCOPED_TRACE(std::string(c.file) + " max " + std::to_string(c.max) + " → " + r.line);
        EXPECT_EQ(num(r, "w"), c.w);
        EXPECT_EQ(num(r, "h"), c.h);
        EXPECT_EQ(num(r, "ow"), c.ow);
        EXPECT_EQ(num(r, "oh"), c.oh);
        // No reply may claim the hardware path, not even for the progressive JPEG that asks for
        // it.
        EXPECT_EQ(r.head.find("hw"), nullptr);
        ASSERT_EQ(r.payload.size(), static_cast<std::size_t>(c.w) * c.h * 3);
        if (c.corners.empty()) continue;
        const int m = 4;  // a few pixels in from each edge
        Rgb got[4] = {pixel(r.payload, c.w, m, m), pixel(r.payload, c.w, c.w - 1 - m, m),
                      pixel(r.payload, c.w, m, c.h - 1 - m), pixel(r.payload, c.w, c.w - 1 - m, c.h - 1 - m)};
        for (int k = 0; k < 4; ++k)
            EXPECT_TRUE(near(got[k], c.corners[k]))
                << "corner " << k << ": " << got[k].r << "," << got[k].g << "," << got[k].b;
    }
    child.close_input();
    EXPECT_EQ(child.wait(), 0);
}

// All ten requests go out and the input is closed before the first reply is read. Each payload is
// 1024 × 683 × 3 = 2,098,176 bytes, far more than a pipe normally holds, so the child must keep
// waiting on its reader after its input has ended.
TEST_F(Serve, EndOfInputWithJobsInFlightWritesEveryReply) {
    ServeChild child({"serve", "--par", "2"});
    std::string all;
    for (int i = 1; i <= 10; ++i) all += request(i, "big.jpg", 1024);
    child.send(all);
    child.close_input();
    std::set<std::int64_t> ids;
    while (auto r = child.next()) {
        EXPECT_EQ(r->payload.size(), 1024u * 683 * 3) << r->line;
        ids.insert(num(*r, "id"));
    }
    EXPECT_EQ(ids, (std::set<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(child.wait(), 0);
}

// A PNG whose header claims `w` × `h` pixels, followed by no usable image data.
std::string png_claiming(std::uint32_t w, std::uint32_t h) {
    auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    // The length 5 is given because the text contains NULs. The bytes mean 8 bits per channel,
    // RGB, and default compression, filter and interlace; with the two sizes they make the 13
    // bytes announced for IHDR.
    std::string ihdr = "IHDR" + be32(w) + be32(h) + std::string("\x08\x02\x00\x00\x00", 5);
    // The checksums are correct, so a decoder cannot reject the header as damaged before it looks
    // at the size.
    auto crc = crc32(0, reinterpret_cast<const unsigned char*>(ihdr.data()), static_cast<unsigned>(ihdr.size()));
    std::string idat = "IDAT" + std::string(64, '\0');
    auto crc2 = crc32(0, reinterpret_cast<const unsigned char*>(idat.data()), static_cast<unsigned>(idat.size()));
    return std::string("\x89PNG\r\n\x1A\n", 8) + be32(13) + ihdr + be32(static_cast<std::uint32_t>(crc)) + be32(64) +
           idat + be32(static_cast<std::uint32_t>(crc2));
}

TEST_F(Serve, HostileSizesAndFloodsStayBounded) {
    // Headers claiming billions of pixels are refused before any pixel buffer is made.
    testsupport::write_file(folder() / "huge.png", png_claiming(100000, 100000));
    std::string jpeg_data = testsupport::read_file(at("o8.jpg"));
    auto sof = jpeg_data.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    // After the FF C0 marker come two length bytes and one precision byte, so height and width sit
    // at offsets 5 to 8.
    jpeg_data.replace(sof + 5, 4, "\xFF\xFF\xFF\xFF");  // 65535 × 65535
    testsupport::write_file(folder() / "huge.jpg", jpeg_data);
    ServeChild child({"serve", "--par", "2"});
    child.send(request(1, "huge.png", 100) + request(2, "huge.jpg", 100, ",\"hw\":true"));
    std::set<std::string> lines;
    for (int i = 0; i < 2; ++i) {
        auto r = child.next();
        ASSERT_TRUE(r);
        lines.insert(r->line);
    }
    EXPECT_EQ(lines, (std::set<std::string>{"{\"id\":1,\"error\":\"cannot decode " + at("huge.png") + "\"}",
                                            "{\"id\":2,\"error\":\"cannot decode " + at("huge.jpg") + "\"}"}));
    // More requests than may be in flight at once: the reader waits, and every one is answered; an overlong
    // line is dropped without a reply.
    const int n = 3000;
    // Sends from its own thread while this one reads. Were everything sent first, the child could
    // block on a full output pipe and stop reading, and then both sides would wait for ever.
    std::thread writer([&] {
        // One line of 3 MiB. A reply to it would raise the count below to 3001.
        child.send(std::string(3 << 20, 'x') + "\n");
        std::string all;
        for (int i = 0; i < n; ++i) all += request(100 + i, "small.png", 4);
        child.send(all);
        child.close_input();
    });
    int replies = 0;
    while (auto r = child.next()) {
        // 100 × 80 limited to 4 gives 4 × 3 (3.2 rounded), so 36 bytes.
        EXPECT_EQ(r->payload.size(), 4u * 3 * 3) << r->line;
        ++replies;
    }
    writer.join();
    EXPECT_EQ(replies, n);
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(Serve, ReaderGoneStillFinishesAndExitsZero) {
    ServeChild child({"serve", "--par", "2"});
    // Closed before any request is sent, so the replies have nowhere to go. A write to a pipe
    // without a reader raises SIGPIPE, which by default ends a process; exit code 0 shows that the
    // child handles this.
    child.close_output();
    std::string all;
    for (int i = 1; i <= 6; ++i) all += request(i, "big.jpg", 512);
    child.send(all);
    child.close_input();
    EXPECT_EQ(child.wait(), 0);
}

// Software threads of a running child, counted by their names.
int software_threads(pid_t pid) {
    // Linux lists each thread under /proc/<pid>/task and keeps 15 characters of its name. The
    // prefix takes 12, so it survives the cut.
    int n = 0;
    for (auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream comm(t.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("zl-image.sw.", 0) == 0) ++n;
    }
    return n;
}

// The default is 4 threads, also for a missing or non-numeric value. Numbers below 1 become 1, a
// plus sign is accepted, and the first --par wins over a later one.
TEST_F(Serve, ParValues) {
    struct Case {
        std::vector<std::string> args;
        int threads;
    } cases[] = {
        {{"serve"}, 4},           {{"serve", "--par", "3"}, 3}, {{"serve", "--par", "0"}, 1},
        {{"serve", "--par", "-3"}, 1}, {{"serve", "--par", "x"}, 4}, {{"serve", "--par"}, 4},
        {{"serve", "--par", "+2", "--par", "7"}, 2},
    };
    for (auto& c : cases) {
        ServeChild child(c.args);
        child.send(request(1, "small.png", 50));
        // Waiting for a reply makes sure the child is up and working before its threads are
        // counted. The input stays open until then, so it does not exit too early.
        auto r = child.next();
        ASSERT_TRUE(r);
        EXPECT_EQ(num(*r, "w"), 50);
        EXPECT_EQ(software_threads(child.pid()), c.threads) << testing::PrintToString(c.args);
        child.close_input();
        EXPECT_EQ(child.wait(), 0);
    }
}

TEST_F(Serve, TraceOnlyWhenExactlyOne) {
    for (auto [value, traced] : {std::pair{"1", true}, {"true", false}, {"1 ", false}}) {
        ServeChild child({"serve"}, {std::string("ZL_IMAGE_TRACE=") + value});
        child.send(request(1, "small.png", 50));
        child.close_input();
        auto r = child.next();
        ASSERT_TRUE(r);
        // With the input closed, the next read must find the end of the stream.
        EXPECT_FALSE(child.next()) << "standard output carries nothing but replies";
        EXPECT_EQ(child.wait(), 0);
        // Read after the child has exited, so the trace is complete.
        std::string err = child.stderr_text();
        // rfind from position 0 asks whether the text starts with the prefix, and that must hold
        // exactly when the value is "1".
        EXPECT_EQ(err.rfind("zl-image: sw decode ", 0) == 0, traced) << value << ": " << err;
        if (traced) {
            EXPECT_NE(err.find(" ms (cpu "), std::string::npos) << err;
            EXPECT_NE(err.find("), reply "), std::string::npos) << err;
        }
    }
}

}  // namespace
}  // namespace zltest
