// The Engine's side of the Photo record: the form in which photos reach the web UI.
#include <tbb/parallel_for.h>

#include "engine/engine.h"
#include "json/json.h"

namespace engine {

namespace {
constexpr size_t kTextBlock = 256;  // photos per block of text written on one thread
}  // namespace

json::Value serialize_photo(const photo::Photo& photo) {
    return photo::value_form(photo);
}

std::string photo_list_text(const std::vector<photo::Photo>& photos) {
    // A list of thousands is the answer of every quiet load: its blocks are written in
    // parallel and joined in order.
    const size_t blocks = (photos.size() + kTextBlock - 1) / kTextBlock;
    std::vector<std::string> parts(blocks);
    tbb::parallel_for(size_t{0}, blocks, [&](size_t b) {
        std::string& part = parts[b];
        const size_t end = std::min(photos.size(), (b + 1) * kTextBlock);
        part.reserve((end - b * kTextBlock) * 1024);
        for (size_t i = b * kTextBlock; i < end; ++i) {
            if (i > b * kTextBlock) part.push_back(',');
            photo::write_value_form(part, photos[i]);
        }
    });
    size_t size = 2 + (blocks ? blocks - 1 : 0);
    for (const std::string& part : parts) size += part.size();
    std::string out;
    out.reserve(size);
    out.push_back('[');
    for (size_t b = 0; b < blocks; ++b) {
        if (b) out.push_back(',');
        out += parts[b];
    }
    out.push_back(']');
    return out;
}

}  // namespace engine
