/*
 * Computes a keyed 64-bit hash over a byte stream. Input gathers in tail_ until eight bytes form a
 * word, which compress mixes into the four state words; finish pads and mixes a copy of that
 * state.
 */
#include "base/siphash.h"

#include <bit>

namespace siphash {

namespace {

inline void round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
}

}  // namespace

Hasher::Hasher(uint64_t k0, uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void Hasher::compress(uint64_t m) {
    v3_ ^= m;
    round(v0_, v1_, v2_, v3_);
    v0_ ^= m;
}

void Hasher::write(std::string_view bytes) {
    for (unsigned char c : bytes) {
        // The first byte of a word lands in its lowest bits, so the result does not depend on the
        // host's byte order or on how writes are split.
        tail_ |= static_cast<uint64_t>(c) << (8 * (length_ & 7));
        ++length_;
        if ((length_ & 7) == 0) {
            compress(tail_);
            tail_ = 0;
        }
    }
}

void Hasher::write_u64(uint64_t value) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    write(std::string_view(b, 8));
}

void Hasher::write_path(std::string_view path) {
    uint64_t counter = 0;
    size_t cut = 0;
    auto component = [&](size_t end) {
        if (end > cut) {
            write(path.substr(cut, end - cut));
            // The counter keeps component boundaries in the hash: /ab and /a/b both write "ab",
            // but end with counters 0x8000000000000000 and 0x5000000000000000.
            counter = std::rotr(counter + (end - cut), 2);
        }
    };
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        component(i);
        cut = i + 1;
        std::string_view rest = path.substr(cut);
        // Steps over the dot of a "." component, leaving it empty so that nothing is written. A
        // leading "./" has no separator before it and keeps its dot.
        if (rest == "." || rest.starts_with("./")) ++cut;
    }
    component(path.size());
    write_u64(counter);
}

uint64_t Hasher::finish() const {
    uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    // The top byte takes the length modulo 256 and the rest the 0 to 7 pending bytes, so trailing
    // zero bytes still change the hash.
    uint64_t b = (length_ << 56) | tail_;
    v3 ^= b;
    round(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xff;
    round(v0, v1, v2, v3);
    round(v0, v1, v2, v3);
    round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t hash_bytes(std::string_view bytes) {
    Hasher h;
    h.write(bytes);
    return h.finish();
}

uint64_t hash_path(std::string_view path) {
    Hasher h;
    h.write_path(path);
    return h.finish();
}

// The view points into `out`, without the closing NUL, and lives only as long as that buffer.
std::string_view to_hex(uint64_t value, char (&out)[17]) {
    static constexpr char digits[] = "0123456789abcdef";
    for (int i = 15; i >= 0; --i) {
        out[i] = digits[value & 0xf];
        value >>= 4;
    }
    out[16] = '\0';
    return std::string_view(out, 16);
}

}  // namespace siphash
