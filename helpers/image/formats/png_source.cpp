// PNG adapter over libpng's simplified reader; EXIF, ICC and cICP come from our own chunk walk.
#include <png.h>
#include <zlib.h>

#include <cstring>

#include "common/exif.h"
#include "../image_source.h"

namespace image {

namespace {

constexpr std::size_t kMaxIcc = 4 << 20;

// PNG stores its lengths with the highest byte first.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// iCCP: a name, a zero, the method byte, then a zlib stream; inflated with a bound.
std::vector<std::uint8_t> inflate_icc(std::span<const std::uint8_t> chunk) {
    // The name has at most 79 bytes, so its closing zero must lie within the first 80; otherwise
    // the chunk is malformed and no profile is returned.
    const void* z = std::memchr(chunk.data(), 0, std::min<std::size_t>(chunk.size(), 80));
    if (!z) return {};
    // Skips the zero and the method byte: a 3-byte name has its zero at 3, so the stream starts at
    // 5.
    std::size_t at = static_cast<const std::uint8_t*>(z) - chunk.data() + 2;
    if (at >= chunk.size()) return {};
    std::vector<std::uint8_t> out(std::min<std::size_t>(kMaxIcc, 64 << 10));
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return {};
    zs.next_in = const_cast<Bytef*>(chunk.data() + at);
    zs.avail_in = static_cast<uInt>(chunk.size() - at);
    std::size_t produced = 0;
    int rc = Z_OK;
    while (rc == Z_OK) {
        // The buffer starts at 64 KiB and doubles only when full, reaching the 4 MiB limit after
        // six doublings. A small chunk that expands enormously therefore stops there.
        if (produced == out.size()) {
            if (out.size() >= kMaxIcc) break;
            out.resize(std::min(out.size() * 2, kMaxIcc));
        }
        zs.next_out = out.data() + produced;
        zs.avail_out = static_cast<uInt>(out.size() - produced);
        rc = inflate(&zs, Z_NO_FLUSH);
        produced = out.size() - zs.avail_out;
    }
    inflateEnd(&zs);
    // Only a stream that reached its end counts; a truncated, damaged or oversized profile is
    // dropped whole rather than returned in part.
    if (rc != Z_STREAM_END) return {};
    out.resize(produced);
    return out;
}

class PngSource final : public ImageSource {
public:
    explicit PngSource(MappedFile map) : map_(std::move(map)) {}
    ~PngSource() override { png_image_free(&png_); }

    bool open() {
        auto b = map_.bytes();
        png_.version = PNG_IMAGE_VERSION;
        // libpng keeps a pointer to these bytes for png_image_finish_read in decode(), so map_
        // must stay alive between the two calls.
        if (!png_image_begin_read_from_memory(&png_, b.data(), b.size())) return false;
        info_.width = static_cast<int>(png_.width);
        info_.height = static_cast<int>(png_.height);
        // Chunks before the image data carry what we need; walk them with bounds.
        std::size_t at = 8;
        // The walk starts after the 8-byte signature. Each chunk adds 12 bytes to its data for
        // length, type and checksum, so an IHDR of 13 bytes moves at from 8 to 33.
        while (at + 12 <= b.size()) {
            std::uint32_t len = be32(&b[at]);
            // The loop condition guarantees that the subtraction cannot wrap. A length running
            // past the file ends the walk but not the open, so what was found so far is kept.
            if (len > b.size() - at - 12) break;
            std::string_view type(reinterpret_cast<const char*>(&b[at + 4]), 4);
            std::span<const std::uint8_t> data = b.subspan(at + 8, len);
            if (type == "eXIf") {
                if (auto o = common::exif_orientation_blob(data)) info_.orientation = *o;
            } else if (type == "iCCP" && icc_.empty()) {
                icc_ = inflate_icc(data);
            } else if (type == "cICP" && len >= 2) {
                // The second cICP byte is the transfer function code, where 16 is PQ and 18 is
                // HLG.
                info_.hdr_transfer = data[1] == 16 || data[1] == 18;
            } else if (type == "IEND") {
                break;
            }
            at += 12 + static_cast<std::size_t>(len);
        }
        return info_.width > 0 && info_.height > 0;
    }

    std::optional<Decoded> decode(int, int) override {
        auto px = make_pixels(info_.width, info_.height, 4);
        if (!px) return std::nullopt;
        png_.format = PNG_FORMAT_RGBA;
        // A row stride of 0 means tightly packed rows, which fits the width * 4 stride passed
        // below.
        if (!png_image_finish_read(&png_, nullptr, px->data.data(), 0, nullptr)) return std::nullopt;
        Decoded out;
        out.pixels = rgba_over_black(px->data.data(), px->w, px->h, static_cast<std::size_t>(px->w) * 4);
        out.icc = icc_;
        return out;
    }

private:
    MappedFile map_;
    png_image png_{};
    std::vector<std::uint8_t> icc_;
};

}  // namespace

std::unique_ptr<ImageSource> open_png(MappedFile map) { return open_adapter<PngSource>(std::move(map)); }

}  // namespace image
