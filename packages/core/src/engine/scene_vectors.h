// The scene text vectors made on the user's machine: when a build has no class and
// vocabulary tables of its own, the text encoder of the "search" pack (whose projected
// output lies in the ViT-B/32 image embedding space) makes the 14 class vectors and the
// 565 vocabulary vectors once. They are kept in "scene-vectors.json" in the data folder
// with the digests of the three encoder files, read back and checked at the next start,
// and made again when those files change. The group pass and the scene text pass take
// them where the compiled-in tables are empty.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyze/groups.h"
#include "base/result.h"
#include "engine/engine.h"

namespace scene_vectors {

inline constexpr std::string_view kFileName = "scene-vectors.json";
inline constexpr size_t kDim = 512;
inline constexpr size_t kClasses = analyze::SCENE_LABELS.size();  // 14
inline constexpr size_t kVocab = 565;                              // 550 phrases, 15 rejection prompts

// The encoder files the vectors come from, with their SHA-256 digests (lower case), in
// the search pack's order.
using Digests = std::vector<std::pair<std::string, std::string>>;

struct Vectors {
    Digests encoder;
    std::vector<float> classes;  // 14 x 512, in SCENE_LABELS order
    std::vector<float> vocab;    // 565 x 512, in vocabulary row order, then the rejection prompts
};

// The texts the vectors are made from: one prompt per class in SCENE_LABELS order, and
// "a photo of " + each vocabulary phrase in row order followed by the 15 rejection prompts.
// tools/scene_vectors/make_scene_vectors.py holds the same wording.
std::span<const std::string_view> class_prompts();
std::span<const std::string_view> rejection_prompts();
std::vector<std::string> vocab_texts();

// The compiled-in tables, each empty when the build has none of the right size.
struct Compiled {
    std::span<const float> classes_512;
    std::span<const float> classes_768;
    std::span<const float> vocab;
};
const Compiled& compiled();

// The digests of the search pack's three files in the models folder: the catalogue's
// digest for a file it lists (the file must match it), else the file's own.
Result<Digests> encoder_digests(const std::filesystem::path& models);

// Makes the vectors with the encoder in the models folder, unit length.
Result<Vectors> make(const std::filesystem::path& models, Digests digests);

// The file's text, and its strict reading: every size, every vector of unit length, three
// digests of 64 hexadecimal digits. A failure says what is wrong.
std::string file_text(const Vectors& vectors);
Result<Vectors> parse(std::string_view text);

// What the passes use: the compiled-in table where there is one, else the made vectors
// (held by `hold` while the spans are in use), else nothing.
struct Tables {
    std::shared_ptr<const Vectors> hold;
    analyze::SceneTables classes;
    std::span<const float> vocab;
};
Tables tables(engine::Engine& engine);
Tables tables(engine::Engine& engine, const Compiled& compiled);

// The Engine's share: the vectors in use and the state of their making.
struct State {
    std::mutex mutex;                   // guards the members below
    std::condition_variable idle;       // notified when `running` ends
    std::shared_ptr<const Vectors> ready;
    bool running = false;               // a background preparation was started and has not ended
    std::optional<Digests> failed_for;  // the encoder files a making failed for: not tried again
    std::mutex work;                    // held for a whole preparation
};
std::shared_ptr<State> state_of(engine::Engine& engine);

// Brings the Engine's vectors up to date on this thread: nothing to do when the build has
// both 512-value tables or the search pack is not installed (then none are used); else the
// file is read and checked (a file that cannot be read as one is set aside as
// "<name>.corrupt-<unix seconds>"), and made and written anew when it is damaged or was
// made from other encoder files. A failure is written to the application log, and the
// making is not tried again until the encoder files change.
void prepare(engine::Engine& engine);
void prepare(engine::Engine& engine, const Compiled& compiled);

// prepare on a thread of its own, unless one runs already or there is plainly nothing to
// do (compiled-in tables, or no search pack files and nothing to let go); never waits.
void prepare_in_background(const std::shared_ptr<engine::Engine>& engine);

// Waits until no background preparation runs: for the owner of the engine before it ends
// it, and for tests and tools.
void wait_idle(engine::Engine& engine);

}  // namespace scene_vectors
