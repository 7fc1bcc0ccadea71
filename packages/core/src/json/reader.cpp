/*
 * Decodes JSON in one forward pass: every read moves the shared offset i_, and error positions are
 * computed from it, so how many bytes are consumed before a failure decides the column reported. A
 * typed read peeks at the first byte, then lexes the value or hands a mismatch to invalid_type().
 * Containers are opened with a begin call and then stepped until the step answers false, which
 * also closes them. The depth counter, the first-element flag and the pending colon carry state
 * between those calls, so a member's value has to be read or skipped before the next step.
 */
#include "json/reader.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

#include "json/writer.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace json {

namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Index of the first byte at or after i that ends the plain run of a string:
// a quote, a backslash, a control byte or a non-ASCII byte; n when none.
inline size_t scan_plain(const char* s, size_t i, size_t n) {
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1f);
    // A block is loaded only when 16 whole bytes remain, so the load never reads past n; the loop
    // below handles the rest.
    while (i + 16 <= n) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
        // SSE2 has no unsigned byte comparison, so "at most 0x1f" is tested as min(v, 0x1f) == v:
        // 0x0a stays 0x0a and matches, 0x20 becomes 0x1f and does not.
        m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
        // The second movemask takes the top bit of the raw bytes, which is set exactly for the
        // non-ASCII ones.
        int mask = _mm_movemask_epi8(m) | _mm_movemask_epi8(v);
        // Bit k of the mask stands for byte i + k, so the lowest set bit is the earliest stop.
        if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        i += 16;
    }
#endif
    for (; i < n; ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return i;
    }
    return n;
}

// Length of the well-formed UTF-8 sequence at p (at most avail bytes), 0 when ill-formed.
inline size_t utf8_length(const unsigned char* p, size_t avail) {
    unsigned char c = p[0];
    auto cont = [&](size_t k) { return k < avail && (p[k] & 0xc0) == 0x80; };
    // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII characters.
    if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
        if (avail < 2) return 0;
        unsigned char c1 = p[1];
        // After 0xe0 a second byte below 0xa0 would encode a value under U+0800, which has a
        // shorter form.
        if (c == 0xe0 && c1 < 0xa0) return 0;
        // After 0xed a second byte above 0x9f would encode a surrogate, U+D800 to U+DFFF.
        if (c == 0xed && c1 > 0x9f) return 0;
        return cont(1) && cont(2) ? 3 : 0;
    }
    if (c >= 0xf0 && c <= 0xf4) {
        if (avail < 2) return 0;
        unsigned char c1 = p[1];
        // The same two limits for four bytes: below 0x90 after 0xf0 is overlong, and above 0x8f
        // after 0xf4 lies past U+10FFFF.
        if (c == 0xf0 && c1 < 0x90) return 0;
        if (c == 0xf4 && c1 > 0x8f) return 0;
        return cont(1) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

// Each continuation byte carries six bits and the lead byte the rest: U+00E9 becomes 0xc3 (0xc0 |
// 3) and 0xa9 (0x80 | 0x29). escape() passes no surrogates, so none is encoded here.
void push_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A text quoted the way error messages show a string: in double quotes, with
// quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    // Taken as unsigned so that bytes from 0x80 up are not negative and miss the control test;
    // UTF-8 sequences pass through unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += '"';
    return out;
}

// Whether an out-of-range decimal text is too large (rather than too small) for
// a double: the position of its first significant digit relative to the point,
// plus its exponent.
bool overflows(std::string_view text) {
    size_t i = 0;
    if (i < text.size() && text[i] == '-') ++i;
    // Goes negative for zeros right after the point: "0.001" gives -2, "123.4" gives 3.
    long long lead = 0;  // digits before the point, leading zeros dropped
    bool seen = false;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        if (text[i] != '0') seen = true;
        if (seen) ++lead;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        for (; i < text.size() && is_digit(text[i]); ++i) {
            // Once a significant digit has been seen, further fraction digits do not change the
            // magnitude.
            if (seen) continue;
            if (text[i] != '0') {
                seen = true;
            } else {
                --lead;
            }
        }
    }
    long long exp = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool neg = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
        for (; i < text.size() && is_digit(text[i]); ++i) {
            // Stops growing once it reaches 100000000, so an exponent of any length cannot
            // overflow the counter; its remaining digits are still passed over.
            if (exp < 100000000) exp = exp * 10 + (text[i] - '0');
        }
        if (neg) exp = -exp;
    }
    // Zero is a sufficient dividing line because the text is already known to be out of range, far
    // from 1 on either side: "1e400" gives 1 + 400, "0.001e-400" gives -2 - 400.
    return lead + exp > 0;
}

}  // namespace

Reader::Reader(std::string_view text, Positions positions) : s_(text), positions_(positions) {}

std::string Reader::at(size_t index, std::string_view message) const {
    std::string out(message);
    if (positions_ == Positions::hidden) return out;
    size_t line = 1;
    size_t line_start = 0;
    const char* base = s_.data();
    for (const char* p = base; (p = static_cast<const char*>(std::memchr(p, '\n', index - (p - base)))) != nullptr;) {
        ++line;
        ++p;
        line_start = static_cast<size_t>(p - base);
    }
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(index - line_start);
    return out;
}

std::string Reader::error(std::string_view message) const { return at(i_, message); }

std::string Reader::peek_error(std::string_view message) const {
    // Counts the byte at i_ as consumed without moving i_; at the end of input there is no such
    // byte, so the index is held at the size.
    return at(i_ + 1 < s_.size() ? i_ + 1 : s_.size(), message);
}

bool Reader::skip_ws() {
    const size_t n = s_.size();
    while (i_ < n) {
        char c = s_[i_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return true;
        ++i_;
    }
    return false;
}

Result<void> Reader::colon() {
    // Cleared before the checks, so the colon is looked for once per key even when it is missing.
    colon_pending_ = false;
    if (!skip_ws()) return fail(peek_error("EOF while parsing an object"));
    if (s_[i_] != ':') return fail(peek_error("expected `:`"));
    ++i_;
    return {};
}

Result<Kind> Reader::peek() {
    // next_member() only notes that a colon is due; it is consumed here, so a missing colon is
    // reported when the value is asked for.
    if (colon_pending_) TRY(colon());
    if (!skip_ws()) return fail(peek_error("EOF while parsing a value"));
    switch (s_[i_]) {
        case 'n': return Kind::null;
        case 't':
        case 'f': return Kind::boolean;
        case '"': return Kind::string;
        case '[': return Kind::array;
        case '{': return Kind::object;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': return Kind::number;
        default: return fail(peek_error("expected value"));
    }
}

// Matches the letters after the first one, which the caller has consumed. A wrong byte is consumed
// before it is refused, so "nulx" fails at column 4. What follows the word is not looked at: in
// "nullx" the x is left for the next call.
Result<void> Reader::ident(std::string_view rest) {
    for (char want : rest) {
        if (i_ >= s_.size()) return fail(error("EOF while parsing a value"));
        if (s_[i_++] != want) return fail(error("expected ident"));
    }
    return {};
}

Result<void> Reader::read_null() {
    if (TRY(peek()) != Kind::null) return fail(invalid_type("null"));
    ++i_;
    return ident("ull");
}

Result<bool> Reader::read_bool() {
    if (TRY(peek()) != Kind::boolean) return fail(invalid_type("a boolean"));
    // peek() answers boolean only for 't' or 'f', so anything but 't' here is the start of
    // "false".
    if (s_[i_++] == 't') {
        TRY(ident("rue"));
        return true;
    }
    TRY(ident("alse"));
    return false;
}

Result<std::string_view> Reader::read_str(std::string_view expected) {
    if (TRY(peek()) != Kind::string) return fail(invalid_type(expected));
    ++i_;
    // The view points into the input when the string has no escapes, and into scratch_ otherwise,
    // where the next string read with an escape overwrites it.
    return string_body(scratch_);
}

Result<std::string_view> Reader::string_body(std::string& scratch) {
    const char* base = s_.data();
    const size_t n = s_.size();
    // Start of the run not yet copied to scratch. For a\nb written with an escape, "a" is appended
    // at the backslash, escape() adds the newline, seg moves to "b", and the closing quote appends
    // the last run.
    size_t seg = i_;
    bool escaped = false;
    bool ill_formed = false;
    for (;;) {
        i_ = scan_plain(base, i_, n);
        if (i_ >= n) return fail(error("EOF while parsing a string"));
        auto c = static_cast<unsigned char>(base[i_]);
        if (c == '"') {
            std::string_view out;
            if (escaped) {
                scratch.append(base + seg, i_ - seg);
                out = scratch;
            } else {
                out = std::string_view(base + seg, i_ - seg);
            }
            ++i_;
            // Ill-formed UTF-8 is reported only here, after the closing quote is consumed, so an
            // unterminated string, a bad escape or a control byte in the same string is reported
            // instead.
            if (ill_formed) return fail(error("invalid unicode code point"));
            return out;
        }
        if (c == '\\') {
            // The buffer is cleared at the first escape only; later ones must keep what has been
            // gathered.
            if (!escaped) {
                scratch.clear();
                escaped = true;
            }
            scratch.append(base + seg, i_ - seg);
            ++i_;
            TRY(escape(scratch));
            seg = i_;
            continue;
        }
        if (c < 0x20) {
            // Consumed first so that the column is that of the control byte itself.
            ++i_;
            return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        size_t len = utf8_length(reinterpret_cast<const unsigned char*>(base + i_), n - i_);
        if (len == 0) {
            ill_formed = true;
            // Steps over one byte, because a length of 0 would leave the loop on the same byte
            // forever.
            len = 1;
        }
        i_ += len;
    }
}

Result<void> Reader::escape(std::string& scratch) {
    const size_t n = s_.size();
    if (i_ >= n) return fail(error("EOF while parsing a string"));
    char c = s_[i_++];
    switch (c) {
        case '"': scratch.push_back('"'); return {};
        case '\\': scratch.push_back('\\'); return {};
        case '/': scratch.push_back('/'); return {};
        case 'b': scratch.push_back('\b'); return {};
        case 'f': scratch.push_back('\f'); return {};
        case 'n': scratch.push_back('\n'); return {};
        case 'r': scratch.push_back('\r'); return {};
        case 't': scratch.push_back('\t'); return {};
        case 'u': break;
        default: return fail(error("invalid escape"));
    }
    auto hex4 = [&]() -> Result<uint32_t> {
        // With fewer than four bytes left the rest is consumed, so the error points at the end of
        // the input whatever those bytes are.
        if (n - i_ < 4) {
            i_ = n;
            return fail(error("EOF while parsing a string"));
        }
        int v = 0;
        bool ok = true;
        for (int k = 0; k < 4; ++k) {
            int h = hex_value(s_[i_ + k]);
            // A bad digit adds -1 to v, but v is then never returned; all four bytes are consumed
            // before the failure is reported.
            if (h < 0) ok = false;
            v = v * 16 + h;
        }
        i_ += 4;
        if (!ok) return fail(error("invalid escape"));
        return static_cast<uint32_t>(v);
    };
    uint32_t first = TRY(hex4());
    if (first >= 0xdc00 && first <= 0xdfff) return fail(error("lone leading surrogate in hex escape"));
    // Outside the surrogate range the four digits are the whole code point.
    if (first < 0xd800 || first > 0xdbff) {
        push_utf8(scratch, first);
        return {};
    }
    for (char want : {'\\', 'u'}) {
        if (i_ >= n) return fail(error("EOF while parsing a string"));
        if (s_[i_++] != want) return fail(error("unexpected end of hex escape"));
    }
    uint32_t second = TRY(hex4());
    if (second < 0xdc00 || second > 0xdfff) return fail(error("lone leading surrogate in hex escape"));
    // Each half supplies ten bits above 0x10000: D83D and DE00 give 0x10000 + (0x3d << 10) + 0x200
    // = 0x1F600.
    push_utf8(scratch, 0x10000 + ((first - 0xd800) << 10) + (second - 0xdc00));
    return {};
}

// Expects i_ on a '-' or a digit, as peek() leaves it, and reads that byte without a bounds check.
// It checks the grammar and keeps the integer value when it fits; the text is a view into the
// input for later conversion.
Result<Reader::Lexed> Reader::lex_number() {
    const size_t n = s_.size();
    const size_t start = i_;
    Lexed out;
    if (s_[i_] == '-') {
        out.negative = true;
        ++i_;
    }
    if (i_ >= n) return fail(error("EOF while parsing a value"));
    char c = s_[i_++];
    uint64_t sig = 0;
    bool too_big = false;
    bool is_float = false;
    if (c == '0') {
        // A leading zero must stand alone: "01" fails at the 1, while "0.1" and "0e1" go on.
        if (i_ < n && is_digit(s_[i_])) return fail(peek_error("invalid number"));
    } else if (c >= '1' && c <= '9') {
        sig = static_cast<uint64_t>(c - '0');
        while (i_ < n && is_digit(s_[i_])) {
            auto d = static_cast<uint64_t>(s_[i_] - '0');
            if (!too_big) {
                // Tests whether sig * 10 + d would pass UINT64_MAX without computing it. With sig
                // 1844674407370955161, a next digit of 5 still fits and a 6 does not.
                if (sig > (UINT64_MAX - d) / 10) {
                    too_big = true;
                } else {
                    sig = sig * 10 + d;
                }
            }
            // Digits are consumed even after the overflow, since the conversion to double needs
            // the full text.
            ++i_;
        }
    } else {
        return fail(error("invalid number"));
    }
    if (i_ < n && s_[i_] == '.') {
        is_float = true;
        ++i_;
        if (i_ >= n) return fail(peek_error("EOF while parsing a value"));
        if (!is_digit(s_[i_])) return fail(peek_error("invalid number"));
        while (i_ < n && is_digit(s_[i_])) ++i_;
    }
    if (i_ < n && (s_[i_] == 'e' || s_[i_] == 'E')) {
        is_float = true;
        ++i_;
        if (i_ < n && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
        if (i_ >= n) return fail(error("EOF while parsing a value"));
        // The byte is consumed before the test, so error() gives the column that peek_error()
        // would give for it.
        if (!is_digit(s_[i_++])) return fail(error("invalid number"));
        while (i_ < n && is_digit(s_[i_])) ++i_;
    }
    out.text = s_.substr(start, i_ - start);
    if (!is_float && !too_big) {
        if (!out.negative) {
            out.num.rep = Number::Rep::u64;
            out.num.u = sig;
            return out;
        }
        // The magnitude may reach 2^63, one more than the largest positive int64_t, so that
        // -9223372036854775808 fits. Zero is excluded because an integer cannot keep the sign of
        // "-0".
        if (sig != 0 && sig <= (uint64_t{1} << 63)) {
            out.num.rep = Number::Rep::i64;
            // Negated as unsigned, where wrapping is defined; negating after a cast would overflow
            // for 2^63.
            out.num.i = static_cast<int64_t>(0 - sig);
            return out;
        }
    }
    // A fraction, an exponent, "-0" or an integer beyond 64 bits: its double is
    // computed only by whoever needs it (to_double).
    out.num.rep = Number::Rep::f64;
    return out;
}

Result<double> Reader::to_double(const Lexed& n) {
    double d = 0;
    auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), d);
    // Only the range is checked, as lex_number() has already accepted the grammar of the text.
    if (ec == std::errc::result_out_of_range) {
        if (overflows(n.text)) return fail(error("number out of range"));
        // Too small a number is not an error: it becomes a zero that keeps its sign, so "-1e-400"
        // gives -0.0.
        return n.negative ? -0.0 : 0.0;
    }
    return d;
}

std::string Reader::range_error(const Lexed& n, std::string_view expected) {
    // Meant for the two integer forms only; an f64 number has no value in the union yet.
    std::string what = n.num.rep == Number::Rep::u64 ? std::to_string(n.num.u) : std::to_string(n.num.i);
    return error("invalid value: integer `" + what + "`, expected " + std::string(expected));
}

Result<uint64_t> Reader::read_unsigned(uint64_t max, std::string_view expected) {
    if (TRY(peek()) != Kind::number) return fail(invalid_type(expected));
    Lexed n = TRY(lex_number());
    switch (n.num.rep) {
        case Number::Rep::u64:
            if (n.num.u > max) return fail(range_error(n, expected));
            return n.num.u;
        // The lexer uses i64 for negative numbers only, so none of them can lie in [0, max].
        case Number::Rep::i64: return fail(range_error(n, expected));
        case Number::Rep::f64:
        case Number::Rep::f32: break;
    }
    // Converted only to be shown in the message; a text too large for a double fails here with
    // "number out of range" instead.
    double d = TRY(to_double(n));
    return fail(error("invalid type: floating point `" + format_f64(d) + "`, expected " + std::string(expected)));
}

Result<int64_t> Reader::read_signed(int64_t min, int64_t max, std::string_view expected) {
    if (TRY(peek()) != Kind::number) return fail(invalid_type(expected));
    Lexed n = TRY(lex_number());
    switch (n.num.rep) {
        case Number::Rep::u64:
            // Compared as unsigned, so a value above INT64_MAX cannot turn negative and slip under
            // max; this requires max not to be negative.
            if (n.num.u > static_cast<uint64_t>(max)) return fail(range_error(n, expected));
            return static_cast<int64_t>(n.num.u);
        case Number::Rep::i64:
            if (n.num.i < min || n.num.i > max) return fail(range_error(n, expected));
            return n.num.i;
        case Number::Rep::f64:
        case Number::Rep::f32: break;
    }
    double d = TRY(to_double(n));
    return fail(error("invalid type: floating point `" + format_f64(d) + "`, expected " + std::string(expected)));
}

Result<float> Reader::read_f32(std::string_view expected) {
    if (TRY(peek()) != Kind::number) return fail(invalid_type(expected));
    Lexed n = TRY(lex_number());
    switch (n.num.rep) {
        case Number::Rep::u64: return static_cast<float>(n.num.u);
        case Number::Rep::i64: return static_cast<float>(n.num.i);
        case Number::Rep::f64:
        case Number::Rep::f32: break;
    }
    float f = 0;
    // Parsed straight to f32, because going through a double would round twice and could miss the
    // nearest f32.
    auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), f);
    if (ec == std::errc()) return f;
    // Beyond the f32 range: the nearest f32 is an infinity or a zero, unless
    // the text is beyond even the f64 range.
    double d = TRY(to_double(n));
    return static_cast<float>(d);
}

Result<double> Reader::read_f64(std::string_view expected) {
    if (TRY(peek()) != Kind::number) return fail(invalid_type(expected));
    Lexed n = TRY(lex_number());
    switch (n.num.rep) {
        case Number::Rep::u64: return static_cast<double>(n.num.u);
        case Number::Rep::i64: return static_cast<double>(n.num.i);
        case Number::Rep::f64:
        case Number::Rep::f32: break;
    }
    return to_double(n);
}

Result<Number> Reader::read_number(std::string_view expected) {
    if (TRY(peek()) != Kind::number) return fail(invalid_type(expected));
    Lexed n = TRY(lex_number());
    // lex_number() leaves d unset for this form; the integer forms already hold their value.
    if (n.num.rep == Number::Rep::f64) n.num.d = TRY(to_double(n));
    return n.num;
}

Result<void> Reader::enter() {
    // Fails when the counter reaches 0: starting from 128, 127 containers can be open at once and
    // the next one is refused. The counter is put back, so a refusal leaves the depth as it was.
    if (--depth_left_ == 0) {
        ++depth_left_;
        return fail(peek_error("recursion limit exceeded"));
    }
    first_ = true;
    ++i_;
    return {};
}

void Reader::leave() {
    ++i_;
    ++depth_left_;
    // A container that has just closed was itself an element of its parent, so the parent is past
    // its first one. This lets one flag serve all levels: in [[],1] the outer array asks for a
    // comma after the inner one closes.
    first_ = false;
}

Result<void> Reader::begin_array(std::string_view expected) {
    if (TRY(peek()) != Kind::array) return fail(invalid_type(expected));
    return enter();
}

Result<bool> Reader::next_element() {
    if (!skip_ws()) return fail(peek_error("EOF while parsing a list"));
    char c = s_[i_];
    if (c == ']') {
        leave();
        return false;
    }
    // The first element needs no comma and is not examined here; in "[,1]" the comma is refused
    // when the value is read.
    if (first_) {
        first_ = false;
        return true;
    }
    if (c != ',') return fail(peek_error("expected `,` or `]`"));
    ++i_;
    // After a comma a value is due, so the end of input is reported as a missing value, not as an
    // open list.
    if (!skip_ws()) return fail(peek_error("EOF while parsing a value"));
    if (s_[i_] == ']') return fail(peek_error("trailing comma"));
    return true;
}

Result<void> Reader::end_array() {
    if (!skip_ws()) return fail(peek_error("EOF while parsing a list"));
    char c = s_[i_];
    if (c == ']') {
        leave();
        return {};
    }
    if (c == ',') {
        // Steps past the comma to tell "[1,]" from "[1,2]": the first is a trailing comma, the
        // second fails as trailing characters at the 2.
        ++i_;
        if (skip_ws() && s_[i_] == ']') return fail(peek_error("trailing comma"));
    }
    return fail(peek_error("trailing characters"));
}

Result<void> Reader::begin_object(std::string_view expected) {
    if (TRY(peek()) != Kind::object) return fail(invalid_type(expected));
    return enter();
}

Result<bool> Reader::next_member(std::string_view& key) {
    if (!skip_ws()) return fail(peek_error("EOF while parsing an object"));
    char c = s_[i_];
    if (c == '}') {
        leave();
        return false;
    }
    if (first_) {
        first_ = false;
    } else if (c == ',') {
        ++i_;
        if (!skip_ws()) return fail(peek_error("EOF while parsing a value"));
        c = s_[i_];
    } else {
        return fail(peek_error("expected `,` or `}`"));
    }
    if (c == '"') {
        ++i_;
        // Keys have their own buffer, so reading a string value with escapes into scratch_ leaves
        // the key intact; a later key with an escape overwrites it.
        key = TRY(string_body(key_scratch_));
        // The result is ignored: if the input ends here, colon() reports it when the value is
        // asked for.
        skip_ws();
        colon_pending_ = true;
        return true;
    }
    // Reached only after a comma, since a closing brace in any other place was handled at the top.
    if (c == '}') return fail(peek_error("trailing comma"));
    return fail(peek_error("key must be a string"));
}

// Recurses once per nested container, and enter() bounds how deep that can go.
Result<void> Reader::skip() {
    switch (TRY(peek())) {
        case Kind::null:
            ++i_;
            return ident("ull");
        case Kind::boolean:
            TRY(read_bool());
            return {};
        case Kind::number:
            // Only the grammar is checked and no double is computed, so 1e400 is passed over where
            // read_f64() would refuse it.
            TRY(lex_number());
            return {};
        case Kind::string:
            ++i_;
            // Decoded although the result is dropped, because this is what checks the escapes and
            // the UTF-8.
            TRY(string_body(scratch_));
            return {};
        case Kind::array:
            TRY(enter());
            while (TRY(next_element())) TRY(skip());
            return {};
        case Kind::object: {
            TRY(enter());
            // Names are dropped unseen, so repeated members in a skipped object are not noticed.
            std::string_view key;
            while (TRY(next_member(key))) TRY(skip());
            return {};
        }
    }
    return {};
}

Result<void> Reader::finish() {
    if (skip_ws()) return fail(peek_error("trailing characters"));
    return {};
}

std::string Reader::invalid_type(std::string_view expected) {
    // Peeking again is harmless: the first call has consumed the colon and white space and stopped
    // on the value. If no value starts there, that error takes the place of the mismatch.
    auto kind = peek();
    if (!kind) return kind.error();
    std::string found;
    switch (*kind) {
        case Kind::null: {
            ++i_;
            // A malformed scalar reports its own fault: asking for a boolean at "nul" gives the
            // end-of-input error, not an invalid type.
            if (auto r = ident("ull"); !r) return r.error();
            found = "null";
            break;
        }
        case Kind::boolean: {
            bool t = s_[i_++] == 't';
            if (auto r = ident(t ? "rue" : "alse"); !r) return r.error();
            found = t ? "boolean `true`" : "boolean `false`";
            break;
        }
        case Kind::number: {
            auto n = lex_number();
            if (!n) return n.error();
            if (n->num.rep == Number::Rep::f64) {
                auto d = to_double(*n);
                if (!d) return d.error();
                found = "floating point `" + format_f64(*d) + "`";
            } else {
                found = "integer `" +
                        (n->num.rep == Number::Rep::u64 ? std::to_string(n->num.u) : std::to_string(n->num.i)) + "`";
            }
            break;
        }
        case Kind::string: {
            ++i_;
            auto s = string_body(scratch_);
            if (!s) return s.error();
            found = "string " + debug_quoted(*s);
            break;
        }
        // Containers are not consumed, so the position stays before the bracket: column 0 when the
        // document starts with it.
        case Kind::array: found = "sequence"; break;
        case Kind::object: found = "map"; break;
    }
    return error("invalid type: " + found + ", expected " + std::string(expected));
}

}  // namespace json
