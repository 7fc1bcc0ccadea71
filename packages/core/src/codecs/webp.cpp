// libwebp binding: the first frame of a still or animated WebP file, decoded to
// RGB or RGBA, and the orientation from its EXIF chunk.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>

#include "codecs/bindings.h"

namespace codecs {

namespace {

struct DemuxDeleter {
    void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};

// The block points into the chunk the iterator holds, so it is parsed before the release. A failed
// lookup gives 1 and leaves nothing to release.
uint32_t orientation_of(WebPDemuxer* demux) {
    WebPChunkIterator it;
    if (!WebPDemuxGetChunk(demux, "EXIF", 1, &it)) return 1;
    std::span<const uint8_t> block(it.chunk.bytes, it.chunk.size);
    // Some writers keep the JPEG-style "Exif\0\0" prefix in the chunk.
    if (block.size() >= 6 && std::memcmp(block.data(), "Exif\0\0", 6) == 0) block = block.subspan(6);
    uint32_t o = binding::orientation_of_tiff(block);
    WebPDemuxReleaseChunkIterator(&it);
    return o;
}

// The demuxer keeps pointers into the file bytes and does not copy them, so the bytes passed to
// open must outlive this object.
struct Opened {
    std::unique_ptr<WebPDemuxer, DemuxDeleter> demux;
    Info info;
};

Result<Opened> open(std::span<const uint8_t> bytes) {
    WebPData data{bytes.data(), bytes.size()};
    Opened o;
    o.demux.reset(WebPDemux(&data));
    if (!o.demux) return fail("not a readable WebP file");
    o.info.format = Format::WEBP;
    // For an animation this is the canvas, which a single frame need not fill.
    o.info.width = WebPDemuxGetI(o.demux.get(), WEBP_FF_CANVAS_WIDTH);
    o.info.height = WebPDemuxGetI(o.demux.get(), WEBP_FF_CANVAS_HEIGHT);
    o.info.orientation = orientation_of(o.demux.get());
    return o;
}

}  // namespace

namespace binding {

Result<Info> webp_info(std::span<const uint8_t> bytes) {
    Opened o = TRY(open(bytes));
    return o.info;
}

Result<Decoded> webp_decode(std::span<const uint8_t> bytes) {
    Opened o = TRY(open(bytes));
    TRY(check_limit(o.info.width, o.info.height));
    WebPIterator frame;
    // Frame numbers start at 1; libwebp takes 0 to mean the last frame.
    if (!WebPDemuxGetFrame(o.demux.get(), 1, &frame)) return fail("the WebP file has no image");
    // Releases the iterator on every return below, including those hidden in TRY. It is destroyed
    // before o, so the demuxer still exists at that time.
    struct FrameRelease {
        WebPIterator* f;
        ~FrameRelease() { WebPDemuxReleaseIterator(f); }
    } release{&frame};
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(frame.fragment.bytes, frame.fragment.size, &features) != VP8_STATUS_OK)
        return fail("the WebP image data is damaged");
    // The buffer is sized from the frame's own bitstream header and not from the canvas tested
    // above, so this size has to pass the limit as well, before the allocation.
    TRY(check_limit(static_cast<uint32_t>(features.width), static_cast<uint32_t>(features.height)));
    const uint8_t channels = features.has_alpha ? 4 : 3;
    Decoded out;
    out.image = pixels::make(static_cast<uint32_t>(features.width), static_cast<uint32_t>(features.height), channels);
    const size_t stride = out.image.stride();
    // The decoder is given the buffer's size and stride and returns null when the data is damaged
    // or would not fit. A row of 1000 pixels with alpha takes 4000 bytes.
    uint8_t* ok = channels == 4 ? WebPDecodeRGBAInto(frame.fragment.bytes, frame.fragment.size, out.image.data.data(),
                                                     out.image.data.size(), static_cast<int>(stride))
                                : WebPDecodeRGBInto(frame.fragment.bytes, frame.fragment.size, out.image.data.data(),
                                                    out.image.data.size(), static_cast<int>(stride));
    if (!ok) return fail("the WebP image data is damaged");
    out.orientation = o.info.orientation;
    return out;
}

}  // namespace binding

}  // namespace codecs
