#include "grey_image.h"

#include <dlib/image_io.h>
#include <dlib/pixel.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <span>

#include "common/exif.h"
#include "grey_image_dlib.h"

namespace vision {

namespace {

// EXIF lives near the start of a file: a JPEG's APP1 segment or a PNG's eXIf chunk before the pixels.
constexpr std::size_t kHeadBytes = 1 << 20;

std::vector<std::uint8_t> file_head(const std::string& path) {
    std::vector<std::uint8_t> head(kHeadBytes);
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    return head;
}

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

std::optional<int> jpeg_orientation(std::span<const std::uint8_t> b) {
    std::size_t p = 2;
    while (p + 4 <= b.size()) {
        if (b[p] != 0xFF) return std::nullopt;
        std::uint8_t marker = b[p + 1];
        if (marker == 0xFF) {
            ++p;
            continue;
        }
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            p += 2;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // pixels start: no EXIF before them
        std::size_t len = (std::size_t(b[p + 2]) << 8) | b[p + 3];
        if (len < 2 || p + 2 + len > b.size()) return std::nullopt;
        if (marker == 0xE1) {
            if (auto o = common::exif_orientation_app1(b.subspan(p + 4, len - 2))) return o;
        }
        p += 2 + len;
    }
    return std::nullopt;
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

int file_orientation(const std::string& path) {
    auto head = file_head(path);
    std::span<const std::uint8_t> b(head);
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

GreyImage apply_orientation(GreyImage s, int orientation) {
    if (orientation < 2 || orientation > 8) return s;
    const long w = s.width, h = s.height;
    const bool swap = orientation >= 5;
    GreyImage out;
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
            out.pixels[y * out.width + x] = s.pixels[sy * w + sx];
        }
    }
    return out;
}

std::expected<GreyImage, std::string> grey_from_file(const std::string& path) {
    GreyImage img;
    try {
        dlib::load_image(img, path);
    } catch (...) {
        return std::unexpected("cannot decode image");
    }
    if (img.width < 1 || img.height < 1) return std::unexpected("cannot decode image");
    return apply_orientation(std::move(img), file_orientation(path));
}

std::expected<GreyImage, std::string> grey_from_rgb(std::string_view rgb, std::int64_t width, std::int64_t height) {
    if (width < 1 || height < 1 || static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 3 !=
                                       rgb.size())
        return std::unexpected(bad_pixel_buffer_text(width, height, rgb.size()));
    GreyImage img;
    img.width = static_cast<long>(width);
    img.height = static_cast<long>(height);
    img.pixels.resize(rgb.size() / 3);
    auto* p = reinterpret_cast<const std::uint8_t*>(rgb.data());
    for (std::size_t i = 0; i < img.pixels.size(); ++i, p += 3) {
        dlib::rgb_pixel px(p[0], p[1], p[2]);
        dlib::assign_pixel(img.pixels[i], px);
    }
    return img;
}

}  // namespace vision
