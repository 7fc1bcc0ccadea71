#include "analysis.h"

#include <chrono>
#include <cstdio>

#include "face_detector.h"
#include "grey_image.h"

namespace vision {

namespace {

enum class Compute { any, cpu };

std::expected<GreyImage, std::string> make_image(const Source& source) {
    if (auto* f = std::get_if<FileSource>(&source)) return grey_from_file(f->path);
    const auto& p = std::get<PixelSource>(source);
    return grey_from_rgb(p.bytes, p.width, p.height);
}

// The face detector and landmark model run on the CPU in every case, so `compute` changes nothing in how
// the picture is analysed; it is kept so that a retry is a fresh, complete analysis.
AnalysisResult run_analysis(const Source& source, Compute /*compute*/) {
    try {
        auto image = make_image(source);
        if (!image) return std::unexpected(image.error());
        auto faces = detect_faces(*image);
        if (!faces) return std::unexpected(faces.error());
        Analysis a;
        a.measures = face_measures(*faces, static_cast<int>(image->width), static_cast<int>(image->height));
        return a;
    } catch (const std::exception& e) {
        // dlib reports its failures (memory, a malformed model) by throwing; they become this image's error.
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

AnalysisResult analyze_source(const Source& source, CpuOnlyFlag& cpu_only, Trace trace) {
    auto start = std::chrono::steady_clock::now();
    AnalysisResult result = run_analysis(source, cpu_only.get() ? Compute::cpu : Compute::any);
    if (!result) {
        // Read and set in two steps: two images failing together may both retry, which is harmless.
        if (!cpu_only.get()) {
            cpu_only.set();
            AnalysisResult retry = run_analysis(source, Compute::cpu);
            if (retry) result = std::move(retry);
        }
    }
    if (trace == Trace::on) {
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        int faces = result ? static_cast<int>(result->measures.faces.size()) : 0;
        std::fprintf(stderr, "zl-vision: %.1f ms faces=%d\n", ms, faces);
    }
    return result;
}

}  // namespace vision
