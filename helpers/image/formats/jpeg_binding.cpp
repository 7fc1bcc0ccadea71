/*
 * Decodes JPEG data from a mapped file or an owned buffer, and encodes RGB pixels back to JPEG.
 * Opening reads the header and the saved markers for size, orientation and gain map; decoding then
 * picks a reduced scale and reads the rows into a member buffer. libjpeg reports fatal errors
 * through a callback that jumps back to the latest setjmp, so every function that calls the
 * library sets its own jump target first. The order of library calls matters, because settings
 * only take effect at certain stages.
 */
#include "jpeg_binding.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string_view>
// jpeglib.h needs size_t and FILE before it.
#include <jpeglib.h>

#include "common/exif.h"
#include "../image_source.h"

namespace image {

namespace {

// pub must stay the first member: libjpeg only knows the jpeg_error_mgr, and on_error casts that
// pointer back to the whole struct.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return. The jump lands in whichever function last
// called setjmp, and that function must still be running.
void on_error(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    std::longjmp(err->jump, 1);
}

void on_message(j_common_ptr, int) {}  // warnings of damaged data are not worth a line

// What libjpeg may hold for one picture: a progressive or multi-scan file keeps the
// coefficients of the whole source picture, whatever the scaled output, so a few
// bytes of header could ask for gigabytes. A real photo of that size is a large file.
long memory_budget(std::size_t file_bytes) {
    // 512 bytes are allowed per file byte: a 1 MiB file gets 512 MiB, a 100 KiB file is raised to
    // the floor of 96 MiB, and from 2 MiB on the ceiling of 1 GiB holds. The ceiling also fits a
    // 32-bit long.
    constexpr std::uint64_t kFloor = 96u << 20, kCeiling = 1u << 30;
    const std::uint64_t wanted = static_cast<std::uint64_t>(file_bytes) * 512;
    return static_cast<long>(std::clamp(wanted, kFloor, kCeiling));
}

bool contains(const jpeg_marker_struct* m, std::string_view needle) {
    std::string_view data(reinterpret_cast<const char*>(m->data), m->data_length);
    return data.find(needle) != std::string_view::npos;
}

// bytes_ views either map_ or owned_, depending on the constructor, and is declared after both so
// that they are initialised first. cinfo_ points at err_ and at those bytes, so the object must
// not move once opened.
class JpegSource final : public ImageSource {
public:
    explicit JpegSource(MappedFile map) : map_(std::move(map)), bytes_(map_->bytes()) {}
    explicit JpegSource(std::vector<std::uint8_t> bytes) : owned_(std::move(bytes)), bytes_(owned_) {}
    ~JpegSource() override {
        if (created_) jpeg_destroy_decompress(&cinfo_);
    }

    bool open() {
        cinfo_.err = jpeg_std_error(&err_.pub);
        err_.pub.error_exit = on_error;
        err_.pub.emit_message = on_message;
        if (setjmp(err_.jump)) return false;
        jpeg_create_decompress(&cinfo_);
        // Set only after creation succeeded, so that the destructor does not destroy a
        // decompressor that was never set up.
        created_ = true;
        // The memory manager exists only after jpeg_create_decompress, and the limit must be in
        // place before the header makes libjpeg allocate.
        cinfo_.mem->max_memory_to_use = memory_budget(bytes_.size());
        auto b = bytes_;
        jpeg_mem_src(&cinfo_, b.data(), static_cast<unsigned long>(b.size()));
        // libjpeg discards these markers unless asked before the header is read. APP1 carries EXIF
        // and XMP, while APP2 carries the ICC profile that run_decode collects.
        jpeg_save_markers(&cinfo_, JPEG_APP0 + 1, 0xFFFF);
        jpeg_save_markers(&cinfo_, JPEG_APP0 + 2, 0xFFFF);
        jpeg_read_header(&cinfo_, TRUE);
        info_.width = static_cast<int>(cinfo_.image_width);
        info_.height = static_cast<int>(cinfo_.image_height);
        for (auto* m = cinfo_.marker_list; m; m = m->next) {
            // Several APP1 markers may occur, for instance EXIF and XMP; later ones are consulted
            // only while the orientation is still 1.
            if (m->marker == JPEG_APP0 + 1 && info_.orientation == 1) {
                if (auto o = common::exif_orientation_app1({m->data, m->data_length})) info_.orientation = *o;
            }
            if (contains(m, "hdrgm:") || contains(m, "urn:iso:std:iso:ts:21496")) info_.gain_map = true;
        }
        return info_.width > 0 && info_.height > 0;
    }

    std::optional<Decoded> decode(int min_w, int min_h) override {
        if (!run_decode(min_w, min_h) || !px_) return std::nullopt;
        Decoded out;
        out.pixels = std::move(*px_);
        out.icc = std::move(icc_);
        px_.reset();
        return out;
    }

private:
    // Every C++ object lives in members, so that a jump out of libjpeg skips no destructor.
    bool run_decode(int min_w, int min_h) {
        // open() has returned, so its jump target is dead and a new one must be set before any
        // library call.
        if (setjmp(err_.jump)) return false;
        JOCTET* icc = nullptr;
        unsigned int icc_len = 0;
        if (jpeg_read_icc_profile(&cinfo_, &icc, &icc_len) && icc) {
            icc_.assign(icc, icc + icc_len);
            // The library allocates the profile with malloc and leaves it to the caller to free.
            std::free(icc);
        }
        const bool cmyk = cinfo_.jpeg_color_space == JCS_CMYK || cinfo_.jpeg_color_space == JCS_YCCK;
        // libjpeg cannot convert CMYK or YCCK to RGB, so those come out as CMYK and are converted
        // row by row below.
        cinfo_.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGB;
        cinfo_.scale_num = static_cast<unsigned>(jpeg_scale_eighths(info_.width, info_.height, min_w, min_h));
        cinfo_.scale_denom = 8;
        if (cinfo_.scale_num < 8) cinfo_.do_fancy_upsampling = FALSE;  // the shrink that follows smooths anyway
        // Works out the scaled size from the scale set above, so that the buffer can be made
        // before decompression starts.
        jpeg_calc_output_dimensions(&cinfo_);
        const int w = static_cast<int>(cinfo_.output_width), h = static_cast<int>(cinfo_.output_height);
        px_ = make_pixels(w, h, 3);
        if (!px_) return false;
        row_.resize(cmyk ? static_cast<std::size_t>(w) * 4 : 0);
        jpeg_start_decompress(&cinfo_);
        while (cinfo_.output_scanline < cinfo_.output_height) {
            std::uint8_t* dst = px_->data.data() + static_cast<std::size_t>(cinfo_.output_scanline) * w * 3;
            // RGB rows are decoded straight into the picture; CMYK rows need four bytes per pixel
            // and go through row_ first.
            JSAMPROW r = cmyk ? row_.data() : dst;
            if (jpeg_read_scanlines(&cinfo_, &r, 1) != 1) break;
            if (cmyk) {
                // Adobe writes inverted CMYK; without a profile, multiply by K like a naive press would.
                for (int x = 0; x < w; ++x) {
                    // In the inverted form 255 means no ink, so a product gives brightness: c =
                    // 200 with k = 128 yields 200 * 128 / 255 = 100, and k = 0 gives black.
                    const unsigned c = row_[x * 4], m = row_[x * 4 + 1], yy = row_[x * 4 + 2], k = row_[x * 4 + 3];
                    dst[x * 3] = static_cast<std::uint8_t>(c * k / 255);
                    dst[x * 3 + 1] = static_cast<std::uint8_t>(m * k / 255);
                    dst[x * 3 + 2] = static_cast<std::uint8_t>(yy * k / 255);
                }
            }
        }
        jpeg_finish_decompress(&cinfo_);
        if (cmyk) icc_.clear();  // a CMYK profile does not describe the RGB we made
        return true;
    }

    std::optional<MappedFile> map_;
    std::vector<std::uint8_t> owned_;
    std::span<const std::uint8_t> bytes_;
    std::optional<Pixels> px_;
    std::vector<std::uint8_t> row_;
    std::vector<std::uint8_t> icc_;
    jpeg_decompress_struct cinfo_{};
    ErrorManager err_{};
    bool created_ = false;
};

}  // namespace

// For 4000 × 3000 with a minimum of 1000 × 1000, M = 2 gives 1000 × 750, which is too low, and M =
// 3 gives 1500 × 1125, so the answer is 3. When no reduction is large enough the result is 8, the
// full size, even if that is below the minimum.
int jpeg_scale_eighths(int width, int height, int min_w, int min_h) {
    for (int m = 1; m < 8; ++m) {
        // libjpeg rounds scaled sizes up.
        long long sw = (static_cast<long long>(width) * m + 7) / 8;
        long long sh = (static_cast<long long>(height) * m + 7) / 8;
        if (sw >= min_w && sh >= min_h) return m;
    }
    return 8;
}

std::unique_ptr<ImageSource> open_jpeg(MappedFile map) { return open_adapter<JpegSource>(std::move(map)); }

std::unique_ptr<ImageSource> open_jpeg_bytes(std::vector<std::uint8_t> bytes) {
    return open_adapter<JpegSource>(std::move(bytes));
}

std::optional<std::vector<std::uint8_t>> encode_jpeg(const Pixels& rgb, int quality,
                                                     std::span<const std::uint8_t> icc) {
    jpeg_compress_struct cinfo{};
    ErrorManager err{};
    unsigned char* mem = nullptr;
    unsigned long mem_size = 0;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = on_error;
    err.pub.emit_message = on_message;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(mem);
        return std::nullopt;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &mem, &mem_size);
    cinfo.image_width = static_cast<JDIMENSION>(rgb.w);
    cinfo.image_height = static_cast<JDIMENSION>(rgb.h);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that must be set before, and the quality after, or
    // it would be overwritten.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    // The profile goes into markers, which may only be written after the start and before the
    // first scanline.
    if (!icc.empty()) jpeg_write_icc_profile(&cinfo, icc.data(), static_cast<unsigned>(icc.size()));
    while (cinfo.next_scanline < cinfo.image_height) {
        // Rows are taken as w * 3 bytes without padding, so rgb must have three channels. The cast
        // is needed because libjpeg's row type is not const, though the compressor only reads from
        // it.
        JSAMPROW r = const_cast<JSAMPROW>(rgb.data.data() + static_cast<std::size_t>(cinfo.next_scanline) * rgb.w * 3);
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    // mem and mem_size are final only after jpeg_finish_compress has flushed the output, so the
    // copy cannot be made earlier.
    std::vector<std::uint8_t> out(mem, mem + mem_size);
    jpeg_destroy_compress(&cinfo);
    std::free(mem);
    return out;
}

}  // namespace image
