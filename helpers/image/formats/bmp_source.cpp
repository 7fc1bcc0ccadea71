// A small BMP reader: uncompressed 24- and 32-bit, bit-field 16/32-bit and paletted 1/4/8-bit pictures.
#include <cstring>

#include "../image_source.h"

namespace image {

namespace {

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of the
// offset matters. The caller must have checked that four bytes are there.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Extracts a channel under a bit mask and scales it to 8 bits.
std::uint8_t channel(std::uint32_t v, std::uint32_t mask) {
    // A zero mask means the channel is absent. Without this return the loop below would never find
    // a set bit.
    if (!mask) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    // With mask 0x7C00 the shift is 10 and m is 31, so a field value of 16 becomes 16 * 255 / 31 =
    // 131, and a full field of 31 becomes exactly 255.
    std::uint32_t m = mask >> shift;
    std::uint32_t c = (v >> shift) & m;
    return static_cast<std::uint8_t>(c * 255 / m);
}

// open() checks the header and the extent of the rows once, and decode() then reads rows without
// further bounds tests. decode() must therefore only follow an open() that returned true.
class BmpSource final : public ImageSource {
public:
    explicit BmpSource(MappedFile map) : map_(std::move(map)) {}

    bool open() {
        auto b = map_.bytes();
        // 54 bytes are the 14-byte file header plus the smallest accepted info header of 40, which
        // covers every fixed field read below.
        if (b.size() < 54) return false;
        offset_ = le32(&b[10]);
        header_ = le32(&b[14]);
        // The sum is made in 64 bits, so a huge header size cannot wrap around and pass the test.
        if (header_ < 40 || 14 + static_cast<std::uint64_t>(header_) > b.size()) return false;
        const auto w = static_cast<std::int32_t>(le32(&b[18]));
        const auto h = static_cast<std::int32_t>(le32(&b[22]));
        bpp_ = le16(&b[28]);
        compression_ = le32(&b[30]);
        colours_ = le32(&b[46]);
        // INT32_MIN has no positive counterpart in 32 bits, so negating it for the height below
        // would overflow.
        if (w <= 0 || h == 0 || h == INT32_MIN) return false;
        top_down_ = h < 0;
        info_.width = w;
        info_.height = top_down_ ? -h : h;
        // The rows must be in the file before a buffer is made for them.
        const std::uint64_t stride = ((static_cast<std::uint64_t>(w) * bpp_ + 31) / 32) * 4;
        // Testing the offset first keeps the subtraction from wrapping. At the deepest accepted
        // format, 32 bits, the product of stride and height still fits in 64 bits for any positive
        // int sizes.
        if (offset_ > b.size() || stride * static_cast<std::uint64_t>(info_.height) > b.size() - offset_) return false;
        const bool bitfields = compression_ == 3 || compression_ == 6;
        if (compression_ != 0 && !bitfields) return false;
        if (bpp_ != 1 && bpp_ != 4 && bpp_ != 8 && bpp_ != 16 && bpp_ != 24 && bpp_ != 32) return false;
        if (bpp_ == 16 || bpp_ == 32) {
            // Both branches read the masks at offset 54, right after the first 40 header bytes. A
            // header of 52 or more already guarantees 66 bytes in the file, while a shorter one
            // needs its own size test. Without usable masks, 16-bit pixels are taken as 5-5-5 and
            // 32-bit ones as 8-8-8.
            if (bitfields && header_ >= 52) {
                masks_[0] = le32(&b[54]), masks_[1] = le32(&b[58]), masks_[2] = le32(&b[62]);
            } else if (bitfields && b.size() >= 66) {
                masks_[0] = le32(&b[54]), masks_[1] = le32(&b[58]), masks_[2] = le32(&b[62]);
            } else if (bpp_ == 16) {
                masks_[0] = 0x7C00, masks_[1] = 0x03E0, masks_[2] = 0x001F;
            } else {
                masks_[0] = 0xFF0000, masks_[1] = 0xFF00, masks_[2] = 0xFF;
            }
        }
        return true;
    }

    std::optional<Decoded> decode(int, int) override {
        auto b = map_.bytes();
        // Rows are padded to whole 4-byte units: 5 pixels at 24 bits are 120 bits, which gives
        // (120 + 31) / 32 * 4 = 16 bytes. This must stay the same formula as in open(), whose
        // bounds check covers these reads.
        const std::uint64_t stride = ((static_cast<std::uint64_t>(info_.width) * bpp_ + 31) / 32) * 4;
        auto px = make_pixels(info_.width, info_.height, 3);
        if (!px) return std::nullopt;
        // Zero-filled with 256 entries, so any index of up to 8 bits is in range, and an index
        // without a stored colour comes out black.
        std::uint8_t palette[256][3] = {};
        if (bpp_ <= 8) {
            const std::uint64_t at = 14 + static_cast<std::uint64_t>(header_);
            // A zero colour count stands for the full 2^bpp entries. Entries take four bytes in
            // blue, green, red order, and a table cut off by the end of the file is read as far as
            // it goes.
            std::uint32_t n = colours_ ? colours_ : (1u << bpp_);
            if (n > 256) n = 256;
            for (std::uint32_t i = 0; i < n && at + i * 4 + 3 < b.size(); ++i) {
                palette[i][0] = b[at + i * 4 + 2];
                palette[i][1] = b[at + i * 4 + 1];
                palette[i][2] = b[at + i * 4];
            }
        }
        for (int y = 0; y < info_.height; ++y) {
            // Unless the height was negative, the last picture row comes first in the file.
            const int src_row = top_down_ ? y : info_.height - 1 - y;
            const std::uint8_t* row = b.data() + offset_ + stride * src_row;
            std::uint8_t* d = px->data.data() + static_cast<std::size_t>(y) * info_.width * 3;
            for (int x = 0; x < info_.width; ++x, d += 3) {
                switch (bpp_) {
                    case 24: d[0] = row[x * 3 + 2], d[1] = row[x * 3 + 1], d[2] = row[x * 3]; break;
                    case 32: {
                        std::uint32_t v = le32(row + x * 4);
                        d[0] = channel(v, masks_[0]), d[1] = channel(v, masks_[1]), d[2] = channel(v, masks_[2]);
                        break;
                    }
                    case 16: {
                        std::uint32_t v = le16(row + x * 2);
                        d[0] = channel(v, masks_[0]), d[1] = channel(v, masks_[1]), d[2] = channel(v, masks_[2]);
                        break;
                    }
                    default: {
                        const int per_byte = 8 / bpp_;
                        const std::uint8_t byte = row[x / per_byte];
                        // The leftmost pixel sits in the highest bits. At 4 bits, x = 0 shifts by
                        // 4 and x = 1 by 0; at 1 bit, x = 10 reads byte 1 with a shift of 5.
                        const int shift = 8 - bpp_ * (x % per_byte + 1);
                        const int idx = (byte >> shift) & ((1 << bpp_) - 1);
                        std::memcpy(d, palette[idx], 3);
                    }
                }
            }
        }
        Decoded out;
        out.pixels = std::move(*px);
        return out;
    }

private:
    MappedFile map_;
    std::uint32_t offset_ = 0, header_ = 0, compression_ = 0, colours_ = 0;
    std::uint16_t bpp_ = 0;
    bool top_down_ = false;
    std::uint32_t masks_[3] = {};
};

}  // namespace

std::unique_ptr<ImageSource> open_bmp(MappedFile map) { return open_adapter<BmpSource>(std::move(map)); }

}  // namespace image
