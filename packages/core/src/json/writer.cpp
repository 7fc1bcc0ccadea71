/*
 * Turns values into JSON text appended to a caller's string. The free functions encode single
 * scalars; Writer adds commas, names and indentation around them, and keeps a stack with one flag
 * per open array or object plus a mark that a name was just written. Value calls first go through
 * before_value, which places the separator, and then append their text. Floats share one layout
 * routine with the message formatters, so both give the same digits for finite values.
 */
#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace json {

namespace {

// Lays out the shortest round-trip digits of a finite, non-zero value: plain
// decimals while the decimal point sits within `max_int` digits of the start
// or at most `max_zeros` zeros after "0.", scientific ("1.5e-7", "1e20") otherwise.
template <typename F>
size_t layout_shortest(char* out, F v, int max_int, int max_zeros) {
    char sci[64];
    // With no precision given, to_chars produces the fewest digits that read back as the same F,
    // so the type matters: 0.1f needs one digit as a float but many once widened to double.
    auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    const char* p = sci;
    const char* end = r.ptr;
    size_t o = 0;
    if (*p == '-') {
        out[o++] = '-';
        ++p;
    }
    char digits[32];
    int len = 0;
    for (; p < end && *p != 'e'; ++p) {
        if (*p != '.') digits[len++] = *p;
    }
    int exp10 = 0;  // value = d.ddd × 10^exp10
    // p stands on the 'e'. from_chars accepts a minus but not a plus sign, so a '+' is stepped
    // over first.
    std::from_chars(p + 1 + (p[1] == '+'), end, exp10);
    const int kk = exp10 + 1;  // the point sits after kk digits
    const int k = kk - len;    // value = digits × 10^k
    // Integral values: 1500 has digits 15, exp10 3, kk 4 and k 2, so two zeros are padded and the
    // result is "1500.0".
    if (k >= 0 && kk <= max_int) {
        std::memcpy(out + o, digits, len);
        o += len;
        for (int i = 0; i < k; ++i) out[o++] = '0';
        out[o++] = '.';
        out[o++] = '0';
    } else if (kk > 0 && kk <= max_int) {
        // k is negative here, so len exceeds kk and at least one digit follows the point: 12.5 has
        // digits 125 and kk 2.
        std::memcpy(out + o, digits, kk);
        o += kk;
        out[o++] = '.';
        std::memcpy(out + o, digits + kk, len - kk);
        o += len - kk;
    } else if (kk <= 0 && kk > -max_zeros) {
        // 0.00015 has kk -3, hence three zeros before its digits 15. With max_zeros 5, 0.00001 (kk
        // -4) still lands here, while 0.000001 (kk -5) turns scientific.
        out[o++] = '0';
        out[o++] = '.';
        for (int i = 0; i < -kk; ++i) out[o++] = '0';
        std::memcpy(out + o, digits, len);
        o += len;
    } else {
        out[o++] = digits[0];
        if (len > 1) {
            out[o++] = '.';
            std::memcpy(out + o, digits + 1, len - 1);
            o += len - 1;
        }
        out[o++] = 'e';
        auto e = std::to_chars(out + o, out + o + 8, kk - 1);
        o = static_cast<size_t>(e.ptr - out);
    }
    return o;
}

template <typename F>
size_t shortest(char* out, F v, int max_int, int max_zeros) {
    if (v == 0) {
        size_t o = 0;
        // Negative zero compares equal to zero, so its sign has to come from signbit; it is
        // written "-0.0".
        if (std::signbit(v)) out[o++] = '-';
        std::memcpy(out + o, "0.0", 3);
        return o + 3;
    }
    return layout_shortest(out, v, max_int, max_zeros);
}

// The limits decide where plain decimals end. As f64, 1e15 has kk 16 and is written in full while
// 1e16 stays "1e16"; as f32 the last plain power of ten is 1e12.
size_t shortest32(char* out, float v) { return shortest(out, v, 13, 6); }
size_t shortest64(char* out, double v) { return shortest(out, v, 16, 5); }

constexpr char hex_digits[] = "0123456789abcdef";

// Escape of each byte: 0 copy, 'u' as \u00XX, else the letter after '\\'.
constexpr auto escape_table = [] {
    std::array<char, 256> t{};
    // Must run before the assignments below, which replace some of these entries with short
    // escapes.
    for (int c = 0; c < 0x20; ++c) t[c] = 'u';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}();

std::string non_finite(double v) {
    // NaN has to be tested first: it compares false with 0 and would otherwise come out as "inf".
    if (std::isnan(v)) return "NaN";
    return v < 0 ? "-inf" : "inf";
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
    out.push_back('"');
    const char* p = text.data();
    const size_t n = text.size();
    // Start of the stretch not yet copied. Plain bytes are appended in one go when an escape or
    // the end is reached.
    size_t run = 0;
    for (size_t i = 0; i < n; ++i) {
        // char may be signed; without the cast a byte from 0x80 up could give an index before the
        // table.
        char e = escape_table[static_cast<unsigned char>(p[i])];
        if (e == 0) continue;
        out.append(p + run, i - run);
        run = i + 1;
        if (e == 'u') {
            char buf[6] = {'\\', 'u', '0', '0', hex_digits[(p[i] >> 4) & 0xf], hex_digits[p[i] & 0xf]};
            out.append(buf, 6);
        } else {
            char buf[2] = {'\\', e};
            out.append(buf, 2);
        }
    }
    out.append(p + run, n - run);
    out.push_back('"');
}

void write_f32(std::string& out, float v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[32];
    out.append(buf, shortest32(buf, v));
}

void write_f64(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // The longest text is 24 characters: a sign, 17 digits, the point and "e-308".
    char buf[40];
    out.append(buf, shortest64(buf, v));
}

void write_u64(std::string& out, uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void write_i64(std::string& out, int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

std::string format_f32(float v) {
    if (!std::isfinite(v)) return non_finite(v);
    char buf[32];
    return std::string(buf, shortest32(buf, v));
}

std::string format_f64(double v) {
    if (!std::isfinite(v)) return non_finite(v);
    char buf[40];
    return std::string(buf, shortest64(buf, v));
}

Writer::Writer(std::string& out, Style style, Floats floats) : out_(out), style_(style), floats_(floats) {}

void Writer::newline_indent() {
    out_.push_back('\n');
    out_.append(2 * filled_.size(), ' ');
}

void Writer::before_value() {
    // key has already placed the comma and newline for this value. The mark is cleared so that the
    // next element gets its own separator.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (filled_.empty()) return;
    if (filled_.back()) out_.push_back(',');
    filled_.back() = true;
    if (style_ == Style::pretty) newline_indent();
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}

void Writer::u64(uint64_t v) {
    before_value();
    write_u64(out_, v);
}

void Writer::i64(int64_t v) {
    before_value();
    write_i64(out_, v);
}

void Writer::f32(float v) {
    before_value();
    if (floats_ == Floats::widened) {
        write_f64(out_, static_cast<double>(v));
    } else {
        write_f32(out_, v);
    }
}

void Writer::f64(double v) {
    before_value();
    write_f64(out_, v);
}

void Writer::string(std::string_view v) {
    before_value();
    write_string(out_, v);
}

void Writer::raw(std::string_view json_text) {
    before_value();
    out_ += json_text;
}

void Writer::begin_array() {
    before_value();
    out_.push_back('[');
    // Pushed after before_value, which has to mark the parent's entry and indent at the parent's
    // depth.
    filled_.push_back(false);
}

void Writer::end_array() {
    // Needs an open array, since back on an empty vector is undefined. Popping before the newline
    // puts the bracket at the outer depth; an empty array stays "[]" in pretty style too.
    bool filled = filled_.back();
    filled_.pop_back();
    if (filled && style_ == Style::pretty) newline_indent();
    out_.push_back(']');
}

void Writer::begin_object() {
    before_value();
    out_.push_back('{');
    filled_.push_back(false);
}

void Writer::key(std::string_view name) {
    if (filled_.back()) out_.push_back(',');
    filled_.back() = true;
    if (style_ == Style::pretty) newline_indent();
    write_string(out_, name);
    if (style_ == Style::pretty) {
        out_ += ": ";
    } else {
        out_.push_back(':');
    }
    after_key_ = true;
}

void Writer::end_object() {
    bool filled = filled_.back();
    filled_.pop_back();
    if (filled && style_ == Style::pretty) newline_indent();
    out_.push_back('}');
}

}  // namespace json
