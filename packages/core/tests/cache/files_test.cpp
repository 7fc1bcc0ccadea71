/*
 * Reads files through a stream that shows its data in a window: the caller looks at the window,
 * consumes from its front and asks for more until there is none. The tests vary how much is
 * consumed between requests, from everything to nothing, and compare what passed through with the
 * file. A FIFO supplies data in small pieces, and a missing file and a folder show the two ways a
 * file can fail to be read.
 */
#include "cache/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <cstring>
#include <string>
#include <thread>

#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

// Drains a stream, consuming `bite` bytes at a time (everything when 0), and answers
// what passed through its window.
std::string drain(cache::FileStream& in, size_t bite) {
    std::string out;
    for (;;) {
        const size_t n = bite == 0 ? in.window().size() : std::min(bite, in.window().size());
        out.append(in.window().data(), n);
        in.consume(n);
        // With a bite size, more is requested only once the window is empty; with 0, after every
        // turn.
        if (in.window().empty() || bite == 0) {
            Result<bool> more = in.more();
            EXPECT_TRUE(more) << more.error();
            if (!more || !*more) break;
        }
    }
    // Adds what the window still holds when more() answers false, so no final bytes are missed.
    out.append(in.window().data(), in.window().size());
    return out;
}

TEST(FileStream, PassesTheWholeFileThroughASmallWindowThatGrowsWhenKeptFull) {
    testsupport::TempDir dir;
    std::string text;
    for (int i = 0; i < 5000; ++i) text += std::to_string(i * 7919) + ',';
    testsupport::write_file(dir / "f", text);
    // With a bite of 50, a full 64-byte window leaves a shorter last bite of 14.
    for (size_t bite : {size_t{0}, size_t{1}, size_t{50}}) {
        auto in = cache::FileStream::open(dir / "f", 64);
        ASSERT_TRUE(in && *in);
        EXPECT_EQ((*in)->size(), text.size());
        EXPECT_EQ(drain(**in, bite), text) << "bite " << bite;
        EXPECT_TRUE((*in)->at_end());
    }
    // Nothing consumed: the window has to grow until it holds the whole file.
    auto in = cache::FileStream::open(dir / "f", 64);
    ASSERT_TRUE(in && *in);
    while (*(*in)->more()) {
    }
    EXPECT_EQ(std::string_view((*in)->window().data(), (*in)->window().size()), text);
    // The headroom before the window is the stream's own to give.
    std::memcpy((*in)->window().data() - cache::FileStream::kHeadroom, "0123456789abcdef", 16);
    // Writing 16 bytes right before the window must leave its own first bytes, "0,791", untouched.
    EXPECT_EQ(std::string_view((*in)->window().data(), 5), text.substr(0, 5));
}

TEST(FileStream, ShortReadsFromAPipeStillGiveEveryByte) {
    testsupport::TempDir dir;
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + "\n";
    // Opening a FIFO blocks until the other end is opened too, so the writer needs its own thread.
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        for (size_t at = 0; at < text.size(); at += 333) {
            const size_t n = std::min<size_t>(333, text.size() - at);
            EXPECT_EQ(::write(fd, text.data() + at, n), static_cast<ssize_t>(n));
            std::this_thread::yield();
        }
        ::close(fd);
    });
    // The window is far larger than the text of 28,890 bytes, so a read that does not fill it must
    // not be taken for the end.
    auto in = cache::FileStream::open(fifo, 1 << 20);
    ASSERT_TRUE(in && *in);
    EXPECT_EQ(drain(**in, 0), text);
    // Joined only after draining, since the writer can block on a full pipe.
    writer.join();
}

TEST(FileStream, MissingAndUnreadableFiles) {
    testsupport::TempDir dir;
    auto missing = cache::FileStream::open(dir / "none");
    // A missing file is not an error: the call succeeds and holds no stream.
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    fs::create_directories(dir / "folder");
    auto folder = cache::FileStream::open(dir / "folder");
    ASSERT_TRUE(folder && *folder);  // a folder opens, then fails to read
    Result<bool> more = (*folder)->more();
    ASSERT_FALSE(more);
    EXPECT_NE(more.error().find("directory"), std::string::npos) << more.error();
}

}  // namespace
