/*
 * Gets a vision answer for a decoded photo, passing pixels in memory when the pool is ready and
 * otherwise a JPEG on disk by its path. The overload without a folder asks for the scratch folder
 * only when the pool is not ready.
 */
#include "library/tempjpeg.h"

#include "library/media.h"

namespace tempjpeg {

std::optional<std::filesystem::path> write_rendition(const pixels::Image& image, const std::string& photo_path,
                                                     const std::filesystem::path& folder) {
    // The file name is derived from the photo path, not from the pixels.
    const std::filesystem::path target = media::hashed_path(folder, photo_path, ".a.jpg");
    if (!media::save_jpeg(image, target.string(), 90)) return std::nullopt;
    return target;
}

std::optional<engine::VisionResult> with_readable_file(engine::VisionPool& pool, const pixels::Image& image,
                                                       const std::string& photo_path,
                                                       const std::filesystem::path& folder) {
    if (pool.ready()) {
        pixels::Image rgb = pixels::to_rgb8(image);
        // The converted image is a local copy, so its buffer can be moved out without touching the
        // caller's image.
        return pool.analyze_image(engine::RgbImage{rgb.width, rgb.height, std::move(rgb.data)});
    }
    auto path = write_rendition(image, photo_path, folder);
    if (!path) return std::nullopt;
    return pool.analyze_path(path->string());
}

std::optional<engine::VisionResult> with_readable_file(engine::VisionPool& pool, const pixels::Image& image,
                                                       const std::string& photo_path) {
    if (pool.ready()) return with_readable_file(pool, image, photo_path, {});
    auto scratch = engine::data_dir();
    if (!scratch) return std::nullopt;
    return with_readable_file(pool, image, photo_path, *scratch);
}

}  // namespace tempjpeg
