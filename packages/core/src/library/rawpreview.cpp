#include "library/rawpreview.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "base/fsys.h"

namespace rawpreview {

namespace {

// Random access to the bytes of a file or of a buffer. Short reads mean the end of
// the data: a file that shrinks while it is read simply ends sooner.
class Source {
public:
    virtual ~Source() = default;
    virtual uint64_t size() const = 0;
    // Copies up to `len` bytes at `offset` into `out`; answers how many were copied.
    virtual size_t read(uint64_t offset, size_t len, uint8_t* out) const = 0;
    // The first offset at or after `offset` that may hold a byte other than zero (the
    // size when none may): what lies between is a hole of a sparse file.
    virtual uint64_t next_data(uint64_t offset) const { return offset; }
};

class MemorySource final : public Source {
public:
    explicit MemorySource(std::span<const uint8_t> b) : b_(b) {}
    uint64_t size() const override { return b_.size(); }
    size_t read(uint64_t offset, size_t len, uint8_t* out) const override {
        if (offset >= b_.size()) return 0;
        size_t n = static_cast<size_t>(std::min<uint64_t>(len, b_.size() - offset));
        std::memcpy(out, b_.data() + offset, n);
        return n;
    }

private:
    std::span<const uint8_t> b_;
};

class FileSource final : public Source {
public:
    FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
    ~FileSource() override { ::close(fd_); }
    uint64_t size() const override { return size_; }
    size_t read(uint64_t offset, size_t len, uint8_t* out) const override {
        size_t done = 0;
        while (done < len) {
            ssize_t n = ::pread(fd_, out + done, len - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        return done;
    }
    uint64_t next_data(uint64_t offset) const override {
        const off_t at = ::lseek(fd_, static_cast<off_t>(offset), SEEK_DATA);
        if (at >= 0) return std::max(offset, static_cast<uint64_t>(at));
        // No data after the offset; a file system that cannot tell (EINVAL) counts as all data.
        return errno == ENXIO ? std::max(offset, size_) : offset;
    }

private:
    int fd_;
    uint64_t size_;
};

// A small window over a Source for the marker walks: the segments of one JPEG
// header sit close together, so one window usually serves a whole walk.
class Window {
public:
    explicit Window(const Source& src) : src_(src), size_(src.size()) {}

    uint64_t size() const { return size_; }

    // The byte at `at`, or nothing past the end of the data.
    std::optional<uint8_t> byte(uint64_t at) {
        if (!load(at, 1)) return std::nullopt;
        return buf_[at - start_];
    }

    // A pointer to `len` bytes at `at` (valid until the next call), or null.
    const uint8_t* bytes(uint64_t at, size_t len) {
        if (!load(at, len)) return nullptr;
        return buf_.data() + (at - start_);
    }

private:
    static constexpr size_t WINDOW = 4096;

    bool load(uint64_t at, size_t len) {
        if (at > size_ || len > size_ - at) return false;
        if (at >= start_ && at + len <= start_ + have_) return true;
        size_t want = std::max(len, WINDOW);
        if (buf_.size() < want) buf_.resize(want);
        start_ = at;
        have_ = src_.read(at, want, buf_.data());
        return at + len <= start_ + have_;
    }

    const Source& src_;
    uint64_t size_;
    std::vector<uint8_t> buf_;
    uint64_t start_ = 0;
    size_t have_ = 0;
};

// Calls `hit(offset)` for every occurrence of `pattern` that starts at or after `from` and
// ends at or before `to`, in order, reading the source in large sequential chunks; `hit`
// answers false to stop. Holes are passed over unread: the patterns searched for all hold
// bytes other than zero, so none can lie in one.
template <typename Hit>
void search(const Source& src, uint64_t from, std::string_view pattern, Hit hit,
            uint64_t to = std::numeric_limits<uint64_t>::max()) {
    constexpr size_t CHUNK = 1 << 20;
    const size_t overlap = pattern.size() - 1;
    const uint64_t size = std::min(src.size(), to);
    if (from >= size) return;
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(CHUNK + overlap, size - from)));
    for (uint64_t s = from; s < size; s += CHUNK) {
        s = src.next_data(s);
        if (s >= size) return;
        size_t n = src.read(s, static_cast<size_t>(std::min<uint64_t>(buf.size(), size - s)), buf.data());
        if (n < pattern.size()) return;
        // Matches starting in the overlap belong to the next chunk.
        size_t limit = std::min(n - pattern.size() + 1, CHUNK);
        const uint8_t* base = buf.data();
        size_t at = 0;
        while (at < limit) {
            const void* p = memmem(base + at, n - at, pattern.data(), pattern.size());
            if (!p) break;
            size_t found = static_cast<size_t>(static_cast<const uint8_t*>(p) - base);
            if (found >= limit) break;
            if (!hit(s + found)) return;
            at = found + 1;
        }
        if (s + n >= size || n < std::min<uint64_t>(buf.size(), size - s)) return;
    }
}

struct Candidate {
    uint64_t start = 0;
    uint64_t sos = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool colour = false;
    bool has_frame = false;
    std::optional<uint32_t> orientation;
};

uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Marker steps one scan may take over all its candidates. A real file needs a few
// hundred; a hostile one (FF D8 FF D8 ... repeated) would otherwise cost quadratic time.
constexpr uint32_t WALK_BUDGET = 1 << 16;

// Walks the markers of the JPEG that may start at `o`; a finished header (start of
// scan reached) is returned, anything damaged or cut short gives nothing.
std::optional<Candidate> walk(Window& w, uint64_t o, uint32_t& budget) {
    Candidate c;
    c.start = o;
    const uint64_t size = w.size();
    uint64_t pos = o + 2;
    for (;;) {
        if (budget == 0) return std::nullopt;
        --budget;
        auto b = w.byte(pos);
        if (!b || *b != 0xFF) return std::nullopt;
        uint64_t m = pos + 1;
        std::optional<uint8_t> marker;
        for (;;) {
            marker = w.byte(m);
            if (!marker) return std::nullopt;
            if (*marker != 0xFF) break;
            ++m;
        }
        pos = m - 1;  // the FF right before the marker byte
        uint8_t mk = *marker;
        if (mk == 0x01 || (mk >= 0xD0 && mk <= 0xD7)) {
            pos += 2;
            continue;
        }
        if (mk == 0xD9) return std::nullopt;
        if (mk == 0xDA) {
            c.sos = pos;
            return c;
        }
        const uint8_t* lp = w.bytes(pos + 2, 2);
        if (!lp) return std::nullopt;
        uint16_t len = be16(lp);
        if (len < 2 || pos + 2 + len > size) return std::nullopt;
        if (is_frame_marker(mk) && len >= 8) {
            const uint8_t* f = w.bytes(pos + 4, 6);  // precision, height, width, components
            if (!f) return std::nullopt;
            c.height = be16(f + 1);
            c.width = be16(f + 3);
            if (c.width == 0 || c.height == 0) return std::nullopt;
            c.colour = (mk == 0xC0 || mk == 0xC1 || mk == 0xC2) && f[5] == 3;
            c.has_frame = true;
        } else if (mk == 0xE1 && len >= 8) {
            const uint8_t* seg = w.bytes(pos + 4, len - 2);
            if (!seg) return std::nullopt;
            if (std::memcmp(seg, "Exif\0\0", 6) == 0) {
                if (auto e = parse_exif({seg + 6, static_cast<size_t>(len - 8)})) c.orientation = exif::orientation(*e);
            }
        }
        pos += 2 + uint64_t{len};
        if (pos + 4 > size) return std::nullopt;
    }
}

std::optional<Preview> extract_from(const Source& src, std::optional<Size> upright) {
    Window w(src);
    std::optional<Candidate> best;
    uint32_t budget = WALK_BUDGET;
    search(src, 0, std::string_view("\xFF\xD8\xFF", 3), [&](uint64_t o) {
        auto c = walk(w, o, budget);
        if (!c || !c->has_frame || !c->colour || std::max(c->width, c->height) < MIN_LONG_SIDE) return budget > 0;
        if (!best || uint64_t{c->width} * c->height > uint64_t{best->width} * best->height) best = c;
        return budget > 0;
    });
    if (!best) return std::nullopt;

    // A preview longer than any camera writes is no preview: the search for its end stops
    // there rather than copying what may be the rest of a huge file.
    std::optional<uint64_t> end;
    search(
        src, best->sos, std::string_view("\xFF\xD9", 2),
        [&](uint64_t at) {
            end = at + 2;
            return false;
        },
        best->start + MAX_PREVIEW_BYTES);
    if (!end) return std::nullopt;

    Preview p;
    p.width = best->width;
    p.height = best->height;
    size_t len = static_cast<size_t>(*end - best->start);
    p.jpeg.resize(len);
    if (src.read(best->start, len, p.jpeg.data()) != len) return std::nullopt;

    if (best->orientation) {
        p.rotation = exif::rotation_of(*best->orientation);
    } else {
        std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(src.size(), EXIF_SEARCH_LIMIT)));
        head.resize(src.read(0, head.size(), head.data()));
        p.rotation = find_exif(head).value_or(0);
    }

    if (upright && upright->first != upright->second && p.width != p.height) {
        bool portrait = p.width <= p.height;
        if (p.rotation == 90 || p.rotation == 270) portrait = !portrait;
        bool photo_landscape = upright->first > upright->second;
        if (portrait == photo_landscape) p.rotation = (p.rotation == 0 || p.rotation == 180) ? 90 : 0;
    }
    return p;
}

bool starts_with(std::span<const uint8_t> b, std::string_view s) {
    return b.size() >= s.size() && std::memcmp(b.data(), s.data(), s.size()) == 0;
}

}  // namespace

bool is_frame_marker(uint8_t m) {
    switch (m) {
        case 0xC0:
        case 0xC1:
        case 0xC2:
        case 0xC3:
        case 0xC5:
        case 0xC6:
        case 0xC7:
        case 0xC9:
        case 0xCA:
        case 0xCB:
        case 0xCD:
        case 0xCE:
        case 0xCF:
            return true;
        default:
            return false;
    }
}

std::optional<exif::Exif> parse_exif(std::span<const uint8_t> block) {
    auto r = exif::parse(block);
    if (!r) return std::nullopt;
    return std::move(*r);
}

std::optional<uint16_t> find_exif(std::span<const uint8_t> file) {
    const size_t n = std::min(file.size(), EXIF_SEARCH_LIMIT);
    auto head = file.first(n);
    std::optional<exif::Exif> e;
    using namespace std::string_view_literals;
    if (file.size() >= 4 && (starts_with(file, "II*\0"sv) || starts_with(file, "MM\0*"sv))) {
        e = parse_exif(head);
    } else if (file.size() >= 4 &&
               (starts_with(file, "IIRO"sv) || starts_with(file, "IIRS"sv) || starts_with(file, "IIU\0"sv))) {
        std::vector<uint8_t> copy(head.begin(), head.end());
        copy[2] = 0x2A;
        copy[3] = 0x00;
        e = parse_exif(copy);
    } else if (file.size() >= 8 && starts_with(file, "FUJIFILM"sv)) {
        return std::nullopt;
    } else {
        auto it = std::search(head.begin(), head.end(), "CMT1"sv.begin(), "CMT1"sv.end());
        if (it == head.end()) return std::nullopt;
        size_t at = static_cast<size_t>(it - head.begin()) + 4;
        e = parse_exif(head.subspan(at));
    }
    if (!e) return std::nullopt;
    const exif::Field* f = e->get(exif::ORIENTATION, exif::Context::TIFF, exif::In::PRIMARY);
    if (!f) return std::nullopt;
    auto t = f->value.type;
    if (t != exif::Type::BYTE && t != exif::Type::SHORT && t != exif::Type::LONG) return std::nullopt;
    auto v = f->value.uint_at(0);
    if (!v) return std::nullopt;
    return exif::rotation_of(*v);
}

std::optional<Preview> extract_bytes(std::span<const uint8_t> file, std::optional<Size> upright) {
    return extract_from(MemorySource(file), upright);
}

std::optional<Preview> extract(const std::filesystem::path& path, std::optional<Size> upright) {
    auto opened = fsys::open_regular(path.string());
    if (!opened) return std::nullopt;
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0) return std::nullopt;
    FileSource src(opened->release(), static_cast<uint64_t>(st.st_size));
    return extract_from(src, upright);
}

}  // namespace rawpreview
