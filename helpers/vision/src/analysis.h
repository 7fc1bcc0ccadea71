// One image's analysis: from a source to its result, with one retry on the CPU after a failure.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <variant>

#include "face_geometry.h"

namespace vision {

// An image file, named by its path.
struct FileSource {
    std::string path;
};

// Tightly packed 8-bit RGB, rows top to bottom.
struct PixelSource {
    std::string bytes;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

using Source = std::variant<FileSource, PixelSource>;

// The measures of one analysed image. `utility` is always false here: no utility classifier exists on
// this platform, and no aesthetics score is made either.
struct Analysis {
    bool utility = false;
    FaceMeasures measures;
};

// An analysis, or the description of why the image could not be analysed.
using AnalysisResult = std::expected<Analysis, std::string>;

// The process-wide CPU-only flag: set from "--cpu" or by the first failed analysis, never cleared.
class CpuOnlyFlag {
public:
    explicit CpuOnlyFlag(bool initially) : set_(initially) {}
    bool get() {
        std::lock_guard guard(lock_);
        return set_;
    }
    void set() {
        std::lock_guard guard(lock_);
        set_ = true;
    }

private:
    std::mutex lock_;
    bool set_;
};

enum class Trace { off, on };
enum class Stages { off, on };

// Analyses one image. A failure sets the CPU-only flag; when the flag was still clear the image is
// analysed once more on the CPU, and that retry's success replaces the failure. With tracing on, writes
// "zl-vision: %.1f ms faces=%d" to standard error; with the stages on, "zl-vision: detection %.2f ms
// landmarks %.2f ms" (processor time of the face finding's two stages, a retry included).
AnalysisResult analyze_source(const Source& source, CpuOnlyFlag& cpu_only, Trace trace,
                              Stages stages = Stages::off);

}  // namespace vision
