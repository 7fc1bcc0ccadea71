// The strict JSON pull reader: one pass over UTF-8 text, no tree built, the
// caller asks for the value it expects next. Typed records (json/record.h) and
// generic values (json/value.h) are both read through it.
//
// Error texts end with " at line L column C": L counts from 1, C is the number
// of bytes of line L consumed when the fault was found (so the column of an
// unexpected byte is its 1-based position, and an empty input fails at column 0).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace json {

// What the next value is, judged by its first byte.
enum class Kind : uint8_t { null, boolean, number, string, array, object };

// Whether error texts carry " at line L column C" (not when reading a value
// that was already parsed, such as a command's arguments).
enum class Positions : uint8_t { shown, hidden };

// Arrays and objects nested deeper than this fail with "recursion limit exceeded".
inline constexpr int max_depth = 128;

// A JSON number. As read: a non-negative integer that fits 64 bits is u64, a
// negative one that fits is i64, everything else (fraction, exponent, "-0",
// integers beyond the 64-bit ranges) is f64. f32 exists only in values built
// by the program (written in the shortest f32 form).
struct Number {
    enum class Rep : uint8_t { u64, i64, f64, f32 };
    Rep rep = Rep::u64;
    union {
        uint64_t u;
        int64_t i;
        double d;
        float f;
    };
    Number() : u(0) {}
    bool operator==(const Number& o) const;
};

class Reader {
public:
    explicit Reader(std::string_view text, Positions positions = Positions::shown);

    // Kind of the next value (white space skipped); fails at the end of the
    // input ("EOF while parsing a value") or on a byte that starts no value ("expected value").
    Result<Kind> peek();

    // Scalars of the expected type. A value of another kind fails with
    // "invalid type: <what was found>, expected <what>", an integer outside the
    // range with "invalid value: integer `N`, expected <what>".
    Result<void> read_null();
    Result<bool> read_bool();  // expects "a boolean"
    // Unescaped contents of a string; the view lives until the next call on this reader.
    Result<std::string_view> read_str(std::string_view expected = "a string");
    // Integers in [0, max]; `expected` names the type ("u8", "u16", "u32", "u64").
    Result<uint64_t> read_unsigned(uint64_t max, std::string_view expected);
    // Integers in [min, max]; `expected` names the type ("i32", "i64").
    Result<int64_t> read_signed(int64_t min, int64_t max, std::string_view expected);
    // Any number, as the nearest f32 (correctly rounded from the decimal text).
    Result<float> read_f32(std::string_view expected = "f32");
    // Any number, as the nearest f64.
    Result<double> read_f64(std::string_view expected = "f64");
    // Any number in its own representation (see Number).
    Result<Number> read_number(std::string_view expected = "a number");

    // Arrays: begin_array consumes "[" (anything else: an invalid type naming
    // `expected`); next_element answers true when another element follows and
    // false once it has consumed the closing "]".
    Result<void> begin_array(std::string_view expected = "a sequence");
    Result<bool> next_element();
    // Closes an array whose wanted elements were all read: "]" must follow
    // ("trailing characters" or "trailing comma" otherwise).
    Result<void> end_array();

    // Objects: begin_object consumes "{"; next_member answers true with the
    // member's name in `key` (valid until the next call; its value must be read
    // or skipped next) and false once it has consumed the closing "}".
    Result<void> begin_object(std::string_view expected = "a map");
    Result<bool> next_member(std::string_view& key);

    // Skips one value of any kind, checking it as strictly as reading it.
    Result<void> skip();

    // The end of the document: only white space may follow ("trailing characters").
    Result<void> finish();

    // Fails the next value as not being `expected`: consumes it when it is a
    // scalar (as the position of the text requires) and answers the error text.
    std::string invalid_type(std::string_view expected);

    // `message` with the position of the bytes consumed so far.
    std::string error(std::string_view message) const;
    // `message` with the position of the next byte (counted as consumed).
    std::string peek_error(std::string_view message) const;

    // Bytes consumed so far.
    size_t offset() const { return i_; }
    // The input from byte `from` to byte `to` (offsets as offset() gives them).
    std::string_view slice(size_t from, size_t to) const { return s_.substr(from, to - from); }

private:
    struct Lexed {
        Number num;
        std::string_view text;
        bool negative = false;
    };
    std::string at(size_t index, std::string_view message) const;
    bool skip_ws();  // false at the end of input
    Result<void> colon();
    Result<void> ident(std::string_view rest);
    Result<Lexed> lex_number();
    Result<double> to_double(const Lexed& n);
    Result<std::string_view> string_body(std::string& scratch);
    Result<void> escape(std::string& scratch);
    Result<void> enter();  // at "[" or "{": one level deeper
    void leave();          // at "]" or "}": one level up
    std::string unexpected_scalar(std::string_view expected);
    std::string range_error(const Lexed& n, std::string_view expected);

    std::string_view s_;
    size_t i_ = 0;
    int depth_left_ = max_depth;
    bool colon_pending_ = false;
    bool first_ = false;  // the open array or object has yielded nothing yet
    Positions positions_;
    std::string scratch_;
    std::string key_scratch_;
};

}  // namespace json
