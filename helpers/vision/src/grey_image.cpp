#include "grey_image.h"

#include <dlib/image_io.h>
#include <dlib/pixel.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

#include "common/exif.h"
#include "common/image_header.h"
#include "common/vision_messages.h"
#include "grey_image_dlib.h"

namespace vision {

namespace {

// EXIF lives near the start of a file: a JPEG's APP1 segment or a PNG's eXIf chunk before the pixels.
constexpr std::size_t kHeadBytes = 1 << 20;
// The same ceiling as for pixels sent in a request.
constexpr std::int64_t kMaxFilePixels = common::kVisionMaxImagePixels;
// What a picture's file may need beyond its pixels (metadata, colour profiles, previews)
// and per pixel: twice what an uncompressed 16-bit RGBA picture takes.
constexpr std::uint64_t kFileOverhead = std::uint64_t{16} << 20;
constexpr std::uint64_t kFileBytesPerPixel = 16;

std::vector<std::uint8_t> file_head(int fd) {
    std::vector<std::uint8_t> head(kHeadBytes);
    std::size_t got = 0;
    while (got < head.size()) {
        ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    head.resize(got);
    return head;
}

// An open file descriptor, closed when it goes.
struct Fd {
    int fd;
    ~Fd() { ::close(fd); }
};

// The first `bytes` bytes of the file in a file of their own in memory, for a decoder that
// would otherwise read on to the end of a file far longer than its picture needs.
std::optional<int> leading_copy(int fd, std::uint64_t bytes) {
    const int copy = ::memfd_create("zl-vision-picture", MFD_CLOEXEC);
    if (copy < 0) return std::nullopt;
    off_t at = 0;
    while (static_cast<std::uint64_t>(at) < bytes) {
        const ssize_t n = ::sendfile(copy, fd, &at, static_cast<std::size_t>(std::min<std::uint64_t>(bytes - at, 1 << 30)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(copy);
            return std::nullopt;
        }
        if (n == 0) break;
    }
    return copy;
}

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

std::optional<int> jpeg_orientation(std::span<const std::uint8_t> b) {
    std::optional<int> o;
    common::walk_jpeg_segments(b, [&](std::uint8_t marker, std::span<const std::uint8_t> body) {
        if (marker == 0xE1) o = common::exif_orientation_app1(body);
        return o.has_value();
    });
    return o;
}

std::optional<int> png_orientation(std::span<const std::uint8_t> b) {
    std::size_t p = 8;
    while (p + 12 <= b.size()) {
        std::size_t len = be32(&b[p]);
        std::string_view type(reinterpret_cast<const char*>(&b[p + 4]), 4);
        if (len > b.size() - p - 12) return std::nullopt;
        if (type == "eXIf") return common::exif_orientation_blob(b.subspan(p + 8, len));
        if (type == "IDAT" || type == "IEND") return std::nullopt;
        p += 12 + len;
    }
    return std::nullopt;
}

int file_orientation(std::span<const std::uint8_t> b) {
    std::optional<int> o;
    if (b.size() >= 4 && b[0] == 0xFF && b[1] == 0xD8)
        o = jpeg_orientation(b);
    else if (b.size() >= 8 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G')
        o = png_orientation(b);
    return o.value_or(1);
}

}  // namespace

std::string bad_pixel_buffer_text(std::int64_t width, std::int64_t height, std::size_t bytes) {
    return "bad pixel buffer " + std::to_string(width) + "x" + std::to_string(height) + " (" +
           std::to_string(bytes) + " bytes)";
}

namespace {

// The upright copy of a picture of `bytes` bytes a pixel stored with EXIF orientation 2..8.
template <typename Image, std::size_t bytes>
Image oriented(const Image& s, int orientation) {
    const long w = s.width, h = s.height;
    const bool swap = orientation >= 5;
    Image out;
    out.width = swap ? h : w;
    out.height = swap ? w : h;
    out.pixels.resize(s.pixels.size());
    for (long y = 0; y < out.height; ++y) {
        for (long x = 0; x < out.width; ++x) {
            long sx = x, sy = y;
            switch (orientation) {
                case 2: sx = w - 1 - x; break;
                case 3: sx = w - 1 - x; sy = h - 1 - y; break;
                case 4: sy = h - 1 - y; break;
                case 5: sx = y; sy = x; break;
                case 6: sx = y; sy = h - 1 - x; break;
                case 7: sx = w - 1 - y; sy = h - 1 - x; break;
                case 8: sx = w - 1 - y; sy = x; break;
            }
            std::memcpy(&out.pixels[(y * out.width + x) * bytes], &s.pixels[(sy * w + sx) * bytes], bytes);
        }
    }
    return out;
}

}  // namespace

GreyImage apply_orientation(GreyImage s, int orientation) {
    if (orientation < 2 || orientation > 8) return s;
    return oriented<GreyImage, 1>(s, orientation);
}

RgbImage apply_orientation(RgbImage s, int orientation) {
    if (orientation < 2 || orientation > 8) return s;
    return oriented<RgbImage, 3>(s, orientation);
}

std::expected<RgbImage, std::string> rgb_from_file(const std::string& path) {
    // A NUL would cut the path short: another file would be read.
    if (path.find('\0') != std::string::npos) return std::unexpected("cannot decode image");
    // Tests hold a request in flight on a FIFO: it waits there until they write to it,
    // and then fails as any file that is no photo.
    struct stat gate {};
    if (std::getenv("ZL_VISION_TEST_FIFO_GATES") && ::stat(path.c_str(), &gate) == 0 && S_ISFIFO(gate.st_mode)) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        char drain[256];
        while (fd >= 0 && ::read(fd, drain, sizeof drain) > 0) {
        }
        if (fd >= 0) ::close(fd);
        return std::unexpected("cannot decode image");
    }
    auto opened = common::open_regular(path);
    if (!opened) return std::unexpected("cannot decode image");
    Fd file{*opened};
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return std::unexpected("cannot decode image");
    auto head = file_head(file.fd);
    // dlib's loaders make the whole picture as its header claims: the claim is checked first.
    auto header = common::image_header(head);
    if (!header) return std::unexpected("cannot decode image");
    const std::int64_t cap = common::claimed_pixel_cap(static_cast<std::uint64_t>(st.st_size), kMaxFilePixels);
    if (header->width > cap / header->height) {
        return std::unexpected("image too large: " + std::to_string(header->width) + "x" +
                               std::to_string(header->height));
    }
    // The loaders read on to the end of the file: no further than the pixels can need.
    const std::uint64_t bound = kFileOverhead + kFileBytesPerPixel * static_cast<std::uint64_t>(header->width) *
                                                    static_cast<std::uint64_t>(header->height);
    std::optional<Fd> copy;
    if (static_cast<std::uint64_t>(st.st_size) > bound) {
        auto made = leading_copy(file.fd, bound);
        if (!made) return std::unexpected("cannot decode image");
        copy.emplace(*made);
    }
    RgbImage img;
    try {
        // The very file checked above, not whatever the name points to by now.
        dlib::load_image(img, "/proc/self/fd/" + std::to_string(copy ? copy->fd : file.fd));
    } catch (...) {
        return std::unexpected("cannot decode image");
    }
    if (img.width < 1 || img.height < 1) return std::unexpected("cannot decode image");
    return apply_orientation(std::move(img), file_orientation(head));
}

std::expected<RgbView, std::string> rgb_from_pixels(std::string_view rgb, std::int64_t width, std::int64_t height) {
    if (width < 1 || height < 1 || static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 3 !=
                                       rgb.size())
        return std::unexpected(bad_pixel_buffer_text(width, height, rgb.size()));
    return RgbView{reinterpret_cast<const std::uint8_t*>(rgb.data()), static_cast<long>(width),
                   static_cast<long>(height)};
}

GreyImage grey_of(RgbView rgb) {
    GreyImage img;
    img.width = rgb.width;
    img.height = rgb.height;
    img.pixels.resize(static_cast<std::size_t>(rgb.width * rgb.height));
    // The mean of the three channels, rounded down, as dlib makes grey of colour; in a loop the compiler makes wide.
    const std::uint8_t* p = rgb.pixels;
    std::uint8_t* out = img.pixels.data();
    for (std::size_t i = 0; i < img.pixels.size(); ++i, p += 3)
        out[i] = static_cast<std::uint8_t>((static_cast<unsigned>(p[0]) + p[1] + p[2]) / 3);
    return img;
}

}  // namespace vision
