// GIF adapter over giflib: only the first frame is read, so an animation costs no more than one picture.
#include <gif_lib.h>

#include <cstring>

#include "../image_source.h"

namespace image {

namespace {

// The cursor giflib reads through. pos never passes bytes.size(), which keeps the subtraction in
// read_mem from wrapping.
struct MemReader {
    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;
};

int read_mem(GifFileType* gif, GifByteType* buf, int n) {
    auto* r = static_cast<MemReader*>(gif->UserData);
    // Near the end this hands over fewer bytes than asked, and 0 at the end; giflib sees the short
    // count and reports a read error.
    std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), r->bytes.size() - r->pos);
    std::memcpy(buf, r->bytes.data() + r->pos, take);
    r->pos += take;
    return static_cast<int>(take);
}

// giflib reads the stream strictly forward: open() consumes the header, and decode() carries on
// from that position to the first image. giflib also holds a pointer to reader_, so the object
// must stay at one address while gif_ is open.
class GifSource final : public ImageSource {
public:
    explicit GifSource(MappedFile map) : map_(std::move(map)) { reader_.bytes = map_.bytes(); }
    ~GifSource() override {
        if (gif_) DGifCloseFile(gif_, nullptr);
    }

    bool open() {
        int err = 0;
        gif_ = DGifOpen(&reader_, read_mem, &err);
        if (!gif_) return false;
        // This is the logical screen, not the first frame, which may be smaller or placed at an
        // offset; frame() clips it to this canvas.
        info_.width = gif_->SWidth;
        info_.height = gif_->SHeight;
        return info_.width > 0 && info_.height > 0;
    }

    std::optional<Decoded> decode(int, int) override {
        auto px = make_pixels(info_.width, info_.height, 3);
        if (!px) return std::nullopt;
        // No palette index is negative, so -1 matches no pixel until an extension names a
        // transparent index.
        int transparent = -1;
        GifRecordType type;
        do {
            if (DGifGetRecordType(gif_, &type) == GIF_ERROR) return std::nullopt;
            if (type == EXTENSION_RECORD_TYPE) {
                int code = 0;
                GifByteType* ext = nullptr;
                if (DGifGetExtension(gif_, &code, &ext) == GIF_ERROR) return std::nullopt;
                // ext[0] is the block length and the data follows: ext[1] holds the flags, whose
                // lowest bit says that the index in ext[4] is in use. The length test ensures that
                // ext[4] belongs to the block.
                if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4 && (ext[1] & 1)) transparent = ext[4];
                // All sub-blocks must be drained, with a null ext marking the last, before the
                // next record type can be read.
                while (ext) {
                    if (DGifGetExtensionNext(gif_, &ext) == GIF_ERROR) return std::nullopt;
                }
            } else if (type == IMAGE_DESC_RECORD_TYPE) {
                if (DGifGetImageDesc(gif_) == GIF_ERROR) return std::nullopt;
                return frame(std::move(*px), transparent);
            }
        } while (type != TERMINATE_RECORD_TYPE);
        return std::nullopt;
    }

private:
    std::optional<Decoded> frame(Pixels canvas, int transparent) {
        const GifImageDesc& d = gif_->Image;
        // A frame's own colour table takes precedence over the global one; with neither, the
        // indices have no colours and decoding fails.
        const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif_->SColorMap;
        if (!map || d.Width <= 0 || d.Height <= 0 || d.Width > 65535 || d.Height > 65535) return std::nullopt;
        std::vector<GifPixelType> line(static_cast<std::size_t>(d.Width));
        std::vector<int> rows;
        // Rows arrive in stream order, so this list maps the nth decoded line to its place in the
        // frame. For an interlaced height of 10 it is 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
        if (d.Interlace) {
            for (int start : {0, 4, 2, 1})
                for (int y = start; y < d.Height; y += (start == 0 ? 8 : start == 4 ? 8 : start == 2 ? 4 : 2))
                    rows.push_back(y);
        } else {
            for (int y = 0; y < d.Height; ++y) rows.push_back(y);
        }
        for (int y : rows) {
            // The line is decoded even when it falls outside the canvas, because the following
            // lines come after it in the compressed stream.
            if (DGifGetLine(gif_, line.data(), d.Width) == GIF_ERROR) return std::nullopt;
            const int cy = d.Top + y;
            if (cy < 0 || cy >= canvas.h) continue;
            for (int x = 0; x < d.Width; ++x) {
                const int cx = d.Left + x;
                const int idx = line[x];
                // Skipped pixels keep what the canvas held from make_pixels. The ColorCount test
                // also keeps an index beyond a short colour table from reading past Colors.
                if (cx < 0 || cx >= canvas.w || idx == transparent || idx >= map->ColorCount) continue;
                std::uint8_t* p = canvas.data.data() + (static_cast<std::size_t>(cy) * canvas.w + cx) * 3;
                p[0] = map->Colors[idx].Red;
                p[1] = map->Colors[idx].Green;
                p[2] = map->Colors[idx].Blue;
            }
        }
        Decoded out;
        out.pixels = std::move(canvas);
        return out;
    }

    MappedFile map_;
    MemReader reader_;
    GifFileType* gif_ = nullptr;
};

}  // namespace

std::unique_ptr<ImageSource> open_gif(MappedFile map) { return open_adapter<GifSource>(std::move(map)); }

}  // namespace image
