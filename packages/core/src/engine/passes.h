// The parallel batch passes over lists of photos that the scan and the library
// commands share: readability probe, thumbnail repair, folder probe, preview
// thumbnails and the search-index pass with its colour signatures. Each runs its
// elements on the calling thread's data-parallel pool and answers in input order;
// none holds an Engine lock while it works.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "analyze/analyze.h"
#include "engine/engine.h"
#include "library/photo.h"
#include "library/pixels.h"

namespace engine {

struct ProbeElement {
    std::string path;
    std::optional<std::pair<uint32_t, uint32_t>> dims;  // cached (width, height)
    bool cached = false;
};

struct ProbeFile {
    std::string path;
    uint32_t width = 0;
    uint32_t height = 0;
    bool cached = false;
    bool operator==(const ProbeFile&) const = default;
};

struct SearchElement {
    std::string path;
    std::string thumb;
    uint64_t size = 0;
    int64_t mtime = 0;
    bool needs_embedding = false;
};

using ColourSignature = std::array<uint8_t, 20>;

struct SearchResult {
    std::string path;
    std::optional<std::vector<float>> embedding;
    uint64_t size = 0;
    int64_t mtime = 0;
    ColourSignature signature{};
};

// One readable flag per path: set when known, else whether its dimensions can be read.
std::vector<bool> dims_pass(const std::vector<std::string>& paths, const std::vector<bool>& known);

// Per photo: unchanged when its thumb exists, else a copy with a (re)made thumbnail;
// nothing when it cannot be made.
std::vector<std::optional<photo::Photo>> thumbs_pass(const std::vector<photo::Photo>& photos,
                                                     const std::filesystem::path& previews_folder);

// Per element: its dimensions as a ProbeFile, nothing when unreadable; "probe-progress"
// {done, total} whenever the shared done counter reaches a multiple of step or total.
std::vector<std::optional<ProbeFile>> probe_folder(const std::vector<ProbeElement>& elements, const Engine& engine,
                                                   std::atomic<uint64_t>& done, uint64_t step, uint64_t total);

// The progress step of a folder probe: max(total / 50, 20).
uint64_t probe_step(uint64_t total);

// Per path: its thumbnail's path, made when missing or older than its photo; nothing when it cannot be made.
std::vector<std::optional<std::string>> preview_thumbs(const std::vector<std::string>& paths,
                                                       const std::filesystem::path& previews_folder);

// The colour signature of a picture: colour-bin shares of a 48 x 48 copy, all pixels
// then the border outside the central 30 x 30.
ColourSignature colour_signature(const pixels::Image& image);

// The colour bin of one pixel (0 red .. 7 pink, 8 white, 9 black), or -1 for none.
int colour_bin(uint8_t r, uint8_t g, uint8_t b);

// The search-index results of the elements whose thumbnail reads (and, when wanted and
// a scorer is given, embeds), in input order.
std::vector<SearchResult> clip_pass(const std::vector<SearchElement>& elements, const analyze::ImageScorer* scorer);

}  // namespace engine
