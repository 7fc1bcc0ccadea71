/*
 * Reads a picture's width and height from its first bytes: image_header matches the signature and
 * passes the bytes to the reader for that format. Each reader checks the length before it indexes
 * and returns its result through sized, which refuses an empty side. The JPEG reader finds its
 * frame header with walk_jpeg_segments. claimed_pixel_cap and open_regular work apart from these,
 * the first by arithmetic alone, the second on the file system.
 */
#include "image_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace common {

namespace {

std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t(p[0]) << 8) | p[1]; }
std::uint32_t be32(const std::uint8_t* p) { return (be16(p) << 16) | be16(p + 2); }
std::uint32_t le16(const std::uint8_t* p) { return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8); }
std::uint32_t le24(const std::uint8_t* p) { return le16(p) | (std::uint32_t(p[2]) << 16); }
std::uint32_t le32(const std::uint8_t* p) { return le24(p) | (std::uint32_t(p[3]) << 24); }

// False when the bytes end before the magic does, so callers may test a fixed offset without
// checking the length first.
bool starts(std::span<const std::uint8_t> b, std::size_t at, std::string_view magic) {
    return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

std::optional<ImageHeader> sized(std::int64_t w, std::int64_t h) {
    if (w <= 0 || h <= 0) return std::nullopt;
    return ImageHeader{w, h};
}

std::optional<ImageHeader> jpeg(std::span<const std::uint8_t> b) {
    std::optional<ImageHeader> size;
    walk_jpeg_segments(b, [&](std::uint8_t marker, std::span<const std::uint8_t> body) {
        // C4, C8 and CC lie inside the frame range but are not frame headers: they mark Huffman
        // tables, a reserved code and arithmetic coding conditions.
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (!frame) return false;
        // A height of 0 is given later by a DNL marker: a size that cannot be checked first.
        if (body.size() >= 5) size = sized(be16(&body[3]), be16(&body[1]));
        // Stops at the first frame header even when it gave no usable size.
        return true;
    });
    return size;
}

std::optional<ImageHeader> png(std::span<const std::uint8_t> b) {
    if (b.size() < 24 || !starts(b, 12, "IHDR")) return std::nullopt;
    return sized(be32(&b[16]), be32(&b[20]));
}

std::optional<ImageHeader> bmp(std::span<const std::uint8_t> b) {
    if (b.size() < 26) return std::nullopt;
    const std::uint32_t header = le32(&b[14]);
    // The 12-byte header stores unsigned 16-bit sides; the longer ones store signed 32-bit sides.
    if (header == 12) return sized(le16(&b[18]), le16(&b[20]));
    const auto w = static_cast<std::int32_t>(le32(&b[18]));
    const auto h = static_cast<std::int32_t>(le32(&b[22]));
    // A negative height means rows stored from the top down, so its magnitude counts: -480 gives
    // 480. INT32_MIN becomes 0, which sized refuses, as it does a negative width.
    return sized(w, h == INT32_MIN ? 0 : std::abs(static_cast<std::int64_t>(h)));
}

std::optional<ImageHeader> gif(std::span<const std::uint8_t> b) {
    if (b.size() < 13) return std::nullopt;
    std::int64_t w = le16(&b[6]), h = le16(&b[8]);
    std::size_t p = 13;
    // Skips the global colour table, three bytes a colour: low bits of 7 give 3 << 8 = 768 bytes,
    // so the blocks start at 781.
    if (b[10] & 0x80) p += 3u << ((b[10] & 7) + 1);
    // The first image may reach past the screen; the decoder draws all of it.
    while (p < b.size()) {
        if (b[p] == 0x21) {
            // Past the introducer and label come sub-blocks, each led by its length, up to a zero
            // length that the final step skips.
            p += 2;
            while (p < b.size() && b[p] != 0) p += 1 + b[p];
            ++p;
        } else if (b[p] == 0x2C) {
            if (p + 9 > b.size()) break;
            // Offset plus width is the image's right edge: an image 100 wide at offset 50 widens a
            // 120-pixel screen to 150.
            w = std::max<std::int64_t>(w, std::int64_t(le16(&b[p + 1])) + le16(&b[p + 5]));
            h = std::max<std::int64_t>(h, std::int64_t(le16(&b[p + 3])) + le16(&b[p + 7]));
            break;
        } else {
            break;
        }
    }
    return sized(w, h);
}

std::optional<ImageHeader> webp(std::span<const std::uint8_t> b) {
    if (b.size() < 30) return std::nullopt;
    if (starts(b, 12, "VP8 ")) {
        if (b[23] != 0x9D || b[24] != 0x01 || b[25] != 0x2A) return std::nullopt;
        // Only the low 14 bits are the side; the top two hold a scaling hint.
        return sized(le16(&b[26]) & 0x3FFF, le16(&b[28]) & 0x3FFF);
    }
    if (starts(b, 12, "VP8L")) {
        if (b[20] != 0x2F) return std::nullopt;
        const std::uint32_t bits = le32(&b[21]);
        // Both sides are packed as 14-bit values less one, width lowest, so zero bits mean 1 x 1.
        return sized((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
    }
    if (starts(b, 12, "VP8X")) return sized(std::int64_t(le24(&b[24])) + 1, std::int64_t(le24(&b[27])) + 1);
    return std::nullopt;
}

}  // namespace

bool walk_jpeg_segments(std::span<const std::uint8_t> b,
                        const std::function<bool(std::uint8_t marker, std::span<const std::uint8_t> body)>& visit) {
    // Starts after the two-byte start-of-image marker, which is taken as given and not checked
    // here.
    std::size_t p = 2;
    while (p + 4 <= b.size()) {
        if (b[p] != 0xFF) return false;
        const std::uint8_t marker = b[p + 1];
        // An FF may be repeated as padding before a marker, so only one byte is passed and the
        // next is tried as the marker.
        if (marker == 0xFF) {
            ++p;
            continue;
        }
        // These markers stand alone: no length follows them, and reading one would misplace the
        // walk.
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            p += 2;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) return false;  // the pixels start
        const std::size_t len = be16(&b[p + 2]);
        // The length counts its own two bytes, so anything under 2 is broken and would make len -
        // 2 wrap around.
        if (len < 2 || p + 2 + len > b.size()) return false;
        if (visit(marker, b.subspan(p + 4, len - 2))) return true;
        p += 2 + len;
    }
    return false;
}

std::optional<ImageHeader> image_header(std::span<const std::uint8_t> head) {
    if (starts(head, 0, "\xFF\xD8")) return jpeg(head);
    if (starts(head, 0, "\x89PNG\r\n\x1A\n")) return png(head);
    if (starts(head, 0, "BM")) return bmp(head);
    if (starts(head, 0, "GIF87a") || starts(head, 0, "GIF89a")) return gif(head);
    if (starts(head, 0, "RIFF") && starts(head, 8, "WEBP")) return webp(head);
    return std::nullopt;
}

std::int64_t claimed_pixel_cap(std::uint64_t file_bytes, std::int64_t ceiling) {
    constexpr std::int64_t kAnySize = 1 << 24;
    constexpr std::uint64_t kPixelsPerByte = 1024;
    // Answers large files before the multiplication below, which therefore cannot overflow. With a
    // ceiling of 2^28 this starts at 262144 bytes; a file of 100000 bytes may claim 102400000
    // pixels.
    if (file_bytes >= static_cast<std::uint64_t>(ceiling) / kPixelsPerByte) return ceiling;
    return std::min(ceiling, std::max<std::int64_t>(kAnySize, static_cast<std::int64_t>(file_bytes * kPixelsPerByte)));
}

std::expected<int, std::string> open_regular(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    struct stat st {};
    // The check is made on the open descriptor, not on the path, so the file tested is the one the
    // caller gets.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(std::string("not a regular file"));
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return std::unexpected(std::string(std::strerror(errno)));
    }
    // The caller now owns the descriptor and must close it; the error paths above have closed
    // theirs.
    return fd;
}

}  // namespace common
