/*
 * Turns an asset URL or route into an absolute path and reads the bytes a Range header selects
 * from that file into memory. Both the URL and the route end in the same path check; the URL is
 * percent-decoded first, while the route arrives decoded. Reading goes in a fixed order: open,
 * take the size from the open descriptor, settle the range against that size, then read. The
 * functions share no state apart from one worker pool, created on first use.
 */
#include "local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

#include "shell/dispatch.h"

namespace host {

namespace fs = std::filesystem;

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The whole text must be digits that fit 64 bits: "12x", "-5" and an overflowing number all give
// nothing, since from_chars takes no sign for an unsigned type and the end pointer is compared.
std::optional<uint64_t> number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace

namespace {

// A path that names what it reads: absolute, without NUL, and without a "." or ".."
// component.
std::optional<fs::path> plain_path(std::string path) {
    // The page encodes the whole path, "/" included, as one component.
    while (path.starts_with("//")) path.erase(0, 1);
    if (path.size() < 2 || path.front() != '/' || path.find('\0') != std::string::npos) return std::nullopt;
    // Components are checked after decoding, so "%2E%2E" is refused just like "..".
    for (const auto& part : fs::path(path)) {
        if (part == "." || part == "..") return std::nullopt;
    }
    return fs::path(path);
}

// For example, "/%2Fhome%2Fa.jpg" decodes to "//home/a.jpg", which plain_path shortens to
// "/home/a.jpg".
std::optional<fs::path> decoded_path(std::string_view encoded) {
    // Cut before decoding, so an encoded "%3F" or "%23" stays part of the file name.
    encoded = encoded.substr(0, encoded.find_first_of("?#"));
    std::string path;
    for (size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%' && i + 2 < encoded.size()) {
            int hi = hex_value(encoded[i + 1]), lo = hex_value(encoded[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            path += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (encoded[i] == '%') {
            return std::nullopt;
        } else {
            path += encoded[i];
        }
    }
    return plain_path(std::move(path));
}

}  // namespace

std::optional<fs::path> asset_url_path(std::string_view url) {
    constexpr std::string_view prefix = "asset://localhost/";
    if (!url.starts_with(prefix)) return std::nullopt;
    return decoded_path(url.substr(prefix.size() - 1));  // keeps the leading "/"
}

std::optional<fs::path> asset_route_path(std::string_view path) {
    constexpr std::string_view prefix = "/asset/";
    if (!path.starts_with(prefix)) return std::nullopt;
    // Not decoded again: a file name that really contains "%41" would otherwise name another file.
    return plain_path(std::string(path.substr(prefix.size() - 1)));
}

std::string asset_url(const fs::path& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "asset://localhost";
    // Unsigned, so that a byte above 127 indexes the hex table correctly: 0xC3 becomes "%C3".
    for (unsigned char c : path.string()) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// With a size of 1000, "bytes=900-2000" gives 900 to 999, "bytes=-200" gives 800 to 999, and
// "bytes=1000-" is unsatisfiable.
ByteRange byte_range(std::optional<std::string_view> header, uint64_t size) {
    ByteRange whole;
    if (!header) return whole;
    std::string_view h = *header;
    while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
    while (!h.empty() && h.back() == ' ') h.remove_suffix(1);
    if (!h.starts_with("bytes=") || h.find(',') != std::string_view::npos) return whole;
    h.remove_prefix(6);
    size_t dash = h.find('-');
    if (dash == std::string_view::npos) return whole;
    std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
    auto first = number(a);
    auto last = number(b);
    // A header that does not parse is ignored, as if there were none.
    if ((!a.empty() && !first) || (!b.empty() && !last) || (a.empty() && b.empty())) return whole;
    ByteRange r;
    r.kind = ByteRange::Kind::part;
    if (!first) {  // the last n bytes
        if (*last == 0 || size == 0) return ByteRange{ByteRange::Kind::unsatisfiable};
        // The smaller value keeps the subtraction from wrapping: the last 5000 bytes of 1000 start
        // at 0.
        r.first = size - std::min(*last, size);
        r.last = size - 1;
        return r;
    }
    // Also catches an empty file, so size - 1 below cannot wrap.
    if (*first >= size) return ByteRange{ByteRange::Kind::unsatisfiable};
    if (last && *last < *first) return whole;
    r.first = *first;
    r.last = last ? std::min(*last, size - 1) : size - 1;
    return r;
}

Result<ServedFile> open_served_file(const fs::path& path) {
    auto fd = fsys::open_regular(path.string());
    if (!fd) return fail(errors::io_text(fd.error(), path.string()));
    struct stat st{};
    if (fstat(fd->get(), &st) != 0) return fail(path.string() + ": cannot be read");
    return ServedFile{std::move(*fd), static_cast<uint64_t>(st.st_size)};
}

// The result starts as unreadable, and each early return that sets no kind reports that.
FilePart read_file_part(const fs::path& path, std::optional<std::string_view> range, uint64_t max_part,
                        uint64_t max_whole) {
    FilePart out;
    auto file = open_served_file(path);
    if (!file) return out;
    out.size = file->size;
    ByteRange r = byte_range(range, out.size);
    if (r.kind == ByteRange::Kind::unsatisfiable) {
        out.kind = FilePart::Kind::unsatisfiable;
        return out;
    }
    if (r.kind == ByteRange::Kind::whole) {
        if (out.size > max_whole) {
            out.kind = FilePart::Kind::too_large;
            return out;
        }
        r.first = 0;
        r.last = out.size == 0 ? 0 : out.size - 1;
    } else if (max_part > 0 && r.last - r.first >= max_part) {
        // Both ends are inclusive: 500 to 4999 with a max_part of 1000 ends at 1499. A max_part of
        // 0 sets no limit.
        r.last = r.first + max_part - 1;
    }
    // An empty file needs its own case, since first and last are both 0 there and would count as
    // one byte.
    uint64_t want = out.size == 0 ? 0 : r.last - r.first + 1;
    out.bytes.resize(want);
    uint64_t got = 0;
    while (got < want) {
        ssize_t n = pread(file->fd.get(), out.bytes.data() + got, want - got, static_cast<off_t>(r.first + got));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended before the expected size. The bytes already read are dropped,
        // so a partial read is never passed on.
        if (n <= 0) {
            out.bytes.clear();
            return out;
        }
        got += static_cast<uint64_t>(n);
    }
    out.kind = r.kind == ByteRange::Kind::whole ? FilePart::Kind::whole : FilePart::Kind::part;
    out.first = r.first;
    out.last = r.last;
    return out;
}

std::string_view local_file_mime(const fs::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    static const std::pair<std::string_view, std::string_view> types[] = {
        {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".jpe", "image/jpeg"}, {".png", "image/png"},
        {".webp", "image/webp"}, {".gif", "image/gif"},  {".heic", "image/heic"}, {".avif", "image/avif"},
        {".mov", "video/quicktime"}, {".mp4", "video/mp4"}, {".m4v", "video/mp4"}, {".webm", "video/webm"},
        {".svg", "image/svg+xml"}, {".json", "application/json"}, {".txt", "text/plain"},
    };
    for (auto& [e, m] : types) {
        if (ext == e) return m;
    }
    return "application/octet-stream";
}

// The job runs later on another thread, so whatever it captures must stay valid until then. An
// empty result means it was accepted.
std::optional<std::string> on_file_worker(const fs::path& path, std::function<void()> job) {
    // A grid of photos asks for many files of one volume at once: many may wait. Never
    // ended, since a worker may still wait on a share when the program ends.
    static lib::TaskPool* workers = new lib::TaskPool(256, {.per_volume = 16, .waiting_per_volume = 4096});
    return workers->spawn([job = std::move(job)](uint64_t) { job(); }, lib::path_volume(path.string()));
}

}  // namespace host
