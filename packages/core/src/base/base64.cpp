#include "base/base64.h"

#include <array>
#include <cstring>

namespace base64 {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr uint8_t bad = 0x80;
constexpr uint8_t pad = 0x40;

// Six-bit value of each byte; `pad` for "=", `bad` outside the alphabet.
constexpr auto values = [] {
    std::array<uint8_t, 256> t{};
    t.fill(bad);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
    t['='] = pad;
    return t;
}();

// Each symbol's bits already placed in the little-endian word of its group's
// three output bytes, so a group decodes with four loads and three ORs. A
// symbol outside the alphabet ("=" included) sets bits of the fourth byte.
constexpr uint32_t marker = 0x01000000;
struct Placed {
    std::array<uint32_t, 256> d0, d1, d2, d3;
};
constexpr Placed placed = [] {
    Placed p{};
    for (int c = 0; c < 256; ++c) {
        uint32_t v = values[c];
        if (v >= 64) {
            p.d0[c] = p.d1[c] = p.d2[c] = p.d3[c] = marker;
            continue;
        }
        p.d0[c] = v << 2;
        p.d1[c] = (v >> 4) | ((v & 0xf) << 12);
        p.d2[c] = ((v >> 2) << 8) | ((v & 0x3) << 22);
        p.d3[c] = v << 16;
    }
    return p;
}();

inline uint32_t group_word(const unsigned char* s) {
    return placed.d0[s[0]] | placed.d1[s[1]] | placed.d2[s[2]] | placed.d3[s[3]];
}

// The slow road for a group holding "=" or a bad byte: answers the number of
// bytes it gives (0 when malformed) and stores them.
size_t lenient_group(const unsigned char* s, uint8_t* out) {
    uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) {
        uint8_t v = values[s[k]];
        if (v & bad) return 0;
        bits = (bits << 6) | (v & pad ? 0 : v);
    }
    size_t count = s[3] != '=' ? 3 : s[2] != '=' ? 2 : 1;
    out[0] = static_cast<uint8_t>(bits >> 16);
    if (count > 1) out[1] = static_cast<uint8_t>(bits >> 8);
    if (count > 2) out[2] = static_cast<uint8_t>(bits);
    return count;
}

std::string symbol_error(std::string_view what, unsigned char byte, size_t offset) {
    return what.data() + std::string(" ") + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

void encode_append(std::span<const uint8_t> bytes, std::string& out) {
    const size_t n = bytes.size();
    const size_t start = out.size();
    out.resize(start + encoded_length(n));
    char* o = out.data() + start;
    const uint8_t* p = bytes.data();
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t w = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
        o[0] = alphabet[w >> 18];
        o[1] = alphabet[(w >> 12) & 63];
        o[2] = alphabet[(w >> 6) & 63];
        o[3] = alphabet[w & 63];
        o += 4;
    }
    if (i < n) {
        uint32_t w = uint32_t{p[i]} << 16;
        if (i + 1 < n) w |= uint32_t{p[i + 1]} << 8;
        o[0] = alphabet[w >> 18];
        o[1] = alphabet[(w >> 12) & 63];
        o[2] = i + 1 < n ? alphabet[(w >> 6) & 63] : '=';
        o[3] = '=';
    }
}

std::string encode(std::span<const uint8_t> bytes) {
    std::string out;
    encode_append(bytes, out);
    return out;
}

std::optional<size_t> decode_lenient_into(std::string_view text, uint8_t* out) {
    const size_t n = text.size();
    if (n % 4 != 0) return std::nullopt;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    uint8_t* o = out;
    size_t i = 0;
    // Whole words are stored while another group follows to overwrite the fourth byte.
    for (; i + 4 < n; i += 4) {
        uint32_t w = group_word(s + i);
        if (w & 0xff000000u) {
            size_t got = lenient_group(s + i, o);
            if (got == 0) return std::nullopt;
            o += got;
            continue;
        }
        std::memcpy(o, &w, 4);
        o += 3;
    }
    if (i < n) {
        size_t got = lenient_group(s + i, o);
        if (got == 0) return std::nullopt;
        o += got;
    }
    return static_cast<size_t>(o - out);
}

std::optional<std::vector<uint8_t>> decode_lenient(std::string_view text) {
    std::vector<uint8_t> out(max_decoded_length(text.size()) + 1);
    auto got = decode_lenient_into(text, out.data());
    if (!got) return std::nullopt;
    out.resize(*got);
    return out;
}

namespace {

// The strict rules over text[from, n), where text[0, from) holds alphabet symbols only.
Result<void> check_strict(std::string_view text, size_t from) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t data = n;
    for (size_t i = from; i < n; ++i) {
        uint8_t v = values[s[i]];
        if (v & bad) return fail(symbol_error("Invalid symbol", s[i], i));
        if (v & pad) {
            if (data == n) data = i;
        } else if (data != n) {
            return fail(symbol_error("Invalid symbol", '=', data));
        }
    }
    const size_t padding = n - data;
    if (data % 4 == 1) return fail("Invalid input length: " + std::to_string(data));
    if (padding != (4 - data % 4) % 4) return fail("Invalid padding");
    if (data % 4 != 0) {
        // The last symbol's unused low bits must be zero.
        uint8_t last = values[s[data - 1]];
        uint8_t unused = data % 4 == 2 ? 0x0f : 0x03;
        if (last & unused) return fail(symbol_error("Invalid last symbol", s[data - 1], data - 1));
    }
    return {};
}

}  // namespace

Result<std::vector<uint8_t>> decode(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    std::vector<uint8_t> out(max_decoded_length(n) + 1);
    // Every group but the last must be four alphabet symbols; the last one
    // carries the padding and gets the full check.
    const size_t last = n == 0 ? 0 : (n - 1) / 4 * 4;
    uint8_t* o = out.data();
    for (size_t i = 0; i < last; i += 4) {
        uint32_t w = group_word(s + i);
        if (w & 0xff000000u) {
            TRY(check_strict(text, 0));
            return fail("Invalid padding");  // not reached: a symbol outside the alphabet fails the check
        }
        std::memcpy(o, &w, 4);
        o += 3;
    }
    TRY(check_strict(text, last));
    if (last < n) o += lenient_group(s + last, o);
    out.resize(static_cast<size_t>(o - out.data()));
    return out;
}

}  // namespace base64
