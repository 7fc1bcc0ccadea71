// Generic JSON values: null, booleans, numbers (the full u64 and i64 ranges,
// f64, and f32 kept as such), strings, arrays and objects. A generic object
// keeps its members in byte order of their names unless it was made to keep
// them in the order they were added.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "json/reader.h"
#include "json/writer.h"

namespace json {

// Order of an object's members.
enum class Order : uint8_t { sorted, insertion };

class Value;
struct Member;

// A value already written as JSON text (a large answer built straight from records), kept
// as that text: writing it copies the text, copying it shares the text.
struct Encoded {
    std::shared_ptr<const std::string> text;
    bool operator==(const Encoded& o) const { return *text == *o.text; }
};
using Array = std::vector<Value>;

class Object {
public:
    explicit Object(Order order = Order::sorted);
    // Members set one by one in the given order (a repeated name keeps its last value).
    Object(std::initializer_list<Member> members, Order order = Order::sorted);
    Object(const Object&);
    Object(Object&&) noexcept;
    Object& operator=(const Object&);
    Object& operator=(Object&&) noexcept;
    ~Object();

    Order order() const { return order_; }
    // Sets the member `key`: an existing member keeps its place and takes the
    // new value; a new one goes in byte order (sorted) or at the end (insertion).
    Value& set(std::string key, Value value);
    // The member's value, or nullptr.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // Removes the member; false when there was none.
    bool erase(std::string_view key);
    size_t size() const;
    bool empty() const;
    std::vector<Member>::const_iterator begin() const;
    std::vector<Member>::const_iterator end() const;
    // Same members with equal values, in the same order.
    bool operator==(const Object& other) const;

private:
    friend Result<Value> read_value(Reader& r, Order order);
    std::vector<Member>::iterator lower_bound(std::string_view key);
    // Insertion order: where a name is, through the hash index once there are many.
    Member* locate(std::string_view key);
    void index_member(uint32_t position);
    void reindex();
    Order order_;
    std::vector<Member> members_;
    // Positions + 1 of the members by a keyed hash of their names (0: free), open
    // addressing; empty while an insertion-ordered object is small, and always for
    // sorted ones, which search their names by halves.
    std::vector<uint32_t> index_;
};

class Value {
public:
    Value() = default;  // null
    Value(std::nullptr_t) {}
    Value(bool v) : v_(v) {}
    Value(int v) : Value(static_cast<int64_t>(v)) {}
    Value(long v) : Value(static_cast<long long>(v)) {}
    Value(long long v);
    Value(unsigned v) : Value(static_cast<unsigned long long>(v)) {}
    Value(unsigned long v) : Value(static_cast<unsigned long long>(v)) {}
    Value(unsigned long long v);
    Value(double v);
    // Deliberately absent: say Value(double(x)) to widen (0.1f becomes
    // 0.10000000149011612 in text) or Value::from_f32(x) to keep the f32.
    Value(float) = delete;
    static Value from_f32(float v);
    Value(const char* v) : v_(std::string(v)) {}
    Value(std::string v) : v_(std::move(v)) {}
    Value(std::string_view v) : v_(std::string(v)) {}
    Value(Array v) : v_(std::move(v)) {}
    Value(Object v) : v_(std::move(v)) {}
    Value(Number v) : v_(v) {}
    // The JSON text `json_text`, taken as it is (the caller has written it as JSON).
    static Value encoded(std::string json_text);

    // An encoded value reports the kind its text begins with.
    Kind kind() const;
    bool is_null() const { return std::holds_alternative<std::monostate>(v_); }

    // The value when it is of that kind; nothing (or nullptr) otherwise.
    std::optional<bool> get_bool() const;
    // An integer that fits u64 (a whole f64 does not count).
    std::optional<uint64_t> get_u64() const;
    // An integer that fits i64.
    std::optional<int64_t> get_i64() const;
    // Any number, as f64.
    std::optional<double> get_f64() const;
    const Number* get_number() const;
    const std::string* get_string() const;
    const Array* get_array() const;
    Array* get_array();
    const Object* get_object() const;
    Object* get_object();
    // The text of an encoded value; the getters above see none of it.
    const std::string* get_encoded() const;
    // A member of an object value; nullptr when this is no object or has no such member.
    const Value* find(std::string_view key) const;

    bool operator==(const Value& other) const { return v_ == other.v_; }

private:
    std::variant<std::monostate, bool, Number, std::string, Array, Object, Encoded> v_;
};

struct Member {
    std::string key;
    Value value;
    bool operator==(const Member& o) const { return key == o.key && value == o.value; }
};

// Reads one whole document ("trailing characters" when more than white space
// follows). A name given twice in one object keeps the later value.
Result<Value> parse(std::string_view text, Order order = Order::sorted);
// Reads the next value of a reader.
Result<Value> read_value(Reader& r, Order order = Order::sorted);
// Writes a value.
void write_value(Writer& w, const Value& v);
// The value itself, or the tree that an encoded value's text holds (null when the text is no JSON).
Value decoded(const Value& v, Order order = Order::sorted);
// The value's text.
std::string to_string(const Value& v, Style style = Style::compact);

}  // namespace json
