/*
 * Drives Input over real pipes, so that line splitting, payload reads and end of file meet the
 * short reads a kernel delivers. Lines and payloads come from the same stream, so what one call
 * reads too far has to be there for the next. Large inputs are written from a second thread,
 * because a full pipe blocks its writer until somebody reads.
 */
#include "common/input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "common/output.h"

namespace common {
namespace {

// Feeds `data` through a real pipe, in the given chunk size, and collects the lines Input reads.
std::vector<std::string> lines_of(const std::string& data, std::size_t chunk, std::size_t max_line) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // Closing the write end is what gives Input its end of file and so ends the reading loop
    // below.
    std::thread writer([&] {
        for (std::size_t i = 0; i < data.size(); i += chunk)
            write_fd(fds[1], data.data() + i, std::min(chunk, data.size() - i));
        ::close(fds[1]);
    });
    Input in(fds[0], max_line);
    std::vector<std::string> out;
    while (auto l = in.next_line()) out.push_back(*l);
    // The writer uses data and fds by reference, so it has to finish before they go out of scope.
    writer.join();
    ::close(fds[0]);
    return out;
}

TEST(Input, LinesAcrossChunks) {
    std::string big(200000, 'x');
    std::string data = "a\n\nb\r\n" + big + "\nc\xFF\ntail";
    // A chunk of 1 splits the input at each byte, while 1 << 20 hands it over in a single write_fd
    // call.
    for (std::size_t chunk : {1, 7, 65536, 1 << 20}) {
        auto got = lines_of(data, chunk, 1 << 20);
        ASSERT_EQ(got.size(), 5u) << chunk;
        EXPECT_EQ(got[0], "a");
        EXPECT_EQ(got[1], "");
        // Only the line feed ends a line; the carriage return stays in the text.
        EXPECT_EQ(got[2], "b\r");
        EXPECT_EQ(got[3], big);
        EXPECT_EQ(got[4], "c\xEF\xBF\xBD");  // the unterminated tail is discarded
    }
}

// The 300000-byte line exceeds the limit of 100000 and must vanish whole, leaving neither a
// fragment nor an empty line between its neighbours.
TEST(Input, OverlongLineIsDroppedWithoutGrowingTheBuffer) {
    std::string data = "first\n" + std::string(300000, 'y') + "\nlast\n";
    auto got = lines_of(data, 4096, 100000);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "first");
    EXPECT_EQ(got[1], "last");
}

TEST(Input, ExactPayloadAfterLine) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // These 18 bytes fit into the pipe, so no writer thread is needed.
    std::string data = "{\"n\":5}\nABCDEnext\n";
    write_fd(fds[1], data.data(), data.size());
    ::close(fds[1]);
    Input in(fds[0]);
    EXPECT_EQ(in.next_line(), "{\"n\":5}");
    // next_line may already have taken these bytes in together with the line, and they must not be
    // lost.
    EXPECT_EQ(in.read_exact(5), "ABCDE");
    EXPECT_EQ(in.next_line(), "next");
    EXPECT_EQ(in.read_exact(1), std::nullopt);
    ::close(fds[0]);
}

// A payload far larger than a pipe holds arrives in many reads; a cut one is no payload.
TEST(Input, ExactPayloadOverManyReads) {
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::string payload(3 << 20, '\0');
        // Bytes that depend on their position reveal a lost or repeated chunk, which a constant
        // fill would hide.
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 2654435761u >> 13);
        const std::string data = "{\"n\":1}\n" + payload + (cut ? "" : "after\n");
        std::thread writer([&] {
            // The cut run withholds just the last byte: 3145727 of 3145728 arrive before end of
            // file.
            const std::size_t end = cut ? data.size() - 1 : data.size();
            for (std::size_t at = 0; at < end; at += 10000)
                write_fd(fds[1], data.data() + at, std::min<std::size_t>(10000, end - at));
            ::close(fds[1]);
        });
        Input in(fds[0], Input::kDefaultMaxLine, 4096);
        EXPECT_EQ(in.next_line(), "{\"n\":1}");
        auto got = in.read_exact(payload.size());
        if (cut) {
            EXPECT_EQ(got, std::nullopt);
        } else {
            ASSERT_TRUE(got);
            EXPECT_TRUE(*got == payload);
            EXPECT_EQ(in.next_line(), "after");
        }
        writer.join();
        ::close(fds[0]);
    }
}

}  // namespace
}  // namespace common
