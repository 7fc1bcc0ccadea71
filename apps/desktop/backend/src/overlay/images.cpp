/*
 * Decodes photos and keeps the results in three places: a few thumbnails, one full-resolution
 * image, and one rendered patch waiting to be shown. Preparing a photo fills the first, and for a
 * large photo also starts a background thread that fills the second, so that a later detail render
 * finds it ready. A single mutex guards all three, and it is released while files are decoded or
 * scaled.
 */
#include "overlay/images.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "library/media.h"

namespace overlay {

namespace {

constexpr uint32_t kThumbEdge = 4096;
constexpr uint32_t kLargeThumbEdge = 2048;
constexpr size_t kThumbnails = 2;

}  // namespace

Decoder library_decoder() {
    Decoder d;
    d.pixel_count = [](const std::string& path) -> uint64_t {
        auto size = media::dimensions(path);
        return size ? uint64_t{size->first} * size->second : 0;
    };
    d.thumbnail = [](const std::string& path, uint32_t max) -> Picture {
        auto decoded = media::decode_any_fit(path, max);
        // A decode that yields zero width counts as a failure, so callers only need to test for
        // null.
        if (!decoded || decoded->image.width == 0) return nullptr;
        return std::make_shared<const pixels::Image>(std::move(decoded->image));
    };
    d.full = [](const std::string& path) -> Picture {
        auto decoded = media::decode_any(path);
        if (!decoded || decoded->image.width == 0) return nullptr;
        return std::make_shared<const pixels::Image>(pixels::to_rgb8(std::move(decoded->image)));
    };
    return d;
}

// Held through a shared pointer apart from Images itself, so the background decode can refer to it
// without tying its life to the owner. The decoder is set once in the constructor and then read
// without the lock.
struct Images::Shared {
    Decoder decoder;
    mutable std::mutex lock;  // guards everything below
    std::map<std::string, Picture> images;
    std::vector<std::string> order;
    std::optional<std::pair<std::string, Picture>> source;
    Picture pending;
};

Images::Images(Decoder decoder) : shared_(std::make_shared<Shared>()) { shared_->decoder = std::move(decoder); }

Images::~Images() = default;

Picture Images::full_image(const std::string& path) {
    {
        std::lock_guard guard(shared_->lock);
        if (shared_->source && shared_->source->first == path) return shared_->source->second;
    }
    // Decoded without the lock so other calls can go on. Two threads may thus decode the same
    // file, and the one that finishes last sets the cached copy.
    Picture image = shared_->decoder.full ? shared_->decoder.full(path) : nullptr;
    if (image) {
        std::lock_guard guard(shared_->lock);
        shared_->source.emplace(path, image);
    }
    return image;
}

bool Images::prepare(const std::string& path, bool require_hdr) {
    {
        std::lock_guard guard(shared_->lock);
        // A cached thumbnail answers at once, with no new check of require_hdr and no change to
        // its place in the order.
        if (shared_->images.contains(path)) return true;
    }
    uint64_t pixels = shared_->decoder.pixel_count ? shared_->decoder.pixel_count(path) : 0;
    bool large = pixels >= kLargePhoto;
    if (large) {
        // The first detail of a large photo would otherwise wait for its whole decode.
        std::weak_ptr<Shared> weak = shared_;
        // Holds only a weak reference until it runs: if the owner is gone by then it stops,
        // otherwise its own strong reference keeps the state alive until the decode ends.
        std::thread([weak, path] {
            auto s = weak.lock();
            if (!s || !s->decoder.full) return;
            {
                std::lock_guard guard(s->lock);
                if (s->source && s->source->first == path) return;
            }
            Picture image = s->decoder.full(path);
            if (!image) return;
            std::lock_guard guard(s->lock);
            // There is one full-resolution slot, so this replaces the image of any other photo.
            s->source.emplace(path, std::move(image));
        }).detach();
    }
    uint32_t limit = large ? kLargeThumbEdge : kThumbEdge;
    Picture thumb = shared_->decoder.thumbnail ? shared_->decoder.thumbnail(path, limit) : nullptr;
    if (!thumb) return false;
    // Large photos skip the headroom test. The negated comparison also refuses a headroom that is
    // not a number.
    if (require_hdr && !large && !(shared_->decoder.headroom(*thumb) > 1.0)) return false;
    std::lock_guard guard(shared_->lock);
    shared_->images[path] = std::move(thumb);
    // Another thread may have prepared the same path meanwhile; removing it first keeps each path
    // in the list once, matching the map.
    std::erase(shared_->order, path);
    shared_->order.push_back(path);
    // Drops the earliest prepared, not the least used: after A, B and C, A goes.
    while (shared_->order.size() > kThumbnails) {
        shared_->images.erase(shared_->order.front());
        shared_->order.erase(shared_->order.begin());
    }
    return true;
}

Picture Images::thumbnail(const std::string& path) const {
    std::lock_guard guard(shared_->lock);
    auto it = shared_->images.find(path);
    return it == shared_->images.end() ? nullptr : it->second;
}

std::vector<std::string> Images::order() const {
    std::lock_guard guard(shared_->lock);
    return shared_->order;
}

// The pending patch stays, and pictures already handed out live on through their holders'
// references.
void Images::release() {
    std::lock_guard guard(shared_->lock);
    shared_->images.clear();
    shared_->order.clear();
    shared_->source.reset();
}

bool Images::has_full(const std::string& path) const {
    std::lock_guard guard(shared_->lock);
    return shared_->source && shared_->source->first == path;
}

bool Images::render_detail(const std::string& path, double x, double y, double w, double h, int32_t max_px) {
    Picture image = full_image(path);
    if (!image || max_px <= 0) return false;
    const double iw = image->width, ih = image->height;
    // The whole pixels that enclose the region, inside the image.
    double x0 = std::max(std::floor(iw * x), 0.0), y0 = std::max(std::floor(ih * y), 0.0);
    // Rounded outwards: for a width of 1000, x 0.1005 and w 0.2 run from 100.5 to 300.5, giving
    // columns 100 to 301 and a crop 201 wide.
    double x1 = std::min(std::ceil(iw * (x + w)), iw), y1 = std::min(std::ceil(ih * (y + h)), ih);
    // Written as negations so that values that are not numbers fail as well, before the casts to
    // integers.
    if (!(x1 > x0) || !(y1 > y0)) return false;
    auto cw = static_cast<uint32_t>(x1 - x0), ch = static_cast<uint32_t>(y1 - y0);
    auto left = static_cast<uint32_t>(x0), top = static_cast<uint32_t>(y0);
    // Crop first, so only the region is ever scaled.
    pixels::Image crop = pixels::make(cw, ch, image->channels);
    for (uint32_t row = 0; row < ch; ++row) {
        const uint8_t* from = image->data.data() + (size_t{top} + row) * image->stride() + size_t{left} * image->channels;
        std::copy(from, from + crop.stride(), crop.data.data() + size_t{row} * crop.stride());
    }
    // Only the width is held to max_px, and nothing is enlarged. A 2000x1000 crop with max_px 800
    // gives 0.4 and becomes 800x400; a very flat crop keeps at least one row.
    double s = std::min(static_cast<double>(max_px) / cw, 1.0);
    if (s < 1) {
        auto ow = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(cw * s)));
        auto oh = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(ch * s)));
        auto scaled = pixels::resize(crop, ow, oh, pixels::Filter::TRIANGLE);
        if (!scaled) return false;
        crop = std::move(*scaled);
    }
    std::lock_guard guard(shared_->lock);
    shared_->pending = std::make_shared<const pixels::Image>(std::move(crop));
    return true;
}

Picture Images::take_pending() {
    std::lock_guard guard(shared_->lock);
    // Hands the patch over and clears it in one locked step, so each patch is taken at most once.
    return std::exchange(shared_->pending, nullptr);
}

void Images::drop_pending() {
    std::lock_guard guard(shared_->lock);
    shared_->pending.reset();
}

}  // namespace overlay
