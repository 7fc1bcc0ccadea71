// The compiled-in scene data: the class text vectors of the group pass, the scene
// vocabulary with its Chinese names, and the vocabulary's text vectors. The source
// is generated at build time from packages/core/data; a vector file that is not in
// the repository compiles in as an empty table.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace scene_data {

// One vocabulary row: its category (0 to 14), English phrase and Chinese name.
struct VocabRow {
    uint8_t category;
    std::string_view phrase;
    std::string_view zh;
};

// Little-endian floats, class after class: 14 x 512 (or no bytes).
std::span<const uint8_t> class_vectors_512();
// Little-endian floats, class after class: 14 x 768 (or no bytes).
std::span<const uint8_t> class_vectors_768();
// Little-endian floats, vector after vector: 565 x 512 (or no bytes).
std::span<const uint8_t> vocab_vectors();
// The 550 vocabulary rows in table order.
std::span<const VocabRow> vocab_rows();

// Little-endian bytes as floats (a trailing partial float is dropped).
inline std::vector<float> as_floats(std::span<const uint8_t> bytes) {
    std::vector<float> out(bytes.size() / sizeof(float));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

}  // namespace scene_data
