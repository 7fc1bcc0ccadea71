// The header of a safetensors file: an 8-byte little-endian length, a JSON object naming
// each tensor's dtype, shape and byte range, then the tensors' bytes. The file is
// downloaded input, so the header is read strictly and within a fixed bound.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace safetensors {

// A header longer than this is refused before it is read.
inline constexpr uint64_t kMaxHeader = 1 << 20;

struct Tensor {
    std::string name;
    std::string dtype;
    std::vector<uint64_t> shape;
    uint64_t begin = 0;  // byte range inside the data that follows the header
    uint64_t end = 0;
    bool operator==(const Tensor&) const = default;
};

struct Header {
    std::vector<Tensor> tensors;  // in the order of the header
    uint64_t data_start = 0;      // where the data begins in the file: 8 + the header's length
};

// The header's length from the file's first 8 bytes: refused when the file is shorter than
// 8 bytes, the length is 0 or above kMaxHeader, or the header runs past `file_size`.
Result<uint64_t> header_length(std::string_view first8, uint64_t file_size);

// Reads the header text (the `length` bytes after the first 8) of a file of `file_size`
// bytes. Refused: anything but one JSON object (white space may pad it), a repeated
// name, a tensor entry with other members than "dtype", "shape" and "data_offsets" or
// without one of them, an unknown dtype, a byte range that does not hold exactly its
// shape's elements, and tensors that leave gaps, overlap or do not end at the file's end.
// "__metadata__" may map names to texts.
Result<Header> read_header(std::string_view text, uint64_t file_size);

}  // namespace safetensors
