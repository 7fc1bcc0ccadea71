// The built-in image decoders (JPEG, PNG, WebP) and the JPEG encoder. Decoders
// report the stored image and its EXIF orientation; turning it upright is the
// caller's step. Every decoder refuses an image whose pixel count is above the
// pixel limit before it allocates the pixels.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/result.h"
#include "library/pixels.h"

namespace codecs {

enum class Format : uint8_t { UNKNOWN, JPEG, PNG, WEBP };

// The format of a file from its first bytes (the content, not the name).
Format sniff(std::span<const uint8_t> head);

inline constexpr uint64_t DEFAULT_MAX_PIXELS = 200'000'000;

// The largest photo file the built-in decoders read into memory.
inline constexpr uint64_t MAX_FILE_BYTES = uint64_t{1} << 30;

// The largest width x height the decoders accept (a process-wide setting; by default
// 200 megapixels, `ZL_MAX_DECODE_PIXELS` overrides it at start).
uint64_t max_pixels();
// Changes the pixel limit; 0 restores the default.
void set_max_pixels(uint64_t pixels);

// The stored size of an image and its EXIF orientation (1 when it has none, or when
// the metadata cannot be read).
struct Info {
    Format format = Format::UNKNOWN;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t orientation = 1;
};

// Reads the size and orientation of an image file without decoding its pixels.
Result<Info> read_info(const std::filesystem::path& path);

struct Decoded {
    pixels::Image image;  // as stored, not turned
    uint32_t orientation = 1;
};

// Decodes an encoded image held in memory; the format is guessed from the content.
// Grey images come back with one channel, images with transparency with an alpha channel.
Result<Decoded> decode(std::span<const uint8_t> bytes);

// Row-by-row decoding of a JPEG held in memory (which must outlive the reader), for
// callers that reduce the image while it is decoded. The pixel limit is checked by open.
class JpegRows {
public:
    struct State;
    ~JpegRows();
    JpegRows(const JpegRows&) = delete;
    JpegRows& operator=(const JpegRows&) = delete;

    // The least (width, height) of rows, as stored, that a caller needs, from the header.
    using MinSize = std::function<std::pair<uint32_t, uint32_t>(const Info& stored)>;
    // Reads the header and starts decoding; errors are the reader's texts. With `min_size`,
    // the rows come at the smallest of libjpeg's DCT scales (M/8) that still covers it: a
    // reduction for a smaller picture at a fraction of the full decode's cost.
    static Result<std::unique_ptr<JpegRows>> open(std::span<const uint8_t> bytes, const MinSize& min_size = {});
    // The size of the rows decoded.
    uint32_t width() const;
    uint32_t height() const;
    // 1 for grey, 3 for RGB (CMYK is converted).
    uint8_t channels() const;
    // The EXIF orientation (1 when none); the rows come as stored.
    uint32_t orientation() const;
    // Decodes the next row (width x channels bytes) into `row`.
    Result<void> next(uint8_t* row);
    // Ends decoding after the last row.
    Result<void> finish();

private:
    explicit JpegRows(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

// Encodes 8-bit RGB as a baseline JPEG with the standard tables scaled for `quality`
// (1-100) and 4:2:0 chroma, written through an 8 KiB buffer to an open descriptor.
Result<void> write_jpeg(int fd, const pixels::Image& rgb, int quality);

// The same into memory.
Result<std::vector<uint8_t>> encode_jpeg(const pixels::Image& rgb, int quality);

}  // namespace codecs
