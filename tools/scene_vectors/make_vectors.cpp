// zl-scene-vectors: makes the scene class and vocabulary vectors from the search pack's
// text encoder, exactly as the program makes them in its data folder, and writes them as
// the files a build compiles in (little-endian 32-bit floats, vector after vector):
//   zl-scene-vectors --models <folder with the search pack's files> --out <folder>
// writes <out>/scene_vectors_512.f32 (14 x 512) and <out>/scene_vocab_vectors.f32 (565 x 512).
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/fsys.h"
#include "engine/scene_vectors.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: zl-scene-vectors --models <folder> --out <folder>\n");
    return 2;
}

bool write(const std::filesystem::path& file, const std::vector<float>& v) {
    const std::string_view bytes(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
    if (auto r = fsys::replace_file(file.string(), bytes); !r) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), r.error().text().c_str());
        return false;
    }
    std::printf("wrote %s (%zu vectors)\n", file.c_str(), v.size() / scene_vectors::kDim);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path models, out;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--models") {
            models = argv[i + 1];
        } else if (flag == "--out") {
            out = argv[i + 1];
        } else {
            return usage();
        }
    }
    if (argc % 2 == 0 || models.empty() || out.empty()) return usage();
    auto digests = scene_vectors::encoder_digests(models);
    if (!digests) {
        std::fprintf(stderr, "%s\n", digests.error().c_str());
        return 1;
    }
    auto made = scene_vectors::make(models, *digests);
    if (!made) {
        std::fprintf(stderr, "%s\n", made.error().c_str());
        return 1;
    }
    for (const auto& [name, digest] : made->encoder) {
        std::printf("from %s (SHA-256 %s)\n", name.c_str(), digest.c_str());
    }
    return write(out / "scene_vectors_512.f32", made->classes) && write(out / "scene_vocab_vectors.f32", made->vocab)
               ? 0
               : 1;
}
