// Files a photo folder, a card or a share may hold to hurt whoever reads them: tiny files
// whose headers claim enormous pictures, a FIFO named like a photo, and a path with a
// NUL. Both helper programs must answer each with a failure, soon and without the memory
// the claim asks for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/image_header.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

// Writes the low byte first. Bytes past the eighth become zero, because shifting a 64-bit value by
// 64 or more is undefined; bmp() relies on this to clear 16 bytes in one call. The buffer must
// already reach at + n.
void put_le(Bytes& b, std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<char>(i < 8 ? (v >> (8 * i)) & 0xFF : 0);
}
// Writes the high byte first and keeps only the low n bytes of the value: 300 in two bytes is 01
// 2C. n must not exceed 8, or the shift would be undefined.
void put_be(Bytes& b, std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<char>((v >> (8 * (n - 1 - i))) & 0xFF);
}

// The bitwise CRC-32 that PNG uses. The expression 0u - (c & 1) is all ones when the low bit is
// set and zero otherwise, so the polynomial is applied without a branch.
std::uint32_t crc32(std::string_view data) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char ch : data) {
        c ^= ch;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

// Builds a 24-bit uncompressed BMP with a 14-byte file header and a 40-byte info header, so pixels
// start at byte 54. The default size leaves just 100 bytes of pixel data whatever w and h claim. A
// negative height means rows stored top-down. size must be at least 54.
Bytes bmp(std::int32_t w, std::int32_t h, std::size_t size = 154) {
    Bytes b(size, '\x55');
    b[0] = 'B', b[1] = 'M';
    put_le(b, 2, size, 4);
    put_le(b, 6, 0, 4);
    put_le(b, 10, 54, 4);
    put_le(b, 14, 40, 4);
    put_le(b, 18, static_cast<std::uint32_t>(w), 4);
    // The cast keeps the two's complement bits, so -480 is stored as FFFFFE20.
    put_le(b, 22, static_cast<std::uint32_t>(h), 4);
    put_le(b, 26, 1, 2);
    put_le(b, 28, 24, 2);
    put_le(b, 30, 0, 4);
    // Bytes 34 to 53 still hold the 0x55 filler; these two calls clear the remaining header
    // fields.
    put_le(b, 34, 0, 16);
    put_le(b, 46, 0, 8);
    return b;
}

// A real progressive JPEG of 16 × 16 whose frame header then claims w × h.
Bytes jpeg_claiming(int w, int h, bool progressive) {
    std::vector<unsigned char> rgb(16 * 16 * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i * 7);
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    int flags = progressive ? TJFLAG_PROGRESSIVE : 0;
    EXPECT_EQ(tjCompress2(tj, rgb.data(), 16, 0, 16, TJPF_RGB, &out, &size, TJSAMP_420, 90, flags), 0);
    Bytes b(reinterpret_cast<char*>(out), size);
    // The library allocated this buffer, so it must be freed by the library, after the copy into
    // `b`.
    tjFree(out);
    tjDestroy(tj);
    // Walks the segments from just after the two-byte start marker. A segment's length counts its
    // own two bytes but not the marker, hence the step of 2 + len. The bound keeps the last byte
    // patched, p + 8, inside the data.
    for (std::size_t p = 2; p + 9 < b.size();) {
        auto m = static_cast<unsigned char>(b[p + 1]);
        std::size_t len = (static_cast<unsigned char>(b[p + 2]) << 8) | static_cast<unsigned char>(b[p + 3]);
        if (m == 0xC0 || m == 0xC2) {
            // Marker, length and precision take five bytes, then come height and width in that
            // order. The compressed data stays that of 16 × 16.
            put_be(b, p + 5, static_cast<std::uint32_t>(h), 2);
            put_be(b, p + 7, static_cast<std::uint32_t>(w), 2);
            break;
        }
        p += 2 + len;
    }
    return b;
}

// The signature and IHDR are well formed, with a correct checksum, so a reader cannot reject the
// file for a damaged header and has to judge the claimed size.
Bytes png_claiming(std::uint32_t w, std::uint32_t h) {
    Bytes b("\x89PNG\r\n\x1A\n", 8);
    Bytes ihdr("IHDR", 4);
    ihdr += Bytes(13, '\0');
    put_be(ihdr, 4, w, 4);
    put_be(ihdr, 8, h, 4);
    ihdr[12] = 8, ihdr[13] = 2;  // 8-bit RGB
    Bytes len(4, '\0');
    put_be(len, 0, 13, 4);
    Bytes crc(4, '\0');
    // The checksum covers the chunk type and its data, not the length before them.
    put_be(crc, 0, crc32(ihdr), 4);
    b += len + ihdr + crc;
    // An IDAT that stops early.
    Bytes idat("IDAT", 4);
    idat += Bytes("\x78\x9c\x63\x60\x00\x00", 6) + Bytes(200, '\0');
    // The chunk holds 206 bytes of data but announces 1206, and the file ends there.
    put_be(len, 0, idat.size() - 4 + 1000, 4);
    return b + len + idat;
}

// Both the logical screen and the single image claim w × h. The zero flag bytes mean that neither
// has a colour table, so the image descriptor starts at byte 13.
Bytes gif_claiming(std::uint16_t w, std::uint16_t h) {
    Bytes b("GIF89a", 6);
    Bytes screen(7, '\0');
    put_le(screen, 0, w, 2);
    put_le(screen, 2, h, 2);
    b += screen;
    Bytes image(10, '\0');
    image[0] = 0x2C;
    put_le(image, 5, w, 2);
    put_le(image, 7, h, 2);
    b += image;
    b += Bytes("\x08\x10", 2) + Bytes(16, '\x01');  // LZW code size, one sub-block, cut short
    return b;
}

// A lossless WebP whose header is valid and whose picture data is filler. Both sizes must lie
// between 1 and 16384, as each is stored less one in 14 bits.
Bytes webp_claiming(std::uint32_t w, std::uint32_t h, std::size_t size = 1536) {
    Bytes b(size, '\x33');
    std::memcpy(b.data(), "RIFF", 4);
    // RIFF and chunk lengths count only what follows them: 1528 and 1516 for the default 1536
    // bytes.
    put_le(b, 4, size - 8, 4);
    std::memcpy(b.data() + 8, "WEBPVP8L", 8);
    put_le(b, 16, size - 20, 4);
    b[20] = 0x2F;
    put_le(b, 21, (w - 1) | ((h - 1) << 14), 4);
    return b;
}

struct Outcome {
    // The exit code, or 128 plus the signal number: a helper ended by SIGKILL gives 137.
    int status = -1;
    std::string out;
    // The processor time the helper used: unlike the time on the clock, a busy machine does
    // not stretch it, so it tells a decode that ran from one that was refused.
    double cpu_seconds = 0;
    long peak_mib = 0;
    bool killed = false;
};

// Runs a helper with `input` on its standard input, measuring its processor time and peak
// resident memory from its own resource usage; killed after two minutes, a limit only a
// helper that waits for good reaches (the sanitizer build on a loaded machine is slow).
Outcome measure(const std::vector<std::string>& argv, const std::string& input) {
    int in[2], out[2];
    // Close-on-exec drops the child's original pipe ends, while the dup2 copies stay open.
    // Otherwise the child would hold the write end of its own input and never see it end.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // The sanitizer would hold freed memory back and count it against the helper.
        const char* asan = getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":quarantine_size_mb=4").c_str(), 1);
        execv(args[0], args.data());
        // Leaves without running the test process's exit handlers or flushing its copied output
        // buffers; 127 then shows up as the status.
        _exit(127);
    }
    close(in[0]);
    // While the parent held this write end, the read loop below would never reach the end of the
    // output.
    close(out[1]);
    (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    Outcome o;
    // An exited child still counts as existing until wait4 collects it, so this thread keeps
    // polling until then or until the deadline. Killing the child closes its output, which frees
    // the read loop.
    std::thread killer([pid, start, &o] {
        while (std::chrono::steady_clock::now() - start < std::chrono::minutes(2)) {
            if (kill(pid, 0) != 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        o.killed = true;
        kill(pid, SIGKILL);
    });
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) o.out.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    rusage usage{};
    // Reports the usage of this child alone; RUSAGE_CHILDREN would mix in the helpers run earlier.
    wait4(pid, &status, 0, &usage);
    // The thread writes to the local `o`, so it must end before `o` is read or returned.
    killer.join();
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Linux reports this in KiB.
    o.peak_mib = usage.ru_maxrss / 1024;
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    o.cpu_seconds = secs(usage.ru_utime) + secs(usage.ru_stime);
    return o;
}

std::string bin(const char* name) { return (testsupport::bin_dir() / name).string(); }

// Escapes only quotes and backslashes, so text with control characters would not become valid
// JSON.
std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

class HostileFiles : public ::testing::Test {
protected:
    std::string file(const std::string& name, const Bytes& bytes) {
        auto p = dir.path() / name;
        testsupport::write_file(p, bytes);
        return p.string();
    }
    testsupport::TempDir dir;
};

struct Bomb {
    const char* name;
    Bytes bytes;
};

std::vector<Bomb> bombs() {
    return {
        {"tall.bmp", bmp(4, 2147483647)},
        {"square.bmp", bmp(16000, 16000)},
        {"huge.jpg", jpeg_claiming(65500, 65500, true)},
        {"large-progressive.jpg", jpeg_claiming(16000, 16000, true)},
        {"large-baseline.jpg", jpeg_claiming(16000, 16000, false)},
        {"cut.png", png_claiming(16000, 16000)},
        {"cut.gif", gif_claiming(16000, 16000)},
        {"wide.webp", webp_claiming(16383, 16383)},
    };
}

TEST_F(HostileFiles, ImageHelperRefusesClaimsItsFilesCannotHold) {
    for (const Bomb& b : bombs()) {
        std::string path = file(b.name, b.bytes);
        auto o = measure({bin("zl-image"), "render", path, (dir.path() / "out.jpg").string(), "512"}, "");
        EXPECT_EQ(o.status, 1) << b.name;
        EXPECT_LT(o.cpu_seconds, 1.0) << b.name;
        // Decoding 16000 × 16000 at three bytes a pixel takes about 732 MiB, so a full picture
        // buffer in memory would break this limit.
        EXPECT_LT(o.peak_mib, 300) << b.name;
        EXPECT_FALSE(fs::exists(dir.path() / "out.jpg")) << b.name;
    }
}

// A refused picture is an ordinary reply here: the helper still exits with 0 once its input ends.
TEST_F(HostileFiles, VisionHelperRefusesClaimsBeforeItsLoadersRun) {
    for (const Bomb& b : bombs()) {
        std::string path = file(b.name, b.bytes);
        auto o = measure({bin("zl-vision")}, "{\"id\":7,\"path\":" + json_text(path) + "}\n");
        EXPECT_EQ(o.status, 0) << b.name;
        EXPECT_NE(o.out.find("\"ok\":false"), std::string::npos) << b.name << ": " << o.out;
        EXPECT_LT(o.cpu_seconds, 1.0) << b.name;
        EXPECT_LT(o.peak_mib, 300) << b.name;
    }
}

TEST_F(HostileFiles, NeitherHelperWaitsOnAFifoOrReadsPastANul) {
    std::string fifo = (dir.path() / "photo.jpg").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The claim matches the real 16 × 16 picture, so this file is decodable and only the path
    // built from it below is bad.
    std::string real = file("a.jpg", jpeg_claiming(16, 16, false));

    // Nothing ever writes to the fifo, so a helper that waits on it waits until it is killed.
    auto image = measure({bin("zl-image"), "render", fifo, (dir.path() / "out.jpg").string(), "64"}, "");
    EXPECT_FALSE(image.killed);
    EXPECT_EQ(image.status, 1);
    auto serve = measure({bin("zl-image"), "serve"},
                         "{\"id\":1,\"path\":" + json_text(fifo) + ",\"max\":64}\n{\"id\":2,\"path\":" +
                             json_text(real).insert(json_text(real).size() - 1, "\\u0000.png") + ",\"max\":64}\n");
    EXPECT_FALSE(serve.killed);
    EXPECT_EQ(serve.status, 0);
    EXPECT_NE(serve.out.find("{\"id\":1,\"error\":\"cannot decode " + fifo + "\"}"), std::string::npos) << serve.out;
    EXPECT_NE(serve.out.find("{\"id\":2,\"error\":\"bad request\"}"), std::string::npos) << serve.out;

    auto vision = measure({bin("zl-vision")}, "{\"id\":1,\"path\":" + json_text(fifo) + "}\n{\"id\":2,\"path\":" +
                                                  json_text(real).insert(json_text(real).size() - 1, "\\u0000.png") +
                                                  "}\n");
    EXPECT_FALSE(vision.killed);
    EXPECT_EQ(vision.status, 0);
    EXPECT_EQ(vision.out.find("\"ok\":true"), std::string::npos) << vision.out;
    EXPECT_NE(vision.out.find("{\"id\":1,"), std::string::npos) << vision.out;
    EXPECT_NE(vision.out.find("{\"id\":2,"), std::string::npos) << vision.out;
}

// The sizes the header reader finds, and where it finds none.
TEST(ImageHeader, ReadsTheClaimedSizeOfEachFormat) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::int64_t w, h;  // 0: no size
    };
    // Turned into the older variant: a 12-byte info header with 16-bit width and height at bytes
    // 18 and 20.
    Bytes os2 = bmp(0, 0);
    put_le(os2, 14, 12, 4);
    put_le(os2, 18, 300, 2);
    put_le(os2, 20, 200, 2);
    Bytes gif_wider = gif_claiming(10, 10);
    // The image then spans x 100 to 110 on a screen 10 wide, so the expected width is 110 while
    // the height stays 10.
    put_le(gif_wider, 13 + 1, 100, 2);  // the image starts at x 100, past the screen
    std::vector<Case> cases{
        {"bmp", bmp(4, 2147483647), 4, 2147483647},
        {"top-down bmp", bmp(640, -480), 640, 480},
        {"os/2 bmp", os2, 300, 200},
        {"empty bmp", bmp(0, 5), 0, 0},
        {"jpeg", jpeg_claiming(65500, 1234, true), 65500, 1234},
        {"jpeg with its height later", jpeg_claiming(100, 0, false), 0, 0},
        {"jpeg cut before its frame", jpeg_claiming(100, 100, false).substr(0, 30), 0, 0},
        {"png", png_claiming(16000, 9000), 16000, 9000},
        {"png cut short", png_claiming(16000, 9000).substr(0, 20), 0, 0},
        {"gif", gif_claiming(16000, 12000), 16000, 12000},
        {"gif image past the screen", gif_wider, 110, 10},
        {"webp lossless", webp_claiming(16383, 77), 16383, 77},
        {"something else", Bytes("II*\0\x08\0\0\0\0\0\0\0\0\0\0\0", 16), 0, 0},
        {"nothing", Bytes(), 0, 0},
    };
    for (const Case& c : cases) {
        auto got = common::image_header({reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()});
        if (c.w == 0) {
            EXPECT_FALSE(got) << c.what;
        } else {
            ASSERT_TRUE(got) << c.what;
            EXPECT_EQ(got->width, c.w) << c.what;
            EXPECT_EQ(got->height, c.h) << c.what;
        }
    }
    // The cap grows with the file size between a floor and the given ceiling. 154 bytes get the
    // floor of 16,777,216 pixels, 100,000 bytes get 1024 pixels each, and 10,000,000 bytes would
    // get 10.24 billion but stop at the ceiling.
    EXPECT_EQ(common::claimed_pixel_cap(154, 1 << 28), 1 << 24);
    EXPECT_EQ(common::claimed_pixel_cap(100'000, 1 << 28), 102'400'000);
    EXPECT_EQ(common::claimed_pixel_cap(10'000'000, 1 << 28), 1 << 28);
}

}  // namespace
