// libjpeg-turbo binding: decoding, header reading and encoding. libjpeg reports
// fatal errors through longjmp, so every function keeps its state behind one
// pointer (nothing that setjmp could leave stale) and turns the library's message
// into the error text.
#include <setjmp.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/errors.h"
#include "codecs/bindings.h"

// libjpeg's headers expect size_t and FILE to be declared first.
#include <jerror.h>
#include <jpeglib.h>

namespace codecs {

namespace {

// pub must stay the first member: libjpeg hands back a pointer to it, and on_error casts that
// pointer to the whole ErrorMgr.
struct ErrorMgr {
    jpeg_error_mgr pub;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg does not expect error_exit to return. The message is formatted before the jump, while
// the library's error parameters are still at hand, and the setjmp in the running *_impl function
// then returns false.
[[noreturn]] void on_error(j_common_ptr c) {
    auto* e = reinterpret_cast<ErrorMgr*>(c->err);
    (*c->err->format_message)(c, e->message);
    longjmp(e->jump, 1);
}

// Warnings are ignored, except the one for data that ends early: a truncated file
// must fail rather than decode into a grey lower half.
void on_message(j_common_ptr c, int level) {
    // Level -1 marks a warning; levels from 0 up are trace messages and are dropped too.
    if (level == -1 && c->err->msg_code == JWRN_JPEG_EOF) on_error(c);
}

// Must run before the libjpeg object is created, because creation itself can fail through
// error_exit. jpeg_std_error fills the whole table, so the two handlers are replaced after it. The
// empty message lets error_of see that libjpeg reported nothing.
void init_errors(ErrorMgr& e, jpeg_common_struct* c) {
    c->err = jpeg_std_error(&e.pub);
    e.pub.error_exit = on_error;
    e.pub.emit_message = on_message;
    e.message[0] = '\0';
}

// Other metadata, such as XMP, also travels in APP1, so the prefix decides which marker counts.
// The six prefix bytes are cut off: a marker of 100 bytes gives a TIFF block of 94. The list holds
// only what jpeg_save_markers asked for in read_header.
uint32_t orientation_of(j_decompress_ptr c) {
    for (jpeg_saved_marker_ptr m = c->marker_list; m; m = m->next) {
        if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0)
            return binding::orientation_of_tiff({m->data + 6, m->data_length - 6});
    }
    return 1;
}

}  // namespace

struct JpegRows::State {
    jpeg_decompress_struct cinfo{};
    ErrorMgr err{};
    // Set only once jpeg_create_decompress has returned, so the destructor does not destroy an
    // object that was never set up.
    bool created = false;
    Info info;
    bool cmyk = false;
    std::vector<uint8_t> cmyk_row;
    std::string error;
    ~State() {
        if (created) jpeg_destroy_decompress(&cinfo);
    }
};

namespace {

using Decompress = JpegRows::State;

// Errors leave by longjmp and not by the return value, so the caller must have called setjmp
// first. Markers have to be requested before jpeg_read_header, which would otherwise skip the EXIF
// data; 0xFFFF is enough for the longest marker.
bool read_header(Decompress* d) {
    jpeg_save_markers(&d->cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&d->cinfo, TRUE);
    d->info.format = Format::JPEG;
    d->info.width = d->cinfo.image_width;
    d->info.height = d->cinfo.image_height;
    d->info.orientation = orientation_of(&d->cinfo);
    return true;
}

bool info_impl(Decompress* d, FILE* f) {
    init_errors(d->err, reinterpret_cast<jpeg_common_struct*>(&d->cinfo));
    if (setjmp(d->err.jump)) return false;
    jpeg_create_decompress(&d->cinfo);
    d->created = true;
    jpeg_stdio_src(&d->cinfo, f);
    return read_header(d);
}

// The smallest of libjpeg's scales M/8 whose output still covers min_w x min_h (its own
// rounding decides).
void choose_scale(j_decompress_ptr c, uint32_t min_w, uint32_t min_h) {
    // For a stored 4000 x 3000 and a minimum of 1000 x 700, M=1 gives 500 x 375, which is too
    // small, and M=2 gives 1000 x 750, which ends the loop. A minimum above the stored size ends
    // at M=8, the full size, so nothing is enlarged.
    c->scale_denom = 8;
    for (unsigned m = 1; m <= 8; ++m) {
        c->scale_num = m;
        jpeg_calc_output_dimensions(c);
        if (m == 8 || (c->output_width >= min_w && c->output_height >= min_h)) break;
    }
    // The resampling that follows a reduced decode smooths more than the fancy upsampling would.
    if (c->scale_num < 8) c->do_fancy_upsampling = FALSE;
}

bool start_impl(Decompress* d, const uint8_t* data, size_t len, const JpegRows::MinSize& min_size) {
    init_errors(d->err, reinterpret_cast<jpeg_common_struct*>(&d->cinfo));
    if (setjmp(d->err.jump)) return false;
    jpeg_create_decompress(&d->cinfo);
    d->created = true;
    jpeg_mem_src(&d->cinfo, data, static_cast<unsigned long>(len));
    read_header(d);
    // The stored size is tested, not the scaled one, so a large image is refused even when
    // min_size would have reduced it. This has to come before jpeg_start_decompress, which
    // allocates the working buffers.
    if (auto ok = binding::check_limit(d->cinfo.image_width, d->cinfo.image_height); !ok) {
        d->error = ok.error();
        return false;
    }
    // libjpeg turns YCCK into CMYK but neither of them into RGB, so both are decoded to CMYK and
    // row_impl does the last step.
    d->cmyk = d->cinfo.jpeg_color_space == JCS_CMYK || d->cinfo.jpeg_color_space == JCS_YCCK;
    if (d->cinfo.num_components == 1) {
        d->cinfo.out_color_space = JCS_GRAYSCALE;
    } else if (d->cmyk) {
        d->cinfo.out_color_space = JCS_CMYK;
    } else {
        d->cinfo.out_color_space = JCS_RGB;
    }
    if (min_size) {
        const auto [min_w, min_h] = min_size(d->info);
        choose_scale(&d->cinfo, min_w, min_h);
    }
    jpeg_start_decompress(&d->cinfo);
    // output_width is final only after jpeg_start_decompress. A row of 1000 CMYK pixels needs 4000
    // bytes, while the caller's row has room for 3000.
    d->cmyk_row.resize(d->cmyk ? size_t{d->cinfo.output_width} * 4 : 0);
    return true;
}

// One output row of width x (1 or 3) bytes.
bool row_impl(Decompress* d, uint8_t* out) {
    // The jump target set in start_impl died when that function returned, so each later entry into
    // libjpeg sets its own.
    if (setjmp(d->err.jump)) return false;
    JSAMPROW dst = d->cmyk ? d->cmyk_row.data() : out;
    if (jpeg_read_scanlines(&d->cinfo, &dst, 1) != 1) return false;
    if (d->cmyk) {
        // Adobe writes inverted CMYK; this is the common plain conversion.
        for (uint32_t x = 0; x < d->cinfo.output_width; ++x) {
            const uint8_t* p = d->cmyk_row.data() + size_t{x} * 4;
            // In inverted CMYK 255 means no ink, so a channel is scaled by the key value: 200 with
            // a key of 128 gives 25600 / 255 = 100.
            out[x * 3 + 0] = static_cast<uint8_t>(p[0] * p[3] / 255);
            out[x * 3 + 1] = static_cast<uint8_t>(p[1] * p[3] / 255);
            out[x * 3 + 2] = static_cast<uint8_t>(p[2] * p[3] / 255);
        }
    }
    return true;
}

// libjpeg raises an error here when rows are still unread, so all of them must have been taken
// with row_impl first.
bool finish_impl(Decompress* d) {
    if (setjmp(d->err.jump)) return false;
    jpeg_finish_decompress(&d->cinfo);
    return true;
}

// The pixel-limit text comes first, then libjpeg's message. The last text covers a read that gave
// no row without an error being raised.
std::string error_of(const Decompress& d) {
    if (!d.error.empty()) return d.error;
    if (d.err.message[0]) return d.err.message;
    return "the JPEG data ends early";
}

// A destination that writes through an 8 KiB buffer to a descriptor, or collects
// the bytes in memory when the descriptor is -1.
struct Dest {
    // First member for the same reason as in ErrorMgr: the callbacks cast c->dest back to Dest.
    jpeg_destination_mgr pub;
    int fd = -1;
    std::vector<uint8_t>* memory = nullptr;
    JOCTET buf[8192];
    int write_errno = 0;
};

// write may take only part of the data: of 8192 bytes it may accept 5000, and the loop then sends
// the other 3192. An interrupted call is repeated, and a result of 0 counts as EIO so that the
// loop cannot spin. The errno is kept because libjpeg's own message does not carry it.
bool flush(Dest* d, size_t n) {
    if (d->memory) {
        d->memory->insert(d->memory->end(), d->buf, d->buf + n);
        return true;
    }
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(d->fd, d->buf + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            d->write_errno = w < 0 ? errno : EIO;
            return false;
        }
        done += static_cast<size_t>(w);
    }
    return true;
}

void dest_init(j_compress_ptr c) {
    auto* d = reinterpret_cast<Dest*>(c->dest);
    d->pub.next_output_byte = d->buf;
    d->pub.free_in_buffer = sizeof d->buf;
}

boolean dest_empty(j_compress_ptr c) {
    auto* d = reinterpret_cast<Dest*>(c->dest);
    // libjpeg calls this when the buffer is full, and its contract is to write the whole buffer
    // whatever free_in_buffer says. ERREXIT ends in on_error and does not return.
    if (!flush(d, sizeof d->buf)) ERREXIT(c, JERR_FILE_WRITE);
    d->pub.next_output_byte = d->buf;
    d->pub.free_in_buffer = sizeof d->buf;
    return TRUE;
}

void dest_term(j_compress_ptr c) {
    auto* d = reinterpret_cast<Dest*>(c->dest);
    // Only the used part is left to write: with 8000 bytes free, 192 go out.
    if (!flush(d, sizeof d->buf - d->pub.free_in_buffer)) ERREXIT(c, JERR_FILE_WRITE);
}

struct Compress {
    jpeg_compress_struct cinfo{};
    ErrorMgr err{};
    Dest dest{};
    bool created = false;
    ~Compress() {
        if (created) jpeg_destroy_compress(&cinfo);
    }
};

bool encode_impl(Compress* s, const pixels::Image* img, int quality) {
    init_errors(s->err, reinterpret_cast<jpeg_common_struct*>(&s->cinfo));
    if (setjmp(s->err.jump)) return false;
    jpeg_create_compress(&s->cinfo);
    s->created = true;
    s->dest.pub.init_destination = dest_init;
    s->dest.pub.empty_output_buffer = dest_empty;
    s->dest.pub.term_destination = dest_term;
    s->cinfo.dest = &s->dest.pub;
    s->cinfo.image_width = img->width;
    s->cinfo.image_height = img->height;
    s->cinfo.input_components = 3;
    s->cinfo.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that is set before, and they reset the
    // quantisation tables, so the quality is set after.
    jpeg_set_defaults(&s->cinfo);
    jpeg_set_quality(&s->cinfo, quality, TRUE);
    jpeg_start_compress(&s->cinfo, TRUE);
    while (s->cinfo.next_scanline < s->cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(img->data.data() + size_t{s->cinfo.next_scanline} * img->stride());
        jpeg_write_scanlines(&s->cinfo, &row, 1);
    }
    jpeg_finish_compress(&s->cinfo);
    return true;
}

Result<void> encode_to(const pixels::Image& rgb, int quality, int fd, std::vector<uint8_t>* memory) {
    if (rgb.channels != 3) return fail("the JPEG encoder takes 8-bit RGB");
    if (rgb.width == 0 || rgb.height == 0 || rgb.width > JPEG_MAX_DIMENSION || rgb.height > JPEG_MAX_DIMENSION)
        return fail("the image size cannot be written as JPEG");
    // encode_impl takes row pointers straight from this buffer, so a short one would be read past
    // its end. A 100 x 50 image must hold exactly 15000 bytes.
    if (rgb.data.size() != size_t{rgb.width} * rgb.height * 3) return fail("the image buffer does not match its size");
    auto s = std::make_unique<Compress>();
    s->dest.fd = fd;
    s->dest.memory = memory;
    if (!encode_impl(s.get(), &rgb, quality < 1 ? 1 : quality > 100 ? 100 : quality)) {
        if (s->dest.write_errno) return fail(errors::IoError::os(s->dest.write_errno).text());
        return fail(s->err.message);
    }
    return {};
}

}  // namespace

namespace binding {

// The pixel limit is not applied here, so the size of an image too large to decode can still be
// reported.
Result<Info> jpeg_info(FILE* f) {
    auto d = std::make_unique<Decompress>();
    if (!info_impl(d.get(), f)) return fail(d->err.message);
    return d->info;
}

Result<Decoded> jpeg_decode(std::span<const uint8_t> bytes) {
    auto rows = TRY(JpegRows::open(bytes));
    Decoded out;
    out.image = pixels::make(rows->width(), rows->height(), rows->channels());
    out.orientation = rows->orientation();
    for (uint32_t y = 0; y < rows->height(); ++y)
        TRY(rows->next(out.image.data.data() + size_t{y} * out.image.stride()));
    TRY(rows->finish());
    return out;
}

}  // namespace binding

JpegRows::JpegRows(std::unique_ptr<State> s) : s_(std::move(s)) {}
JpegRows::~JpegRows() = default;

Result<std::unique_ptr<JpegRows>> JpegRows::open(std::span<const uint8_t> bytes, const MinSize& min_size) {
    auto d = std::make_unique<State>();
    if (!start_impl(d.get(), bytes.data(), bytes.size(), min_size)) return fail(error_of(*d));
    // Only the pointer moves; the State stays at its address, which libjpeg's pointer to the error
    // manager inside it relies on.
    return std::unique_ptr<JpegRows>(new JpegRows(std::move(d)));
}


uint32_t JpegRows::width() const {
    return s_->cinfo.output_width;
}
uint32_t JpegRows::height() const {
    return s_->cinfo.output_height;
}
// CMYK also counts as 3, because row_impl hands out converted rows.
uint8_t JpegRows::channels() const {
    return s_->cinfo.out_color_space == JCS_GRAYSCALE ? 1 : 3;
}
uint32_t JpegRows::orientation() const {
    return s_->info.orientation;
}

Result<void> JpegRows::next(uint8_t* row) {
    // Asking for a row after the last one is an error here, and libjpeg is not called.
    if (s_->cinfo.output_scanline >= s_->cinfo.output_height) return fail("no more rows");
    if (!row_impl(s_.get(), row)) return fail(error_of(*s_));
    return {};
}

Result<void> JpegRows::finish() {
    if (!finish_impl(s_.get())) return fail(error_of(*s_));
    return {};
}

// The descriptor stays open, and bytes flushed before a failure remain written.
Result<void> write_jpeg(int fd, const pixels::Image& rgb, int quality) {
    return encode_to(rgb, quality, fd, nullptr);
}

Result<std::vector<uint8_t>> encode_jpeg(const pixels::Image& rgb, int quality) {
    std::vector<uint8_t> out;
    TRY(encode_to(rgb, quality, -1, &out));
    return out;
}

}  // namespace codecs
