/*
 * Picks the decoder for an image by its leading bytes and holds the pixel limit the decoders
 * share. read_info works on a file and decode on bytes in memory; both go through sniff and then
 * call the matching function in binding. The bindings call back here for check_limit and
 * orientation_of_tiff. The limit is one atomic value that set_max_pixels may change at run time,
 * so a check uses whatever is stored at that moment.
 */
#include "codecs/codecs.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/errors.h"
#include "base/fsys.h"
#include "codecs/bindings.h"
#include "library/exif.h"

namespace codecs {

namespace {

// The whole value must parse as a number above 0: "5000" is used, while "5000x" and "0" fall back
// to the default.
uint64_t initial_limit() {
    if (const char* v = std::getenv("ZL_MAX_DECODE_PIXELS")) {
        char* end = nullptr;
        unsigned long long n = std::strtoull(v, &end, 10);
        if (end != v && *end == '\0' && n > 0) return n;
    }
    return DEFAULT_MAX_PIXELS;
}

// The environment is read once, at the first call, and the language makes that initialisation
// thread-safe.
std::atomic<uint64_t>& limit() {
    static std::atomic<uint64_t> value{initial_limit()};
    return value;
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

Format sniff(std::span<const uint8_t> h) {
    if (h.size() >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) return Format::JPEG;
    if (h.size() >= 8 && std::memcmp(h.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return Format::PNG;
    if (h.size() >= 12 && std::memcmp(h.data(), "RIFF", 4) == 0 && std::memcmp(h.data() + 8, "WEBP", 4) == 0)
        return Format::WEBP;
    return Format::UNKNOWN;
}

uint64_t max_pixels() {
    return limit().load(std::memory_order_relaxed);
}

void set_max_pixels(uint64_t pixels) {
    limit().store(pixels == 0 ? DEFAULT_MAX_PIXELS : pixels, std::memory_order_relaxed);
}

namespace binding {

uint32_t orientation_of_tiff(std::span<const uint8_t> block) {
    auto e = exif::parse(block);
    if (!e) return 1;
    auto o = exif::orientation(*e);
    return o && *o >= 1 && *o <= 8 ? *o : 1;
}

Result<void> check_limit(uint32_t width, uint32_t height) {
    // Widening first keeps the product exact: 65536 x 65536 would wrap to 0 in 32 bits and pass
    // the test.
    const uint64_t n = uint64_t{width} * height;
    if (n > max_pixels()) {
        return fail("the image is too large to decode (" + std::to_string(width) + " x " + std::to_string(height) +
                    " pixels, more than the limit of " + std::to_string(max_pixels()) + ")");
    }
    return {};
}

}  // namespace binding

Result<Info> read_info(const std::filesystem::path& path) {
    auto opened = fsys::open_regular_stream(path.string());
    if (!opened) return fail(opened.error().text());
    std::unique_ptr<FILE, FileCloser> f(*opened);
    uint8_t head[16];
    size_t n = std::fread(head, 1, sizeof head, f.get());
    Format fmt = sniff({head, n});
    if (fmt == Format::UNKNOWN) return fail("unknown image format");
    // The header readers expect the file from its first byte, so the position goes back to the
    // start after sniffing.
    if (std::fseek(f.get(), 0, SEEK_SET) != 0) return fail(errors::IoError::os(errno).text());
    if (fmt == Format::JPEG) return binding::jpeg_info(f.get());
    if (fmt == Format::PNG) return binding::png_info(f.get());
    // The EXIF chunk of a WebP file follows its image data, so the whole file is read.
    std::vector<uint8_t> all;
    uint8_t buf[65536];
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
        // The vector never grows past the cap, so the subtraction cannot wrap.
        if (n > MAX_FILE_BYTES - all.size()) return fail(errors::IoError::os(EFBIG).text());
        all.insert(all.end(), buf, buf + n);
    }
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart.
    if (std::ferror(f.get())) return fail(errors::IoError::os(errno).text());
    return binding::webp_info(all);
}

Result<Decoded> decode(std::span<const uint8_t> bytes) {
    switch (sniff(bytes)) {
        case Format::JPEG:
            return binding::jpeg_decode(bytes);
        case Format::PNG:
            return binding::png_decode(bytes);
        case Format::WEBP:
            return binding::webp_decode(bytes);
        default:
            return fail("unknown image format");
    }
}

}  // namespace codecs
