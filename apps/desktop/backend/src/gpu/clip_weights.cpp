/*
 * Turns the bytes of a model file into the config, the blob and the size list that the native
 * encoder is built from. prepare finds the graph, fills two tables from it (tensors by name, and
 * the second input of matrix products by node name), derives the network's sizes from a few tensor
 * shapes and then appends the weights in a fixed order. The tables keep byte offsets into the
 * input instead of copies, so the input must stay alive and unchanged until prepare returns. A
 * check that fails ends in an error text and no partial result.
 */
#include "gpu/clip_weights.h"

#include <bit>
#include <cstring>
#include <unordered_map>

namespace clipgpu {

namespace {

constexpr int kBatch = 4;  // the native encoder's larger compiled batch

// Borrows from data, so the view must not outlive it. The offsets of f must count from the start
// of this same span, which is why nested fields are rebased first.
std::string_view text_of(std::span<const std::uint8_t> data, const Field& f) {
    return {reinterpret_cast<const char*>(data.data()) + f.begin, f.end - f.begin};
}

std::span<const std::uint8_t> bytes_of(std::span<const std::uint8_t> data, const Field& f) {
    return data.subspan(f.begin, f.end - f.begin);
}

// Fields of a nested message, with ranges made absolute again.
Result<std::vector<Field>> parse_nested(std::span<const std::uint8_t> data, const Field& f) {
    auto fields = TRY(parse_fields(bytes_of(data, f)));
    // parse_fields counts from the start of the nested bytes. A range 3 to 8 inside a message that
    // begins at 100 becomes 103 to 108, so bytes_of works on the whole file at every depth.
    for (auto& g : fields) g.begin += f.begin, g.end += f.begin;
    return fields;
}

std::string shape_text(std::span<const std::int64_t> dims) {
    std::string s = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
    return s + "]";
}

// The element count of a shape; nothing when it is negative or overflows.
std::optional<std::uint64_t> elements(std::span<const std::int64_t> dims) {
    // Starting at 1 gives an empty shape, a scalar, one element.
    std::uint64_t n = 1;
    for (auto d : dims) {
        if (d < 0) return std::nullopt;
        // The division tests for overflow before multiplying; a zero dimension is excluded because
        // it would divide by zero, and it simply makes the count 0.
        if (d != 0 && n > UINT64_MAX / static_cast<std::uint64_t>(d)) return std::nullopt;
        n *= static_cast<std::uint64_t>(d);
    }
    return n;
}

struct Tables {
    std::unordered_map<std::string, Initializer> initializers;
    std::unordered_map<std::string, std::string> matmuls;  // node name → weight name
};

constexpr const char* kUnexpected = "not the expected CLIP vision model";
// A model holds a few hundred of each; the caps keep a crafted file from growing the tables without bound.
constexpr std::size_t kMaxEntries = 1 << 16;

// Records which tensor a matrix product uses, so that prepare can find a weight through the node's
// name whatever the tensor itself is called. A node that does not parse is left out without an
// error; if prepare needs it, matmul_weight reports it as missing.
void enter_node(std::span<const std::uint8_t> data, const Field& f, Tables& t) {
    auto fields = parse_nested(data, f);
    if (!fields) return;
    std::vector<std::string> inputs;
    std::optional<std::string> name, op;
    for (const auto& g : *fields) {
        if (g.wire != 2) continue;
        const bool valid = !utf8_error(bytes_of(data, g));
        if (g.number == 1 && valid) inputs.emplace_back(text_of(data, g));
        // The first name field counts, even when it is not valid UTF-8; it is then stored as the
        // empty name. An operator type or an input that is not valid text is passed over instead.
        if (g.number == 3 && !name) name = valid ? std::string(text_of(data, g)) : std::string();
        if (g.number == 4 && !op && valid) op = std::string(text_of(data, g));
    }
    if (op != "MatMul" || inputs.size() != 2) return;
    // A full table still lets a known name be replaced, since that does not make it grow. For a
    // repeated node name the last node wins.
    if (t.matmuls.size() >= kMaxEntries && !t.matmuls.contains(name.value_or(""))) return;
    t.matmuls[name.value_or("")] = inputs[1];
}

// Unlike a node, a tensor that cannot be read fails the whole model. Only its shape, type and byte
// range are stored; the weights are read later by push_weight.
Result<void> enter_initializer(std::span<const std::uint8_t> data, const Field& f, Tables& t) {
    auto fields = TRY(parse_nested(data, f));
    Initializer init;
    std::string name;
    bool unhandled = false;
    for (const auto& g : fields) {
        switch (g.number) {
            case 1:
                if (g.wire == 0) {
                    init.dims.push_back(static_cast<std::int64_t>(g.value));
                } else if (g.wire == 2) {
                    // Dimensions may come one per field or packed as varints in one field, and
                    // both forms append to the same list. A value that turns negative in the cast
                    // is refused later by elements.
                    auto packed = bytes_of(data, g);
                    for (std::size_t pos = 0; pos < packed.size();)
                        init.dims.push_back(static_cast<std::int64_t>(TRY(read_varint(packed, pos))));
                }
                break;
            case 2:
                if (g.wire == 0) init.data_type = static_cast<std::int64_t>(g.value);
                break;
            case 4:
            case 5:
            case 13:
                // Only noted here, because the name may follow later in the message and the error
                // text after the loop needs it.
                unhandled = true;
                break;
            case 8:
                if (g.wire == 2) {
                    if (auto e = utf8_error(bytes_of(data, g))) return fail(*e);
                    name = text_of(data, g);
                }
                break;
            case 9:
                if (g.wire == 2) init.raw_begin = g.begin, init.raw_end = g.end, init.has_raw = true;
                break;
            default:
                break;
        }
    }
    if (unhandled) return fail(name + ": stored in a way that is not handled");
    if (t.initializers.size() >= kMaxEntries && !t.initializers.contains(name)) return fail(kUnexpected);
    t.initializers[name] = std::move(init);
    return {};
}

// The pointer leads into the map, so it stays good only while the tables are left alone; prepare
// looks things up after both filling loops have ended.
Result<const Initializer*> initializer(const Tables& t, const std::string& name) {
    auto it = t.initializers.find(name);
    if (it == t.initializers.end()) return fail("the model has no " + name);
    return &it->second;
}

Result<const Initializer*> matmul_weight(const Tables& t, const std::string& node) {
    auto it = t.matmuls.find(node);
    if (it == t.matmuls.end()) return fail("no matrix product " + node);
    return initializer(t, it->second);
}

// Appends one tensor to the blob as little-endian binary16 and its byte count to sizes. Element
// counts are compared, not the shapes themselves, so a tensor of shape [1, 768] is accepted where
// [768] is expected.
Result<void> push_weight(std::span<const std::uint8_t> data, const Initializer& w,
                         std::initializer_list<std::int64_t> expected, Prepared& out) {
    const std::vector<std::int64_t> want(expected);
    const auto n = elements(w.dims), m = elements(want);
    if (!n || !m || *n != *m) return fail("a weight has " + shape_text(w.dims) + ", expected " + shape_text(want));
    const std::size_t raw = w.has_raw ? w.raw_end - w.raw_begin : 0;
    const std::uint8_t* src = data.data() + w.raw_begin;
    const std::size_t at = out.blob.size();
    // The byte length must match the element count exactly before the blob grows, which ties the
    // new size to bytes that are really in the file. Six elements need 24 raw bytes here and
    // become 12.
    if (w.data_type == 1 && w.has_raw && raw / 4 == *n && raw % 4 == 0) {
        out.blob.resize(at + *n * 2);
        for (std::uint64_t i = 0; i < *n; ++i) {
            std::uint32_t bits;
            // memcpy because a tensor may start at any offset in the file, so src need not be
            // aligned for a 32-bit read.
            std::memcpy(&bits, src + i * 4, 4);
            if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
            const std::uint16_t h = to_half(std::bit_cast<float>(bits));
            out.blob[at + i * 2] = static_cast<std::uint8_t>(h & 0xFF);
            out.blob[at + i * 2 + 1] = static_cast<std::uint8_t>(h >> 8);
        }
    } else if (w.data_type == 10 && w.has_raw && raw / 2 == *n && raw % 2 == 0) {
        // Already two bytes per element, so the bytes are copied as they are.
        out.blob.insert(out.blob.end(), src, src + raw);
    } else {
        return fail("a weight is stored in a way that is not handled");
    }
    out.sizes.push_back(static_cast<std::int64_t>(*n * 2));
    return {};
}

}  // namespace

// Each byte carries seven bits, lowest group first, and a set top bit means another byte follows.
// AC 02 gives 44 + (2 << 7) = 300. pos moves past the bytes read, also when the call fails.
Result<std::uint64_t> read_varint(std::span<const std::uint8_t> data, std::size_t& pos) {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
        if (pos >= data.size()) return fail("truncated varint");
        const std::uint8_t b = data[pos++];
        // Nine bytes fill 63 bits, so only the lowest bit of the tenth still fits into the value.
        v |= static_cast<std::uint64_t>(i == 9 ? (b & 1) : (b & 0x7F)) << (7 * i);
        if (!(b & 0x80)) return v;
    }
    if (pos >= data.size()) return fail("truncated varint");
    return fail("varint too long");
}

// Splits one message level into its fields without looking inside them; parse_nested goes one
// level down. Empty input gives an empty list, and one bad field fails the whole level.
Result<std::vector<Field>> parse_fields(std::span<const std::uint8_t> data) {
    std::vector<Field> out;
    std::size_t pos = 0;
    while (pos < data.size()) {
        const std::uint64_t key = TRY(read_varint(data, pos));
        Field f;
        // The low three bits are the wire type and the rest is the field number: key 0x3A is 58,
        // so field 7 with wire type 2.
        f.number = key >> 3;
        f.wire = static_cast<int>(key & 7);
        switch (f.wire) {
            case 0:
                f.value = TRY(read_varint(data, pos));
                break;
            case 1:
            case 5: {
                const std::size_t n = f.wire == 1 ? 8 : 4;
                if (data.size() - pos < n) return fail("truncated field");
                f.begin = pos, f.end = pos + n;
                pos += n;
                break;
            }
            case 2: {
                const std::uint64_t len = TRY(read_varint(data, pos));
                // Keeps the sum in the next check from wrapping round to a small number that would
                // pass.
                if (len > SIZE_MAX - pos) return fail("bad length");
                if (pos + len > data.size()) return fail("truncated field");
                f.begin = pos, f.end = pos + static_cast<std::size_t>(len);
                pos = f.end;
                break;
            }
            default:
                return fail("unsupported wire type " + std::to_string(f.wire));
        }
        out.push_back(f);
    }
    return out;
}

std::optional<std::string> utf8_error(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        int len = 0;
        // The allowed range of the second byte. It is narrower after E0 and F0 to refuse overlong
        // forms, after ED to refuse surrogates, and after F4 to stay within U+10FFFF.
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) len = 2;
        else if (b >= 0xE0 && b <= 0xEF) len = 3, lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
        else if (b >= 0xF0 && b <= 0xF4) len = 4, lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
        if (len == 0) return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
        // How many bytes of the sequence are valid before the first bad one.
        int good = 1;
        for (; good < len && i + good < s.size(); ++good) {
            const std::uint8_t c = s[i + good];
            if (good == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
        }
        if (good == len) {
            i += len;
            continue;
        }
        // Input that ends inside a so far valid sequence is told apart from a wrong byte: 61 E2 82
        // is incomplete from index 1, while 61 E2 82 28 has an invalid sequence of 2 bytes there.
        if (i + good >= s.size()) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
        return "invalid utf-8 sequence of " + std::to_string(good) + " bytes from index " + std::to_string(i);
    }
    return std::nullopt;
}

std::uint16_t to_half(float f) {
    const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
    const std::uint16_t sign = static_cast<std::uint16_t>((x >> 16) & 0x8000);
    const std::uint32_t exp = (x >> 23) & 0xFF, mant = x & 0x7FFFFF;
    if (exp == 0xFF) return sign | 0x7C00 | (mant ? 0x200 | (mant >> 13) : 0);  // infinity, NaN stays NaN
    // Changes the exponent bias from 127 to 15. For 1.0 the stored 127 becomes 15, and 15 << 10
    // gives 0x3C00.
    const int e = static_cast<int>(exp) - 127 + 15;
    if (e >= 31) return sign | 0x7C00;
    if (e <= 0) {
        // Subnormal or zero: shift the full significand into place, rounding to nearest even.
        if (e < -10) return sign;
        const std::uint32_t m = mant | 0x800000;
        // Subnormals count in steps of 2^-24. For 2^-15, e is 0 and the shift 14, so 0x800000
        // becomes 0x200, which is 512 steps.
        const int shift = 14 - e;
        std::uint32_t h = m >> shift;
        const std::uint32_t rest = m & ((1u << shift) - 1), half = 1u << (shift - 1);
        if (rest > half || (rest == half && (h & 1))) ++h;
        return sign | static_cast<std::uint16_t>(h);
    }
    std::uint32_t h = (static_cast<std::uint32_t>(e) << 10) | (mant >> 13);
    const std::uint32_t rest = mant & 0x1FFF;
    // 65520 lies halfway between 65504 and 65536: h is 0x7BFF, which is odd, so it rounds up to
    // 0x7C00, infinity.
    if (rest > 0x1000 || (rest == 0x1000 && (h & 1))) ++h;  // a carry into the exponent is still right
    return sign | static_cast<std::uint16_t>(h);
}

// Checks come before any weight is converted: the shapes of the patch and position embeddings, the
// layer count and the two projection widths are settled first, then the push calls hold the
// tensors to those sizes.
Result<Prepared> prepare(std::span<const std::uint8_t> data) {
    const auto model = TRY(parse_fields(data));
    const Field* graph = nullptr;
    for (const auto& f : model)
        if (f.number == 7) {
            graph = &f;
            break;
        }
    if (!graph || graph->wire != 2) return fail("no graph");
    const auto fields = TRY(parse_nested(data, *graph));
    Tables t;
    for (const auto& f : fields)
        if (f.number == 1 && f.wire == 2) enter_node(data, f, t);
    for (const auto& f : fields)
        if (f.number == 5 && f.wire == 2) TRY(enter_initializer(data, f, t));

    const auto* patch = TRY(initializer(t, "vision_model.embeddings.patch_embedding.weight"));
    const auto* pos = TRY(initializer(t, "vision_model.embeddings.position_embedding.weight"));
    if (patch->dims.size() != 4 || pos->dims.size() != 2) return fail(kUnexpected);
    const std::int64_t width = patch->dims[0], p = patch->dims[2];
    // p must be known to be positive before the remainder is taken. A zero remainder also limits p
    // to 224, so the token count and the later casts stay small.
    if (patch->dims[1] != 3 || p <= 0 || patch->dims[3] != p || 224 % p != 0) return fail(kUnexpected);
    // One token per patch of the 224 pixel square plus one more: p = 32 gives 7 * 7 + 1 = 50.
    const std::int64_t tokens = (224 / p) * (224 / p) + 1;
    // The width must be a multiple of 64 because the config carries w / 64, which has to come out
    // whole; 768 gives 12.
    if (pos->dims[0] != tokens || width <= 0 || width % 64 != 0 || width > INT32_MAX || pos->dims[1] != width)
        return fail(kUnexpected);
    auto layer = [](int i) { return "/vision_model/encoder/layers." + std::to_string(i); };
    int layers = 0;
    // Counts upwards from layer 0 and stops at the first gap, so layers behind a missing number
    // are not seen.
    while (t.matmuls.contains(layer(layers) + "/self_attn/q_proj/MatMul")) {
        if (++layers > kMaxLayers) return fail(kUnexpected);
    }
    if (layers == 0) return fail("no encoder layers found");
    const auto* fc1 = TRY(matmul_weight(t, layer(0) + "/mlp/fc1/MatMul"));
    const auto* proj = TRY(matmul_weight(t, "/visual_projection/MatMul"));
    if (fc1->dims.size() != 2 || fc1->dims[0] != width || proj->dims.size() != 2 || proj->dims[0] != width)
        return fail(kUnexpected);
    const std::int64_t mlp = fc1->dims[1], out = proj->dims[1];
    if (mlp <= 0 || mlp > INT32_MAX || out <= 0 || out > INT32_MAX) return fail(kUnexpected);

    // sizes holds byte counts without names, so a tensor is known only by its position. The order
    // of the pushes below must therefore match what the native encoder expects. There are 5
    // entries before the layers, 16 per layer and 3 after: 200 for 12 layers.
    Prepared prep;
    const std::int64_t w = width;
    auto push = [&](const std::string& name, std::initializer_list<std::int64_t> shape) -> Result<void> {
        return push_weight(data, *TRY(initializer(t, name)), shape, prep);
    };
    auto push_mm = [&](const std::string& node, std::initializer_list<std::int64_t> shape) -> Result<void> {
        return push_weight(data, *TRY(matmul_weight(t, node)), shape, prep);
    };
    TRY(push("vision_model.embeddings.patch_embedding.weight", {w, 3, p, p}));
    TRY(push("vision_model.embeddings.class_embedding", {w}));
    TRY(push("vision_model.embeddings.position_embedding.weight", {tokens, w}));
    TRY(push("vision_model.pre_layrnorm.weight", {w}));
    TRY(push("vision_model.pre_layrnorm.bias", {w}));
    for (int i = 0; i < layers; ++i) {
        const std::string P = "vision_model.encoder.layers." + std::to_string(i), N = layer(i);
        TRY(push(P + ".layer_norm1.weight", {w}));
        TRY(push(P + ".layer_norm1.bias", {w}));
        for (const char* name : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
            TRY(push_mm(N + "/self_attn/" + name + "/MatMul", {w, w}));
            TRY(push(P + ".self_attn." + name + ".bias", {w}));
        }
        TRY(push(P + ".layer_norm2.weight", {w}));
        TRY(push(P + ".layer_norm2.bias", {w}));
        TRY(push_mm(N + "/mlp/fc1/MatMul", {w, mlp}));
        TRY(push(P + ".mlp.fc1.bias", {mlp}));
        TRY(push_mm(N + "/mlp/fc2/MatMul", {mlp, w}));
        TRY(push(P + ".mlp.fc2.bias", {w}));
        // Weights shared between layers would let a small file make a huge blob; a real model shares none.
        if (prep.blob.size() > data.size()) return fail(kUnexpected);
    }
    TRY(push("vision_model.post_layernorm.weight", {w}));
    TRY(push("vision_model.post_layernorm.bias", {w}));
    TRY(push_mm("/visual_projection/MatMul", {w, out}));
    // The slots are read by position. The builder in clipgpu.cpp takes slot 5, the output width,
    // as the length of an embedding.
    const std::int32_t config[8] = {static_cast<std::int32_t>(w),      static_cast<std::int32_t>(tokens),
                                    static_cast<std::int32_t>(p),      layers,
                                    static_cast<std::int32_t>(w / 64), static_cast<std::int32_t>(out),
                                    static_cast<std::int32_t>(mlp),    kBatch};
    std::memcpy(prep.config, config, sizeof config);
    return prep;
}

}  // namespace clipgpu
