// The image helper client against the scriptable fake helper: what goes into a
// request under each tuning variable, how each kind of answer is taken, the serve
// child's restarts, and the one-shot commands with their error texts.
#include "helpers/image_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "helpers/test_util.h"
#include "shell/resources.h"
#include "testsupport.h"

namespace {

using namespace std::chrono_literals;
using helpertest::fake_program;
using testsupport::ScopedEnv;

// Every tuning variable unset, and the fake's log in a fresh folder.
struct CleanEnv {
    // Declared first because the next member builds its path from it; members are built in the
    // order they are written.
    testsupport::TempDir dir;
    ScopedEnv log{"FAKE_HELPER_LOG", (dir / "log").string()};
    // nullopt unsets a variable instead of setting it to empty. A test that wants its own value
    // must create its ScopedEnv after the CleanEnv, or this constructor would unset it again.
    ScopedEnv hw{"ZL_IMAGE_HW", std::nullopt};
    ScopedEnv over{"ZL_IMAGE_OVERSAMPLE", std::nullopt};
    ScopedEnv par{"ZL_IMAGE_PAR", std::nullopt};
    ScopedEnv dec{"ZL_IMAGE_DECODE", std::nullopt};
    ScopedEnv managed{"ZL_IMAGE_MANAGED", std::nullopt};
    ScopedEnv once{"FAKE_ONCE", std::nullopt};
    ScopedEnv serve{"FAKE_SERVE", std::nullopt};
    std::vector<std::string> lines() const { return helpertest::log_lines(dir / "log"); }
    // The request lines the fake received (its start lines left out).
    std::vector<std::string> requests() const {
        std::vector<std::string> r;
        // rfind with position 0 can match only at the very beginning, so this is a prefix test and
        // not a search through the line.
        for (auto& l : lines())
            if (l.rfind("{", 0) == 0) r.push_back(l);
        return r;
    }
    // One line per serve child launched, so the size of the result tells how often the client had
    // to start one. The log is shared by successive children.
    std::vector<std::string> starts() const {
        std::vector<std::string> r;
        for (auto& l : lines())
            if (l.rfind("start ", 0) == 0) r.push_back(l);
        return r;
    }
};

// Each row sets one variable over a clean environment and uses a fresh client, so the id is 1
// throughout. The whole line is compared, which also pins the key order (hw, id, managed, max,
// path) and the absence of spaces.
TEST(ImageClient, RequestCarriesTheTuningVariables) {
    struct Case {
        const char* var;
        std::optional<std::string> value;
        uint32_t max;
        std::string line;
    };
    const std::string p = ",\"path\":\"ok:2:2\"}";
    // For hardware, "1" drops the key altogether, "2" sends true, and unset or unreadable values
    // send false. Managed is true for "1" but not for "true". The oversampling factor multiplies
    // max and is capped at 4: 1024 with "9" gives 4096. Zero, a negative, junk, or a number past
    // 32 bits counts as 1. The product saturates: 4 x 4000000000 does not fit in 32 bits, so
    // 4294967295 is sent instead of a wrapped value.
    const Case cases[] = {
        {"ZL_IMAGE_HW", std::nullopt, 1024, "{\"hw\":false,\"id\":1,\"managed\":false,\"max\":1024" + p},
        {"ZL_IMAGE_HW", "1", 1024, "{\"id\":1,\"managed\":false,\"max\":1024" + p},
        {"ZL_IMAGE_HW", "2", 1024, "{\"hw\":true,\"id\":1,\"managed\":false,\"max\":1024" + p},
        {"ZL_IMAGE_HW", "yes", 1024, "{\"hw\":false,\"id\":1,\"managed\":false,\"max\":1024" + p},
        {"ZL_IMAGE_HW", "\xff", 1024, "{\"hw\":false,\"id\":1,\"managed\":false,\"max\":1024" + p},
        {"ZL_IMAGE_MANAGED", "1", 1024, "{\"hw\":false,\"id\":1,\"managed\":true,\"max\":1024" + p},
        {"ZL_IMAGE_MANAGED", "true", 1024, "{\"hw\":false,\"id\":1,\"managed\":false,\"max\":1024" + p},
        {"ZL_IMAGE_OVERSAMPLE", "3", 1024, "{\"hw\":false,\"id\":1,\"managed\":false,\"max\":3072" + p},
        {"ZL_IMAGE_OVERSAMPLE", "+2", 1024, "{\"hw\":false,\"id\":1,\"managed\":false,\"max\":2048" + p},
        {"ZL_IMAGE_OVERSAMPLE", "9", 1024, "{\"hw\":false,\"id\":1,\"managed\":false,\"max\":4096" + p},
        {"ZL_IMAGE_OVERSAMPLE", "0", 1024, "{\"hw\":false,\"id\":1,\"managed\":false,\"max\":1024" + p},
        {"ZL_IMAGE_OVERSAMPLE", "x1", 1024, "{\"hw\":false,\"id\":1,\"managed\":false,\"max\":1024" + p},
        {"ZL_IMAGE_OVERSAMPLE", "-2", 1024, "{\"hw\":false,\"id\":1,\"managed\":false,\"max\":1024" + p},
        {"ZL_IMAGE_OVERSAMPLE", "", 1024, "{\"hw\":false,\"id\":1,\"managed\":false,\"max\":1024" + p},
        {"ZL_IMAGE_OVERSAMPLE", "4294967296", 1024, "{\"hw\":false,\"id\":1,\"managed\":false,\"max\":1024" + p},
        {"ZL_IMAGE_OVERSAMPLE", "4", 4000000000u, "{\"hw\":false,\"id\":1,\"managed\":false,\"max\":4294967295" + p},
        {"ZL_IMAGE_HW", std::nullopt, 0, "{\"hw\":false,\"id\":1,\"managed\":false,\"max\":0" + p},
    };
    for (const auto& c : cases) {
        // Must come before the row's own variable, which it would otherwise unset.
        CleanEnv env;
        ScopedEnv set(c.var, c.value);
        lib::ImageHelperClient client(fake_program());
        client.decode("ok:2:2", c.max);
        auto req = env.requests();
        // Fatal on failure, since the next line indexes the first element.
        ASSERT_EQ(req.size(), 1u) << c.var;
        EXPECT_EQ(req[0], c.line) << c.var << "=" << c.value.value_or("(unset)");
    }
}

TEST(ImageClient, PathIsSentAsEscapedUtf8) {
    CleanEnv env;
    lib::ImageHelperClient client(fake_program());
    // The quote, backslash and line feed are escaped, so the only raw line feed is the one that
    // ends the request. The stray byte ff is not valid UTF-8 and becomes the replacement character
    // (ef bf bd), while the valid three-byte character after it passes through unescaped.
    EXPECT_EQ(lib::decode_request(7, {}, 1024, "/a\"b\\c\n\xff\xe7\x85\xa7.heic"),
              "{\"hw\":false,\"id\":7,\"managed\":false,\"max\":1024,"
              "\"path\":\"/a\\\"b\\\\c\\n\xef\xbf\xbd\xe7\x85\xa7.heic\"}\n");
}

TEST(ImageClient, OversamplingShrinksTheAnswerToTheAskedSize) {
    CleanEnv env;
    ScopedEnv over("ZL_IMAGE_OVERSAMPLE", "3");
    lib::ImageHelperClient client(fake_program());
    // Asked for 10, the helper is asked for 30 and answers 30 x 15.
    auto img = client.decode("ok:30:15", 10);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->image.width, 10u);
    EXPECT_EQ(img->image.height, 5u);
    // Three bytes per pixel with no row padding: 10 x 5 x 3 = 150.
    EXPECT_EQ(img->image.pixels.size(), 10u * 5 * 3);
    // The fake reports a source twice the size of its answer, 60 x 30 here. Shrinking by 3 touches
    // only the pixels; the source size is passed on undivided.
    EXPECT_EQ(img->source_width, 60u);
    EXPECT_EQ(img->source_height, 30u);
}

// The path would give an image under any other setting, so the empty result comes from the switch.
// The empty log shows that no child was even launched.
TEST(ImageClient, DecodeOffLeavesTheServeChildAlone) {
    CleanEnv env;
    ScopedEnv off("ZL_IMAGE_DECODE", "0");
    lib::ImageHelperClient client(fake_program());
    EXPECT_FALSE(client.decode("ok:2:2", 1024));
    EXPECT_FALSE(client.serve_process());
    EXPECT_TRUE(env.lines().empty());
}

TEST(ImageClient, ParallelismOfTheServeChild) {
    // Zero is raised to 1, a leading plus is accepted, and text that is no number falls back to
    // the count of online processors, as an unset variable does. sysconf returns -1 when it cannot
    // tell, hence the floor of 1.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"0", "serve --par 1"},
        {"+6", "serve --par 6"},
        {"3", "serve --par 3"},
        {"many", "serve --par " + std::to_string(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)))},
        {std::nullopt, "serve --par " + std::to_string(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)))},
    };
    for (const auto& [value, args] : cases) {
        CleanEnv env;
        ScopedEnv par("ZL_IMAGE_PAR", value);
        lib::ImageHelperClient client(fake_program());
        ASSERT_TRUE(client.decode("ok:1:1", 1024));
        auto starts = env.starts();
        ASSERT_EQ(starts.size(), 1u);
        // "start " takes six characters, so the search begins inside the pid and the first space
        // found is the one before the arguments: "start 4711 serve --par 3" yields "serve --par
        // 3".
        EXPECT_EQ(starts[0].substr(starts[0].find(' ', 6) + 1), args) << value.value_or("(unset)");
    }
}

TEST(ImageClient, TraceVariableChoosesWhereTheChildsErrorsGo) {
    std::error_code ec;
    // Read from this process because a child that inherits standard error shows the same link
    // target under its own /proc entry.
    const auto ours = std::filesystem::read_symlink("/proc/self/fd/2", ec);
    const std::pair<std::optional<std::string>, std::filesystem::path> cases[] = {
        {"1", ours}, {std::nullopt, "/dev/null"}, {"0", "/dev/null"}, {"yes", "/dev/null"}};
    for (const auto& [value, target] : cases) {
        CleanEnv env;
        ScopedEnv trace("ZL_IMAGE_TRACE", value);
        lib::ImageHelperClient client(fake_program());
        // Wait for an answer first: by then the child is running the helper program with its
        // descriptors in place.
        ASSERT_TRUE(client.decode("ok:1:1", 16));
        const auto fd2 = std::filesystem::path("/proc") / std::to_string(client.serve_process()->pid()) / "fd" / "2";
        EXPECT_EQ(std::filesystem::read_symlink(fd2, ec), target) << value.value_or("(unset)");
    }
}

// How each kind of answer is taken, and whether the child survives it.
TEST(ImageClient, AnswersAndWhatTheyDoToTheChild) {
    struct Case {
        std::string path;
        bool image;      // an image comes back
        bool restarted;  // the next decode needs a new child
    };
    // A well-formed refusal ("error", "nosize") costs only its own request. Once an answer breaks
    // the framing, header lines can no longer be told from pixel bytes, so the child is given up
    // and the next decode launches another.
    const Case cases[] = {
        {"ok:4:3", true, false},
        {"error", false, false},
        {"nosize", false, false},
        {"unknown", true, false},
        {"blank", false, true},
        {"broken:json", false, true},
        {"broken:trailing", false, true},
        {"broken:dup", false, true},
        {"broken:noid", false, true},
        {"broken:type", false, true},
        {"midreply", false, true},
        {"exit", false, true},
        {"huge", false, true},
        {"big:2000:10", false, true},
        {"longline", false, true},
    };
    for (const auto& c : cases) {
        CleanEnv env;
        lib::ImageHelperClient client(fake_program());
        const auto t0 = lib::Clock::now();
        auto img = client.decode(c.path, 1024);
        // Ended by what came, not by the decode's limit, which starts after t0.
        EXPECT_LT(lib::Clock::now() - t0, lib::ImageClientLimits{}.decode) << c.path;
        EXPECT_EQ(img.has_value(), c.image) << c.path;
        // A plain request right after the odd one shows that the client recovers by itself, with
        // no call to reset it. Its width of 2 differs from the 4 of the first row, so a stale
        // image would show.
        auto after = client.decode("ok:2:1", 1024);
        ASSERT_TRUE(after) << c.path;
        EXPECT_EQ(after->image.width, 2u);
        EXPECT_EQ(env.starts().size(), c.restarted ? 2u : 1u) << c.path;
        // A new child numbers its requests from 1 again.
        auto req = env.requests();
        // Both requests are in the log even after a restart, because the new child appends to the
        // same file.
        ASSERT_EQ(req.size(), 2u);
        EXPECT_NE(req[1].find(c.restarted ? "\"id\":1," : "\"id\":2,"), std::string::npos) << c.path;
    }
}

TEST(ImageClient, ChildThatExitsAtOnceIsReplacedAtEachDecode) {
    CleanEnv env;
    ScopedEnv serve("FAKE_SERVE", "exit");
    lib::ImageHelperClient client(fake_program());
    for (int i = 0; i < 2; ++i) {
        // Failed when the child went, not by the decode's limit, which starts after t0.
        const auto t0 = lib::Clock::now();
        EXPECT_FALSE(client.decode("ok:1:1", 64));
        EXPECT_LT(lib::Clock::now() - t0, lib::ImageClientLimits{}.decode);
    }
    // One launch per decode: a failed decode does not retry by itself, and an earlier failure does
    // not stop the next decode from trying.
    EXPECT_EQ(env.starts().size(), 2u);
}

// The reply header rules, one line at a time, with a 1 x 1 payload behind each line.
TEST(ImageClient, ReplyHeaderRules) {
    // image: a picture is delivered. empty: the answer is valid but holds no picture, so just that
    // request fails. broken: the stream can no longer be relied on.
    enum Outcome { image, empty, broken };
    // Key order, outer spaces and unknown keys do not matter, and null counts as absent for error
    // and hw. An error text wins over a complete size. A missing, null or zero dimension gives
    // empty. The id must be a non-negative integer, so 5.0 is broken even beside an error text.
    // Also broken are a width past 32 bits, a wrong type, a repeated key, a second value on the
    // line, and a blank line.
    const std::pair<std::string, Outcome> cases[] = {
        {R"({"id":5,"w":1,"h":1,"ow":3,"oh":4})", image},
        {R"(  {"oh":4,"ow":3,"h":1,"w":1,"id":5,"hw":true,"extra":{"a":[1,null]}} )", image},
        {R"({"id":5,"w":1,"h":1,"ow":3,"oh":4,"error":null,"hw":null})", image},
        {R"({"id":5,"error":"no","w":1,"h":1,"ow":3,"oh":4})", empty},
        {R"({"id":5,"w":1,"h":1,"ow":3,"oh":null})", empty},
        {R"({"id":5,"w":0,"h":1,"ow":3,"oh":4})", empty},
        {R"({"id":5})", empty},
        {R"({"id":null,"error":"no"})", broken},
        {R"({"id":-5,"error":"no"})", broken},
        {R"({"id":5.0,"error":"no"})", broken},
        {R"({"id":5,"w":4294967296,"h":1,"ow":3,"oh":4})", broken},
        {R"({"id":5,"w":1,"h":1,"ow":3,"oh":4,"hw":1})", broken},
        {R"({"id":5,"error":7})", broken},
        {R"({"id":5,"w":1,"w":1,"h":1,"ow":3,"oh":4})", broken},
        {R"([5])", broken},
        {R"({"id":5} {})", broken},
        {"", broken},
    };
    for (const auto& [line, want] : cases) {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        // Three payload bytes are exactly what a 1 x 1 picture needs.
        const std::string bytes = line + "\n" + "\x01\x02\x03";
        // So few bytes fit in the pipe's buffer, so the write returns with no reader present and
        // the test needs no second thread.
        ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
        // With the writing end closed, a reader that wants more than was sent meets end of file
        // instead of blocking forever.
        close(fds[1]);
        lib::ReplyStream in(fsys::Fd(fds[0], "pipe"), 64);
        std::string got_line;
        // The blank row passes here too: an empty line is read successfully, and it is the header
        // reader that rejects it.
        ASSERT_EQ(in.read_line(got_line, 1024), lib::ReplyStream::Line::ok);
        // Plays the table of waiting requests: id 5 is known and has the value 16, any other id
        // has nobody waiting.
        auto read = lib::image_reply_reader(got_line, in, [](uint64_t id) -> std::optional<uint64_t> {
            if (id == 5) return 16;
            return std::nullopt;
        });
        // The kind is tested first, because message is also unset for a broken answer and would
        // otherwise pass for empty.
        const Outcome got = read.kind == lib::AnswerRead<lib::DecodeMessage>::Kind::broken ? broken
                            : read.message                                                 ? image
                                                                                           : empty;
        EXPECT_EQ(got, want) << line;
        if (got != broken) {
            EXPECT_EQ(read.id, 5u) << line;
        }
        if (got == image) {
            // Shows that the reader took the payload from the stream directly behind the header
            // line.
            EXPECT_EQ(read.message->image.pixels, (std::vector<uint8_t>{1, 2, 3}));
            EXPECT_EQ(read.message->source_width, 3u);
            EXPECT_EQ(read.message->source_height, 4u);
        }
    }
}

TEST(ImageClient, PixelsComeThroughUnchanged) {
    CleanEnv env;
    lib::ImageHelperClient client(fake_program());
    auto img = client.decode("ok:300:200", 1024);
    ASSERT_TRUE(img);
    // 180000 bytes are more than a Linux pipe holds by default (64 KiB), so the answer has to be
    // put together from several reads.
    ASSERT_EQ(img->image.pixels.size(), 300u * 200 * 3);
    // The fake writes (index + id) % 251, and the id is 1: index 977 must hold 978 % 251 = 225.
    // The step of 977 is no multiple of 3, so the samples move through all three colour channels.
    for (size_t i = 0; i < img->image.pixels.size(); i += 977) ASSERT_EQ(img->image.pixels[i], (i + 1) % 251) << i;
}

TEST(ImageClient, TimeOutKillsTheChildAndTheNextDecodeStartsANewOne) {
    CleanEnv env;
    // Only the decode limit is short; the one-shot limit plays no part here.
    lib::ImageHelperClient client(fake_program(), {.once = 60s, .decode = 300ms});
    ASSERT_TRUE(client.decode("ok:1:1", 1024));
    auto first = client.serve_process();
    const pid_t pid = first->pid();
    // Let go of the handle, so that the test itself does not keep the old process object alive
    // through the time-out.
    first.reset();
    EXPECT_FALSE(client.decode("hang", 1024));
    // Signal 0 delivers nothing and only asks whether the pid exists. A zombie would still count
    // as existing, so ESRCH proves that the child was reaped before decode returned, not merely
    // killed.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    ASSERT_TRUE(client.decode("ok:1:1", 1024));
    EXPECT_NE(client.serve_process()->pid(), pid);
    EXPECT_EQ(env.starts().size(), 2u);
}

TEST(ImageClient, ManyDecodesShareOneChild) {
    CleanEnv env;
    lib::ImageHelperClient client(fake_program());
    std::vector<std::future<bool>> results;
    for (int t = 0; t < 8; ++t)
        results.push_back(std::async(std::launch::async, [&, t] {
            for (int i = 0; i < 10; ++i) {
                // Widths run from 1 to 17 and vary between threads, so an answer handed to the
                // wrong caller would usually show. With t = 2 and i = 5, 25 % 17 = 8 gives width
                // 9, and 9 x 3 rows x 3 bytes = 81 bytes.
                const unsigned w = 1 + (t * 10 + i) % 17;
                auto img = client.decode("ok:" + std::to_string(w) + ":3", 1024);
                if (!img || img->image.width != w || img->image.pixels.size() != w * 9) return false;
            }
            return true;
        }));
    for (auto& r : results) EXPECT_TRUE(r.get());
    // The eight threads may all find no child at first; still only one may be launched.
    EXPECT_EQ(env.starts().size(), 1u);
}

TEST(ImageClient, ProgramThatCannotStartFailsEveryOperation) {
    CleanEnv env;
    lib::ImageHelperClient client("/nonexistent/bin/zl-image");
    EXPECT_FALSE(client.decode("ok:1:1", 1024));
    EXPECT_FALSE(client.serve_process());
    EXPECT_FALSE(client.info("/x.heic", engine::InfoSpeed::fast));
    auto r = client.render("/x.heic", "/tmp/never.jpg", 1024, engine::RenderRange::sdr);
    ASSERT_FALSE(r);
    // A program that cannot be launched is reported with the same text as one that ran out of
    // time, so callers cannot tell the two apart by the message.
    EXPECT_EQ(r.error(), "/x.heic: the image helper did not finish in time");
}

// The results are ignored; only the logged command lines count. The calls run one after another,
// so the log keeps their order.
TEST(ImageClient, OneShotArguments) {
    CleanEnv env;
    lib::ImageHelperClient client(fake_program());
    const std::string dst = (env.dir / "out.jpg").string();
    client.info("/p/a.heic", engine::InfoSpeed::fast);
    client.info("/p/a.heic", engine::InfoSpeed::full);
    client.render("/p/a.heic", dst, 1024, engine::RenderRange::sdr);
    client.render("/p/a.heic", dst, 30000, engine::RenderRange::hdr);
    client.render_region("/p/a.heic", dst, {0, 0, 1, 1}, 800);
    client.render_region("/p/a.heic", dst, {0.25, 1e-7, 0.5, 1.0 / 3}, 1);
    auto lines = env.lines();
    ASSERT_EQ(lines.size(), 6u);
    // In one-shot lines the pid begins at index 5, one earlier than in the serve child's start
    // lines, so the search for the space behind it begins there.
    auto args = [&](size_t i) { return lines[i].substr(lines[i].find(' ', 5) + 1); };
    EXPECT_EQ(args(0), "info /p/a.heic fast");
    // Full speed and the hdr range are the defaults and add no word; only "fast" and "sdr" are
    // spelled out.
    EXPECT_EQ(args(1), "info /p/a.heic");
    EXPECT_EQ(args(2), "render /p/a.heic " + dst + " 1024 sdr");
    EXPECT_EQ(args(3), "render /p/a.heic " + dst + " 30000");
    EXPECT_EQ(args(4), "crop /p/a.heic " + dst + " 0 0 1 1 800");
    // Fractions are written without an exponent and with enough digits to read back as the same
    // double.
    EXPECT_EQ(args(5), "crop /p/a.heic " + dst + " 0.25 0.0000001 0.5 0.3333333333333333 1");
}

TEST(ImageClient, InfoReadsExactlyOneRow) {
    // Blanks around the object, another key order and extra keys are accepted. A missing hdr, a
    // second object, a negative or repeated width, a number in place of the boolean, empty output
    // and a failed command all give no result.
    const std::pair<std::optional<std::string>, std::optional<engine::ImageInfo>> cases[] = {
        {std::nullopt, engine::ImageInfo{640, 480, false}},
        {"out: \t{\"hdr\":true,\"h\":2,\"w\":1,\"extra\":[1]}\r\n", engine::ImageInfo{1, 2, true}},
        {"out:{\"w\":1,\"h\":2}", std::nullopt},
        {"out:{\"w\":1,\"h\":2,\"hdr\":false}{}", std::nullopt},
        {"out:{\"w\":-1,\"h\":2,\"hdr\":false}", std::nullopt},
        {"out:{\"w\":1,\"w\":1,\"h\":2,\"hdr\":false}", std::nullopt},
        {"out:{\"w\":1,\"h\":2,\"hdr\":0}", std::nullopt},
        {"out:", std::nullopt},
        {"fail", std::nullopt},
    };
    for (const auto& [mode, want] : cases) {
        CleanEnv env;
        ScopedEnv once("FAKE_ONCE", mode);
        lib::ImageHelperClient client(fake_program());
        auto got = client.info("/p/a.heic", engine::InfoSpeed::fast);
        // Fatal on a mismatch, so that got is never dereferenced empty below.
        ASSERT_EQ(got.has_value(), want.has_value()) << mode.value_or("(unset)");
        if (want) {
            EXPECT_EQ(got->width, want->width);
            EXPECT_EQ(got->height, want->height);
            EXPECT_EQ(got->hdr, want->hdr);
        }
    }
}

TEST(ImageClient, RenderResultsAndErrorTexts) {
    // An empty text stands for success. Otherwise the message is the source path, a colon and the
    // helper's own words, with the non-ASCII path left as it was.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, ""},
        {"flood", ""},  // a megabyte on standard error does not stall the child
        {"nofile", "/p/\xe7\x85\xa7.heic: oops"},
        {"fail", "/p/\xe7\x85\xa7.heic: bad file"},
    };
    for (const auto& [mode, error] : cases) {
        CleanEnv env;
        ScopedEnv once("FAKE_ONCE", mode);
        // A child stalled by its flood would run into the limit: "did not finish in time".
        lib::ImageHelperClient client(fake_program());
        const std::string dst = (env.dir / "out.jpg").string();
        auto r = client.render("/p/\xe7\x85\xa7.heic", dst, 1024, engine::RenderRange::sdr);
        // The crop command must report in the same words as the full render.
        auto c = client.render_region("/p/\xe7\x85\xa7.heic", dst, {0, 0, 1, 1}, 8);
        EXPECT_EQ(r ? "" : r.error(), error) << mode.value_or("(unset)");
        EXPECT_EQ(c ? "" : c.error(), error) << mode.value_or("(unset)");
    }
}

TEST(ImageClient, OneShotThatNeverExitsIsKilledAndReaped) {
    CleanEnv env;
    ScopedEnv once("FAKE_ONCE", "hang");
    // The reverse of the decode time-out test: here the one-shot limit is short and the decode
    // limit long.
    lib::ImageHelperClient client(fake_program(), {.once = 300ms, .decode = 60s});
    auto r = client.render("/p/a.cr2", (env.dir / "o.jpg").string(), 512, engine::RenderRange::sdr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "/p/a.cr2: the image helper did not finish in time");
    EXPECT_FALSE(client.info("/p/a.cr2", engine::InfoSpeed::full));
    for (auto& line : env.lines()) {
        // The number begins at index 5, and stoi stops at the first character that is no digit, so
        // the arguments behind it do no harm.
        const pid_t pid = std::stoi(line.substr(5));
        EXPECT_EQ(::kill(pid, 0), -1) << line;
        EXPECT_EQ(errno, ESRCH);
    }
}

TEST(ImageClient, FixedAnswers) {
    lib::ImageHelperClient client(fake_program());
    // Extensions are matched in lower case and without a dot; a caller has to fold "CR2" itself.
    EXPECT_TRUE(client.handles_extension("cr2"));
    EXPECT_TRUE(client.handles_extension("rwz"));
    EXPECT_TRUE(client.handles_extension("heic"));
    EXPECT_FALSE(client.handles_extension("CR2"));
    EXPECT_FALSE(client.handles_extension("jpg"));
    EXPECT_FALSE(client.handles_extension(""));
    EXPECT_FALSE(client.always_external());
    EXPECT_EQ(client.max_edge(), 30000u);
}

TEST(ImageClient, PlainDecimals) {
    const std::pair<double, const char*> cases[] = {
        {1, "1"}, {0, "0"}, {0.25, "0.25"}, {1e-7, "0.0000001"}, {0.1, "0.1"}, {123.5, "123.5"}, {0.000123, "0.000123"},
    };
    for (auto [v, want] : cases) {
        std::string got = lib::plain_decimal(v);
        EXPECT_EQ(got.find('e'), std::string::npos) << got;
        // The text must give back exactly the same double, so cutting digits for a neater look
        // would fail here.
        EXPECT_EQ(std::stod(got), v) << got;
        if (want) {
            EXPECT_EQ(got, want);
        }
    }
}

TEST(ImageClient, RegisteredOnlyWhenTheProgramIsThere) {
    testsupport::TempDir dir;
    EXPECT_FALSE(lib::make_image_helper(std::nullopt));
    // The folder exists but has no bin/zl-image yet, so no client is made. The same call succeeds
    // below once the link is there.
    EXPECT_FALSE(lib::make_image_helper(dir.path()));
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_symlink(fake_program(), dir / "bin" / "zl-image");
    auto helper = lib::make_image_helper(dir.path());
    ASSERT_TRUE(helper);
    EXPECT_TRUE(helper->handles_extension("dng"));
    {
        ScopedEnv res("ZL_RESOURCE_DIR", dir.path().string());
        EXPECT_EQ(lib::resource_dir(), dir.path());
    }
    ScopedEnv res("ZL_RESOURCE_DIR", std::nullopt);
    auto own = lib::resource_dir();
    ASSERT_TRUE(own);
    EXPECT_EQ(own->filename(), "zephlin");
    // Three steps up from the resource folder lies the folder of the test binaries. equivalent
    // compares the actual folders and not their spelling, so links in either path do not matter.
    EXPECT_TRUE(std::filesystem::equivalent(own->parent_path().parent_path().parent_path(), testsupport::bin_dir()))
        << *own;
}

TEST(ImageClient, NoDescriptorIsLeft) {
    // Counted before the client exists; the inner block then ends the client and its child before
    // the second count.
    const size_t before = helpertest::baseline_fds();
    {
        CleanEnv env;
        // Both limits are short because "hang" is used once as a decode and once as a one-shot
        // command.
        lib::ImageHelperClient client(fake_program(), {.once = 300ms, .decode = 300ms});
        for (const char* what : {"ok:2:2", "hang", "ok:2:2", "blank", "midreply", "exit", "unknown", "huge"})
            client.decode(what, 1024);
        client.info("/p/a.heic", engine::InfoSpeed::fast);
        client.render("/p/a.heic", (env.dir / "o.jpg").string(), 64, engine::RenderRange::sdr);
        // Set only now, so that the info and render calls above still finish normally.
        ScopedEnv once("FAKE_ONCE", "hang");
        client.info("/p/a.heic", engine::InfoSpeed::fast);
    }
    // Waits for the count to settle, since a reader thread may hold its descriptors a moment after
    // the client is gone.
    EXPECT_TRUE(helpertest::fds_settle_to(before)) << helpertest::open_fds() << " open, " << before << " before";
}

}  // namespace
