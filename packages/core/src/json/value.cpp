/*
 * Builds, searches, compares and writes JSON trees held in memory. Reading recurses: read_value
 * asks the reader what comes next, consumes it and nests the results, while write_value walks the
 * finished tree and drives a writer the same way. An object finds its names by binary search when
 * sorted, and by a scan or a hash index of positions when it keeps insertion order, so a change to
 * its members must leave that index in step. Values held as ready JSON text bypass the tree:
 * writing passes the text on, and only decoded turns it into nodes.
 */
#include "json/value.h"

#include <sys/random.h>

#include <algorithm>
#include <cmath>

#include "base/siphash.h"

namespace json {

namespace {

// Below this many members a look through them all is the fastest search.
constexpr size_t kIndexFrom = 16;

// Keyed per process, so that a text cannot be made of names that all land in one slot.
uint64_t name_hash(std::string_view key) {
    // Set once, on the first call, and shared by all objects, so an index copied along with its
    // object still matches the hashes computed later.
    static const std::pair<uint64_t, uint64_t> keys = [] {
        uint64_t k[2] = {0x736f6d6570736575ull, 0x646f72616e646f6dull};
        (void)!getrandom(k, sizeof k, GRND_NONBLOCK);
        return std::pair<uint64_t, uint64_t>(k[0], k[1]);
    }();
    siphash::Hasher h(keys.first, keys.second);
    h.write(key);
    return h.finish();
}

}  // namespace

// The representation counts as well as the amount: u64 1 and f64 1.0 are unequal, and so are f32
// 0.5 and f64 0.5.
bool Number::operator==(const Number& o) const {
    if (rep != o.rep) return false;
    switch (rep) {
        case Rep::u64: return u == o.u;
        case Rep::i64: return i == o.i;
        case Rep::f64: return d == o.d;
        case Rep::f32: return f == o.f;
    }
    return false;
}

Object::Object(Order order) : order_(order) {}
Object::Object(std::initializer_list<Member> members, Order order) : order_(order) {
    for (const Member& m : members) set(m.key, m.value);
}
// Defaulted here because the header defines Object while Member is still incomplete, and copying
// or destroying the vector needs the whole type.
Object::Object(const Object&) = default;
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(const Object&) = default;
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;

// Needs members_ in byte order, so it serves sorted objects only. Gives the first member whose
// name is not below `key`, which is also where a new one belongs.
std::vector<Member>::iterator Object::lower_bound(std::string_view key) {
    return std::lower_bound(members_.begin(), members_.end(), key,
                            [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
}

// The returned reference points into members_, so a later set or erase can leave it dangling.
Value& Object::set(std::string key, Value value) {
    if (order_ == Order::sorted) {
        auto it = lower_bound(key);
        if (it != members_.end() && it->key == key) {
            it->value = std::move(value);
            return it->value;
        }
        return members_.insert(it, Member{std::move(key), std::move(value)})->value;
    }
    if (Member* existing = locate(key)) {
        existing->value = std::move(value);
        return existing->value;
    }
    members_.push_back(Member{std::move(key), std::move(value)});
    if (!index_.empty()) {
        // Keeps the table at most half full. The 16th member creates 64 slots, which last up to 32
        // members; the 33rd (66 > 64) rebuilds with 256.
        if (members_.size() * 2 > index_.size()) {
            reindex();
        } else {
            // An append moves no other member's position, so one new entry is enough.
            index_member(static_cast<uint32_t>(members_.size() - 1));
        }
    } else if (members_.size() >= kIndexFrom) {
        reindex();
    }
    return members_.back().value;
}

Member* Object::locate(std::string_view key) {
    if (index_.empty()) {
        for (auto& m : members_) {
            if (m.key == key) return &m;
        }
        return nullptr;
    }
    size_t mask = index_.size() - 1;
    // The slot count is a power of two, so the mask wraps the probe around. The loop ends because
    // a free slot always remains. A free slot also means the name is absent, so a single entry
    // must not simply be zeroed: names that probed past it would be lost.
    for (size_t slot = name_hash(key) & mask;; slot = (slot + 1) & mask) {
        uint32_t at = index_[slot];
        if (at == 0) return nullptr;
        if (members_[at - 1].key == key) return &members_[at - 1];
    }
}

// Needs a table that exists and has room, and a name not yet in it, since equal names are not
// checked for.
void Object::index_member(uint32_t position) {
    size_t mask = index_.size() - 1;
    size_t slot = name_hash(members_[position].key) & mask;
    while (index_[slot] != 0) slot = (slot + 1) & mask;
    index_[slot] = position + 1;
}

// Leaves no index for sorted objects or for fewer than 16 members; lookups take an empty index as
// the sign to scan.
void Object::reindex() {
    index_.clear();
    if (order_ != Order::insertion || members_.size() < kIndexFrom) return;
    // At most a quarter full after a rebuild: 16 members get 64 slots, 20 get 128.
    size_t slots = 64;
    while (slots < members_.size() * 4) slots *= 2;
    index_.assign(slots, 0);
    for (size_t i = 0; i < members_.size(); ++i) index_member(static_cast<uint32_t>(i));
}

// The other overload only searches, so casting const away changes nothing in the object.
const Value* Object::find(std::string_view key) const { return const_cast<Object*>(this)->find(key); }

Value* Object::find(std::string_view key) {
    if (order_ == Order::sorted) {
        auto it = lower_bound(key);
        return it != members_.end() && it->key == key ? &it->value : nullptr;
    }
    Member* m = locate(key);
    return m ? &m->value : nullptr;
}

bool Object::erase(std::string_view key) {
    for (auto it = members_.begin(); it != members_.end(); ++it) {
        if (it->key == key) {
            members_.erase(it);
            // Members behind the erased one have moved down by one, so their stored positions are
            // stale. This also drops the index when fewer than 16 members remain.
            if (!index_.empty()) reindex();
            return true;
        }
    }
    return false;
}

size_t Object::size() const { return members_.size(); }
bool Object::empty() const { return members_.empty(); }
// Only const iterators are given out, so a name cannot be altered behind the sort order or the
// index.
std::vector<Member>::const_iterator Object::begin() const { return members_.begin(); }
std::vector<Member>::const_iterator Object::end() const { return members_.end(); }
// order_ and index_ are not compared: a sorted and an insertion-ordered object with the same
// members in the same sequence are equal.
bool Object::operator==(const Object& other) const { return members_ == other.members_; }

// Non-negative numbers are stored as u64, so Value(5) equals Value(5u) and get_u64 sees both.
Value::Value(long long v) {
    Number n;
    if (v >= 0) {
        n.rep = Number::Rep::u64;
        n.u = static_cast<uint64_t>(v);
    } else {
        n.rep = Number::Rep::i64;
        n.i = v;
    }
    v_ = n;
}

Value::Value(unsigned long long v) {
    Number n;
    n.rep = Number::Rep::u64;
    n.u = v;
    v_ = n;
}

Value::Value(double v) {
    Number n;
    n.rep = Number::Rep::f64;
    n.d = v;
    v_ = n;
}

Value Value::from_f32(float v) {
    Number n;
    n.rep = Number::Rep::f32;
    n.f = v;
    return Value(n);
}

Value Value::encoded(std::string json_text) {
    Value v;
    v.v_ = Encoded{std::make_shared<const std::string>(std::move(json_text))};
    return v;
}

const std::string* Value::get_encoded() const {
    auto* e = std::get_if<Encoded>(&v_);
    return e ? e->text.get() : nullptr;
}

// For encoded text this looks only at the start, and gives null when the reader fails there. The
// typed getters still return nothing for such a value, so a caller that needs its contents must go
// through decoded first.
Kind Value::kind() const {
    if (const std::string* text = get_encoded()) {
        Reader r(*text);
        auto kind = r.peek();
        return kind ? *kind : Kind::null;
    }
    // The numbers follow the order of the alternatives in v_ and must change with it. The default
    // is Object alone, as Encoded has returned above.
    switch (v_.index()) {
        case 0: return Kind::null;
        case 1: return Kind::boolean;
        case 2: return Kind::number;
        case 3: return Kind::string;
        case 4: return Kind::array;
        default: return Kind::object;
    }
}

std::optional<bool> Value::get_bool() const {
    if (auto* b = std::get_if<bool>(&v_)) return *b;
    return std::nullopt;
}

std::optional<uint64_t> Value::get_u64() const {
    auto* n = std::get_if<Number>(&v_);
    if (n && n->rep == Number::Rep::u64) return n->u;
    return std::nullopt;
}

std::optional<int64_t> Value::get_i64() const {
    auto* n = std::get_if<Number>(&v_);
    if (!n) return std::nullopt;
    if (n->rep == Number::Rep::i64) return n->i;
    // 9223372036854775807 passes; one more does not fit i64 and gives nothing.
    if (n->rep == Number::Rep::u64 && n->u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(n->u);
    return std::nullopt;
}

std::optional<double> Value::get_f64() const {
    auto* n = std::get_if<Number>(&v_);
    if (!n) return std::nullopt;
    switch (n->rep) {
        // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
        case Number::Rep::u64: return static_cast<double>(n->u);
        case Number::Rep::i64: return static_cast<double>(n->i);
        case Number::Rep::f64: return n->d;
        case Number::Rep::f32: return static_cast<double>(n->f);
    }
    return std::nullopt;
}

const Number* Value::get_number() const { return std::get_if<Number>(&v_); }
const std::string* Value::get_string() const { return std::get_if<std::string>(&v_); }
const Array* Value::get_array() const { return std::get_if<Array>(&v_); }
Array* Value::get_array() { return std::get_if<Array>(&v_); }
const Object* Value::get_object() const { return std::get_if<Object>(&v_); }
Object* Value::get_object() { return std::get_if<Object>(&v_); }

const Value* Value::find(std::string_view key) const {
    auto* o = get_object();
    return o ? o->find(key) : nullptr;
}

Result<Value> read_value(Reader& r, Order order) {
    Result<Value> out(std::in_place);
    switch (TRY(r.peek())) {
        // Only consumes the word, as `out` already starts as a null value.
        case Kind::null: TRY(r.read_null()); break;
        case Kind::boolean: *out = TRY(r.read_bool()); break;
        case Kind::number: *out = TRY(r.read_number()); break;
        case Kind::string: *out = TRY(r.read_str()); break;
        case Kind::array: {
            TRY(r.begin_array());
            Array a;
            while (TRY(r.next_element())) a.push_back(TRY(read_value(r, order)));
            *out = std::move(a);
            break;
        }
        case Kind::object: {
            TRY(r.begin_object());
            Object o(order);
            std::string_view key;
            if (order == Order::insertion) {
                while (TRY(r.next_member(key))) {
                    // `key` is just a view from the reader, so the name is copied before reading
                    // moves on.
                    std::string name(key);
                    o.set(std::move(name), TRY(read_value(r, order)));
                }
            } else {
                // Names put in order one by one would move the members behind each
                // one: sort them once, the later of two equal names winning.
                std::vector<Member> members;
                while (TRY(r.next_member(key))) {
                    std::string name(key);
                    Value value = TRY(read_value(r, order));
                    members.push_back(Member{std::move(name), std::move(value)});
                }
                // Must be stable: equal names stay in text order, which is how the loop below
                // knows the later one.
                std::stable_sort(members.begin(), members.end(),
                                 [](const Member& a, const Member& b) { return a.key < b.key; });
                // Fills members_ directly, without set, which holds because the names arrive
                // sorted. {"b":1,"a":2,"b":3} sorts to a:2, b:1, b:3; the last then overwrites the
                // b before it, leaving a:2, b:3.
                for (auto& m : members) {
                    if (!o.members_.empty() && o.members_.back().key == m.key) {
                        o.members_.back().value = std::move(m.value);
                    } else {
                        o.members_.push_back(std::move(m));
                    }
                }
            }
            *out = std::move(o);
            break;
        }
    }
    return out;
}

Result<Value> parse(std::string_view text, Order order) {
    Reader r(text);
    Value v = TRY(read_value(r, order));
    TRY(r.finish());
    return v;
}

void write_value(Writer& w, const Value& v) {
    // Must come before the switch: kind() would report the kind of the text, and the getters
    // dereferenced below would return null.
    if (const std::string* text = v.get_encoded()) {
        w.raw(*text);
        return;
    }
    switch (v.kind()) {
        case Kind::null: w.null(); return;
        case Kind::boolean: w.boolean(*v.get_bool()); return;
        case Kind::number: {
            const Number& n = *v.get_number();
            switch (n.rep) {
                case Number::Rep::u64: w.u64(n.u); return;
                case Number::Rep::i64: w.i64(n.i); return;
                case Number::Rep::f64: w.f64(n.d); return;
                case Number::Rep::f32: w.f32(n.f); return;
            }
            return;
        }
        case Kind::string: w.string(*v.get_string()); return;
        case Kind::array:
            w.begin_array();
            for (const Value& e : *v.get_array()) write_value(w, e);
            w.end_array();
            return;
        case Kind::object:
            w.begin_object();
            for (const Member& m : *v.get_object()) {
                w.key(m.key);
                write_value(w, m.value);
            }
            w.end_object();
            return;
    }
}

Value decoded(const Value& v, Order order) {
    const std::string* text = v.get_encoded();
    // Only the outermost value is decoded; encoded values nested in an array or object stay as
    // they are.
    if (!text) return v;
    auto parsed = parse(*text, order);
    return parsed ? std::move(*parsed) : Value();
}

std::string to_string(const Value& v, Style style) {
    std::string out;
    Writer w(out, style);
    write_value(w, v);
    return out;
}

}  // namespace json
