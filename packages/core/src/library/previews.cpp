/*
 * Turns photos into cached JPEG files and motion clips and answers the path of the file to show. A
 * request for a large preview or a crop first asks whether the cached file still matches its
 * photo. If not, it takes the photo's stamp, renders through the image helper, the RAW file's
 * embedded JPEG or the built-in decoders, and then stamps the result. Renders are made in the
 * photo's upright frame, and the user's rotation is applied afterwards as a separate copy. Besides
 * the files on disk, calls share only the global image helper and a few atomic counters.
 */
#include "library/previews.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/fsys.h"
#include "base/pathorder.h"
#include "base/text.h"
#include "codecs/codecs.h"
#include "engine/engine.h"
#include "library/files.h"
#include "library/media.h"
#include "library/media_facts.h"
#include "library/rawpreview.h"
#include "library/thumbcache.h"

namespace previews {

namespace {

namespace fs = std::filesystem;
using errors::IoError;

// Files stamped under another name read as unstamped, so a change here sends existing previews to
// the modification time rule in is_current.
constexpr const char* kStampAttribute = "user.zephlin.source";
// Stands for a helper without a size limit, or for no helper at all. Being the largest 32-bit
// value, it lets any edge pass the `<= max_edge` test and loses every std::min against LARGE_EDGE.
constexpr uint32_t kNoLimit = std::numeric_limits<uint32_t>::max();
constexpr size_t kCopyBuffer = 8192;

// Size 1234, second 50 and nanosecond 7 give "1234:50.7". The nanoseconds are not padded, so the
// text is fit for comparing for equality, not for reading as a decimal time.
std::string stamp_text(const SourceStamp& s) {
    return std::to_string(s.size) + ":" + std::to_string(s.sec) + "." + std::to_string(s.nsec);
}

// Follows links, so a link whose target is gone counts as missing.
bool file_exists(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// True when `a` was modified before `b` (both must exist).
bool older_than(const fs::path& a, const fs::path& b) {
    // A failed stat answers false, which a caller can't tell from "not older"; large_preview
    // therefore checks that the turned copy exists first.
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    if (sa.st_mtim.tv_sec != sb.st_mtim.tv_sec) return sa.st_mtim.tv_sec < sb.st_mtim.tv_sec;
    return sa.st_mtim.tv_nsec < sb.st_mtim.tv_nsec;
}

// A fresh, exclusively created, hidden sibling of `destination` for a writer that
// insists on a path of its own (the image helper).
Result<std::string> claim_temp(const fs::path& destination) {
    static std::atomic<uint64_t> counter{0};
    for (int attempt = 0;; ++attempt) {
        fs::path temp = destination.parent_path() /
                        ("." + destination.filename().string() + "." + std::to_string(::getpid()) + "." +
                         std::to_string(counter.fetch_add(1)) + ".tmp");
        auto fd = fsys::open(temp.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        if (fd) return temp.string();
        if (fd.error().code != EEXIST || attempt > 100) return fail(errors::own_text(fd.error(), temp.string()));
    }
}

// The helper writes the temporary file; the result becomes `destination` only when it succeeded.
template <typename Render>
Result<void> render_via_temp(const fs::path& destination, Render&& render) {
    std::string temp = TRY(claim_temp(destination));
    auto rendered = render(temp);
    if (rendered) {
        // The temporary file lies in the destination's own folder, so the rename stays within one
        // directory and replaces an older preview in a single step.
        auto moved = fsys::rename(temp, destination.string());
        if (moved) return {};
        // The size has to be read before the unlink below; it goes into the error text, with 0
        // when the file can't be examined.
        auto made = fsys::stat(temp);
        rendered = fail(errors::own_text(moved.error(), destination.string(),
                                         made ? static_cast<uint64_t>(made->st_size) : 0));
    }
    ::unlink(temp.c_str());
    return rendered;
}

Result<void> write_bytes(const fs::path& destination, std::span<const uint8_t> bytes) {
    return media::write_file_via_temp(destination.string(), bytes, true);
}

Result<void> write_jpeg(const fs::path& destination, const pixels::Image& image, int quality) {
    return media::save_jpeg(image, destination.string(), quality);
}

// The RAW file's embedded preview as the large preview: its bytes unchanged when they
// are upright and within the helper's limit, else turned and shrunk.
Result<void> from_embedded(const std::string& path, const fs::path& destination, std::optional<rawpreview::Size> hint,
                           uint32_t max_edge) {
    auto preview = rawpreview::extract(path, hint);
    if (!preview) return fail(text::lossy_utf8(path) + ": no embedded preview");
    // With no limit, an upright 6000x4000 preview is copied byte for byte. The same preview with
    // rotation 90 is decoded, turned and shrunk to a long edge of at most 2560.
    if (preview->rotation == 0 && std::max(preview->width, preview->height) <= max_edge) {
        return write_bytes(destination, preview->jpeg);
    }
    auto decoded = codecs::decode(preview->jpeg);
    if (!decoded) return fail(text::lossy_utf8(path) + ": " + decoded.error());
    pixels::Image upright = pixels::rotate_cw(decoded->image, preview->rotation);
    return write_jpeg(destination, media::shrink_to_fit(upright, std::min(max_edge, LARGE_EDGE)), LARGE_QUALITY);
}

// Tries the sources in order: the embedded preview of a RAW file, the helper, then the built-in
// decoders. A failure in the first two is dropped and the next one gets its turn; an error from
// the built-in decoders is the answer. A helper that is always external skips the embedded
// preview.
Result<void> make_large(const std::string& path, const fs::path& destination, const Look& look) {
    engine::ImageHelper* helper = engine::IMAGE_HELPER.get();
    const std::string ext = files::extension_lower(path);
    const uint32_t max_edge = helper ? helper->max_edge() : kNoLimit;
    if (files::is_raw_extension(ext) && (!helper || !helper->always_external())) {
        std::optional<rawpreview::Size> hint;
        const bool swapped = look.rotation == 90 || look.rotation == 270;
        // Look holds the size as displayed, after the user's rotation, while the extractor wants
        // the upright size. A photo shown as 4000x6000 with rotation 90 gives the hint 6000x4000.
        // A zero side means the size is unknown, and then no hint is passed.
        if (look.width != 0 && look.height != 0) {
            hint = swapped ? rawpreview::Size{look.height, look.width} : rawpreview::Size{look.width, look.height};
        }
        if (from_embedded(path, destination, hint, max_edge)) return {};
    }
    const bool native = media::is_native_format(path);
    if (helper) {
        auto rendered = render_via_temp(destination, [&](const std::string& temp) {
            // Formats the built-in decoders can read are held to LARGE_EDGE here, as in the
            // fallback below; for others the helper gets its own limit.
            return helper->render(path, temp, native ? LARGE_EDGE : max_edge, engine::RenderRange::sdr);
        });
        if (rendered) return {};
    }
    if (native) {
        pixels::Image image = TRY(media::decode_native(path));
        return write_jpeg(destination, media::shrink_to_fit(image, LARGE_EDGE), LARGE_QUALITY);
    }
    return fail(text::lossy_utf8(path) + ": cannot be read on this machine");
}

std::string three_decimals(double v) {
    std::array<char, 64> out{};
    std::snprintf(out.data(), out.size(), "%.3f", v);
    return out.data();
}

// round() with halves away from zero, into an unsigned 32-bit value (saturating; NaN gives 0).
uint32_t round_u32(double v) {
    v = std::round(v);
    // Written as a negated comparison so that NaN, for which every comparison is false, lands here
    // together with zero and negatives.
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}

// The crop cut out of the full decode with the built-in decoders and shrunk to its width.
Result<void> crop_natively(const std::string& path, const fs::path& target, const UprightCrop& crop) {
    // The conversion to RGB fixes three bytes per pixel, on which the offsets in the row copy
    // below rely.
    pixels::Image image = pixels::to_rgb8(TRY(media::decode_native(path)));
    const uint32_t wi = image.width, hi = image.height;
    if (wi == 0 || hi == 0) return fail(text::lossy_utf8(path) + ": the picture is empty");
    auto clamp01 = [](double f) { return std::isnan(f) ? 0.0 : std::clamp(f, 0.0, 1.0); };
    // A crop at the far edge still keeps the last pixel rather than an empty picture.
    uint32_t left = std::min(round_u32(clamp01(crop.rect.x) * wi), wi - 1);
    // The origin is clamped first because the size limits subtract it. For a 4000 pixel wide
    // image, x = 1.0 rounds to 4000, becomes 3999, and leaves a width of exactly 1.
    uint32_t top = std::min(round_u32(clamp01(crop.rect.y) * hi), hi - 1);
    uint32_t width = round_u32(clamp01(crop.rect.w) * wi);
    uint32_t height = round_u32(clamp01(crop.rect.h) * hi);
    width = width == 0 ? 1 : std::min(width, wi - left);
    height = height == 0 ? 1 : std::min(height, hi - top);
    pixels::Image cut = pixels::make(width, height, 3);
    for (uint32_t row = 0; row < height; ++row) {
        // Source and cut each use their own stride, since their rows differ in length.
        const uint8_t* from = image.data.data() + (size_t{top} + row) * image.stride() + size_t{left} * 3;
        std::copy(from, from + size_t{width} * 3, cut.data.data() + size_t{row} * cut.stride());
    }
    const uint32_t out_width = std::max<uint32_t>(crop.out_width, 1);
    // Only ever shrinks; a crop narrower than asked for keeps its own pixels. A 1000x500 cut with
    // an output width of 300 becomes 300x150.
    if (width > out_width) {
        uint32_t out_height = std::max<uint32_t>(round_u32(double(height) * out_width / width), 1);
        cut = TRY(pixels::resize(cut, out_width, out_height, pixels::Filter::CATMULL_ROM));
    }
    return write_jpeg(target, cut, DETAIL_QUALITY);
}

// Counts crops rendered by this process, not cache hits; detail_crop uses it to decide when to
// trim.
std::atomic<uint64_t> crop_counter{0};

}  // namespace

std::optional<SourceStamp> source_stamp(const std::string& photo) {
    struct stat st {};
    if (::stat(photo.c_str(), &st) != 0) return std::nullopt;
    return SourceStamp{static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// The result of setting the attribute is ignored on purpose: without a stamp, is_current falls
// back to comparing modification times.
void stamp(const fs::path& preview, const SourceStamp& source) {
    std::string text = stamp_text(source);
    (void)::setxattr(preview.c_str(), kStampAttribute, text.data(), text.size(), 0);
}

bool is_current(const fs::path& preview, const std::string& photo) {
    struct stat pst {};
    if (::stat(preview.c_str(), &pst) != 0) return false;
    auto source = source_stamp(photo);
    if (!source) return true;
    // Three 64-bit numbers and two separators need at most 62 characters, so a whole stamp fits. A
    // longer attribute makes the read fail and leads to the time comparison.
    std::array<char, 96> recorded{};
    ssize_t n = ::getxattr(preview.c_str(), kStampAttribute, recorded.data(), recorded.size());
    // Tests for equality, not for newer, so a photo replaced by one with an earlier modification
    // time also makes the preview stale.
    if (n >= 0) return std::string_view(recorded.data(), static_cast<size_t>(n)) == stamp_text(*source);
    // Made without a stamp (by a scan, or where the file system keeps no attributes).
    if (pst.st_mtim.tv_sec != source->sec) return pst.st_mtim.tv_sec > source->sec;
    // Equal times count as current.
    return pst.st_mtim.tv_nsec >= source->nsec;
}

// Judges by the extension alone; the content is not looked at.
bool is_direct_format(std::string_view path) {
    static constexpr std::array<std::string_view, 14> direct = {"jpg", "jpe", "jpeg", "png",  "gif",  "bmp",  "tif",
                                                                "tiff", "webp", "heic", "heif", "avif", "jxl", "svg"};
    const std::string ext = files::extension_lower(path);
    return std::find(direct.begin(), direct.end(), ext) != direct.end();
}

Result<std::string> large_preview(const fs::path& previews_folder, const std::string& path, bool full, bool allowed,
                                  const Look& look) {
    const fs::path folder = previews_folder / "large";
    if (auto made = fsys::make_dirs(folder.string(), 0777); !made) return fail(made.error().text());
    if (look.rotation == 0 && full && allowed && is_direct_format(path)) {
        struct stat st {};
        // Only a regular file is handed to the page to load as it is.
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) < DIRECT_LIMIT)
            return path;
    }
    const fs::path base = media::hashed_path(folder, path, ".l.jpg");
    const fs::path turned = media::hashed_path(folder, path, ".l.r" + std::to_string(look.rotation) + ".jpg");
    engine::ImageHelper* helper = engine::IMAGE_HELPER.get();
    // A cached preview may be larger than the present helper's limit. Removing it makes the
    // is_current check below fail, so it is rendered again within the limit.
    if (file_exists(base) && helper && !media::is_native_format(path) && helper->max_edge() != kNoLimit) {
        auto info = codecs::read_info(base);
        if (info && std::max(info->width, info->height) > helper->max_edge()) {
            ::unlink(base.c_str());
            ::unlink(turned.c_str());
        }
    }
    if (!is_current(base, path)) {
        // Taken before rendering: if the photo changes meanwhile, the preview carries the old
        // stamp and the next request makes it again. Stamping the later state would hide the
        // change.
        auto source = source_stamp(path);
        TRY(make_large(path, base, look));
        if (source) stamp(base, *source);
    }
    if (look.rotation == 0) return text::lossy_utf8(base.string());
    // The turned copy has no stamp of its own. It follows the base file, so a newly made base
    // outdates it.
    if (!file_exists(turned) || older_than(turned, base)) {
        TRY(media::rotate_copy(base.string(), turned.string(), look.rotation, LARGE_QUALITY));
    }
    return text::lossy_utf8(turned.string());
}

// The suffix is part of the cache key. A rect of 0.125, 0.25, 0.5, 0.5 with width 800 and rotation
// 90 gives ".d0.125-0.250-0.500-0.500-800-r90.jpg"; rects that agree to three decimals share one
// file.
std::string detail_suffix(const Rect& r, uint32_t out_width, uint16_t rotation) {
    std::string s = ".d" + three_decimals(r.x) + "-" + three_decimals(r.y) + "-" + three_decimals(r.w) + "-" +
                    three_decimals(r.h) + "-" + std::to_string(out_width);
    if (rotation != 0) s += "-r" + std::to_string(rotation);
    return s + ".jpg";
}

UprightCrop upright_crop(const Rect& r, uint32_t out_width, const Look& look) {
    // After a quarter turn the upright crop's width becomes the displayed height, so it is scaled
    // from the crop's proportions. For a photo shown at 3000x4000, w = 0.5, h = 0.25 and an output
    // width of 600, the crop is 1500x1000 and the result is 400. The tiny lower bound keeps the
    // divisor above zero.
    auto turned_width = [&] {
        const double wide = std::max(r.w * look.width, 0.000001);
        return std::max<uint32_t>(round_u32(r.h * look.height * out_width / wide), 1);
    };
    switch (look.rotation) {
        case 0: return {r, out_width};
        // Undoes a clockwise quarter turn: the displayed y runs along the upright x, and the
        // displayed x runs backwards along the upright y. The rect 0.1, 0.2, 0.3, 0.4 becomes 0.2,
        // 0.6, 0.4, 0.3.
        case 90: return {{r.y, 1 - r.x - r.w, r.h, r.w}, turned_width()};
        case 180: return {{1 - r.x - r.w, 1 - r.y - r.h, r.w, r.h}, out_width};
        // Handles 270, and any other value the cases above don't name.
        default: return {{1 - r.y - r.h, r.x, r.h, r.w}, turned_width()};
    }
}

Result<std::string> detail_crop(const fs::path& previews_folder, const std::string& path, const Rect& rect,
                                uint32_t out_width, const Look& look) {
    const fs::path folder = previews_folder / "detail";
    if (auto made = fsys::make_dirs(folder.string(), 0777); !made) return fail(made.error().text());
    const fs::path crop_file = media::hashed_path(folder, path, detail_suffix(rect, out_width, look.rotation));
    if (is_current(crop_file, path)) return text::lossy_utf8(crop_file.string());

    auto source = source_stamp(path);
    const UprightCrop crop = upright_crop(rect, out_width, look);
    // The upright crop of a turned photo goes through a file of this call's own.
    fs::path target = crop_file;
    if (look.rotation != 0) {
        static std::atomic<uint64_t> intermediates{0};
        target = folder / ("." + crop_file.stem().string() + "." + std::to_string(::getpid()) + "." +
                           std::to_string(intermediates.fetch_add(1)) + ".raw.jpg");
    }
    // Unlike make_large, a helper that fails ends the call; the built-in decoders serve only when
    // there is no helper.
    if (engine::ImageHelper* helper = engine::IMAGE_HELPER.get()) {
        TRY(render_via_temp(target, [&](const std::string& temp) {
            return helper->render_region(path, temp, engine::Region{crop.rect.x, crop.rect.y, crop.rect.w, crop.rect.h},
                                         crop.out_width);
        }));
    } else {
        TRY(crop_natively(path, target, crop));
    }
    if (look.rotation != 0) {
        // The result is held until the intermediate file is unlinked, so an error doesn't leave
        // that file behind.
        auto turned = media::rotate_copy(target.string(), crop_file.string(), look.rotation, DETAIL_QUALITY);
        ::unlink(target.c_str());
        TRY(std::move(turned));
    }
    if (source) stamp(crop_file, *source);
    // fetch_add answers the value before the addition, so 23 is the 24th crop and 47 the 48th.
    if (crop_counter.fetch_add(1) % 24 == 23) thumbcache::trim_detail(previews_folder);
    return text::lossy_utf8(crop_file.string());
}

Result<std::string> motion_clip(const fs::path& previews_folder, const std::string& path) {
    const fs::path clip = media::hashed_path(previews_folder, path, ".m.mp4");
    if (file_exists(clip)) return text::lossy_utf8(clip.string());
    auto video = media::motion_photo(path);
    if (!video) return fail("this photo has no motion clip");
    // Opened before any output is begun, so an unreadable photo fails without a clip being
    // started.
    auto photo = fsys::open_regular(path);
    if (!photo) return fail(photo.error().text());
    auto copy = [&](int fd) -> Result<void> {
        // `out` closes what it owns, so it gets a duplicate and the caller's descriptor stays
        // open.
        fsys::Fd out(::dup(fd), clip.string());
        if (!out) return fail(errors::own_text(IoError::os(errno), clip.string(), video->length));
        std::array<char, kCopyBuffer> buffer{};
        uint64_t offset = video->start;
        uint64_t left = video->length;
        while (left > 0) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
            // Reads at an explicit offset and may return less than asked; the counters therefore
            // advance by `n`, not by `want`. With full reads, a 20000 byte clip takes steps of
            // 8192, 8192 and 3616.
            ssize_t n = ::pread(photo->get(), buffer.data(), want, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(IoError::os(errno).text());
            // The photo was cut short since its video was found: a shorter clip is not the clip.
            if (n == 0) return fail(text::lossy_utf8(path) + ": the motion clip ends before its announced length");
            if (auto w = fsys::write_all(out, std::string_view(buffer.data(), static_cast<size_t>(n))); !w) {
                return fail(errors::own_text(w.error(), clip.string(), video->length));
            }
            offset += static_cast<uint64_t>(n);
            left -= static_cast<uint64_t>(n);
        }
        return {};
    };
    TRY(media::write_via_temp(clip.string(), copy, video->length));
    return text::lossy_utf8(clip.string());
}

}  // namespace previews
