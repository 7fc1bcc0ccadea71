// Builders for synthetic TIFF blocks, JPEG header skeletons and TIFF-based RAW
// containers, for tests, fuzz seeds and benchmarks. Header-only.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace rawfixture {

using Bytes = std::vector<uint8_t>;

// One directory entry: values are numbers (for BYTE, SHORT, LONG; pairs for RATIONAL)
// or a text (ASCII, NUL added).
struct Entry {
    uint16_t tag;
    uint16_t type;
    std::vector<uint32_t> values;
    std::string text;
};

inline Entry shorts(uint16_t tag, std::vector<uint32_t> v) {
    return {tag, 3, std::move(v), {}};
}
inline Entry longs(uint16_t tag, std::vector<uint32_t> v) {
    return {tag, 4, std::move(v), {}};
}
inline Entry rationals(uint16_t tag, std::vector<uint32_t> num_den) {
    return {tag, 5, std::move(num_den), {}};
}
inline Entry ascii(uint16_t tag, std::string s) {
    return {tag, 2, {}, std::move(s)};
}

class Tiff {
public:
    explicit Tiff(bool little_endian) : le_(little_endian) {
        out_ = le_ ? Bytes{'I', 'I', 42, 0} : Bytes{'M', 'M', 0, 42};
        put32(0);  // IFD0 offset, set by primary()
    }

    // A directory that the primary one will point to (EXIF, GPS); answers its offset.
    uint32_t sub(const std::vector<Entry>& entries) { return add(entries); }

    // The primary directory (IFD0).
    Tiff& primary(const std::vector<Entry>& entries) {
        uint32_t at = add(entries);
        patch32(4, at);
        last_next_ = next_slot_;
        return *this;
    }

    // The thumbnail directory (IFD1), chained after the primary one.
    Tiff& thumbnail(const std::vector<Entry>& entries) {
        uint32_t at = add(entries);
        patch32(last_next_, at);
        return *this;
    }

    const Bytes& bytes() const { return out_; }
    bool little_endian() const { return le_; }
    size_t next_slot() const { return last_next_; }

private:
    void put16(uint16_t v) {
        if (le_) {
            out_.push_back(v & 0xFF);
            out_.push_back(v >> 8);
        } else {
            out_.push_back(v >> 8);
            out_.push_back(v & 0xFF);
        }
    }
    void put32(uint32_t v) {
        for (int i = 0; i < 4; ++i) out_.push_back(le_ ? (v >> (8 * i)) & 0xFF : (v >> (24 - 8 * i)) & 0xFF);
    }
    void patch32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) out_[at + i] = le_ ? (v >> (8 * i)) & 0xFF : (v >> (24 - 8 * i)) & 0xFF;
    }
    Bytes encode(const Entry& e, uint32_t& count) {
        Bytes saved;
        std::swap(saved, out_);
        if (e.type == 2) {
            for (char c : e.text) out_.push_back(static_cast<uint8_t>(c));
            out_.push_back(0);
            count = static_cast<uint32_t>(out_.size());
        } else {
            for (uint32_t v : e.values) {
                if (e.type == 1) out_.push_back(static_cast<uint8_t>(v));
                if (e.type == 3) put16(static_cast<uint16_t>(v));
                if (e.type == 4 || e.type == 5) put32(v);
            }
            count = static_cast<uint32_t>(e.type == 5 ? e.values.size() / 2 : e.values.size());
        }
        std::swap(saved, out_);
        return saved;
    }
    uint32_t add(const std::vector<Entry>& entries) {
        if (out_.size() % 2) out_.push_back(0);
        const uint32_t at = static_cast<uint32_t>(out_.size());
        const size_t values_at = at + 2 + entries.size() * 12 + 4;
        size_t cursor = values_at;
        Bytes values;
        put16(static_cast<uint16_t>(entries.size()));
        for (const Entry& e : entries) {
            uint32_t count = 0;
            Bytes v = encode(e, count);
            put16(e.tag);
            put16(e.type);
            put32(count);
            if (v.size() <= 4) {
                v.resize(4, 0);
                out_.insert(out_.end(), v.begin(), v.end());
            } else {
                put32(static_cast<uint32_t>(cursor));
                values.insert(values.end(), v.begin(), v.end());
                if (values.size() % 2) values.push_back(0);
                cursor = values_at + values.size();
            }
        }
        next_slot_ = out_.size();
        put32(0);
        out_.insert(out_.end(), values.begin(), values.end());
        return at;
    }

    bool le_;
    Bytes out_;
    size_t next_slot_ = 0;
    size_t last_next_ = 0;
};

// An EXIF block whose primary directory holds only an orientation.
inline Bytes orientation_block(uint32_t orientation, bool little_endian = true) {
    return Tiff(little_endian).primary({shorts(274, {orientation})}).bytes();
}

// The skeleton of a JPEG: SOI, an optional EXIF APP1, DQT, a frame header, DHT, SOS,
// `scan` bytes of entropy data (no FF), and EOI unless `ended` is false. Not decodable;
// enough for the marker walks.
struct JpegSpec {
    uint32_t width = 2000;
    uint32_t height = 1500;
    uint8_t components = 3;
    uint8_t sof = 0xC0;
    Bytes exif;  // TIFF block; empty for none
    size_t scan = 256;
    bool ended = true;
};

inline void put_be16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

inline Bytes jpeg(const JpegSpec& s) {
    Bytes b{0xFF, 0xD8};
    if (!s.exif.empty()) {
        b.insert(b.end(), {0xFF, 0xE1});
        put_be16(b, static_cast<uint32_t>(2 + 6 + s.exif.size()));
        b.insert(b.end(), {'E', 'x', 'i', 'f', 0, 0});
        b.insert(b.end(), s.exif.begin(), s.exif.end());
    }
    b.insert(b.end(), {0xFF, 0xDB});
    put_be16(b, 67);
    b.push_back(0);
    for (int i = 0; i < 64; ++i) b.push_back(1);
    b.insert(b.end(), {0xFF, s.sof});
    put_be16(b, 8 + 3u * s.components);
    b.push_back(8);
    put_be16(b, s.height);
    put_be16(b, s.width);
    b.push_back(s.components);
    for (uint8_t c = 0; c < s.components; ++c) b.insert(b.end(), {static_cast<uint8_t>(c + 1), 0x11, 0});
    b.insert(b.end(), {0xFF, 0xC4});
    put_be16(b, 2 + 17 + 1);
    b.push_back(0);
    for (int i = 0; i < 16; ++i) b.push_back(i == 0 ? 1 : 0);
    b.push_back(0);
    b.insert(b.end(), {0xFF, 0xDA});
    put_be16(b, 6 + 2u * s.components);
    b.push_back(s.components);
    for (uint8_t c = 0; c < s.components; ++c) b.insert(b.end(), {static_cast<uint8_t>(c + 1), 0});
    b.insert(b.end(), {0, 63, 0});
    for (size_t i = 0; i < s.scan; ++i) b.push_back(static_cast<uint8_t>(0x11 + i % 0xE0));
    if (s.ended) b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

// A RAW-like file: the container header block, then each payload at the next even offset
// after some filler bytes.
inline Bytes container(const Bytes& header, const std::vector<Bytes>& payloads, size_t filler = 100) {
    Bytes out = header;
    for (const Bytes& p : payloads) {
        for (size_t i = 0; i < filler; ++i) out.push_back(static_cast<uint8_t>(i * 7 % 251));
        out.insert(out.end(), p.begin(), p.end());
    }
    for (size_t i = 0; i < filler; ++i) out.push_back(0x55);
    return out;
}

inline Bytes text_bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

}  // namespace rawfixture
