/*
 * Resamples, converts, blurs and turns in-memory images. A resize goes through resample: check
 * compares the buffer with its size, RowResizer::make builds one Taps table per axis, and the
 * source rows are then pushed from top to bottom. Each pushed row is added to the output rows
 * still open; when one has its last tap, finish_row runs the horizontal taps over it and stores
 * it, and take or take_float moves the buffer out. The blur works apart from this, with its own
 * ring of rows, and the orientation code copies pixel by pixel. Sums stay in float, and to_u8
 * turns them into bytes.
 */
#include "library/pixels.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace pixels {

namespace {

// Rounded with halves away from zero, then clamped to 0..255 (NaN gives 0). Every
// pixel of every resize and blur passes here, so it stays clear of a call into libm:
// within the range the truncating conversion is exact, and so is what it leaves.
uint8_t to_u8(float v) {
    // The test is negated so that NaN, for which every comparison is false, also ends here.
    if (!(v >= 0.5f)) return 0;
    // 254.5 is the smallest value that rounds to 255. Returning here also keeps huge values and
    // infinity away from the int conversion below, which is undefined for what an int cannot hold.
    if (v >= 254.5f) return 255;
    // Example: 2.5 gives whole = 2 and a remainder of 0.5, so 3; 2.25 leaves 0.25 and stays 2.
    const int whole = static_cast<int>(v);
    return static_cast<uint8_t>(whole + (v - static_cast<float>(whole) >= 0.5f ? 1 : 0));
}

// Weight of a sample at distance x from the centre, in units of the unscaled filter. Catmull-Rom
// gives 1 at 0, 0.5625 at 0.5, 0 at 1 and -0.0625 at 1.5; the negative part is what lets results
// overshoot the source range.
float kernel(Filter f, double x) {
    x = std::fabs(x);
    if (f == Filter::TRIANGLE) return x < 1.0 ? static_cast<float>(1.0 - x) : 0.0f;
    // Catmull-Rom: the cubic convolution with B = 0, C = 0.5.
    if (x < 1.0) return static_cast<float>((1.5 * x - 2.5) * x * x + 1.0);
    if (x < 2.0) return static_cast<float>(((-0.5 * x + 2.5) * x - 4.0) * x + 2.0);
    return 0.0f;
}

// Distance beyond which kernel is zero. The two must agree: a smaller value here would cut off
// samples that still have weight.
double support_of(Filter f) {
    return f == Filter::TRIANGLE ? 1.0 : 2.0;
}

// The taps of a one-dimensional resampling from `src` to `dst` samples: for output i,
// weights w[offset[i] .. offset[i+1]) over source samples start[i], start[i]+1, ...
struct Taps {
    // First source sample of each output; its further taps follow without gaps.
    std::vector<uint32_t> start;
    // Holds dst + 1 entries, so offset[i + 1] - offset[i] is the tap count of the last output too.
    std::vector<uint32_t> offset;
    std::vector<float> w;
};

// Both sizes must be nonzero, which RowResizer::make checks first. Example, triangle, 4 samples to
// 2: ratio, scale and support are 2 and output 0 has its centre at 1, so samples 0, 1 and 2 get
// 0.75, 0.75 and 0.25. Divided by their sum of 1.75, they become about 0.429, 0.429 and 0.143.
Taps make_taps(uint32_t src, uint32_t dst, Filter f) {
    Taps t;
    t.start.resize(dst);
    t.offset.resize(size_t{dst} + 1);
    const double ratio = static_cast<double>(src) / dst;
    // Shrinking stretches the kernel by the ratio; enlarging keeps it at its own width, as a
    // narrower one could fall between two samples.
    const double scale = std::max(ratio, 1.0);
    const double support = support_of(f) * scale;
    std::vector<float> row;
    for (uint32_t i = 0; i < dst; ++i) {
        // Samples sit at the middle of their cells, hence the halves here and in the kernel's
        // argument. Without them the picture would shift when its size changes.
        const double center = (i + 0.5) * ratio;
        // Taps that would lie outside the source are dropped, not replaced by the edge sample;
        // dividing by the sum makes up for the lost weight.
        int64_t lo = std::max<int64_t>(0, static_cast<int64_t>(std::floor(center - support)));
        int64_t hi = std::min<int64_t>(src, static_cast<int64_t>(std::ceil(center + support)));
        row.clear();
        double sum = 0;
        for (int64_t j = lo; j < hi; ++j) {
            float k = kernel(f, (static_cast<double>(j) + 0.5 - center) / scale);
            row.push_back(k);
            sum += k;
        }
        // Zero weights at the ends cost time and change nothing.
        size_t a = 0, b = row.size();
        while (a < b && row[a] == 0.0f) ++a;
        while (b > a && row[b - 1] == 0.0f) --b;
        t.offset[i] = static_cast<uint32_t>(t.w.size());
        // With no usable weight the output copies the sample under its centre. This avoids a
        // division by zero and leaves every output with at least one tap.
        if (a == b || sum == 0.0) {
            t.start[i] = static_cast<uint32_t>(std::clamp<int64_t>(static_cast<int64_t>(center), 0, src - 1));
            t.w.push_back(1.0f);
            continue;
        }
        t.start[i] = static_cast<uint32_t>(lo + static_cast<int64_t>(a));
        // The weights of one output then add up to 1, within float precision, so an even area
        // keeps its value, at the borders as well.
        for (size_t j = a; j < b; ++j) t.w.push_back(static_cast<float>(row[j] / sum));
    }
    t.offset[dst] = static_cast<uint32_t>(t.w.size());
    return t;
}

// Horizontal pass: rows of `in` (src_w wide) into rows of `out` (dst_w wide), floats.
template <int C, typename T>
void pass_h(const T* in, uint32_t src_w, uint32_t rows, const Taps& t, uint32_t dst_w, float* out) {
    for (uint32_t y = 0; y < rows; ++y) {
        const T* src = in + size_t{y} * src_w * C;
        float* dst = out + size_t{y} * dst_w * C;
        for (uint32_t x = 0; x < dst_w; ++x) {
            // The channel count is a template argument, so this array and the inner loops have a
            // size fixed at compile time.
            float acc[C] = {};
            const T* p = src + size_t{t.start[x]} * C;
            for (uint32_t k = t.offset[x]; k < t.offset[x + 1]; ++k, p += C) {
                const float w = t.w[k];
                for (int c = 0; c < C; ++c) acc[c] += w * static_cast<float>(p[c]);
            }
            for (int c = 0; c < C; ++c) dst[size_t{x} * C + c] = acc[c];
        }
    }
}

template <typename T>
void run_h(int channels, const T* in, uint32_t src_w, uint32_t rows, const Taps& t, uint32_t dst_w, float* out) {
    // Turns the run-time channel count into the template argument. Anything outside 1 to 3 is
    // handled as 4, so the count must have been checked before.
    switch (channels) {
        case 1:
            pass_h<1>(in, src_w, rows, t, dst_w, out);
            break;
        case 2:
            pass_h<2>(in, src_w, rows, t, dst_w, out);
            break;
        case 3:
            pass_h<3>(in, src_w, rows, t, dst_w, out);
            break;
        default:
            pass_h<4>(in, src_w, rows, t, dst_w, out);
            break;
    }
}

template <typename Img>
Result<void> check(const Img& img, uint32_t width, uint32_t height) {
    if (img.width == 0 || img.height == 0 || width == 0 || height == 0) return fail("resize: empty image");
    if (img.channels < 1 || img.channels > 4) return fail("resize: unsupported channel count");
    // resample steps through the buffer by width and channels alone, so a shorter one would be
    // read past its end. The product is formed in size_t, since 32 bits could overflow.
    if (img.data.size() != size_t{img.width} * img.height * img.channels) return fail("resize: buffer size mismatch");
    return {};
}

// Source coordinates of output (x, y) under an EXIF orientation of a w x h image.
inline void source_of(uint32_t o, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t& sx, uint32_t& sy) {
    // Maps backwards, from output to source; w and h are the source's own sizes. Example,
    // orientation 6 with a 4 x 3 source: output (0, 0) reads source (0, 2), so the bottom left
    // corner moves to the top left, a clockwise quarter turn.
    switch (o) {
        case 2:
            sx = w - 1 - x;
            sy = y;
            break;
        case 3:
            sx = w - 1 - x;
            sy = h - 1 - y;
            break;
        case 4:
            sx = x;
            sy = h - 1 - y;
            break;
        case 5:
            sx = y;
            sy = x;
            break;
        case 6:
            sx = y;
            sy = h - 1 - x;
            break;
        case 7:
            sx = w - 1 - y;
            sy = h - 1 - x;
            break;
        case 8:
            sx = w - 1 - y;
            sy = x;
            break;
        default:
            sx = x;
            sy = y;
            break;
    }
}

}  // namespace

Image make(uint32_t width, uint32_t height, uint8_t channels) {
    Image img;
    img.width = width;
    img.height = height;
    img.channels = channels;
    // Widening the first factor makes the whole product size_t. The zero fill also means alpha 0
    // where there is an alpha channel.
    img.data.assign(size_t{width} * height * channels, 0);
    return img;
}

Image to_rgb8(const Image& img) {
    if (img.channels == 3) return img;
    Image out = make(img.width, img.height, 3);
    const size_t n = size_t{img.width} * img.height;
    const uint8_t* s = img.data.data();
    uint8_t* d = out.data.data();
    for (size_t i = 0; i < n; ++i, s += img.channels, d += 3) {
        // With one or two channels only s[0] is grey; a second byte is alpha and is stepped over,
        // as is the fourth byte of RGBA.
        if (img.channels <= 2) {
            d[0] = d[1] = d[2] = s[0];
        } else {
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
        }
    }
    return out;
}

Image to_rgb8(Image&& img) {
    if (img.channels == 3) return std::move(img);
    // The cast selects the copying overload, so this one does not call itself.
    return to_rgb8(static_cast<const Image&>(img));
}

ImageF to_rgbf(const Image& img) {
    Image rgb = to_rgb8(img);
    ImageF out;
    out.width = rgb.width;
    out.height = rgb.height;
    out.channels = 3;
    // Bytes become floats of the same value; nothing is scaled to 0..1.
    out.data.assign(rgb.data.begin(), rgb.data.end());
    return out;
}

Image to_luma8(const Image& img) {
    if (img.channels == 1) return img;
    Image out = make(img.width, img.height, 1);
    const size_t n = size_t{img.width} * img.height;
    const uint8_t* s = img.data.data();
    for (size_t i = 0; i < n; ++i, s += img.channels) {
        if (img.channels == 2) {
            out.data[i] = s[0];
            continue;
        }
        // The weights apply to the stored values as they are, without a gamma step. Pure red gives
        // 0.2126 * 255 = 54.2, stored as 54.
        float y = 0.2126f * (s[0] / 255.0f) + 0.7152f * (s[1] / 255.0f) + 0.0722f * (s[2] / 255.0f);
        out.data[i] = to_u8(y * 255.0f);
    }
    return out;
}

namespace {}  // namespace

// The vertical accumulation of one output row: the source rows under its taps are
// summed into a float row of the source's width as they arrive; the horizontal taps
// then reduce it. Only a few such rows are live, so a large source streams through
// the cache once.
struct RowResizer::Impl {
    uint32_t src_w, src_h, width, height;
    uint8_t channels;
    Output output;
    Taps th, tv;
    // The next source row expected, the next output row to open, and the number of output rows
    // completed.
    uint32_t next_src = 0, next_open = 0, finished = 0;
    // An output row in progress: its number and its running sums, still as wide as the source.
    struct Active {
        uint32_t y;
        std::vector<float> column;
    };
    std::vector<Active> active;
    // Buffers of finished rows, kept for the next rows to open so that not each one allocates
    // anew.
    std::vector<std::vector<float>> spare;
    std::vector<float> line;
    std::vector<float> converted;
    // Only the buffer that matches output is given a size; the other stays empty.
    std::vector<uint8_t> bytes;
    std::vector<float> floats;

    template <typename T>
    void push(const T* in) {
        const uint32_t r = next_src++;
        const size_t src_row = size_t{src_w} * channels;
        // A source row feeds several output rows: convert it once.
        const float* row;
        // Float rows are read in place. Nothing keeps the pointer after the call, so the caller
        // may reuse its row buffer.
        if constexpr (std::is_same_v<T, float>) {
            row = in;
        } else {
            converted.resize(src_row);
            for (size_t j = 0; j < src_row; ++j) converted[j] = static_cast<float>(in[j]);
            row = converted.data();
        }
        while (next_open < height && tv.start[next_open] <= r) {
            std::vector<float> col;
            if (!spare.empty()) {
                col = std::move(spare.back());
                spare.pop_back();
            }
            // A reused buffer still holds the sums of an earlier row, so it has to be zeroed.
            col.assign(src_row, 0.0f);
            active.push_back({next_open++, std::move(col)});
        }
        for (size_t i = 0; i < active.size();) {
            Active& a = active[i];
            // Which tap of this output row the source row is. It cannot wrap below zero, because a
            // row is opened only once its start has been reached.
            const uint32_t k = r - tv.start[a.y];
            const uint32_t n = tv.offset[a.y + 1] - tv.offset[a.y];
            if (k < n) {
                const float w = tv.w[tv.offset[a.y] + k];
                float* c = a.column.data();
                for (size_t j = 0; j < src_row; ++j) c[j] += w * row[j];
            }
            // That was the last tap. The row must be finished before its column is moved away, and
            // i stays put because erase shifts the next entry into this place.
            if (k + 1 >= n) {
                finish_row(a);
                spare.push_back(std::move(a.column));
                active.erase(active.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            ++i;
        }
    }

    // Runs the horizontal taps once per output row instead of once per source row. The shared line
    // buffer is overwritten by the next call, so its values are stored before returning.
    void finish_row(const Active& a) {
        const size_t row = size_t{width} * channels;
        run_h(channels, a.column.data(), src_w, 1, th, width, line.data());
        if (output == Output::BYTES) {
            uint8_t* d = bytes.data() + size_t{a.y} * row;
            // The one rounding of a byte resize; Catmull-Rom overshoot is cut off here, while the
            // float branch keeps it.
            for (size_t i = 0; i < row; ++i) d[i] = to_u8(line[i]);
        } else {
            std::copy(line.begin(), line.end(), floats.begin() + static_cast<std::ptrdiff_t>(size_t{a.y} * row));
        }
        ++finished;
    }
};

RowResizer::RowResizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RowResizer::RowResizer(RowResizer&&) noexcept = default;
RowResizer& RowResizer::operator=(RowResizer&&) noexcept = default;
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it. A
// resizer that has been moved from holds no Impl and must not be used except to assign to it or
// destroy it.
RowResizer::~RowResizer() = default;

Result<RowResizer> RowResizer::make(uint32_t src_width, uint32_t src_height, uint8_t channels, uint32_t width,
                                    uint32_t height, Filter filter, Output output) {
    // Has to come before make_taps, which divides by the target size and subtracts 1 from the
    // source size.
    if (src_width == 0 || src_height == 0 || width == 0 || height == 0) return fail("resize: empty image");
    if (channels < 1 || channels > 4) return fail("resize: unsupported channel count");
    auto impl = std::make_unique<Impl>();
    impl->src_w = src_width;
    impl->src_h = src_height;
    impl->width = width;
    impl->height = height;
    impl->channels = channels;
    impl->output = output;
    impl->th = make_taps(src_width, width, filter);
    impl->tv = make_taps(src_height, height, filter);
    impl->line.resize(size_t{width} * channels);
    const size_t total = size_t{width} * height * channels;
    if (output == Output::BYTES) {
        impl->bytes.resize(total);
    } else {
        impl->floats.resize(total);
    }
    return RowResizer(std::move(impl));
}

void RowResizer::push(const uint8_t* row) {
    // Beyond the last source row there are no taps left to feed, so extra rows change nothing.
    if (impl_->next_src < impl_->src_h) impl_->push(row);
}

void RowResizer::push(const float* row) {
    if (impl_->next_src < impl_->src_h) impl_->push(row);
}

bool RowResizer::done() const {
    // Counts finished output rows, not pushed source rows.
    return impl_->finished == impl_->height;
}

namespace {

template <typename Img, typename Data>
Img result_of(uint32_t width, uint32_t height, uint8_t channels, Data&& data) {
    Img out;
    out.width = width;
    out.height = height;
    out.channels = channels;
    // Callers pass their own member, so this empties the resizer's buffer instead of copying it; a
    // second take would not get the pixels again.
    out.data = std::move(data);
    return out;
}

}  // namespace

Image RowResizer::take() {
    return result_of<Image>(impl_->width, impl_->height, impl_->channels, impl_->bytes);
}

ImageF RowResizer::take_float() {
    return result_of<ImageF>(impl_->width, impl_->height, impl_->channels, impl_->floats);
}

namespace {

template <typename Out, typename In>
Result<Out> resample(const In& img, uint32_t width, uint32_t height, Filter filter) {
    // Needed besides the checks in RowResizer::make, which sees only the sizes and never the
    // buffer.
    TRY(check(img, width, height));
    constexpr bool bytes = std::is_same_v<Out, Image>;
    RowResizer r = TRY(RowResizer::make(img.width, img.height, img.channels, width, height, filter,
                                        bytes ? RowResizer::Output::BYTES : RowResizer::Output::FLOATS));
    const size_t row = size_t{img.width} * img.channels;
    for (uint32_t y = 0; y < img.height; ++y) r.push(img.data.data() + size_t{y} * row);
    if constexpr (bytes) {
        return r.take();
    } else {
        return r.take_float();
    }
}

}  // namespace

Result<Image> resize(const Image& img, uint32_t width, uint32_t height, Filter filter) {
    return resample<Image>(img, width, height, filter);
}

Result<ImageF> resize(const ImageF& img, uint32_t width, uint32_t height, Filter filter) {
    return resample<ImageF>(img, width, height, filter);
}

Image gaussian_blur(const Image& img, float sigma, uint32_t taps) {
    if (img.width == 0 || img.height == 0 || taps == 0 || sigma <= 0.0f) return img;
    // An even count has no middle weight, so it is raised by one: 4 becomes 5, with a radius r of
    // 2.
    if (taps % 2 == 0) ++taps;
    const int64_t r = taps / 2;
    std::vector<float> k(taps);
    double sum = 0;
    for (int64_t i = -r; i <= r; ++i) {
        double v = std::exp(-static_cast<double>(i * i) / (2.0 * sigma * sigma));
        k[static_cast<size_t>(i + r)] = static_cast<float>(v);
        sum += v;
    }
    // Keeps the overall brightness. With sigma 1 and 3 taps, the raw weights 0.607, 1 and 0.607
    // become about 0.274, 0.452 and 0.274.
    for (float& v : k) v = static_cast<float>(v / sum);

    const int64_t w = img.width, h = img.height, c = img.channels;
    const int64_t row = w * c;
    // The horizontal pass keeps only the `taps` rows the vertical pass reads at a time,
    // not a float copy of the whole picture.
    std::vector<float> rows(static_cast<size_t>(taps * row));
    int64_t made = 0;  // rows of the horizontal pass made so far
    auto horizontal = [&](int64_t y) {
        const uint8_t* src = img.data.data() + y * row;
        // The rows form a ring: row y goes to slot y % taps and replaces the row made taps
        // earlier.
        float* dst = rows.data() + (y % static_cast<int64_t>(taps)) * row;
        for (int64_t x = 0; x < w; ++x) {
            for (int64_t ch = 0; ch < c; ++ch) {
                float acc = 0;
                for (int64_t i = -r; i <= r; ++i) {
                    int64_t sx = std::clamp<int64_t>(x + i, 0, w - 1);
                    acc += k[static_cast<size_t>(i + r)] * src[sx * c + ch];
                }
                dst[x * c + ch] = acc;
            }
        }
    };
    Image out = make(img.width, img.height, img.channels);
    std::vector<float> acc(static_cast<size_t>(row));
    for (int64_t y = 0; y < h; ++y) {
        // Makes the rows up to y + r, all that the window needs. With 5 taps and y = 10 the window
        // is rows 8 to 12; row 12 takes slot 2 from row 7, which is no longer read. The first pass
        // makes rows 0 to r, and near the bottom no new ones are added.
        for (; made <= std::min(y + r, h - 1); ++made) horizontal(made);
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (int64_t i = -r; i <= r; ++i) {
            // Above the top and below the bottom the edge row is used again; it is still in the
            // ring, as the window around y includes it.
            const int64_t sy = std::clamp<int64_t>(y + i, 0, h - 1);
            const float* src = rows.data() + (sy % static_cast<int64_t>(taps)) * row;
            const float kw = k[static_cast<size_t>(i + r)];
            for (int64_t j = 0; j < row; ++j) acc[j] += kw * src[j];
        }
        uint8_t* d = out.data.data() + y * row;
        for (int64_t j = 0; j < row; ++j) d[j] = to_u8(acc[j]);
    }
    return out;
}

bool swaps_axes(uint32_t orientation) {
    return orientation >= 5 && orientation <= 8;
}

Image apply_orientation(const Image& img, uint32_t orientation) {
    if (orientation < 2 || orientation > 8) return img;
    const uint32_t w = img.width, h = img.height, c = img.channels;
    // For the swapped orientations x stays below h and y below w, so the subtractions in source_of
    // cannot go below zero.
    Image out = swaps_axes(orientation) ? make(h, w, img.channels) : make(w, h, img.channels);
    for (uint32_t y = 0; y < out.height; ++y) {
        uint8_t* d = out.data.data() + size_t{y} * out.width * c;
        for (uint32_t x = 0; x < out.width; ++x, d += c) {
            uint32_t sx, sy;
            source_of(orientation, x, y, w, h, sx, sy);
            const uint8_t* s = img.data.data() + (size_t{sy} * w + sx) * c;
            for (uint32_t ch = 0; ch < c; ++ch) d[ch] = s[ch];
        }
    }
    return out;
}

// Quarter turns are the orientations without a mirror: 90 is 6, 180 is 3 and 270 is 8. Angles are
// not reduced, so 450 gives a copy, not a quarter turn.
Image rotate_cw(const Image& img, uint32_t degrees) {
    switch (degrees) {
        case 90:
            return apply_orientation(img, 6);
        case 180:
            return apply_orientation(img, 3);
        case 270:
            return apply_orientation(img, 8);
        default:
            return img;
    }
}

}  // namespace pixels
