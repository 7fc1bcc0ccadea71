// In-memory images and the pixel operations the analysis and the previews share:
// layout conversion, the separable resampler (triangle and Catmull-Rom), the
// Gaussian blur, Rec. 709 luma and the turns and flips of EXIF orientations.
// Every 8-bit result is rounded to the nearest integer, halves away from zero,
// and clamped to 0..255.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.h"

namespace pixels {

// 8-bit pixels, rows top to bottom, channels interleaved: 1 grey, 2 grey + alpha,
// 3 RGB, 4 RGBA.
struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t channels = 3;
    std::vector<uint8_t> data;

    size_t stride() const { return size_t{width} * channels; }
};

// 32-bit float pixels in the same layout (values usually 0..255).
struct ImageF {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t channels = 3;
    std::vector<float> data;
};

enum class Filter : uint8_t { TRIANGLE, CATMULL_ROM };

// A blank image of the given size and channel count.
Image make(uint32_t width, uint32_t height, uint8_t channels);

// The image as 8-bit RGB: grey is repeated, alpha is dropped.
Image to_rgb8(const Image& img);
// The same, reusing the buffer of an image that already is RGB.
Image to_rgb8(Image&& img);
// The image as 8-bit RGB in floats, 0..255.
ImageF to_rgbf(const Image& img);

// 8-bit luma, Y = 0.2126 R + 0.7152 G + 0.0722 B in single precision on [0, 1] values,
// scaled by 255, rounded and capped at 255 (grey images are copied).
Image to_luma8(const Image& img);

// Resamples to exactly width x height with a separable convolution; the filter's support
// (1 for the triangle, 2 for Catmull-Rom) widens by the reduction factor, so shrinking
// averages every source pixel. Fails for an empty source or target, or a buffer that
// does not match its size.
Result<Image> resize(const Image& img, uint32_t width, uint32_t height, Filter filter);
// The same in floating point, without clamping (Catmull-Rom may overshoot).
Result<ImageF> resize(const ImageF& img, uint32_t width, uint32_t height, Filter filter);

// The resampler of resize for a source that arrives one row at a time, top to bottom
// (a decoder's scanlines), so that the whole source never has to be in memory. Gives
// exactly what resize gives for the same pixels.
class RowResizer {
public:
    enum class Output : uint8_t { BYTES, FLOATS };
    // Fails like resize for empty sizes or an unsupported channel count.
    static Result<RowResizer> make(uint32_t src_width, uint32_t src_height, uint8_t channels, uint32_t width,
                                   uint32_t height, Filter filter, Output output = Output::BYTES);
    RowResizer(RowResizer&&) noexcept;
    RowResizer& operator=(RowResizer&&) noexcept;
    ~RowResizer();
    // The next source row: src_width x channels values. Rows past the last are ignored.
    void push(const uint8_t* row);
    void push(const float* row);
    // True once every source row has been pushed.
    bool done() const;
    // The result (8-bit or float, as made); call once, when done.
    Image take();
    ImageF take_float();

private:
    struct Impl;
    explicit RowResizer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Separable Gaussian blur with `taps` weights (odd) proportional to exp(-x^2 / (2 sigma^2)),
// normalised; pixels beyond an edge take the edge's value. Float between the passes,
// rounded once at the end.
Image gaussian_blur(const Image& img, float sigma, uint32_t taps);

// The image turned clockwise by 90, 180 or 270 degrees; any other value gives a copy.
Image rotate_cw(const Image& img, uint32_t degrees);

// The image as displayed under an EXIF orientation (1-8, mirrors included); other values
// give a copy.
Image apply_orientation(const Image& img, uint32_t orientation);

// True for the orientations that swap width and height (5, 6, 7, 8).
bool swaps_axes(uint32_t orientation);

}  // namespace pixels
