/*
 * Reads the sizes and pixels of photos and writes their JPEG thumbnails. Decoding goes through
 * route, which prefers the registered image helper, then the built-in decoders, then a helper
 * render into a scratch file; decode_any and decode_any_fit differ in the native decoder they pass
 * to it and in the final reduction. ensure_thumb_fields sits on top: it makes a missing thumbnail
 * through make_thumb, derives a turned copy from that thumbnail, and updates the caller's fields
 * last. Pictures reach disk through write_via_temp, which fills a temporary file and renames it
 * over the destination. Thumbnail names come from a hash of the photo's path, so the same path and
 * folder lead to the same file.
 */
#include "library/media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/fsys.h"
#include "base/pathorder.h"
#include "base/siphash.h"
#include "base/text.h"
#include "codecs/codecs.h"
#include "engine/engine.h"
#include "library/exif.h"
#include "library/files.h"
#include "library/rawpreview.h"

namespace media {

namespace {

// Sequential reads through a 64 KiB buffer; any failure or the end of the file
// makes the reads answer false.
class HeaderReader {
public:
    // The descriptor is borrowed: the caller keeps it open for as long as the reader is used and
    // closes it afterwards.
    explicit HeaderReader(int fd) : fd_(fd) {}

    bool byte(uint8_t& out) {
        if (pos_ == len_ && !fill()) return false;
        out = buf_[pos_++];
        return true;
    }

    // Copies across buffer refills, so n may exceed 64 KiB. On false, part of the output may
    // already have been written.
    bool read(uint8_t* out, size_t n) {
        while (n > 0) {
            if (pos_ == len_ && !fill()) return false;
            size_t take = std::min(n, len_ - pos_);
            std::memcpy(out, buf_ + pos_, take);
            pos_ += take;
            out += take;
            n -= take;
        }
        return true;
    }

    // Reads and discards instead of seeking, so running past the end of the file is noticed as a
    // failure.
    bool skip(size_t n) {
        while (n > 0) {
            if (pos_ == len_ && !fill()) return false;
            size_t take = std::min(n, len_ - pos_);
            pos_ += take;
            n -= take;
        }
        return true;
    }

private:
    bool fill() {
        for (;;) {
            ssize_t n = ::read(fd_, buf_, sizeof buf_);
            // A read interrupted by a signal is tried again; it is neither an error nor the end of
            // the file.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            pos_ = 0;
            len_ = static_cast<size_t>(n);
            return true;
        }
    }

    int fd_;
    uint8_t buf_[65536];
    // The unread bytes are buf_[pos_] up to buf_[len_]; equal values mean the buffer is used up
    // and the next access must refill it.
    size_t pos_ = 0, len_ = 0;
};

// Walks the segments from the start of the file to the first frame header, which holds the stored
// size. On the way it notes whether an Exif orientation exchanges the sides, so the size returned
// is that of the upright picture. Exif data placed after the frame header is not seen.
std::optional<Size> read_jpeg_header(HeaderReader& r) {
    uint8_t soi[2];
    if (!r.read(soi, 2) || soi[0] != 0xFF || soi[1] != 0xD8) return std::nullopt;
    bool swap = false;
    for (;;) {
        uint8_t b, m;
        if (!r.byte(b) || b != 0xFF || !r.byte(m)) return std::nullopt;
        // A marker may be preceded by any number of 0xFF fill bytes; the first other byte is its
        // code.
        while (m == 0xFF)
            if (!r.byte(m)) return std::nullopt;
        // These markers stand alone. Reading a length after them would take the next marker's
        // bytes for one.
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;
        // End of image or start of scan before any frame header: there is no size to be found, and
        // what follows a scan header is no longer a chain of segments.
        if (m == 0xD9 || m == 0xDA) return std::nullopt;
        uint8_t l[2];
        if (!r.read(l, 2)) return std::nullopt;
        const size_t len = size_t{l[0]} << 8 | l[1];
        // The length counts its own two bytes, so a smaller value is malformed and would make len
        // - 2 below wrap round to a huge number.
        if (len < 2) return std::nullopt;
        if (rawpreview::is_frame_marker(m)) break;
        // Above 8 means more than six payload bytes, so something follows the Exif prefix. A
        // shorter APP1 segment is skipped like the others.
        if (m == 0xE1 && len > 8) {
            std::vector<uint8_t> payload(len - 2);
            if (!r.read(payload.data(), payload.size())) return std::nullopt;
            if (payload.size() > 5 && std::memcmp(payload.data(), "Exif\0\0", 6) == 0) {
                if (auto e = exif::parse(std::span(payload).subspan(6))) {
                    auto o = exif::orientation(*e);
                    // Orientations 5 to 8 include a quarter turn and exchange width and height; 1
                    // to 4 keep them. With several readable Exif segments the last one before the
                    // frame decides.
                    swap = o && *o >= 5 && *o <= 8;
                }
            }
        } else if (!r.skip(len - 2)) {
            return std::nullopt;
        }
    }
    uint8_t f[5];
    if (!r.read(f, 5)) return std::nullopt;
    // f[0] is the sample precision; height comes before width, both big-endian. The bytes 08 0B B8
    // 0F A0 give h = 3000 and w = 4000, returned as 4000 x 3000, or as 3000 x 4000 when swap is
    // set.
    const uint32_t h = uint32_t{f[1]} << 8 | f[2], w = uint32_t{f[3]} << 8 | f[4];
    if (w == 0 || h == 0) return std::nullopt;
    return swap ? Size{h, w} : Size{w, h};
}

Result<std::string> read_whole(const std::string& path) {
    auto data = fsys::read_file(path, codecs::MAX_FILE_BYTES);
    if (!data) return fail(text::lossy_utf8(path) + ": " + data.error().text());
    return std::move(*data);
}

// A view without a copy: the string must outlive the span and stay unchanged while it is used.
std::span<const uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The scratch file a helper render writes into: private to this user, unique per
// photo and thread, created here exclusively so that no link can redirect it.
Result<std::string> scratch_file(const std::string& photo_path) {
    // The name hashes the photo's path together with the thread id, so two threads rendering the
    // same photo get different files. The empty file stays in place to hold the name, and the
    // caller has to remove it.
    std::filesystem::path dir = TRY(engine::data_dir());
    siphash::Hasher h;
    h.write_path(photo_path);
    h.write_u64(static_cast<uint64_t>(::gettid()));
    char hex[17];
    std::string path = (dir / ("zl-" + std::string(siphash::to_hex(h.finish(), hex)) + ".jpg")).string();
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto fd = fsys::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (fd) return path;
        // A file left behind by an earlier run of this thread id goes first.
        if (fd.error().code != EEXIST || attempt == 1) return fail(errors::io_text(fd.error(), path));
        (void)fsys::remove(path);
    }
    return fail(path + ": cannot create the scratch file");
}

// Compares whole seconds first and nanoseconds on a tie. Equal times answer false, so a copy
// stamped the same as its thumbnail counts as current.
bool older_than(const struct stat& a, const struct stat& b) {
    if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec < b.st_mtim.tv_sec;
    return a.st_mtim.tv_nsec < b.st_mtim.tv_nsec;
}

// decode_any's routing; the built-in decode of native files is the caller's.
Result<DecodedImage> route(const std::string& path,
                           const std::function<Result<DecodedImage>(const std::string&)>& native_decode) {
    engine::ImageHelper* helper = engine::IMAGE_HELPER.get();
    if (helper) {
        // A failed helper decode is not reported; it leads on to the built-in decoders or the
        // render below.
        if (auto d = helper->decode(path, ANALYSIS_EDGE)) {
            DecodedImage out;
            out.image.width = d->image.width;
            out.image.height = d->image.height;
            out.image.channels = 3;
            out.image.data = std::move(d->image.pixels);
            out.full_width = d->source_width;
            out.full_height = d->source_height;
            return out;
        }
    }
    if (is_native_format(path)) {
        // Without a helper, the built-in decoder is the one choice for a native file. With one, it
        // is used for pictures up to HELPER_PIXELS or of unknown size, unless the helper wants
        // every file for itself.
        bool native = !helper;
        if (helper && !helper->always_external()) {
            auto dims = dimensions(path);
            // The product is taken in 64 bits: 70000 x 70000 is 4,900,000,000, which does not fit
            // in 32.
            native = !dims || uint64_t{dims->first} * dims->second <= HELPER_PIXELS;
        }
        if (native) return native_decode(path);
    }
    const std::string shown = text::lossy_utf8(path);
    if (!helper) return fail(shown + ": cannot be read on this machine");
    // Asked before rendering because the render is limited to ANALYSIS_EDGE; the full size
    // returned at the end has to come from here.
    auto info = helper->info(path, engine::InfoSpeed::fast);
    if (!info) return fail(shown + ": cannot be read on this machine");
    const std::string scratch = TRY(scratch_file(path));
    // Removes the scratch file on every way out from here, a failed render or decode included. It
    // is declared after scratch and so destroyed before it, which keeps the reference valid.
    struct Remove {
        const std::string& p;
        ~Remove() { (void)fsys::remove(p); }
    } remove_scratch{scratch};
    TRY(helper->render(path, scratch, ANALYSIS_EDGE, engine::RenderRange::sdr));
    auto data = fsys::read_file(scratch);
    if (!data) return fail(shown + ": " + data.error().text());
    auto d = codecs::decode(as_bytes(*data));
    if (!d) return fail(shown + ": " + d.error());
    return DecodedImage{std::move(d->image), info->width, info->height};
}

// The built-in decode reduced to `max` while it decodes: a JPEG's rows go straight
// into the resampler, so the full-size picture is never held in memory.
// How a JPEG's stored picture is turned upright: by its own EXIF orientation, or by a
// turn known from elsewhere (a RAW preview's rotation).
struct Turn {
    bool from_exif = true;
    uint32_t orientation = 1;  // when not from EXIF: 1, 3, 6 or 8
};

// A JPEG decoded and reduced to `max` while it decodes: its rows go straight into the
// resampler, so the full-size picture is never held in memory. Errors are the reader's.
Result<DecodedImage> shrink_jpeg(std::span<const uint8_t> bytes, uint32_t max, Turn turn) {
    // The decode starts at the smallest DCT scale that still covers the target, so a
    // 24-megapixel photo is never decoded whole; the resampler makes the exact size.
    uint32_t o = 1;
    // Both are set by the callback while open runs. upright is the full size as seen after
    // turning; stored is the target size in the file's own, unturned axes, since rows arrive in
    // that order.
    Size upright, stored;
    auto r = TRY(codecs::JpegRows::open(bytes, [&](const codecs::Info& info) {
        o = turn.from_exif ? info.orientation : turn.orientation;
        const bool swap = pixels::swaps_axes(o);
        upright = swap ? Size{info.height, info.width} : Size{info.width, info.height};
        const Size target = fit_size(upright.first, upright.second, max);
        // For a stored 6000 x 4000 with orientation 6 and max 1000, upright is 4000 x 6000, the
        // target 667 x 1000, and the size to decode for 1000 x 667.
        stored = swap ? Size{target.second, target.first} : target;
        return stored;
    }));
    const uint32_t sw = r->width(), sh = r->height();
    // The decoder's scales are coarse, so its size may be larger than wanted. When it matches
    // exactly, the rows go directly into the final image and no resampler is made.
    const bool reduce = Size{sw, sh} != stored;
    pixels::Image full;
    std::optional<pixels::RowResizer> resizer;
    std::vector<uint8_t> row(size_t{sw} * r->channels());
    if (reduce) {
        resizer.emplace(TRY(
            pixels::RowResizer::make(sw, sh, r->channels(), stored.first, stored.second, pixels::Filter::TRIANGLE)));
    } else {
        full = pixels::make(sw, sh, r->channels());
    }
    for (uint32_t y = 0; y < sh; ++y) {
        uint8_t* dst = reduce ? row.data() : full.data.data() + size_t{y} * full.stride();
        TRY(r->next(dst));
        if (reduce) resizer->push(row.data());
    }
    TRY(r->finish());
    // The resampled picture is converted to RGB, while one decoded directly keeps the reader's
    // channel count; callers that need three channels convert it themselves.
    pixels::Image img = reduce ? pixels::to_rgb8(resizer->take()) : std::move(full);
    // Turning comes last, on the already reduced pixels, and brings the sides into line with
    // upright.
    if (o >= 2 && o <= 8) img = pixels::apply_orientation(img, o);
    return DecodedImage{std::move(img), upright.first, upright.second};
}

// The built-in decode reduced to `max`, a JPEG while it decodes.
Result<DecodedImage> decode_native_fit(const std::string& path, uint32_t max) {
    std::string data = TRY(read_whole(path));
    // The content decides here, not the extension, so a PNG named .jpg takes the whole-picture
    // path.
    if (codecs::sniff(as_bytes(data)) != codecs::Format::JPEG) {
        pixels::Image img = TRY(decode_native(path));
        const uint32_t w = img.width, h = img.height;
        return DecodedImage{shrink_to_fit(img, max), w, h};
    }
    auto d = shrink_jpeg(as_bytes(data), max, Turn{});
    if (!d) return fail(text::lossy_utf8(path) + ": " + d.error());
    return d;
}

}  // namespace

std::string preview_hash(std::string_view photo_path) {
    char hex[17];
    return std::string(siphash::to_hex(siphash::hash_path(photo_path), hex));
}

// A photo's files share one stem and differ in the suffix: the hash plus ".jpg" for the thumbnail,
// plus ".r90.jpg" for the copy turned by 90 degrees.
std::filesystem::path hashed_path(const std::filesystem::path& folder, std::string_view photo_path,
                                  std::string_view suffix) {
    return folder / (preview_hash(photo_path) + std::string(suffix));
}

bool is_native_format(std::string_view path) {
    std::string ext = files::extension_lower(path);
    for (std::string_view n : files::NATIVE_EXTENSIONS)
        if (ext == n) return true;
    return false;
}

bool is_jpeg_name(std::string_view path) {
    std::string ext = files::extension_lower(path);
    return ext == "jpg" || ext == "jpe" || ext == "jpeg";
}

std::optional<Size> jpeg_header(const std::string& path) {
    auto fd = fsys::open_regular(path);
    if (!fd) return std::nullopt;
    // Kept on the heap because the reader carries its 64 KiB buffer inside itself. fd is declared
    // first and so outlives it.
    auto reader = std::make_unique<HeaderReader>(fd->get());
    return read_jpeg_header(*reader);
}

// Gives the upright size without decoding the pixels itself. Formats that are not native depend on
// the helper and give nothing without one.
std::optional<Size> dimensions(const std::string& path) {
    if (!is_native_format(path)) {
        engine::ImageHelper* helper = engine::IMAGE_HELPER.get();
        if (!helper) return std::nullopt;
        auto info = helper->info(path, engine::InfoSpeed::fast);
        if (!info) return std::nullopt;
        return Size{info->width, info->height};
    }
    if (is_jpeg_name(path))
        if (auto s = jpeg_header(path)) return s;
    // Also reached by a file with a JPEG name whose header walk failed, for instance one holding
    // another format.
    auto info = codecs::read_info(path);
    if (!info) return std::nullopt;
    if (pixels::swaps_axes(info->orientation)) return Size{info->height, info->width};
    return Size{info->width, info->height};
}

Result<pixels::Image> decode_native(const std::string& path) {
    std::string data = TRY(read_whole(path));
    auto d = codecs::decode(as_bytes(data));
    if (!d) return fail(text::lossy_utf8(path) + ": " + d.error());
    // Orientation 1 and values outside 2 to 8 leave the pixels as they were decoded.
    if (d->orientation >= 2 && d->orientation <= 8) return pixels::apply_orientation(d->image, d->orientation);
    return std::move(d->image);
}

Result<DecodedImage> decode_any(const std::string& path) {
    return route(path, [](const std::string& p) -> Result<DecodedImage> {
        pixels::Image img = TRY(decode_native(p));
        const uint32_t w = img.width, h = img.height;
        return DecodedImage{std::move(img), w, h};
    });
}

Result<DecodedImage> decode_any_fit(const std::string& path, uint32_t max) {
    DecodedImage d = TRY(route(path, [max](const std::string& p) { return decode_native_fit(p, max); }));
    // The native path has already reduced the picture, but a helper's result was asked for at
    // ANALYSIS_EDGE and may exceed max. full_width and full_height keep describing the source.
    if (d.image.width > max || d.image.height > max) d.image = shrink_to_fit(d.image, max);
    return d;
}

// Scales the longer side to max and never enlarges. Each side stays at least 1: 10000 x 3 with max
// 1000 has scale 0.1, and 0.3 would round to 0, so the result is 1000 x 1.
Size fit_size(uint32_t width, uint32_t height, uint32_t max) {
    if (width <= max && height <= max) return {width, height};
    const float scale = static_cast<float>(max) / static_cast<float>(std::max(width, height));
    auto side = [scale](uint32_t v) {
        float r = std::round(static_cast<float>(v) * scale);
        return r < 1 ? 1u : static_cast<uint32_t>(r);
    };
    return {side(width), side(height)};
}

pixels::Image shrink_to_fit(const pixels::Image& img, uint32_t max) {
    // A picture that already fits is returned as a copy with its channels unchanged, not converted
    // to RGB.
    if (img.width <= max && img.height <= max) return img;
    const Size target = fit_size(img.width, img.height, max);
    // Resampling commutes with the conversion to RGB (grey is repeated, alpha dropped),
    // so the smaller image is the one converted.
    if (auto out = pixels::resize(img, target.first, target.second, pixels::Filter::TRIANGLE))
        return pixels::to_rgb8(std::move(*out));
    // A refused buffer: once more with the scale in double precision, as a last resort.
    const double scale = static_cast<double>(max) / static_cast<double>(std::max(img.width, img.height));
    auto side = [scale](uint32_t v) {
        double r = std::round(static_cast<double>(v) * scale);
        return r < 1 ? 1u : static_cast<uint32_t>(r);
    };
    if (auto out = pixels::resize(img, side(img.width), side(img.height), pixels::Filter::TRIANGLE))
        return pixels::to_rgb8(std::move(*out));
    // With both attempts refused, the picture comes back at full size in RGB, so the result can be
    // larger than max.
    return pixels::to_rgb8(img);
}

Result<void> make_thumb(const std::string& photo_path, const std::string& destination) {
    engine::ImageHelper* helper = engine::IMAGE_HELPER.get();
    // A RAW file's embedded preview is tried first, unless the helper insists on handling
    // everything. A missing or undecodable preview falls through to the general decode below.
    if (files::is_raw_extension(files::extension_lower(photo_path)) && (!helper || !helper->always_external())) {
        if (auto p = rawpreview::extract(photo_path)) {
            // The preview's turn came with it; its own EXIF orientation is not applied again.
            const uint32_t o = p->rotation == 90 ? 6 : p->rotation == 180 ? 3 : p->rotation == 270 ? 8 : 1;
            // The clockwise turn is passed as its EXIF equivalent: 90 becomes 6, 180 becomes 3,
            // 270 becomes 8, anything else 1. Once the decode succeeds, a failure to save is
            // returned and not retried by the other route.
            if (auto d = shrink_jpeg(p->jpeg, THUMB_EDGE, Turn{false, o}))
                return save_jpeg(pixels::to_rgb8(std::move(d->image)), destination, THUMB_QUALITY);
        }
    }
    // Decoded straight at the thumbnail's size: nothing else uses this picture.
    DecodedImage d = TRY(decode_any_fit(photo_path, THUMB_EDGE));
    return save_jpeg(d.image, destination, THUMB_QUALITY);
}

Result<void> rotate_copy(const std::string& source, const std::string& destination, uint32_t degrees, int quality) {
    std::string data = TRY(read_whole(source));
    auto d = codecs::decode(as_bytes(data));
    if (!d) return fail(text::lossy_utf8(source) + ": " + d.error());
    // Turns the pixels as stored; an orientation recorded in the source is not applied. The
    // thumbnails passed in by ensure_thumb_fields were saved with their pixels already turned.
    return save_jpeg(pixels::rotate_cw(d->image, degrees), destination, quality);
}

// Files come first and fields last, so a failed decode or write returns before any field has
// changed. An existing thumbnail is taken as it is, without comparing it with the photo.
Result<void> ensure_thumb_fields(const std::string& photo_path, ThumbFields& fields, uint16_t rotation,
                                 const std::filesystem::path& folder) {
    const std::string thumb = hashed_path(folder, photo_path, ".jpg").string();
    if (!fsys::stat(thumb)) TRY(make_thumb(photo_path, thumb));
    std::string shown = thumb;
    if (rotation != 0) {
        const std::string turned = hashed_path(folder, photo_path, ".r" + std::to_string(rotation) + ".jpg").string();
        // Looked up after the thumbnail is in place, so one just made is newer than a leftover
        // turned copy and causes that copy to be made again.
        auto base = fsys::stat(thumb);
        auto copy = fsys::stat(turned);
        // A rotated copy older than its thumbnail was made from an earlier thumbnail.
        if (!copy || (base && older_than(*copy, *base))) TRY(rotate_copy(thumb, turned, rotation, ROTATED_QUALITY));
        shown = turned;
    }
    fields.thumb = text::lossy_utf8(shown);
    // The stored sides reflect the old rotation, so this swap undoes it and the next applies the
    // new one. 3000 x 4000 at 90 going to 180 becomes 4000 x 3000; going to 270 it is swapped
    // twice and stays 3000 x 4000.
    if (fields.rotation % 180 == 90) std::swap(fields.width, fields.height);
    if (rotation % 180 == 90) std::swap(fields.width, fields.height);
    fields.rotation = rotation;
    return {};
}

// The destination is replaced in one step by a rename, so a reader sees the old file or the
// complete new one. The callback writes to fd but must leave it open, as it is closed here. needed
// serves the error texts.
Result<void> write_via_temp(const std::string& destination, const std::function<Result<void>(int fd)>& write,
                            uint64_t needed) {
    // Shared by all threads of the process; together with the process id it keeps simultaneous
    // writes to the same destination on separate temporary files.
    static std::atomic<uint64_t> counter{0};
    const std::string folder(pathorder::parent(destination));
    if (!folder.empty()) {
        if (auto made = fsys::make_dirs(folder, 0700); !made)
            return fail(errors::own_text(made.error(), folder, needed));
    }
    // The temporary file lies beside the destination because a rename cannot cross file systems.
    // For /a/b.jpg, process 42 and counter 0 it is /a/.b.jpg.42.0.tmp; the leading dot makes it an
    // ignored name for the photo walk. The root folder is handled apart to avoid a double slash.
    const std::string tmp = (folder.empty()  ? std::string()
                             : folder == "/" ? folder
                                             : folder + "/") +
                            "." + std::string(pathorder::file_name(destination)) + "." + std::to_string(::getpid()) +
                            "." + std::to_string(counter.fetch_add(1)) + ".tmp";
    auto fd = fsys::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (!fd) return fail(errors::own_text(fd.error(), tmp, needed));
    auto result = [&]() -> Result<void> {
        TRY(write(fd->get()));
        // Closed before the rename, since some file systems report a failed write only at close;
        // the destination is then still untouched.
        if (auto closed = fd->close(); !closed) return fail(errors::own_text(closed.error(), tmp, needed));
        if (auto moved = fsys::rename(tmp, destination); !moved)
            return fail(errors::own_text(moved.error(), destination, needed));
        return {};
    }();
    // Covers a failure of the callback, the close or the rename: the descriptor is released and
    // the temporary file deleted.
    if (!result) {
        *fd = fsys::Fd();
        ::unlink(tmp.c_str());
    }
    return result;
}

Result<void> write_file_via_temp(const std::string& destination, std::span<const uint8_t> bytes, bool sync) {
    return write_via_temp(
        destination,
        [&](int fd) -> Result<void> {
            // The duplicate gives Fd a descriptor of its own to close, leaving the original open
            // for write_via_temp, which still has to close it.
            const fsys::Fd out(::dup(fd), destination);
            if (!out) return fail(errors::own_text(errors::IoError::os(errno), destination, bytes.size()));
            const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            if (auto w = fsys::write_all(out, data); !w)
                return fail(errors::own_text(w.error(), destination, bytes.size()));
            if (!sync) return {};
            // Flushes the data before write_via_temp renames the file, so the new name is not
            // given to contents that are still unwritten. The duplicate refers to the same open
            // file, so syncing it is enough.
            if (auto s = fsys::fsync(out); !s) return fail(errors::own_text(s.error(), destination, bytes.size()));
            return {};
        },
        bytes.size());
}

// Encodes fully in memory first, so an encoding error leaves the disk untouched. Pictures without
// exactly three channels are converted to RGB for the encoder.
Result<void> save_jpeg(const pixels::Image& img, const std::string& destination, int quality) {
    auto bytes =
        img.channels == 3 ? codecs::encode_jpeg(img, quality) : codecs::encode_jpeg(pixels::to_rgb8(img), quality);
    if (!bytes) return fail(bytes.error());
    return write_file_via_temp(destination, *bytes);
}

}  // namespace media
