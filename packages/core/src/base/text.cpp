/*
 * Validates, repairs, changes the case of, trims and percent-encodes text held as UTF-8 bytes.
 * sequence_length is the base: is_utf8 stops at its first refusal, and lossy_utf8 replaces what it
 * refuses. to_lower and trim repair their input that way before handing it to ICU, while the ASCII
 * helpers and the percent encoder work byte by byte.
 */
#include "base/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <vector>

namespace text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at i, or 0 when the bytes there do
// not start one; `bad` then receives the length of the maximal invalid subpart.
size_t sequence_length(std::string_view s, size_t i, size_t& bad) {
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t c = b(i);
    if (c < 0x80) return 1;
    size_t need = 0;
    // Bounds for the second byte only; later ones may be 80 to BF. The narrower bounds below
    // refuse overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) break;
        uint8_t t = b(i + k);
        uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (t < l || t > h) break;
    }
    if (k > need) return need + 1;
    // The bytes accepted so far, at least 1, so callers always advance. E2 82 41 gives 2: one
    // replacement stands for E2 82, and 41 is read afresh as "A".
    bad = k;
    return 0;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        size_t bad = 0;
        size_t n = sequence_length(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        size_t bad = 0;
        size_t n = sequence_length(bytes, i, bad);
        if (n == 0) {
            out += kReplacement;
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Pure ASCII takes the bytewise path. Otherwise the text goes through UTF-16 for ICU, each step
// called once to measure and once to write; if a conversion fails, the repaired text comes back
// without lower-casing.
std::string to_lower(std::string_view utf8) {
    bool ascii = true;
    for (char c : utf8) ascii = ascii && static_cast<uint8_t>(c) < 0x80;
    if (ascii) return ascii_lower(utf8);
    std::string valid = lossy_utf8(utf8);
    UErrorCode err = U_ZERO_ERROR;
    int32_t len16 = 0;
    u_strFromUTF8(nullptr, 0, &len16, valid.data(), static_cast<int32_t>(valid.size()), &err);
    // Measuring without a buffer reports an overflow, and ICU functions do nothing when entered
    // with an error set, so it is cleared before each next call.
    err = U_ZERO_ERROR;
    std::vector<UChar> src(static_cast<size_t>(len16) + 1);
    u_strFromUTF8(src.data(), len16 + 1, nullptr, valid.data(), static_cast<int32_t>(valid.size()), &err);
    if (U_FAILURE(err)) return valid;
    err = U_ZERO_ERROR;
    // Measured anew because lower-casing can change the length: U+0130 is one UTF-16 unit and
    // becomes two, "i" and a combining dot. The empty locale name selects the root locale, not the
    // user's.
    int32_t lower_len = u_strToLower(nullptr, 0, src.data(), len16, "", &err);
    err = U_ZERO_ERROR;
    std::vector<UChar> lower(static_cast<size_t>(lower_len) + 1);
    u_strToLower(lower.data(), lower_len + 1, src.data(), len16, "", &err);
    if (U_FAILURE(err)) return valid;
    err = U_ZERO_ERROR;
    int32_t len8 = 0;
    u_strToUTF8(nullptr, 0, &len8, lower.data(), lower_len, &err);
    err = U_ZERO_ERROR;
    std::string out(static_cast<size_t>(len8), '\0');
    // The extra unit of room is for ICU's NUL, which falls on the string's own terminator.
    u_strToUTF8(out.data(), len8 + 1, nullptr, lower.data(), lower_len, &err);
    if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return valid;
    return out;
}

std::string ascii_lower(std::string_view bytes) {
    std::string out(bytes);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Letters outside ASCII must match byte for byte, so "É" and "é" differ.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string trim(std::string_view utf8) {
    std::string valid = lossy_utf8(utf8);
    const auto* s = reinterpret_cast<const uint8_t*>(valid.data());
    int32_t len = static_cast<int32_t>(valid.size());
    int32_t begin = 0;
    // Moves by whole characters, as white space may take several bytes. For U+3000, "a" and a
    // space, begin becomes 3 and end 4, leaving "a"; all white space leaves begin at the end and
    // gives an empty text.
    while (begin < len) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, len, c);
        if (!u_isUWhiteSpace(c)) break;
        begin = next;
    }
    int32_t end = len;
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(s, begin, prev, c);
        if (!u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return valid.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::string upper_first(std::string_view s) {
    if (s.empty()) return {};
    std::string out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(bytes, i, static_cast<int32_t>(s.size()), c);
    // An ill-formed start is replaced by U+FFFD; the bytes after it are copied as they stand.
    if (c < 0) c = 0xFFFD;
    const size_t at = 0, len = static_cast<size_t>(i);
    // Two units, since a character above U+FFFF needs a surrogate pair.
    UChar src[2];
    int32_t src_len = 0;
    U16_APPEND_UNSAFE(src, src_len, c);
    UChar dst[16];
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = u_strToUpper(dst, 16, src, src_len, "", &err);
    if (U_FAILURE(err)) {
        // If ICU fails, the character keeps its original bytes.
        out.append(s.substr(at, len));
    } else {
        char buf[64];
        int32_t got = 0;
        UErrorCode err2 = U_ZERO_ERROR;
        u_strToUTF8(buf, sizeof buf, &got, dst, n, &err2);
        out.append(U_SUCCESS(err2) ? std::string_view(buf, static_cast<size_t>(got)) : s.substr(at, len));
    }
    out.append(s.substr(at + len));
    return out;
}

std::string percent_encode_path(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    // Unsigned, so that c >> 4 stays within kHex for bytes from 0x80 up. "é" becomes %C3%A9, and
    // "%" itself becomes %25.
    for (unsigned char c : bytes) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '/' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace text
