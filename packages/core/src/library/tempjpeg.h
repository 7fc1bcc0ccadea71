// The JPEG renditions of decoded photos that are handed to the vision helper by
// path, and the one vision request that uses either pixels or such a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "library/pixels.h"

namespace tempjpeg {

// Writes the image as 8-bit RGB JPEG quality 90 to `folder` under the photo's preview
// hash and ".a.jpg" (replacing an older one by way of a temporary sibling); the path,
// or nothing on any failure. Callers pass the private scratch folder (engine::data_dir).
std::optional<std::filesystem::path> write_rendition(const pixels::Image& image, const std::string& photo_path,
                                                     const std::filesystem::path& folder);

// One vision request: the pixels when the pool wants them, else a rendition's path;
// nothing when the rendition cannot be written or the pool has no answer.
std::optional<engine::VisionResult> with_readable_file(engine::VisionPool& pool, const pixels::Image& image,
                                                       const std::string& photo_path,
                                                       const std::filesystem::path& folder);

// with_readable_file with the renditions in the private scratch folder.
std::optional<engine::VisionResult> with_readable_file(engine::VisionPool& pool, const pixels::Image& image,
                                                       const std::string& photo_path);

}  // namespace tempjpeg
