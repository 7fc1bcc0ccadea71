// The capture time: the EXIF block of the photo's container and the calendar
// arithmetic on its date text.
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "analyze/analyze.h"
#include "base/fsys.h"
#include "library/exif.h"
#include "library/media_facts.h"

namespace analyze {

namespace {

constexpr uint16_t kDateTimeOriginal = 0x9003;
constexpr uint16_t kDateTime = 0x0132;
// An EXIF block is at most this long; a container claiming more is not trusted.
constexpr uint64_t kMaxBlock = 16u << 20;
// TIFF-based files are searched within their first bytes only.
constexpr size_t kTiffHead = 8u << 20;

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool read_exact(FILE* f, void* out, size_t n) {
    return std::fread(out, 1, n, f) == n;
}

// The length is checked before the allocation, so a false claim in a file cannot reserve
// gigabytes. A block cut short by the end of the file gives nothing rather than a part.
std::optional<std::vector<uint8_t>> read_block(FILE* f, uint64_t n) {
    if (n == 0 || n > kMaxBlock) return std::nullopt;
    std::vector<uint8_t> b(n);
    if (!read_exact(f, b.data(), n)) return std::nullopt;
    return b;
}

// Seeking past the end of a file succeeds, so a truncated file shows up at the next read, not
// here.
bool skip(FILE* f, uint64_t n) {
    return n <= uint64_t(INT64_MAX) && fseeko(f, off_t(n), SEEK_CUR) == 0;
}

// A block that starts with "Exif\0\0" loses the prefix.
std::vector<uint8_t> strip_exif_prefix(std::vector<uint8_t> b) {
    if (b.size() >= 6 && std::memcmp(b.data(), "Exif\0\0", 6) == 0) b.erase(b.begin(), b.begin() + 6);
    return b;
}

// Expects the stream just after the two-byte start marker, then walks the segments up to the first
// APP1 segment that holds EXIF.
std::optional<std::vector<uint8_t>> jpeg_exif(FILE* f) {
    for (;;) {
        uint8_t m[2];
        if (!read_exact(f, m, 2) || m[0] != 0xFF) return std::nullopt;
        if (m[1] == 0xFF) {  // fill byte
            // Steps back one byte so that the second 0xFF can begin the next marker: FF FF E1 is
            // read as FF FF, then as FF E1.
            std::fseek(f, -1, SEEK_CUR);
            continue;
        }
        // End of image or start of scan: the search does not go on into the compressed data.
        if (m[1] == 0xD9 || m[1] == 0xDA) return std::nullopt;
        // These markers stand alone, with no length field to read.
        if (m[1] == 0x01 || (m[1] >= 0xD0 && m[1] <= 0xD7)) continue;
        uint8_t l[2];
        if (!read_exact(f, l, 2)) return std::nullopt;
        const unsigned len = (unsigned{l[0]} << 8) | l[1];
        // The length counts its own two bytes, so a smaller value would wrap in len - 2.
        if (len < 2) return std::nullopt;
        // A length of 8 leaves 6 bytes, just enough for the prefix comparison. APP1 also carries
        // XMP; such a segment has been read to its end, so the loop simply goes on.
        if (m[1] == 0xE1 && len >= 8) {
            auto b = read_block(f, len - 2);
            if (!b) return std::nullopt;
            if (std::memcmp(b->data(), "Exif\0\0", 6) == 0) return strip_exif_prefix(std::move(*b));
            continue;
        }
        if (!skip(f, len - 2)) return std::nullopt;
    }
}

// Starts after the 8-byte signature. Each chunk is a big-endian length, a type, the data and a
// 4-byte checksum.
std::optional<std::vector<uint8_t>> png_exif(FILE* f) {
    if (std::fseek(f, 8, SEEK_SET) != 0) return std::nullopt;
    for (;;) {
        uint8_t h[8];
        if (!read_exact(f, h, 8)) return std::nullopt;
        const uint32_t len = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
        if (std::memcmp(h + 4, "eXIf", 4) == 0) {
            auto b = read_block(f, len);
            if (!b) return std::nullopt;
            return strip_exif_prefix(std::move(*b));
        }
        if (std::memcmp(h + 4, "IEND", 4) == 0) return std::nullopt;
        // The extra 4 bytes are the checksum. Widening first keeps a length near 2^32 from
        // wrapping.
        if (!skip(f, uint64_t{len} + 4)) return std::nullopt;
    }
}

// Starts after the 12-byte RIFF header. Chunks have the type first and a little-endian length; the
// walk ends when no further header can be read.
std::optional<std::vector<uint8_t>> webp_exif(FILE* f) {
    if (std::fseek(f, 12, SEEK_SET) != 0) return std::nullopt;
    for (;;) {
        uint8_t h[8];
        if (!read_exact(f, h, 8)) return std::nullopt;
        const uint32_t len = uint32_t{h[4]} | (uint32_t{h[5]} << 8) | (uint32_t{h[6]} << 16) | (uint32_t{h[7]} << 24);
        if (std::memcmp(h, "EXIF", 4) == 0) {
            auto b = read_block(f, len);
            if (!b) return std::nullopt;
            return strip_exif_prefix(std::move(*b));
        }
        // RIFF pads chunks to an even size: a length of 5 skips 6 bytes.
        if (!skip(f, uint64_t{len} + (len & 1))) return std::nullopt;
    }
}

// Offsets inside a TIFF count from the start of the file, so the block must begin at byte 0. A
// shorter file gives a shorter block.
std::optional<std::vector<uint8_t>> tiff_exif(FILE* f) {
    if (std::fseek(f, 0, SEEK_SET) != 0) return std::nullopt;
    std::vector<uint8_t> b(kTiffHead);
    b.resize(std::fread(b.data(), 1, b.size(), f));
    return b;
}

// ISO base media boxes (HEIF, AVIF): the item of type "Exif" found through the "meta"
// box's item information and item locations; its data starts with the offset of the
// TIFF header that follows.
struct Reader {
    std::span<const uint8_t> b;
    size_t at = 0;
    bool ok = true;
    // Reads n bytes as a big-endian number. After a failure ok stays false and further reads give
    // 0, so a caller can read several fields and test ok once. Reading 0 bytes gives 0 without
    // moving, which serves fields whose declared size is 0.
    uint64_t take(size_t n) {
        if (!ok || n > 8 || b.size() - at < n || at > b.size()) {
            ok = false;
            return 0;
        }
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v = (v << 8) | b[at++];
        return v;
    }
    std::string_view fourcc() {
        if (!ok || b.size() - at < 4) {
            ok = false;
            return {};
        }
        at += 4;
        return {reinterpret_cast<const char*>(b.data() + at - 4), 4};
    }
};

// The child boxes of a box body: (type, body) pairs.
std::vector<std::pair<std::string_view, std::span<const uint8_t>>> boxes(std::span<const uint8_t> body) {
    // The types and bodies are views into body, so its buffer must outlive the result.
    std::vector<std::pair<std::string_view, std::span<const uint8_t>>> out;
    Reader r{body};
    while (r.ok && body.size() - r.at >= 8) {
        const size_t start = r.at;
        uint64_t size = r.take(4);
        const std::string_view type = r.fourcc();
        // Size 1 means that a 64-bit size follows the type; size 0 means that the box runs to the
        // end of its parent.
        if (size == 1) size = r.take(8);
        if (size == 0) size = body.size() - start;
        const size_t header = r.at - start;
        // The size includes the header, so a valid box moves the reader on by at least 8 bytes and
        // the loop ends. A broken box stops the walk but keeps those before it.
        if (!r.ok || size < header || size > body.size() - start) break;
        out.emplace_back(type, body.subspan(r.at, size - header));
        r.at = start + size;
    }
    return out;
}

// Finds the Exif item's number in "iinf", its position in "iloc", then reads it from the file. Two
// passes over the children make their order in the file irrelevant.
std::optional<std::vector<uint8_t>> heif_exif(FILE* f) {
    // The meta box lies among the first top-level boxes; it is read whole (bounded).
    if (std::fseek(f, 0, SEEK_SET) != 0) return std::nullopt;
    std::vector<uint8_t> meta;
    for (int i = 0; i < 16 && meta.empty(); ++i) {
        uint8_t h[16];
        if (!read_exact(f, h, 8)) return std::nullopt;
        uint64_t size = (uint64_t{h[0]} << 24) | (uint64_t{h[1]} << 16) | (uint64_t{h[2]} << 8) | h[3];
        uint64_t header = 8;
        if (size == 1) {
            if (!read_exact(f, h + 8, 8)) return std::nullopt;
            size = 0;
            for (int k = 8; k < 16; ++k) size = (size << 8) | h[k];
            header = 16;
        }
        // The size includes the header; a smaller one would wrap in size - header.
        if (size < header) return std::nullopt;
        if (std::memcmp(h + 4, "meta", 4) == 0) {
            auto body = read_block(f, size - header);
            if (!body) return std::nullopt;
            meta = std::move(*body);
        } else if (!skip(f, size - header)) {
            return std::nullopt;
        }
    }
    // The body of "meta" begins with 4 bytes of version and flags, before its child boxes.
    if (meta.size() < 4) return std::nullopt;
    std::optional<uint32_t> exif_item;
    std::optional<std::pair<uint64_t, uint64_t>> place;  // offset and length of the item's first extent
    const auto children = boxes(std::span(meta).subspan(4));
    for (const auto& [type, body] : children) {
        if (type != "iinf") continue;
        Reader r{body};
        const auto version = r.take(1);
        r.take(3);
        // The entry count, 2 bytes in version 0 and 4 otherwise, is read only to get past it;
        // boxes() finds the entries by their sizes.
        r.take(version == 0 ? 2 : 4);
        for (const auto& [etype, ebody] : boxes(body.subspan(std::min(r.at, body.size())))) {
            if (etype != "infe") continue;
            Reader e{ebody};
            const auto ev = e.take(1);
            e.take(3);
            // Entries before version 2 have no four-letter item type to compare.
            if (ev < 2) continue;
            const auto id = e.take(ev == 2 ? 2 : 4);
            e.take(2);
            if (e.fourcc() == "Exif" && e.ok) exif_item = uint32_t(id);
        }
    }
    if (!exif_item) return std::nullopt;
    for (const auto& [type, body] : children) {
        if (type != "iloc") continue;
        Reader r{body};
        const auto version = r.take(1);
        r.take(3);
        const auto sizes = r.take(2);
        // Each size is four bits, counted in bytes: 0x4400 means 4-byte offsets, 4-byte lengths
        // and no base offset.
        const size_t offset_size = sizes >> 12, length_size = (sizes >> 8) & 15, base_size = (sizes >> 4) & 15;
        const size_t index_size = (version == 1 || version == 2) ? (sizes & 15) : 0;
        const auto count = r.take(version < 2 ? 2 : 4);
        // Testing r.ok ends the loop once the body runs out, however large the claimed count.
        for (uint64_t i = 0; i < count && r.ok; ++i) {
            const auto id = r.take(version < 2 ? 2 : 4);
            uint64_t method = 0;
            if (version == 1 || version == 2) method = r.take(2) & 15;
            r.take(2);
            const auto base = r.take(base_size);
            const auto extents = r.take(2);
            for (uint64_t k = 0; k < extents && r.ok; ++k) {
                r.take(index_size);
                const auto off = r.take(offset_size);
                const auto len = r.take(length_size);
                // Method 0 means that the offset counts from the start of the file, the only kind
                // the seek below can follow. A base of 1000 and an offset of 24 give 1024.
                if (id == *exif_item && k == 0 && method == 0 && r.ok) place = {base + off, len};
            }
        }
    }
    if (!place || place->first > uint64_t(INT64_MAX)) return std::nullopt;
    if (fseeko(f, off_t(place->first), SEEK_SET) != 0) return std::nullopt;
    auto item = read_block(f, place->second);
    if (!item || item->size() < 4) return std::nullopt;
    // The first 4 bytes say how far after them the TIFF header starts. A value of 6, which leaves
    // room for "Exif\0\0", gives 4 + 6 = 10.
    const uint64_t tiff =
        4 + ((uint64_t{(*item)[0]} << 24) | (uint64_t{(*item)[1]} << 16) | (uint64_t{(*item)[2]} << 8) | (*item)[3]);
    if (tiff >= item->size()) return std::nullopt;
    return std::vector<uint8_t>(item->begin() + ptrdiff_t(tiff), item->end());
}
}  // namespace

// Any non-digit separates, a minus sign included, so no value is negative: "2024:05:01 12:30:00"
// gives 2024, 5, 1, 12, 30, 0.
std::vector<int64_t> digit_runs(std::string_view text) {
    std::vector<int64_t> runs;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        int64_t v = 0;
        bool fits = true;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            // After an overflow the remaining digits are still consumed, but the run is dropped,
            // so later numbers move up one place.
            fits = fits && !__builtin_mul_overflow(v, 10, &v) && !__builtin_add_overflow(v, text[i] - '0', &v);
        }
        if (fits) runs.push_back(v);
    }
    return runs;
}

// Counts seconds from 1 March of year 0 in the Gregorian calendar, not from 1970: 1970-01-01
// 00:00:00 is day 719468, so 62162035200. Fields are not limited to their calendar ranges; an hour
// of 25 runs into the next day.
std::optional<int64_t> seconds_since_epoch0(int64_t Y, int64_t M, int64_t D, int64_t h, int64_t m, int64_t s) {
    // Every step is checked: a crafted year or field gives no time rather than a wrapped one.
    int64_t y = Y, mp = 0;
    // Years are counted from March, which puts the leap day last: March is month 0, while January
    // and February are months 10 and 11 of the year before.
    if (M <= 2) {
        if (__builtin_sub_overflow(Y, 1, &y) || __builtin_add_overflow(M, 9, &mp)) return std::nullopt;
    } else if (__builtin_sub_overflow(M, 3, &mp)) {
        return std::nullopt;
    }
    // Rounds down for negative years too: y = -1 gives era -1 and year 399 within it.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - 400 * era;  // 0..399, cannot overflow
    int64_t doy = 0, doe = 0, days = 0, t = 0, part = 0;
    // (153 * mp + 2) / 5 is the number of days before a month: 31 for April (mp = 1), 61 for May
    // (mp = 2).
    if (__builtin_mul_overflow(mp, 153, &doy) || __builtin_add_overflow(doy, 2, &doy)) return std::nullopt;
    doy = doy / 5 - (doy % 5 < 0 ? 1 : 0);  // rounded towards minus infinity
    if (__builtin_add_overflow(doy, D, &doy) || __builtin_sub_overflow(doy, 1, &doy)) return std::nullopt;
    doe = 365 * yoe + yoe / 4 - yoe / 100;
    if (__builtin_add_overflow(doe, doy, &doe)) return std::nullopt;
    // A 400-year era has 400 * 365 + 97 = 146097 days.
    if (__builtin_mul_overflow(era, int64_t{146'097}, &days) || __builtin_add_overflow(days, doe, &days))
        return std::nullopt;
    if (__builtin_mul_overflow(days, int64_t{86'400}, &t)) return std::nullopt;
    if (__builtin_mul_overflow(h, int64_t{3'600}, &part) || __builtin_add_overflow(t, part, &t)) return std::nullopt;
    if (__builtin_mul_overflow(m, int64_t{60}, &part) || __builtin_add_overflow(t, part, &t)) return std::nullopt;
    if (__builtin_add_overflow(t, s, &t)) return std::nullopt;
    return t;
}

std::optional<int64_t> taken_at_from_text(std::string_view text) {
    auto n = digit_runs(text);
    // A date without a time has too few numbers and gives nothing; numbers after the sixth, such
    // as fractions of a second, are ignored.
    if (n.size() < 6) return std::nullopt;
    return seconds_since_epoch0(n[0], n[1], n[2], n[3], n[4], n[5]);
}

std::optional<std::vector<uint8_t>> exif_block(const std::string& path) {
    File f(fsys::open_regular_stream(path).value_or(nullptr));
    if (!f) return std::nullopt;
    // The buffer must outlive the stream and be set before the first read. Being one per thread,
    // it serves a single open stream at a time, which holds because the file is closed on return.
    static thread_local char buffer[8192];
    std::setvbuf(f.get(), buffer, _IOFBF, sizeof buffer);
    uint8_t head[12];
    // Short files are allowed; each signature test below first checks that enough bytes were read.
    const size_t n = std::fread(head, 1, sizeof head, f.get());
    if (n >= 3 && head[0] == 0xFF && head[1] == 0xD8) {
        // jpeg_exif reads on from the current position, unlike the other readers, which seek for
        // themselves.
        std::fseek(f.get(), 2, SEEK_SET);
        return jpeg_exif(f.get());
    }
    if (n >= 8 && std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0) return png_exif(f.get());
    if (n >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0)
        return webp_exif(f.get());
    if (n >= 12 && std::memcmp(head + 4, "ftyp", 4) == 0) return heif_exif(f.get());
    // The last two signatures belong to raw photo formats built on TIFF, so the same reader serves
    // them.
    if (n >= 4 && (std::memcmp(head, "II*\0", 4) == 0 || std::memcmp(head, "MM\0*", 4) == 0 ||
                   std::memcmp(head, "IIRO", 4) == 0 || std::memcmp(head, "IIU\0", 4) == 0)) {
        return tiff_exif(f.get());
    }
    return std::nullopt;
}

std::optional<std::string> exif_date(const std::string& path) {
    auto block = exif_block(path);
    if (!block) return std::nullopt;
    auto e = exif::parse(*block);
    if (!e) return std::nullopt;
    // The order matters: the moment of capture wins, and the general date tag is used only when
    // the first gives no text.
    for (uint16_t tag : {kDateTimeOriginal, kDateTime}) {
        if (auto text = media::exif_value_text(*e, tag, exif::In::PRIMARY)) return text;
    }
    return std::nullopt;
}

}  // namespace analyze
