// The JSON writer: appends to a byte buffer, compact or pretty (two-space
// indent, ": " after names). Numbers are written so that the reader gives back
// the same value: integers exactly, an f32 as the shortest decimal that reads
// back as that f32, an f64 as the shortest that reads back as that f64, both
// always with a "." or an exponent ("1.0", "1e20", "1.5e-7"). JSON has no
// NaN or infinity: a non-finite float is written as null.
//
// Strings are escaped minimally: '"', '\\' and control characters only (\b \t
// \n \f \r, the others as \u00XX in lower-case hex); other text, non-ASCII
// included, is copied as it is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace json {

enum class Style : uint8_t { compact, pretty };

// How f32 values are written: as themselves, or widened to f64 first
// (0.1f then reads "0.10000000149011612").
enum class Floats : uint8_t { exact, widened };

// Appends the JSON string literal of `text` (quotes included).
void write_string(std::string& out, std::string_view text);
// Appends the shortest form of an f32 (null when not finite).
void write_f32(std::string& out, float v);
// Appends the shortest form of an f64 (null when not finite).
void write_f64(std::string& out, double v);
void write_u64(std::string& out, uint64_t v);
void write_i64(std::string& out, int64_t v);

// The shortest forms above as texts, for messages ("1.5", "1e20"; "NaN", "inf", "-inf" when not finite).
std::string format_f32(float v);
std::string format_f64(double v);

// Streams one JSON value into `out`, placing commas, names and indentation.
// The caller keeps the calls balanced (every begin has its end, a key before
// every member value).
class Writer {
public:
    explicit Writer(std::string& out, Style style = Style::compact, Floats floats = Floats::exact);

    void null();
    void boolean(bool v);
    void u64(uint64_t v);
    void i64(int64_t v);
    void f32(float v);
    void f64(double v);
    void string(std::string_view v);
    // A value already encoded as JSON text, copied as it is.
    void raw(std::string_view json_text);

    void begin_array();
    void end_array();
    void begin_object();
    // The next member's name; its value follows with one of the calls above.
    void key(std::string_view name);
    void end_object();

    std::string& out() { return out_; }
    Style style() const { return style_; }
    Floats floats() const { return floats_; }

private:
    void before_value();
    void newline_indent();

    std::string& out_;
    Style style_;
    Floats floats_;
    bool after_key_ = false;
    // One entry per open array or object: whether it holds an element yet.
    std::vector<bool> filled_;
};

}  // namespace json
