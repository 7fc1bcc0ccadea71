/*
 * Rewrites the protobuf bytes of an ONNX model so that its float16 tensors and types become
 * float32, without building the model in memory as objects. Walk descends through the nested
 * messages along the kinds child_of() names and copies other fields byte for byte. The same walk
 * serves two callers: plan() runs it without an Out and gets sizes and a tensor count, while
 * write() runs it with an Out that buffers towards the sink. A nested message is preceded by its
 * length, so the writing walk measures each child before it writes it. Failure is a sticky flag on
 * the walk, checked by the callers, because a returned size of 0 can also be genuine.
 */
#include "models/widen.h"

#include <array>
#include <bit>
#include <cstring>
#include <string_view>
#include <vector>

namespace widen {

namespace {

// The element types of TensorProto.DataType that change.
constexpr uint64_t kFloat = 1;
constexpr uint64_t kHalf = 10;

// The messages of the format that are looked into; every other field is copied as it is.
enum class Kind : uint8_t { model, graph, node, attribute, cast_attribute, tensor, value_info, type, tensor_type, sequence, map, optional };

// The offsets count from the start of the message the field was parsed from, so a Field is only
// meaningful together with that same span. For wire types other than 2, data stays 0 and must not
// be used.
struct Field {
    uint32_t number = 0;
    uint8_t wire = 0;
    uint64_t value = 0;  // a varint's value
    size_t begin = 0;    // the field's first byte (its tag)
    size_t data = 0;     // the payload of a length-delimited field
    size_t end = 0;      // one past the field's last byte
};

// Little-endian groups of seven bits: ac 02 gives 0x2c + (2 << 7) = 300. Fails when the bytes run
// out or when a tenth byte still asks for more; pos has moved by then, so callers give up instead
// of retrying.
bool read_varint(std::span<const uint8_t> s, size_t& pos, uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (pos >= s.size()) return false;
        const uint8_t b = s[pos++];
        out |= uint64_t{b & 0x7fu} << shift;
        if (!(b & 0x80)) return true;
    }
    return false;
}

// The fields of one message, in their order; nothing when the bytes are not a message.
std::optional<std::vector<Field>> fields_of(std::span<const uint8_t> s) {
    std::vector<Field> out;
    size_t pos = 0;
    while (pos < s.size()) {
        Field f;
        f.begin = pos;
        uint64_t tag = 0;
        // Field number 0 does not exist in protobuf, and a number above 32 bits would be cut by
        // the cast below, so both mean that these bytes are not a message.
        if (!read_varint(s, pos, tag) || (tag >> 3) == 0 || (tag >> 3) > UINT32_MAX) return std::nullopt;
        f.number = static_cast<uint32_t>(tag >> 3);
        f.wire = static_cast<uint8_t>(tag & 7);
        switch (f.wire) {
            case 0:
                if (!read_varint(s, pos, f.value)) return std::nullopt;
                break;
            case 1:
                if (s.size() - pos < 8) return std::nullopt;
                pos += 8;
                break;
            case 2: {
                uint64_t len = 0;
                // The length is compared with what remains rather than added to pos first, so a
                // huge length cannot wrap around and pass.
                if (!read_varint(s, pos, len) || len > s.size() - pos) return std::nullopt;
                f.data = pos;
                pos += len;
                break;
            }
            case 5:
                if (s.size() - pos < 4) return std::nullopt;
                pos += 4;
                break;
            default:
                return std::nullopt;  // groups belong to no ONNX message
        }
        f.end = pos;
        out.push_back(f);
    }
    return out;
}

// Must agree with the number of bytes Out::varint() writes, since lengths are announced from this
// count: 127 takes one byte, 128 takes two.
size_t varint_size(uint64_t v) {
    size_t n = 1;
    while (v >= 0x80) v >>= 7, ++n;
    return n;
}

// Only for fields of wire type 2. This and text() return views into the model's bytes, not copies.
std::span<const uint8_t> payload(std::span<const uint8_t> s, const Field& f) { return s.subspan(f.data, f.end - f.data); }

std::string_view text(std::span<const uint8_t> s, const Field& f) {
    return {reinterpret_cast<const char*>(s.data()) + f.data, f.end - f.data};
}

// Every possible half value is converted once, on first use, so that widening a tensor costs one
// lookup per value.
const std::array<float, 65536>& half_table() {
    static const std::array<float, 65536> table = [] {
        std::array<float, 65536> t{};
        for (uint32_t h = 0; h < 65536; ++h) {
            const uint32_t sign = (h & 0x8000u) << 16, exp = (h >> 10) & 0x1f, man = h & 0x3ff;
            uint32_t bits = 0;
            // Infinity and NaN: the exponent becomes all ones in the wider format too, and the NaN
            // payload keeps its bits at the top of the mantissa.
            if (exp == 0x1f) {
                bits = sign | 0x7f800000u | (man << 13);
            } else if (exp != 0) {
                // The exponent bias grows from 15 to 127, hence 112, and the mantissa from 10 to
                // 23 bits, hence 13. For 0x3c00 the exponent 15 becomes 127 and the bits
                // 0x3f800000, which is 1.0.
                bits = sign | ((exp + 112) << 23) | (man << 13);
            } else if (man == 0) {
                bits = sign;
            } else {  // subnormal: man * 2^-24, a normal number in single precision
                bits = sign | std::bit_cast<uint32_t>(static_cast<float>(man) * 0x1p-24f);
            }
            t[h] = std::bit_cast<float>(bits);
        }
        return t;
    }();
    return table;
}

// Buffered output to the sink.
class Out {
public:
    // Sink and release are held by reference and must outlive this object.
    Out(const Sink& sink, const Release& release) : sink_(sink), release_(release) { buf_.reserve(kChunk); }
    bool bytes(std::span<const uint8_t> b) {
        while (!b.empty()) {
            const size_t n = std::min(b.size(), kChunk - buf_.size());
            buf_.insert(buf_.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(n));
            b = b.subspan(n);
            // The buffer is emptied as soon as it is full, so there is always room at the top of
            // the loop, and the sink gets pieces of exactly kChunk bytes except for the last one.
            if (buf_.size() == kChunk && !flush()) return false;
        }
        return true;
    }
    bool varint(uint64_t v) {
        // Ten groups of seven bits hold any 64-bit value. The loop body runs at least once, so
        // that 0 is still written as one byte.
        uint8_t b[10];
        size_t n = 0;
        do {
            b[n] = static_cast<uint8_t>(v & 0x7f);
            v >>= 7;
            if (v) b[n] |= 0x80;
            ++n;
        } while (v);
        return bytes({b, n});
    }
    bool tag(uint32_t number, uint8_t wire) { return varint(uint64_t{number} << 3 | wire); }
    // Half values (little-endian pairs of bytes) as single-precision ones.
    bool halves(std::span<const uint8_t> h) {
        // The length must be even: a single byte left over would give n = 0 and the loop would not
        // end. tensor() refuses odd raw_data and builds its packed values in pairs.
        const std::span<const uint8_t> whole = h;
        const auto& table = half_table();
        uint8_t wide[4096];
        while (!h.empty()) {
            // One round takes at most 1024 values, 2048 bytes in and 4096 bytes out.
            const size_t n = std::min(h.size() / 2, sizeof wide / 4);
            for (size_t i = 0; i < n; ++i) {
                const float f = table[h[2 * i] | (h[2 * i + 1] << 8)];
                std::memcpy(wide + 4 * i, &f, 4);
            }
            if (!bytes({wide, 4 * n})) return false;
            h = h.subspan(2 * n);
        }
        // All values have been copied out by now, so the source bytes are not read again after
        // this call. It is reached only when no piece was refused by the sink.
        if (release_ && !whole.empty()) release_(whole);
        return true;
    }
    // Has to be called once more after the last write, otherwise the tail below kChunk never
    // reaches the sink. The buffer is cleared even when the sink answers false.
    bool flush() {
        if (buf_.empty()) return true;
        const bool ok = sink_(buf_);
        buf_.clear();
        return ok;
    }

private:
    static constexpr size_t kChunk = size_t{1} << 20;
    const Sink& sink_;
    const Release& release_;
    std::vector<uint8_t> buf_;
};

// The walk over a model: with `out` it writes the widened bytes, without it measures them.
class Walk {
public:
    explicit Walk(Out* out) : out_(out) {}
    // Once set it stays set, and sizes returned from then on mean nothing.
    bool failed = false;
    uint64_t half_tensors = 0;

    // The widened size of a message's payload; with an output, the payload is written too.
    uint64_t message(Kind kind, std::span<const uint8_t> s) {
        auto fields = fields_of(s);
        if (!fields) return fail();
        if (kind == Kind::tensor) return tensor(s, *fields);
        // A first pass over the fields, because protobuf does not promise their order: an
        // attribute's value may come before its name, and a node's attributes before its operator
        // type.
        bool cast = false;
        std::string_view attribute_name;
        for (const auto& f : *fields) {
            if (kind == Kind::node && f.number == 4 && f.wire == 2) cast = text(s, f) == "Cast";
            if ((kind == Kind::attribute || kind == Kind::cast_attribute) && f.number == 1 && f.wire == 2)
                attribute_name = text(s, f);
        }
        uint64_t size = 0;
        for (const auto& f : *fields) {
            if (failed) return 0;
            if (refused(kind, f.number)) return fail();
            // Only the value 10 is replaced; a type field holding anything else is copied below.
            if (f.wire == 0 && widens_type(kind, f.number, attribute_name) && f.value == kHalf) {
                size += put_varint_field(f.number, kFloat);
                continue;
            }
            const std::optional<Kind> child = f.wire == 2 ? child_of(kind, f.number, cast) : std::nullopt;
            if (!child) {
                size += copy(s, f);
                continue;
            }
            const auto inner = payload(s, f);
            if (!out_) {
                const uint64_t n = message(*child, inner);
                // The wire type is left out of the tag here, as the low three bits never change
                // how many bytes a varint needs.
                size += varint_size(uint64_t{f.number} << 3) + varint_size(n) + n;
                continue;
            }
            // A separate walk does the measuring, so the tensors in the child are counted in
            // half_tensors only once, by the writing call below. Messages nested deeper are
            // measured again at each level on the way down.
            Walk measure(nullptr);
            const uint64_t n = measure.message(*child, inner);
            if (measure.failed) return fail();
            if (!out_->tag(f.number, 2) || !out_->varint(n)) return fail();
            // The length is already in the stream, so writing a different number of bytes would
            // corrupt everything after it.
            if (message(*child, inner) != n) return fail();
            size += varint_size(uint64_t{f.number} << 3) + varint_size(n) + n;
        }
        return size;
    }

private:
    uint64_t fail() {
        failed = true;
        return 0;
    }

    // Fields whose contents cannot be widened in place: external or sparse weights, and
    // local functions, whose bodies would keep their float16 types.
    static bool refused(Kind kind, uint32_t number) {
        // The mere presence of such a field refuses the whole model, whatever its wire type or
        // content.
        return (kind == Kind::model && number == 25) || (kind == Kind::graph && number == 15) ||
               ((kind == Kind::attribute || kind == Kind::cast_attribute) && (number == 22 || number == 23));
    }

    static bool widens_type(Kind kind, uint32_t number, std::string_view attribute_name) {
        switch (kind) {
            case Kind::tensor_type:
                return number == 1;  // elem_type
            case Kind::cast_attribute:
                // "to" counts only inside a Cast node. An integer attribute of that name on
                // another operator may hold 10 as an ordinary number and stays as it is, whereas
                // "dtype" is widened on every node.
                return number == 3 && (attribute_name == "to" || attribute_name == "dtype");
            case Kind::attribute:
                return number == 3 && attribute_name == "dtype";
            default:
                return false;
        }
    }

    static std::optional<Kind> child_of(Kind kind, uint32_t number, bool cast) {
        switch (kind) {
            case Kind::model:
                if (number == 7) return Kind::graph;
                break;
            case Kind::graph:
                if (number == 1) return Kind::node;
                if (number == 5) return Kind::tensor;
                if (number == 11 || number == 12 || number == 13) return Kind::value_info;
                break;
            case Kind::node:
                if (number == 5) return cast ? Kind::cast_attribute : Kind::attribute;
                break;
            case Kind::attribute:
            case Kind::cast_attribute:
                if (number == 5 || number == 10) return Kind::tensor;
                // Attributes can carry whole graphs, such as the branches of an If, so the walk
                // recurses into them and their weights are widened as well.
                if (number == 6 || number == 11) return Kind::graph;
                if (number == 14 || number == 15) return Kind::type;
                break;
            case Kind::value_info:
                if (number == 2) return Kind::type;
                break;
            case Kind::type:
                if (number == 1 || number == 8) return Kind::tensor_type;
                if (number == 4) return Kind::sequence;
                if (number == 5) return Kind::map;
                if (number == 9) return Kind::optional;
                break;
            case Kind::sequence:
            case Kind::optional:
                if (number == 1) return Kind::type;
                break;
            case Kind::map:
                if (number == 2) return Kind::type;
                break;
            default:
                break;
        }
        return std::nullopt;
    }

    // Copies the tag and length along with the payload, so an untouched field keeps its exact
    // encoding.
    uint64_t copy(std::span<const uint8_t> s, const Field& f) {
        if (out_ && !out_->bytes(s.subspan(f.begin, f.end - f.begin))) return fail();
        return f.end - f.begin;
    }

    uint64_t put_varint_field(uint32_t number, uint64_t value) {
        if (out_ && (!out_->tag(number, 0) || !out_->varint(value))) return fail();
        return varint_size(uint64_t{number} << 3) + varint_size(value);
    }

    // TensorProto: data_type 2, int32_data 5 (float16 bits, one per value), raw_data 9,
    // external_data 13, data_location 14.
    uint64_t tensor(std::span<const uint8_t> s, const std::vector<Field>& fields) {
        bool half = false;
        // The last data_type wins, as in any protobuf reader, and it may stand after the values,
        // so it is settled before anything else.
        for (const auto& f : fields)
            if (f.number == 2 && f.wire == 0) half = f.value == kHalf;
        // Tensors of other types pass through whole, including ones whose data lies in external
        // files; the refusals below concern float16 tensors only.
        if (!half) {
            uint64_t size = 0;
            for (const auto& f : fields) size += copy(s, f);
            return size;
        }
        ++half_tensors;
        // The float16 values held as int32_data, in order.
        std::vector<uint8_t> packed;
        bool raw = false;
        // This pass checks everything and gathers the values before the first byte of the tensor
        // goes out, since written bytes cannot be taken back.
        for (const auto& f : fields) {
            if (f.number == 13 || (f.number == 14 && f.wire == 0 && f.value != 0)) return fail();
            if (f.number == 9 && f.wire == 2) {
                if ((f.end - f.data) % 2 != 0) return fail();
                raw = true;
            }
            if (f.number != 5) continue;
            // Only the low 16 bits carry the half value; they are stored low byte first like
            // raw_data, so 15360 (0x3c00) becomes 00 3c.
            auto add = [&](uint64_t v) {
                packed.push_back(static_cast<uint8_t>(v & 0xff));
                packed.push_back(static_cast<uint8_t>((v >> 8) & 0xff));
            };
            // Protobuf allows a repeated number either as one field per value or packed into one
            // field, and both forms may be mixed in one message.
            if (f.wire == 0) {
                add(f.value);
            } else if (f.wire == 2) {
                const auto p = payload(s, f);
                for (size_t pos = 0; pos < p.size();) {
                    uint64_t v = 0;
                    if (!read_varint(p, pos, v)) return fail();
                    add(v);
                }
            } else {
                return fail();
            }
        }
        // Both sources end up as raw_data, and a tensor can hold its values only once.
        if (raw && !packed.empty()) return fail();
        uint64_t size = 0;
        bool values_written = false;
        for (const auto& f : fields) {
            if (failed) return 0;
            if (f.number == 2 && f.wire == 0) {
                size += put_varint_field(2, kFloat);
            } else if (f.number == 9 && f.wire == 2) {
                size += put_halves(payload(s, f));
            } else if (f.number == 5) {
                // All int32_data fields are merged into one raw_data field at the place of the
                // first; the later ones write nothing.
                if (!values_written) size += put_halves(packed);
                values_written = true;
            } else {
                size += copy(s, f);
            }
        }
        return size;
    }

    // raw_data of the single-precision values of the given float16 ones.
    uint64_t put_halves(std::span<const uint8_t> halves) {
        // Two bytes become four. Three values are 6 bytes in and 12 out, and with one byte each
        // for tag and length the field takes 14.
        const uint64_t n = halves.size() * 2;
        if (out_ && (!out_->tag(9, 2) || !out_->varint(n) || !out_->halves(halves))) return fail();
        return varint_size(uint64_t{9} << 3 | 2) + varint_size(n) + n;
    }

    Out* out_;
};

}  // namespace

std::optional<Plan> plan(std::span<const uint8_t> model) {
    Walk w(nullptr);
    const uint64_t size = w.message(Kind::model, model);
    // Without a float16 tensor the model counts as nothing to widen, even if a type or a cast in
    // it names float16.
    if (w.failed || w.half_tensors == 0) return std::nullopt;
    return Plan{size, w.half_tensors};
}

bool write(std::span<const uint8_t> model, const Sink& sink, const Release& release) {
    Out out(sink, release);
    Walk w(&out);
    w.message(Kind::model, model);
    // After a failure the rest of the buffer is not sent, but pieces the sink already took stay
    // with it, so the caller has to discard them.
    return !w.failed && out.flush();
}

}  // namespace widen
