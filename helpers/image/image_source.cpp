/*
 * Chooses a format adapter from a file's leading bytes; the extension matters only for camera RAW.
 * open_source maps the file, lets open_by_content test the signatures in order, and then rejects a
 * source whose claimed size exceeds the pixel cap for the file's length. The mapping moves into
 * the chosen adapter, except for TIFF, which is opened again by path. The remaining functions are
 * helpers for callers and adapters.
 */
#include "image_source.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "common/exif.h"

namespace image {

namespace {

// Expects the form lower_extension returns, lowercase and without the dot; "NEF" or ".nef" would
// not match.
bool camera_raw_extension(const std::string& ext) {
    static constexpr std::string_view kRaw[] = {"dng", "cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2",
                                                "raf", "orf", "rw2", "pef", "srw", "raw", "rwl", "3fr", "iiq",
                                                "x3f", "erf", "mef", "mos", "kdc", "dcr"};
    return std::find(std::begin(kRaw), std::end(kRaw), ext) != std::end(kRaw);
}

// The length test comes first, so a file shorter than the signature answers false and memcmp stays
// within the bytes. A signature containing NUL needs an explicit length, because a plain literal
// would be cut at the first one.
bool starts(std::span<const std::uint8_t> b, std::size_t at, std::string_view magic) {
    return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

// The file type box has its name at byte 4 and its major brand at byte 8. Only that brand is
// compared, not the compatible brands listed after it.
bool heif_brand(std::span<const std::uint8_t> b) {
    if (!starts(b, 4, "ftyp")) return false;
    static constexpr std::string_view kBrands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1",
                                                   "msf1", "avif", "avis", "mif2"};
    for (auto brand : kBrands)
        if (starts(b, 8, brand)) return true;
    return false;
}

}  // namespace

std::string lower_extension(const std::string& path) {
    auto slash = path.find_last_of('/');
    // The directory is cut off first, so that a dot in its name is not taken for the extension:
    // "a.b/photo" gives an empty text, "a.b/photo.JPG" gives "jpg".
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    auto dot = name.find_last_of('.');
    if (dot == std::string::npos) return {};
    std::string ext = name.substr(dot + 1);
    // tolower is undefined for negative values, which bytes above 127 can be as plain char.
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

namespace {

std::unique_ptr<ImageSource> open_by_content(const std::string& path, std::optional<MappedFile> map);

}  // namespace

std::unique_ptr<ImageSource> open_source(const std::string& path) {
    auto map = MappedFile::open(path);
    if (!map) return nullptr;
    // Taken now because the next call moves the mapping away, and the cap depends on the file's
    // length.
    const std::uint64_t bytes = map->bytes().size();
    auto src = open_by_content(path, std::move(map));
    // Every format is held to the cap on the size its header claims, before any pixel is decoded.
    if (src && static_cast<std::int64_t>(src->info().width) * src->info().height > pixel_cap(bytes)) return nullptr;
    return src;
}

namespace {

// `map` must hold a value. b views its bytes, so each branch that moves the mapping returns at
// once and does not touch b again.
std::unique_ptr<ImageSource> open_by_content(const std::string& path, std::optional<MappedFile> map) {
    auto b = map->bytes();
    const std::string ext = lower_extension(path);
    // Classic TIFF and BigTIFF.
    const bool tiff_magic = starts(b, 0, std::string_view("II*\0", 4)) || starts(b, 0, std::string_view("MM\0*", 4)) ||
                            starts(b, 0, std::string_view("II+\0", 4)) || starts(b, 0, std::string_view("MM\0+", 4));
    // Tested ahead of the signatures because RAW files such as DNG are built on TIFF and would
    // otherwise end in open_tiff. A file with a RAW extension that starts as a JPEG goes to the
    // JPEG reader.
    if (camera_raw_extension(ext) && !starts(b, 0, "\xFF\xD8\xFF")) return open_raw(std::move(*map));
    if (starts(b, 0, "\xFF\xD8\xFF")) return open_jpeg(std::move(*map));
    if (starts(b, 0, "\x89PNG\r\n\x1A\n")) return open_png(std::move(*map));
    if (starts(b, 0, "RIFF") && starts(b, 8, "WEBP")) return open_webp(std::move(*map));
    if (starts(b, 0, "GIF87a") || starts(b, 0, "GIF89a")) return open_gif(std::move(*map));
    if (starts(b, 0, "BM")) return open_bmp(std::move(*map));
    if (heif_brand(b)) return open_heif(std::move(*map));
    if (starts(b, 0, "\xFF\x0A") || starts(b, 0, std::string_view("\0\0\0\x0CJXL \r\n\x87\n", 12)))
        return open_jxl(std::move(*map));
    // Orientation is read from the mapping while it is still held, and is 1 when the tag cannot be
    // found.
    if (tiff_magic) return open_tiff(path, common::exif_orientation_tiff(b).value_or(1));
    return nullptr;
}

}  // namespace

std::pair<int, int> pixel_size(const ImageSource& src) {
    const auto& i = src.info();
    return upright_size(i.width, i.height, i.orientation);
}

// `stride` is the distance in bytes between source rows and may exceed w × 4; the output rows are
// packed without padding.
Pixels rgba_over_black(const std::uint8_t* rgba, int w, int h, std::size_t stride) {
    Pixels out{w, h, 3, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* s = rgba + y * stride;
        std::uint8_t* d = out.data.data() + static_cast<std::size_t>(y) * w * 3;
        for (int x = 0; x < w; ++x, s += 4, d += 3) {
            const unsigned a = s[3];
            // Adding 127 rounds to the nearest value: 201 at alpha 128 gives 25855 / 255 = 101,
            // where plain division would give 100. Alpha 255 keeps the colour exactly and alpha 0
            // gives black.
            d[0] = static_cast<std::uint8_t>((s[0] * a + 127) / 255);
            d[1] = static_cast<std::uint8_t>((s[1] * a + 127) / 255);
            d[2] = static_cast<std::uint8_t>((s[2] * a + 127) / 255);
        }
    }
    return out;
}

}  // namespace image
