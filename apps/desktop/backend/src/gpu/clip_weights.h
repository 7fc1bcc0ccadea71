// The weights of a CLIP vision model file, read with a protobuf reader of our own: the architecture checks
// with their texts, and every weight converted to binary16 in one blob in the native encoder's order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace clipgpu {

// One protobuf field in wire order: a varint value (wire type 0) or the byte range of a length-delimited one.
struct Field {
    std::uint64_t number = 0;
    int wire = 0;
    std::uint64_t value = 0;
    std::size_t begin = 0, end = 0;  // offsets into the parsed bytes
};

Result<std::uint64_t> read_varint(std::span<const std::uint8_t> data, std::size_t& pos);
Result<std::vector<Field>> parse_fields(std::span<const std::uint8_t> data);

// The text of the first UTF-8 decoding error of `bytes`, or nothing when they are valid.
std::optional<std::string> utf8_error(std::span<const std::uint8_t> bytes);

// IEEE 754 binary32 to binary16, rounding to nearest, ties to even.
std::uint16_t to_half(float f);

// Models with more encoder layers than this are refused: each layer adds sixteen tensors to the blob.
inline constexpr int kMaxLayers = 64;

struct Initializer {
    std::vector<std::int64_t> dims;
    std::int64_t data_type = 0;
    std::size_t raw_begin = 0, raw_end = 0;
    bool has_raw = false;
};

// The weights and the sizes ready for the native encoder.
struct Prepared {
    std::int32_t config[8] = {};
    std::vector<std::uint8_t> blob;
    std::vector<std::int64_t> sizes;
};

// Everything up to the native call: tables, checks, the blob.
Result<Prepared> prepare(std::span<const std::uint8_t> model);

}  // namespace clipgpu
