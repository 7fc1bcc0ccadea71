/*
 * Does the pixel work behind the decoders: size limits, target sizes, resampling, turning and
 * channel reordering. Resizing runs in two passes, across and then down, each driven by a table of
 * fixed-point weights from tent_taps. Apart from the tables, state is not kept between calls, and
 * each operation returns a new picture or hands back the one it was given.
 */
#include "pixels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/image_header.h"

namespace image {

std::optional<Pixels> make_pixels(int w, int h, int channels) {
    // The product is taken in 64 bits, since two valid int sides can overflow an int.
    if (w <= 0 || h <= 0 || static_cast<std::int64_t>(w) * h > kMaxDecodePixels) return std::nullopt;
    Pixels p;
    p.w = w;
    p.h = h;
    p.channels = channels;
    p.data.assign(static_cast<std::size_t>(w) * h * channels, 0);
    return p;
}

std::int64_t pixel_cap(std::uint64_t file_bytes) { return common::claimed_pixel_cap(file_bytes, kMaxDecodePixels); }

std::pair<int, int> fit_size(int uw, int uh, std::int64_t max) {
    int longest = std::max(uw, uh);
    // For 4000 × 3000 and a max of 1000 the scale is 0.25, giving 1000 × 750. A 10000 × 10 strip
    // at max 100 would round to a height of 0, so it is held at 1.
    if (max < uw || max < uh) {
        double s = static_cast<double>(std::min<std::int64_t>(longest, max)) / std::max(longest, 1);
        int w = std::max(static_cast<int>(std::round(s * uw)), 1);
        int h = std::max(static_cast<int>(std::round(s * uh)), 1);
        return {w, h};
    }
    return {uw, uh};
}

namespace {

// Taps of one output position along one axis, in 14-bit fixed point summing to 1 << 14.
struct Taps {
    // First source index that contributes to each output position.
    std::vector<int> start;
    std::vector<int> count;
    // One row of max_count entries per output position; entries past that position's count stay 0.
    std::vector<std::int32_t> weights;
    int max_count = 0;
};

// Builds the weights for resampling src_len samples to dst_len; both must be at least 1.
Taps tent_taps(int src_len, int dst_len) {
    Taps t;
    const double scale = static_cast<double>(src_len) / dst_len;
    // When shrinking, the tent widens with the scale so that every source pixel contributes; when
    // enlarging it stays at 1, which is linear interpolation.
    const double support = std::max(scale, 1.0);
    const int span = static_cast<int>(std::ceil(support)) * 2 + 2;
    t.max_count = span;
    t.start.resize(dst_len);
    t.count.resize(dst_len);
    t.weights.assign(static_cast<std::size_t>(dst_len) * span, 0);
    std::vector<double> w(span);
    for (int o = 0; o < dst_len; ++o) {
        // Pixel centres lie at half positions: going from 4 to 2 samples, output 0 is centred on
        // 1.0, between source pixels 0 and 1.
        const double center = (o + 0.5) * scale;
        int lo = std::max(0, static_cast<int>(std::floor(center - support)));
        int hi = std::min(src_len - 1, static_cast<int>(std::ceil(center + support)));
        double total = 0;
        int first = -1, n = 0;
        for (int i = lo; i <= hi && n < span; ++i) {
            double d = std::abs(i + 0.5 - center) / support;
            // Pixels before the tent are skipped; once inside it, the first one outside ends the
            // run, as later ones are only farther away.
            if (d >= 1) {
                if (first >= 0) break;
                continue;
            }
            if (first < 0) first = i;
            w[n++] = 1 - d;
            total += 1 - d;
        }
        if (first < 0) {  // cannot happen for a real scale, but keep the pixel defined
            first = std::clamp(static_cast<int>(center), 0, src_len - 1);
            w[0] = 1;
            n = 1;
            total = 1;
        }
        t.start[o] = first;
        t.count[o] = n;
        std::int32_t sum = 0;
        for (int k = 0; k < n; ++k) {
            auto q = static_cast<std::int32_t>(std::lround(w[k] / total * (1 << 14)));
            t.weights[static_cast<std::size_t>(o) * span + k] = q;
            sum += q;
        }
        // The first tap takes the rounding error so that flat areas keep their value. Going from 4
        // to 2, output 0 has tents 0.75, 0.75 and 0.25, rounded to 7022, 7022 and 2341; they sum
        // to 16385, so the first becomes 7021.
        t.weights[static_cast<std::size_t>(o) * span] += (1 << 14) - sum;
    }
    return t;
}

inline std::uint8_t clamp8(std::int32_t v) {
    // Adding half of 1 << 14 before the shift rounds to nearest instead of down.
    v = (v + (1 << 13)) >> 14;
    return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Resamples each row on its own. C must equal the channel count of both pictures, and dst must
// already be allocated with the height of src.
template <int C>
void horizontal(const Pixels& src, Pixels& dst, const Taps& t) {
    for (int y = 0; y < src.h; ++y) {
        const std::uint8_t* row = src.data.data() + static_cast<std::size_t>(y) * src.w * C;
        std::uint8_t* out = dst.data.data() + static_cast<std::size_t>(y) * dst.w * C;
        for (int x = 0; x < dst.w; ++x) {
            const std::int32_t* wt = &t.weights[static_cast<std::size_t>(x) * t.max_count];
            const std::uint8_t* p = row + static_cast<std::size_t>(t.start[x]) * C;
            std::int32_t acc[C] = {};
            for (int k = 0; k < t.count[x]; ++k, p += C)
                for (int c = 0; c < C; ++c) acc[c] += wt[k] * p[c];
            for (int c = 0; c < C; ++c) out[x * C + c] = clamp8(acc[c]);
        }
    }
}

// Adds whole weighted source rows into one accumulator row instead of walking down columns, which
// reads memory in order and works for any channel count.
void vertical(const Pixels& src, Pixels& dst, const Taps& t) {
    const std::size_t stride = static_cast<std::size_t>(src.w) * src.channels;
    std::vector<std::int32_t> acc(stride);
    for (int y = 0; y < dst.h; ++y) {
        std::fill(acc.begin(), acc.end(), 0);
        const std::int32_t* wt = &t.weights[static_cast<std::size_t>(y) * t.max_count];
        for (int k = 0; k < t.count[y]; ++k) {
            const std::uint8_t* row = src.data.data() + static_cast<std::size_t>(t.start[y] + k) * stride;
            const std::int32_t wk = wt[k];
            for (std::size_t i = 0; i < stride; ++i) acc[i] += wk * row[i];
        }
        std::uint8_t* out = dst.data.data() + static_cast<std::size_t>(y) * stride;
        for (std::size_t i = 0; i < stride; ++i) out[i] = clamp8(acc[i]);
    }
}

}  // namespace

// A pass is skipped when its side already matches. Between the passes the picture is rounded to 8
// bits.
Pixels resize_tent(const Pixels& src, int w, int h) {
    if (src.w == w && src.h == h) return src;
    Pixels mid{w, src.h, src.channels, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * src.h * src.channels)};
    if (src.w == w) {
        mid = src;
    } else {
        Taps tx = tent_taps(src.w, w);
        if (src.channels == 4)
            horizontal<4>(src, mid, tx);
        else
            horizontal<3>(src, mid, tx);
    }
    if (src.h == h) return mid;
    Pixels out{w, h, src.channels, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * src.channels)};
    vertical(mid, out, tent_taps(src.h, h));
    return out;
}

// Walks the output and looks up the stored pixel for each position. For orientation 6 and a stored
// 4 × 3 picture the output is 3 × 4, and its top-left pixel comes from sx = 0, sy = 2, the stored
// bottom-left.
Pixels orient(Pixels src, int o) {
    if (o < 2 || o > 8) return src;
    const int w = src.w, h = src.h, c = src.channels;
    const bool swap = o >= 5;
    Pixels out{swap ? h : w, swap ? w : h, c, std::vector<std::uint8_t>(src.data.size())};
    for (int y = 0; y < out.h; ++y) {
        std::uint8_t* dst = out.data.data() + static_cast<std::size_t>(y) * out.w * c;
        for (int x = 0; x < out.w; ++x) {
            int sx, sy;
            switch (o) {
                case 2: sx = w - 1 - x, sy = y; break;
                case 3: sx = w - 1 - x, sy = h - 1 - y; break;
                case 4: sx = x, sy = h - 1 - y; break;
                case 5: sx = y, sy = x; break;
                case 6: sx = y, sy = h - 1 - x; break;
                case 7: sx = w - 1 - y, sy = h - 1 - x; break;
                default: sx = w - 1 - y, sy = x; break;
            }
            std::memcpy(dst + x * c, src.data.data() + (static_cast<std::size_t>(sy) * w + sx) * c, c);
        }
    }
    return out;
}

// The source must have four channels; alpha is dropped, not blended.
Pixels bgra_to_rgb(const Pixels& src) {
    Pixels out{src.w, src.h, 3, std::vector<std::uint8_t>(static_cast<std::size_t>(src.w) * src.h * 3)};
    const std::uint8_t* s = src.data.data();
    std::uint8_t* d = out.data.data();
    for (std::size_t i = 0, n = static_cast<std::size_t>(src.w) * src.h; i < n; ++i, s += 4, d += 3) {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
    }
    return out;
}

}  // namespace image
