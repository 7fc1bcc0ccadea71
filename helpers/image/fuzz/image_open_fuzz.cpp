// libFuzzer target: zl-image opening a file of arbitrary bytes, as a photo folder may hold
// one: the format's own header reader (libjpeg, libpng, libwebp, giflib, libtiff, libheif,
// libjxl, our BMP reader) and the pixel cap on what it claims. Nothing is decoded.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "image_source.h"
#include "pixels.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int fd = memfd_create("image_open_fuzz", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    if (auto src = image::open_source(path)) {
        const auto& info = src->info();
        if (info.width <= 0 || info.height <= 0 ||
            static_cast<std::int64_t>(info.width) * info.height > image::pixel_cap(size))
            __builtin_trap();
    }
    return 0;
}
