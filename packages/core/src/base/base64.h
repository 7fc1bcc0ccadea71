// Base64 with the standard alphabet ("+" and "/") and "=" padding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base64 {

// Length of the padded encoding of n bytes.
constexpr size_t encoded_length(size_t n) { return (n + 2) / 3 * 4; }

// Most bytes a text of n characters decodes to.
constexpr size_t max_decoded_length(size_t n) { return n / 4 * 3; }

// The padded encoding of `bytes`.
std::string encode(std::span<const uint8_t> bytes);
// Appends the padded encoding of `bytes` to `out`.
void encode_append(std::span<const uint8_t> bytes, std::string& out);

// Strict decoding: standard alphabet, padding present and canonical, no stray
// bits in the last symbol. The error says what is wrong and where:
// "Invalid symbol 42, offset 3.", "Invalid padding", "Invalid input length: 5",
// "Invalid last symbol 66, offset 2." (symbols as byte values, offsets from 0).
Result<std::vector<uint8_t>> decode(std::string_view text);

// Lenient decoding of groups of four: the length must be a multiple of 4; a
// group gives three bytes, two when it ends in one "=", one when it ends in two
// or more; a "=" elsewhere in a group counts as zero bits; any other character
// outside the alphabet fails. Writes into `out`, which must hold
// max_decoded_length(text.size()) bytes, and answers the number written, or
// nothing when the text is malformed.
std::optional<size_t> decode_lenient_into(std::string_view text, uint8_t* out);
// The same, into a new buffer.
std::optional<std::vector<uint8_t>> decode_lenient(std::string_view text);

}  // namespace base64
