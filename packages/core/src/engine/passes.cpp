/*
 * Runs per-photo work in parallel by giving each input index its own slot in a vector sized
 * beforehand, so results need no lock and keep the input order. An element that fails leaves its
 * slot empty or false and the others go on; clip_pass alone then drops the empty slots. For the
 * search index, clip_pass decodes a thumbnail, embeds it when asked and passes the picture to
 * colour_signature, which counts the bins that colour_bin assigns to a reduced copy.
 */
#include "engine/passes.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "base/fsys.h"
#include "base/text.h"
#include "codecs/codecs.h"
#include "library/media.h"
#include "library/previews.h"

namespace engine {

namespace {

// Runs f(i) for every index on the calling thread's data-parallel pool.
template <typename F>
void for_each_index(size_t n, F&& f) {
    // Returns once every index is done. Calls of f overlap on several threads, so f may write only
    // to its own slot or to data that is locked or atomic.
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i != r.end(); ++i) f(i);
    });
}

bool file_exists(const std::filesystem::path& p) {
    // With an error code the check does not throw on a file system error; it answers false, and
    // the file counts as missing.
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

constexpr uint32_t kSignatureSide = 48;
// First and last index of the centre, both included: 9 to 38 is 30 of the 48 columns or rows, with
// 9 left on each side.
constexpr uint32_t kCentreFirst = 9, kCentreLast = 38;

}  // namespace

std::vector<bool> dims_pass(const std::vector<std::string>& paths, const std::vector<bool>& known) {
    // Bytes rather than vector<bool>, whose packed bits share memory, so that writes to
    // neighbouring elements from two threads would race.
    std::vector<char> readable(paths.size(), 0);
    for_each_index(paths.size(), [&](size_t i) {
        // `known` may be shorter than `paths`; what lies beyond its end is probed. A known photo's
        // file is not opened.
        readable[i] = (i < known.size() && known[i]) || media::dimensions(paths[i]).has_value();
    });
    return std::vector<bool>(readable.begin(), readable.end());
}

std::vector<std::optional<photo::Photo>> thumbs_pass(const std::vector<photo::Photo>& photos,
                                                     const std::filesystem::path& previews_folder) {
    std::vector<std::optional<photo::Photo>> out(photos.size());
    for_each_index(photos.size(), [&](size_t i) {
        const photo::Photo& p = photos[i];
        if (!p.thumb.empty() && file_exists(p.thumb)) {
            out[i] = p;
            return;
        }
        const std::filesystem::path thumb = media::hashed_path(previews_folder, p.path, ".jpg");
        // A file already at the hashed path is reused, so only the record needs mending in that
        // case.
        if (!file_exists(thumb) && !media::make_thumb(p.path, thumb.string())) return;
        photo::Photo copy = p;
        // Only an unrotated photo takes the plain file's path. A rotated one goes through
        // ensure_thumb with its rotation, and a failure there leaves the slot empty.
        if (copy.rotation != 0) {
            if (!media::ensure_thumb(copy, copy.rotation, previews_folder)) return;
        } else {
            copy.thumb = text::lossy_utf8(thumb.string());
        }
        out[i] = std::move(copy);
    });
    return out;
}

uint64_t probe_step(uint64_t total) {
    // 5000 photos give a step of 100; 600 would give 12, raised to 20.
    return std::max<uint64_t>(total / 50, 20);
}

std::vector<std::optional<ProbeFile>> probe_folder(const std::vector<ProbeElement>& elements, const Engine& engine,
                                                   std::atomic<uint64_t>& done, uint64_t step, uint64_t total) {
    std::vector<std::optional<ProbeFile>> out(elements.size());
    // Counting and reporting go together under one lock, so that the page never sees a
    // smaller count after a larger one.
    std::mutex progress;
    for_each_index(elements.size(), [&](size_t i) {
        const ProbeElement& e = elements[i];
        auto dims = e.dims ? e.dims : media::dimensions(e.path);
        {
            std::lock_guard lock(progress);
            // Unreadable elements count too, so `done` can reach `total`. The counter belongs to
            // the caller and may start above zero; a step of 0 leaves only the report at `total`.
            const uint64_t now = done.fetch_add(1) + 1;
            if ((step != 0 && now % step == 0) || now == total) emit_progress(engine, "probe-progress", now, total);
        }
        if (dims) out[i] = ProbeFile{text::lossy_utf8(e.path), dims->first, dims->second, e.cached};
    });
    return out;
}

std::vector<std::optional<std::string>> preview_thumbs(const std::vector<std::string>& paths,
                                                       const std::filesystem::path& previews_folder) {
    std::vector<std::optional<std::string>> out(paths.size());
    for_each_index(paths.size(), [&](size_t i) {
        const std::filesystem::path thumb = media::hashed_path(previews_folder, paths[i], ".jpg");
        if (!previews::is_current(thumb, paths[i])) {
            // The photo's state before the decode: a change while it runs makes it stale again.
            auto source = previews::source_stamp(paths[i]);
            if (!media::make_thumb(paths[i], thumb.string())) return;
            // Without a readable source stamp the new thumbnail is still returned, just not
            // stamped.
            if (source) previews::stamp(thumb, *source);
        }
        out[i] = text::lossy_utf8(thumb.string());
    });
    return out;
}

// Works on hue, saturation and brightness, testing the colourless cases before the hue. (200, 200,
// 200) has brightness 0.784 and no saturation, so it is white (8); (128, 128, 128) is too dark for
// that and gets -1. (255, 128, 0) has a hue of about 30 and lands in bin 1.
int colour_bin(uint8_t r8, uint8_t g8, uint8_t b8) {
    const float r = r8 / 255.0f, g = g8 / 255.0f, b = b8 / 255.0f;
    const float mx = std::max({r, g, b}), mn = std::min({r, g, b});
    if (mx <= 0 || mx < 0.16f) return 9;
    const float s = (mx - mn) / mx;
    if (s < 0.16f) return mx > 0.78f ? 8 : -1;
    if (mx < 0.2f || s < 0.3f) return -1;
    // Above zero here, because a saturation under 0.3 has already returned; the divisions below
    // rely on it.
    const float d = mx - mn;
    float h = 0;
    if (mx == r) {
        h = 60.0f * std::fmod((g - b) / d, 6.0f);
    } else if (mx == g) {
        h = 60.0f * ((b - r) / d + 2.0f);
    } else {
        h = 60.0f * ((r - g) / d + 4.0f);
    }
    // fmod keeps the sign, so a red with more blue than green comes out negative: (255, 0, 128)
    // gives about -30, which becomes 330 and bin 7.
    if (h < 0) h += 360.0f;
    // Red lies on both sides of 0 degrees, hence the two-sided test; the later tests rely on their
    // rising order.
    if (h < 12 || h >= 345) return 0;
    if (h < 40) return 1;
    if (h < 68) return 2;
    if (h < 165) return 3;
    if (h < 200) return 4;
    if (h < 255) return 5;
    if (h < 300) return 6;
    return 7;
}

ColourSignature colour_signature(const pixels::Image& image) {
    ColourSignature sig{};
    auto small = pixels::resize(pixels::to_rgb8(image), kSignatureSide, kSignatureSide, pixels::Filter::TRIANGLE);
    // A failed resize yields a signature of zeros.
    if (!small) return sig;
    std::array<uint32_t, 10> all{}, border{};
    uint32_t n_all = 0, n_border = 0;
    for (uint32_t y = 0; y < kSignatureSide; ++y) {
        for (uint32_t x = 0; x < kSignatureSide; ++x) {
            const uint8_t* px = small->data.data() + (size_t(y) * kSignatureSide + x) * 3;
            const bool edge = x < kCentreFirst || x > kCentreLast || y < kCentreFirst || y > kCentreLast;
            ++n_all;
            n_border += edge;
            const int bin = colour_bin(px[0], px[1], px[2]);
            // A pixel without a bin is already in the totals, so the shares of a greyish picture
            // add up to less than the whole.
            if (bin < 0) continue;
            ++all[bin];
            if (edge) ++border[bin];
        }
    }
    auto share = [](uint32_t count, uint32_t total) {
        // Scales a share to 0..255: 576 of the 2304 pixels is a quarter, 63.75, stored as 64.
        const double v = std::round(double(count) / double(std::max(total, 1u)) * 255.0);
        return static_cast<uint8_t>(std::min(v, 255.0));
    };
    for (size_t k = 0; k < 10; ++k) {
        // Entries 0 to 9 are shares of the whole picture, 10 to 19 shares of the border pixels
        // alone.
        sig[k] = share(all[k], n_all);
        sig[10 + k] = share(border[k], n_border);
    }
    return sig;
}

std::vector<SearchResult> clip_pass(const std::vector<SearchElement>& elements, const analyze::ImageScorer* scorer) {
    std::vector<std::optional<SearchResult>> slots(elements.size());
    for_each_index(elements.size(), [&](size_t i) {
        const SearchElement& e = elements[i];
        auto bytes = fsys::read_file(e.thumb);
        if (!bytes) return;
        auto decoded = codecs::decode(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
        if (!decoded) return;
        SearchResult r{e.path, std::nullopt, e.size, e.mtime, {}};
        // Without a usable scorer the element still gets its signature, with no embedding. If
        // scoring is tried and fails, the whole element is dropped.
        if (scorer && *scorer && e.needs_embedding) {
            auto scored = (*scorer)(decoded->image);
            if (!scored) return;
            r.embedding = std::move(scored->embedding);
        }
        r.signature = colour_signature(decoded->image);
        slots[i] = std::move(r);
    });
    // The result can be shorter than the input, so callers must match by path and not by index.
    std::vector<SearchResult> out;
    for (auto& s : slots) {
        if (s) out.push_back(std::move(*s));
    }
    return out;
}

}  // namespace engine
