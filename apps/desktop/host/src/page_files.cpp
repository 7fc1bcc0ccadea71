/*
 * Finds a page file by its exact path in the compiled-in table and decompresses it anew at each
 * call.
 */
#include "page_files.h"

#include <brotli/decode.h>

namespace page {

std::optional<Served> find(std::string_view path) {
    if (path == "/" || path.empty()) path = "/index.html";
    for (const File& f : files()) {
        if (f.path != path) continue;
        std::string out(f.size, '\0');
        size_t size = out.size();
        auto* dest = reinterpret_cast<uint8_t*>(out.data());
        // The decoder sets size to what it wrote, so a shorter result is refused too.
        if (BrotliDecoderDecompress(f.packed_size, f.packed, &size, dest) != BROTLI_DECODER_RESULT_SUCCESS ||
            size != f.size) {
            return std::nullopt;
        }
        return Served{std::string(f.type), std::move(out)};
    }
    return std::nullopt;
}

}  // namespace page
