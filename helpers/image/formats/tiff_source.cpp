// TIFF adapter over libtiff's RGBA reader, asked for the stored row order so that we turn it ourselves.
#include <tiffio.h>
#include <unistd.h>

#include "common/image_header.h"

#include "../image_source.h"

namespace image {

namespace {

void quiet(const char*, const char*, va_list) {}

class TiffSource final : public ImageSource {
public:
    // `orientation` comes from our own reader of IFD0's tag 274, the same as for every other format.
    TiffSource(std::string path, int orientation) : path_(std::move(path)) { info_.orientation = orientation; }
    ~TiffSource() override {
        if (tif_) TIFFClose(tif_);
    }

    bool open() {
        TIFFSetWarningHandler(quiet);
        TIFFSetErrorHandler(quiet);
        // Opened as every other format is: a FIFO or a device put under the name since
        // the format was sniffed is refused instead of read.
        auto fd = common::open_regular(path_);
        if (!fd) return false;
        tif_ = TIFFFdOpen(*fd, path_.c_str(), "rm");
        if (!tif_) {
            ::close(*fd);
            return false;
        }
        std::uint32_t w = 0, h = 0;
        TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &h);
        std::uint32_t icc_len = 0;
        void* icc = nullptr;
        if (TIFFGetField(tif_, TIFFTAG_ICCPROFILE, &icc_len, &icc) && icc && icc_len > 0)
            icc_.assign(static_cast<std::uint8_t*>(icc), static_cast<std::uint8_t*>(icc) + icc_len);
        if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF) return false;
        info_.width = static_cast<int>(w);
        info_.height = static_cast<int>(h);
        return true;
    }

    std::optional<Decoded> decode(int, int) override {
        auto px = make_pixels(info_.width, info_.height, 4);
        if (!px) return std::nullopt;
        char emsg[1024] = "";
        TIFFRGBAImage img{};
        if (!TIFFRGBAImageOK(tif_, emsg) || !TIFFRGBAImageBegin(&img, tif_, 0, emsg)) return std::nullopt;
        // Asking for the file's own orientation makes libtiff copy rows as stored, top row first.
        img.req_orientation = img.orientation;
        bool ok = TIFFRGBAImageGet(&img, reinterpret_cast<std::uint32_t*>(px->data.data()), img.width, img.height);
        TIFFRGBAImageEnd(&img);
        if (!ok) return std::nullopt;
        // Raster pixels are ABGR words, which are R, G, B, A bytes in memory on this little-endian machine.
        Decoded out;
        out.pixels = rgba_over_black(px->data.data(), px->w, px->h, static_cast<std::size_t>(px->w) * 4);
        out.icc = icc_;
        return out;
    }

private:
    std::string path_;
    TIFF* tif_ = nullptr;
    std::vector<std::uint8_t> icc_;
};

}  // namespace

std::unique_ptr<ImageSource> open_tiff(const std::string& path, int orientation) {
    return open_adapter<TiffSource>(path, orientation);
}

}  // namespace image
