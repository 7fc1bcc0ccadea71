// libpng binding: header reading and decoding to 8-bit grey, grey + alpha, RGB or
// RGBA. libpng reports errors through longjmp; the state lives behind one pointer.
#include <png.h>

#include <cstring>
#include <memory>
#include <string>

#include "codecs/bindings.h"

namespace codecs {

namespace {

// Everything that owns memory during a read sits here and not in locals of the functions that call
// setjmp, since a longjmp out of libpng would not reliably run their destructors.
struct Reader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::span<const uint8_t> bytes;
    size_t pos = 0;
    std::string error;
    Info header;
    Decoded out;
    std::vector<png_bytep> rows;
    ~Reader() {
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

// libpng requires that this does not return. The text is copied into the Reader first, and control
// resumes at the setjmp in info_impl or decode_impl.
void on_error(png_structp png, png_const_charp msg) {
    auto* r = static_cast<Reader*>(png_get_error_ptr(png));
    r->error = msg ? msg : "PNG error";
    png_longjmp(png, 1);
}

// An own handler that does nothing keeps libpng from printing warnings to stderr.
void on_warning(png_structp, png_const_charp) {}

void read_memory(png_structp png, png_bytep out, size_t len) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(png));
    // pos never passes the size, so the subtraction cannot wrap. With 100 bytes, pos 96 and a
    // request for 8, only 4 are left and the read fails.
    if (r->bytes.size() - r->pos < len) png_error(png, "the PNG data ends early");
    std::memcpy(out, r->bytes.data() + r->pos, len);
    r->pos += len;
}

uint32_t orientation_of(Reader* r) {
#ifdef PNG_eXIf_SUPPORTED
    png_bytep exif = nullptr;
    png_uint_32 len = 0;
    if (png_get_eXIf_1(r->png, r->info, &len, &exif) && exif && len > 0)
        return binding::orientation_of_tiff({exif, len});
#endif
    return 1;
}

bool create(Reader* r) {
    r->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, r, on_error, on_warning);
    if (!r->png) {
        r->error = "cannot start the PNG reader";
        return false;
    }
    r->info = png_create_info_struct(r->png);
    if (!r->info) {
        r->error = "cannot start the PNG reader";
        return false;
    }
    // Chunk checksums are still verified; only the ancillary chunks' sizes are bounded.
    png_set_user_limits(r->png, 0x7fffffff, 0x7fffffff);
    png_set_chunk_malloc_max(r->png, 64u << 20);
    return true;
}

// png_read_info stops at the image data, so only an eXIf chunk placed before it is seen at this
// point. Errors jump, so setjmp must come first.
void read_header(Reader* r) {
    png_read_info(r->png, r->info);
    r->header.format = Format::PNG;
    r->header.width = png_get_image_width(r->png, r->info);
    r->header.height = png_get_image_height(r->png, r->info);
    r->header.orientation = orientation_of(r);
}

bool info_impl(Reader* r, FILE* f) {
    if (!create(r)) return false;
    // The jump buffer belongs to the png struct, so it can be set only after create has succeeded.
    if (setjmp(png_jmpbuf(r->png))) return false;
    png_init_io(r->png, f);
    read_header(r);
    return true;
}

bool decode_impl(Reader* r) {
    if (!create(r)) return false;
    if (setjmp(png_jmpbuf(r->png))) return false;
    png_set_read_fn(r->png, r, read_memory);
    read_header(r);
    if (auto ok = binding::check_limit(r->header.width, r->header.height); !ok) {
        r->error = ok.error();
        return false;
    }
    // The colour type and bit depth are read before png_read_update_info, after which libpng
    // reports the converted layout instead of the stored one.
    const int type = png_get_color_type(r->png, r->info);
    png_set_strip_16(r->png);
    png_set_packing(r->png);
    if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r->png);
    // Packing alone would only spread the samples over bytes; this also scales them, so a 2-bit
    // white of 3 becomes 255.
    if (type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(r->png, r->info) < 8) png_set_expand_gray_1_2_4_to_8(r->png);
    // Transparency adds a channel: RGB becomes RGBA, and a palette with alpha entries ends up as
    // RGBA as well.
    if (png_get_valid(r->png, r->info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(r->png);
    png_set_interlace_handling(r->png);
    png_read_update_info(r->png, r->info);
    const uint8_t channels = png_get_channels(r->png, r->info);
    // libpng writes full rows through bare pointers, so its row size must match the image's: 100
    // RGBA pixels are 400 bytes.
    if (channels < 1 || channels > 4 || png_get_rowbytes(r->png, r->info) != size_t{r->header.width} * channels) {
        r->error = "unsupported PNG pixel layout";
        return false;
    }
    pixels::Image& img = r->out.image;
    img = pixels::make(r->header.width, r->header.height, channels);
    r->rows.resize(r->header.height);
    // The pointers lead into the image's own buffer, which must not be resized before
    // png_read_image is done.
    for (uint32_t y = 0; y < r->header.height; ++y) r->rows[y] = img.data.data() + size_t{y} * img.stride();
    png_read_image(r->png, r->rows.data());
    // Reads the chunks after the pixels, so a file cut off there fails too.
    png_read_end(r->png, r->info);
    // An eXIf chunk may also follow the image data.
    r->out.orientation = orientation_of(r);
    return true;
}

}  // namespace

namespace binding {

Result<Info> png_info(FILE* f) {
    auto r = std::make_unique<Reader>();
    if (!info_impl(r.get(), f)) return fail(r->error);
    return r->header;
}

Result<Decoded> png_decode(std::span<const uint8_t> bytes) {
    auto r = std::make_unique<Reader>();
    r->bytes = bytes;
    if (!decode_impl(r.get())) return fail(r->error);
    return std::move(r->out);
}

}  // namespace binding

}  // namespace codecs
