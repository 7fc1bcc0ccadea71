#include "analysis.h"

#include <chrono>
#include <cstdio>

#include "face_detector.h"
#include "grey_image.h"

namespace vision {

namespace {

enum class Compute { any, cpu };

// The face detector and landmark model run on the CPU in every case, so `compute` changes nothing in how
// the picture is analysed; it is kept so that a retry is a fresh, complete analysis.
AnalysisResult run_analysis(const Source& source, Compute /*compute*/, StageTimes& times) {
    try {
        RgbImage decoded;
        RgbView picture;
        if (auto* f = std::get_if<FileSource>(&source)) {
            auto image = rgb_from_file(f->path);
            if (!image) return std::unexpected(image.error());
            decoded = std::move(*image);
            picture = view(decoded);
        } else {
            const auto& p = std::get<PixelSource>(source);
            auto pixels = rgb_from_pixels(p.bytes, p.width, p.height);
            if (!pixels) return std::unexpected(pixels.error());
            picture = *pixels;
        }
        auto faces = detect_faces(picture, compiled_in_detector(), &times);
        if (!faces) return std::unexpected(faces.error());
        Analysis a;
        a.measures = face_measures(*faces, static_cast<int>(picture.width), static_cast<int>(picture.height));
        return a;
    } catch (const std::exception& e) {
        // dlib reports its failures (memory, a malformed model) by throwing; they become this image's error.
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

AnalysisResult analyze_source(const Source& source, CpuOnlyFlag& cpu_only, Trace trace, Stages stages) {
    auto start = std::chrono::steady_clock::now();
    StageTimes times;
    AnalysisResult result = run_analysis(source, cpu_only.get() ? Compute::cpu : Compute::any, times);
    if (!result) {
        // Read and set in two steps: two images failing together may both retry, which is harmless.
        if (!cpu_only.get()) {
            cpu_only.set();
            AnalysisResult retry = run_analysis(source, Compute::cpu, times);
            if (retry) result = std::move(retry);
        }
    }
    if (trace == Trace::on) {
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        int faces = result ? static_cast<int>(result->measures.faces.size()) : 0;
        std::fprintf(stderr, "zl-vision: %.1f ms faces=%d\n", ms, faces);
    }
    if (stages == Stages::on)
        std::fprintf(stderr, "zl-vision: detection %.2f ms landmarks %.2f ms\n", times.detection_ms,
                     times.landmarks_ms);
    return result;
}

}  // namespace vision
