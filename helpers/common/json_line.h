// A small strict JSON reader and a compact writer for the helper programs' message lines.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace common {

class Json;
using JsonArray = std::vector<Json>;
using JsonObject = std::map<std::string, Json, std::less<>>;

// One parsed JSON value. Numbers written without a fraction or exponent that fit 64 bits are integers.
class Json {
public:
    using Value = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, std::shared_ptr<JsonArray>,
                               std::shared_ptr<JsonObject>>;
    Json() : value_(nullptr) {}
    explicit Json(Value v) : value_(std::move(v)) {}

    bool is_object() const { return std::holds_alternative<std::shared_ptr<JsonObject>>(value_); }
    // The member `key` of an object; nothing for a missing key or a value that is not an object.
    const Json* find(std::string_view key) const;
    std::optional<std::int64_t> as_int() const;
    std::optional<double> as_number() const;
    std::optional<bool> as_bool() const;
    const std::string* as_string() const;
    const JsonArray* as_array() const;
    const Value& value() const { return value_; }

private:
    Value value_;
};

// Parses one whole JSON text (surrounding blanks allowed, nothing else); nothing when it is not JSON.
// Nesting deeper than 64 levels is refused. A repeated object key keeps its last value.
std::optional<Json> parse_json(std::string_view text);

// Builds one compact JSON object ({"k":v,...}) member by member, in the order added.
class JsonWriter {
public:
    JsonWriter& add(std::string_view key, std::int64_t v);
    JsonWriter& add(std::string_view key, int v) { return add(key, static_cast<std::int64_t>(v)); }
    JsonWriter& add(std::string_view key, bool v);
    JsonWriter& add(std::string_view key, double v);
    JsonWriter& add(std::string_view key, std::string_view v);
    JsonWriter& add(std::string_view key, const char* v) { return add(key, std::string_view(v)); }
    // Adds a member whose value is already JSON text (an array or object built elsewhere).
    JsonWriter& add_raw(std::string_view key, std::string_view json);
    // The object text, without a line feed.
    std::string str() const { return text_.empty() ? "{}" : text_ + "}"; }

private:
    void key(std::string_view k);
    std::string text_;
};

// Appends the shortest text that reads back as `v`; false, with nothing appended, when `v` is not finite.
bool append_json_number(std::string& out, double v);

// Appends `s` to `out` as a JSON string literal with quotes.
void append_json_string(std::string& out, std::string_view s);

// Replaces every invalid UTF-8 sequence of `bytes` with U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

}  // namespace common
