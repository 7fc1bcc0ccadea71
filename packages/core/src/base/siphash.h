// SipHash-1-3 and the component stream of a path, which names preview files.
#pragma once

#include <cstdint>
#include <string_view>

namespace siphash {

// Streaming SipHash-1-3: the result depends only on the concatenation of what was written.
class Hasher {
public:
    explicit Hasher(uint64_t k0 = 0, uint64_t k1 = 0);
    // Appends bytes to the stream.
    void write(std::string_view bytes);
    // Appends a 64-bit value as 8 little-endian bytes.
    void write_u64(uint64_t value);
    // Appends the component stream of a path (components without separators, then
    // their length counter), so that /a/b, /a//b, /a/./b and /a/b/ write the same bytes.
    void write_path(std::string_view path);
    // The hash of everything written so far; the hasher can go on being written to.
    uint64_t finish() const;

private:
    void compress(uint64_t m);
    uint64_t v0_, v1_, v2_, v3_;
    uint64_t tail_ = 0;
    uint64_t length_ = 0;
};

// SipHash-1-3 with keys 0, 0 of the bytes.
uint64_t hash_bytes(std::string_view bytes);

// SipHash-1-3 with keys 0, 0 of the path's component stream.
uint64_t hash_path(std::string_view path);

// The value as 16 lower-case hexadecimal digits.
std::string_view to_hex(uint64_t value, char (&out)[17]);

}  // namespace siphash
