// Typed records: a record's fields are declared once, as a table of names with
// a reader and a writer each, and that table serves both directions. Reading
// goes straight from the text into the struct (no tree), with the reader's
// messages: "missing field `x`", "duplicate field `x`", "invalid type: ...,
// expected f32", "invalid length 2, expected struct Pack with 7 elements".
//
//     struct Box {
//         std::string name;
//         std::optional<float> score;
//         static const json::Record<Box>& json_record();
//     };
//     const json::Record<Box>& Box::json_record() {
//         static constexpr json::Field<Box> fields[] = {
//             json::field<&Box::name>("name"),
//             json::field<&Box::score>("score", json::Need::optional),
//         };
//         static constexpr json::Record<Box> record{"Box", fields};
//         return record;
//     }
//     Result<Box> b = json::from_text<Box>(text);   std::string t = json::to_text(*b);
//
// Reading a record: members in any order, unknown names skipped with their
// values, a name given twice fails, a missing required field fails (the first
// in table order), an optional one keeps the struct's default. A record may also
// be given as an array of its readable fields in table order.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace json {

// How a field is read: required, optional (keeps the default when missing),
// or never read (written only; its name is skipped like an unknown one).
enum class Need : uint8_t { required, optional, write_only };

template <typename T>
struct Field {
    std::string_view key;
    Need need;
    Result<void> (*read)(Reader&, T&);
    void (*write)(Writer&, const T&);
};

// A record's name ("Photo": messages say "struct Photo") and its fields in order.
template <typename T>
struct Record {
    std::string_view name;
    std::span<const Field<T>> fields;
};

// How values of a type are read and written. Specialised below for the
// scalars, strings, optional, vector, array, maps and Value; a type with a
// static `json_record()` is read and written as that record. Other types
// specialise it themselves.
template <typename T>
struct Codec;

template <typename T>
concept HasRecord = requires {
    { T::json_record() } -> std::same_as<const Record<T>&>;
};

namespace detail {
template <typename M>
struct member_of;
template <typename C, typename V>
struct member_of<V C::*> {
    using owner = C;
    using type = V;
};
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string struct_name(std::string_view name);
std::string invalid_length(size_t got, std::string_view expected);
std::string record_length(std::string_view name, size_t count);
}  // namespace detail

// A field read and written with the member's own Codec.
template <auto M, typename C = typename detail::member_of<decltype(M)>::owner>
constexpr Field<C> field(std::string_view key, Need need = Need::required) {
    using V = typename detail::member_of<decltype(M)>::type;
    return Field<C>{key, need, [](Reader& r, C& o) -> Result<void> { return Codec<V>::read(r, o.*M); },
                    [](Writer& w, const C& o) { Codec<V>::write(w, o.*M); }};
}

// A field with a reader `Read(Reader&, V&) -> Result<void>` and a writer
// `Write(Writer&, const V&)` of its own (a packed vector, for example).
template <auto M, auto Read, auto Write, typename C = typename detail::member_of<decltype(M)>::owner>
constexpr Field<C> field_with(std::string_view key, Need need = Need::required) {
    return Field<C>{key, need, [](Reader& r, C& o) -> Result<void> { return Read(r, o.*M); },
                    [](Writer& w, const C& o) { Write(w, o.*M); }};
}

// Reads one record (an object, or an array of its readable fields) into `out`,
// whose fields hold the defaults of the optional ones.
template <typename T>
Result<void> read_record(Reader& r, const Record<T>& rec, T& out) {
    const auto& fields = rec.fields;
    const size_t n = fields.size();
    Kind kind = TRY(r.peek());
    if (kind == Kind::object) {
        TRY(r.begin_object());
        std::array<uint64_t, 4> seen{};
        if (n > 256) return fail("record with too many fields");
        size_t guess = 0;
        std::string_view key;
        while (TRY(r.next_member(key))) {
            size_t idx = n;
            if (guess < n && fields[guess].key == key) {
                idx = guess;
            } else {
                for (size_t j = 0; j < n; ++j) {
                    if (fields[j].key == key) {
                        idx = j;
                        break;
                    }
                }
            }
            if (idx == n || fields[idx].need == Need::write_only) {
                TRY(r.skip());
                continue;
            }
            uint64_t bit = uint64_t{1} << (idx & 63);
            if (seen[idx >> 6] & bit) return fail(r.error(detail::duplicate_field(key)));
            seen[idx >> 6] |= bit;
            guess = idx + 1;
            TRY(fields[idx].read(r, out));
        }
        for (size_t j = 0; j < n; ++j) {
            if (fields[j].need == Need::required && !(seen[j >> 6] & (uint64_t{1} << (j & 63)))) {
                return fail(r.error(detail::missing_field(fields[j].key)));
            }
        }
        return {};
    }
    if (kind == Kind::array) {
        TRY(r.begin_array());
        size_t count = 0;
        for (const auto& f : fields) count += f.need != Need::write_only;
        size_t got = 0;
        for (const auto& f : fields) {
            if (f.need == Need::write_only) continue;
            if (!TRY(r.next_element())) {
                return fail(r.error(detail::invalid_length(got, detail::record_length(rec.name, count))));
            }
            TRY(f.read(r, out));
            ++got;
        }
        return r.end_array();
    }
    return fail(r.invalid_type(detail::struct_name(rec.name)));
}

// Writes a record as an object with its fields in table order.
template <typename T>
void write_record(Writer& w, const Record<T>& rec, const T& v) {
    w.begin_object();
    for (const auto& f : rec.fields) {
        w.key(f.key);
        f.write(w, v);
    }
    w.end_object();
}

template <typename T>
struct Codec {
    static_assert(HasRecord<T>, "no JSON codec for this type: give it a json_record() or specialise json::Codec");
    static Result<void> read(Reader& r, T& v) { return read_record(r, T::json_record(), v); }
    static void write(Writer& w, const T& v) { write_record(w, T::json_record(), v); }
};

template <>
struct Codec<bool> {
    static Result<void> read(Reader& r, bool& v) {
        v = TRY(r.read_bool());
        return {};
    }
    static void write(Writer& w, bool v) { w.boolean(v); }
};

namespace detail {
template <typename U, uint64_t Max>
struct UnsignedCodec {
    static constexpr std::string_view name = Max == UINT8_MAX    ? "u8"
                                             : Max == UINT16_MAX ? "u16"
                                             : Max == UINT32_MAX ? "u32"
                                                                 : "u64";
    static Result<void> read(Reader& r, U& v) {
        v = static_cast<U>(TRY(r.read_unsigned(Max, name)));
        return {};
    }
    static void write(Writer& w, U v) { w.u64(v); }
};
template <typename S, int64_t Min, int64_t Max>
struct SignedCodec {
    static constexpr std::string_view name = Max == INT16_MAX ? "i16" : Max == INT32_MAX ? "i32" : "i64";
    static Result<void> read(Reader& r, S& v) {
        v = static_cast<S>(TRY(r.read_signed(Min, Max, name)));
        return {};
    }
    static void write(Writer& w, S v) { w.i64(v); }
};
}  // namespace detail

template <>
struct Codec<uint8_t> : detail::UnsignedCodec<uint8_t, UINT8_MAX> {};
template <>
struct Codec<uint16_t> : detail::UnsignedCodec<uint16_t, UINT16_MAX> {};
template <>
struct Codec<uint32_t> : detail::UnsignedCodec<uint32_t, UINT32_MAX> {};
template <>
struct Codec<uint64_t> : detail::UnsignedCodec<uint64_t, UINT64_MAX> {};
template <>
struct Codec<int16_t> : detail::SignedCodec<int16_t, INT16_MIN, INT16_MAX> {};
template <>
struct Codec<int32_t> : detail::SignedCodec<int32_t, INT32_MIN, INT32_MAX> {};
template <>
struct Codec<int64_t> : detail::SignedCodec<int64_t, INT64_MIN, INT64_MAX> {};

template <>
struct Codec<float> {
    static Result<void> read(Reader& r, float& v) {
        v = TRY(r.read_f32());
        return {};
    }
    static void write(Writer& w, float v) { w.f32(v); }
};

template <>
struct Codec<double> {
    static Result<void> read(Reader& r, double& v) {
        v = TRY(r.read_f64());
        return {};
    }
    static void write(Writer& w, double v) { w.f64(v); }
};

template <>
struct Codec<std::string> {
    static Result<void> read(Reader& r, std::string& v) {
        v.assign(TRY(r.read_str()));
        return {};
    }
    static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<Value> {
    static Result<void> read(Reader& r, Value& v) {
        v = TRY(read_value(r));
        return {};
    }
    static void write(Writer& w, const Value& v) { write_value(w, v); }
};

// null or the value.
template <typename V>
struct Codec<std::optional<V>> {
    static Result<void> read(Reader& r, std::optional<V>& v) {
        if (TRY(r.peek()) == Kind::null) {
            TRY(r.read_null());
            v.reset();
            return {};
        }
        return Codec<V>::read(r, v.emplace());
    }
    static void write(Writer& w, const std::optional<V>& v) {
        if (v) {
            Codec<V>::write(w, *v);
        } else {
            w.null();
        }
    }
};

// An array of any length ("a sequence").
template <typename V>
struct Codec<std::vector<V>> {
    static Result<void> read(Reader& r, std::vector<V>& v) {
        TRY(r.begin_array());
        v.clear();
        while (TRY(r.next_element())) TRY(Codec<V>::read(r, v.emplace_back()));
        return {};
    }
    static void write(Writer& w, const std::vector<V>& v) {
        w.begin_array();
        for (const auto& e : v) Codec<V>::write(w, e);
        w.end_array();
    }
};

// An array of exactly N values ("an array of length N").
template <typename V, size_t N>
struct Codec<std::array<V, N>> {
    static std::string expected() { return "an array of length " + std::to_string(N); }
    static Result<void> read(Reader& r, std::array<V, N>& v) {
        TRY(r.begin_array(expected()));
        for (size_t i = 0; i < N; ++i) {
            if (!TRY(r.next_element())) return fail(r.error(detail::invalid_length(i, expected())));
            TRY(Codec<V>::read(r, v[i]));
        }
        return r.end_array();
    }
    static void write(Writer& w, const std::array<V, N>& v) {
        w.begin_array();
        for (const auto& e : v) Codec<V>::write(w, e);
        w.end_array();
    }
};

namespace detail {
template <typename M>
struct MapCodec {
    using V = typename M::mapped_type;
    static Result<void> read(Reader& r, M& m) {
        TRY(r.begin_object());
        m.clear();
        std::string_view key;
        while (TRY(r.next_member(key))) {
            std::string name(key);
            V value{};
            TRY(Codec<V>::read(r, value));
            m.insert_or_assign(std::move(name), std::move(value));  // a name given twice: the later wins
        }
        return {};
    }
    static void write(Writer& w, const M& m) {
        w.begin_object();
        for (const auto& [k, v] : m) {
            w.key(k);
            Codec<V>::write(w, v);
        }
        w.end_object();
    }
};
}  // namespace detail

// An object read as a map ("a map"): a name given twice keeps the later value.
template <typename V>
struct Codec<std::map<std::string, V>> : detail::MapCodec<std::map<std::string, V>> {};
template <typename V>
struct Codec<std::unordered_map<std::string, V>> : detail::MapCodec<std::unordered_map<std::string, V>> {};

// Reads the next value as a T.
template <typename T>
Result<void> read(Reader& r, T& v) {
    return Codec<T>::read(r, v);
}

// Writes a T.
template <typename T>
void write(Writer& w, const T& v) {
    Codec<T>::write(w, v);
}

// Reads a whole document as a T (only white space may follow it).
template <typename T>
Result<T> from_text(std::string_view text) {
    Reader r(text);
    T v{};
    TRY(Codec<T>::read(r, v));
    TRY(r.finish());
    return v;
}

// Reads a whole document as the record `rec` (for a type read more than one way).
template <typename T>
Result<T> from_text(std::string_view text, const Record<T>& rec) {
    Reader r(text);
    T v{};
    TRY(read_record(r, rec, v));
    TRY(r.finish());
    return v;
}

// The text of a T.
template <typename T>
std::string to_text(const T& v, Style style = Style::compact, Floats floats = Floats::exact) {
    std::string out;
    Writer w(out, style, floats);
    Codec<T>::write(w, v);
    return out;
}

// Reads a parsed value as a T (a command's arguments, for example); the
// messages are the same, without a position.
template <typename T>
Result<T> from_value(const Value& value) {
    std::string text = to_string(value);
    Reader r(text, Positions::hidden);
    T v{};
    TRY(Codec<T>::read(r, v));
    return v;
}

// A T as a generic value: records keep their fields in table order unless
// `order` says otherwise; with Floats::widened every f32 is widened to f64.
template <typename T>
Value to_value(const T& v, Order order = Order::insertion, Floats floats = Floats::exact) {
    std::string text = to_text(v, Style::compact, floats);
    auto parsed = parse(text, order);
    return parsed ? std::move(*parsed) : Value();
}

}  // namespace json
