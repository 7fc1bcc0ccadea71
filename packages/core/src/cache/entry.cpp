/*
 * Converts cache entries, snapshots and journal lines between memory and JSON text, with float
 * vectors packed as base64 of their raw bytes. The record tables tie members to JSON keys and name
 * the vector helpers that read and write the packed ones. A snapshot is read one Entry after
 * another, noting paths whose vectors hold a NaN or an infinity and reporting progress to the
 * caller. Writing appends to a string the caller owns, by entry or by journal line.
 */
#include "cache/entry.h"

#include <bit>
#include <cmath>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/base64.h"
#include "base/text.h"
#include "json/json.h"

namespace cache {

static_assert(std::endian::native == std::endian::little, "packed vectors are stored as little-endian floats");

namespace {

// Base64 has no character that JSON must escape, so the text is quoted by hand and written raw.
// The 2 extra bytes reserved are the quotes.
void write_packed_vector(json::Writer& w, const std::vector<float>& v) {
    std::string quoted;
    quoted.reserve(base64::encoded_length(v.size() * sizeof(float)) + 2);
    quoted += '"';
    quoted += packed_text(v);
    quoted += '"';
    w.raw(quoted);
}

void write_vector_list(json::Writer& w, const std::vector<std::vector<float>>& list) {
    w.begin_array();
    for (const auto& v : list) write_packed_vector(w, v);
    w.end_array();
}

// Adapts photo::read, which returns a value, to the reader-and-target form that field_with takes;
// on an error `p` keeps its old value.
Result<void> read_photo(json::Reader& r, photo::Photo& p) {
    p = TRY(photo::read(r));
    return {};
}

void write_photo(json::Writer& w, const photo::Photo& p) {
    json::write(w, p);
}

}  // namespace

namespace {

#if defined(__x86_64__)
// Sixteen symbols at a time into twelve bytes, with the processor's byte shuffles
// (the loads of a cache are mostly packed vectors); 16 bytes are stored for each block.
// Stops at the first block holding anything but the 64 symbols ("=" included) and
// always before the last group, and answers how many symbols it decoded: the rest is
// left to the byte-wise decoder, which words every rule on padding and bad symbols.
__attribute__((target("ssse3,sse4.1"))) size_t decode_blocks(const char* text, size_t n, uint8_t* out) {
    // A symbol is valid when the class bits looked up by its low and high nibble share none. For
    // "=" (0x3d) the low nibble gives 0x1B and the high one 0x02, which overlap, so it is refused.
    const __m128i lut_lo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                                         0x1B, 0x1B, 0x1A);
    const __m128i lut_hi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                                         0x10, 0x10, 0x10);
    const __m128i lut_roll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i mask_2f = _mm_set1_epi8(0x2f);
    const __m128i pack_shuffle = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    size_t i = 0;
    // The strict bound leaves at least one symbol undecoded, and with whole groups at least four,
    // so padding never has to be handled here.
    for (; i + 16 < n; i += 16) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        // The 32-bit shift drags in bits of the neighbouring byte. The mask clears bit 7, which
        // would make the shuffle yield zero; the stray bit 5 it lets through is ignored by the
        // shuffle.
        const __m128i hi_nibbles = _mm_and_si128(_mm_srli_epi32(in, 4), mask_2f);
        const __m128i lo_nibbles = _mm_and_si128(in, mask_2f);
        const __m128i lo = _mm_shuffle_epi8(lut_lo, lo_nibbles);
        const __m128i hi = _mm_shuffle_epi8(lut_hi, hi_nibbles);
        if (!_mm_testz_si128(lo, hi)) break;
        const __m128i eq_2f = _mm_cmpeq_epi8(in, mask_2f);
        // The high nibble picks the offset from symbol to value: "A" (65) takes -65 and gives 0.
        // "/" and "+" share nibble 2, so the compare lowers the index for "/" to 1: 47 + 16 = 63,
        // while 43 + 19 = 62.
        const __m128i roll = _mm_shuffle_epi8(lut_roll, _mm_add_epi8(eq_2f, hi_nibbles));
        const __m128i values = _mm_add_epi8(in, roll);
        // Joins four 6-bit values into 24 bits in two steps. "TWFu" has the values 19, 22, 5, 46:
        // 19 * 64 + 22 = 1238 and 5 * 64 + 46 = 366, then 1238 * 4096 + 366 = 0x4D616E.
        const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
        const __m128i words = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
        // The shuffle reverses each group's three bytes into text order (4D 61 6E) and zeroes the
        // last four, which the next block or the byte-wise decoder overwrites.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i / 4 * 3), _mm_shuffle_epi8(words, pack_shuffle));
    }
    return i;
}

// Checks SSE4.1 as well, because the validity test in decode_blocks needs it; the answer is worked
// out once and kept.
bool has_ssse3() {
    static const bool yes = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
    return yes;
}
#endif

}  // namespace

// Decodes straight into the vector's storage, then shrinks it to the real count. On false `out` is
// empty, whether the text was bad or its bytes did not make whole floats.
bool decode_packed_into(std::string_view text, std::vector<float>& out) {
    // One float of slack: the decoders write whole groups and blocks before the count is checked.
    out.resize(base64::max_decoded_length(text.size()) / sizeof(float) + 1);
    auto* bytes = reinterpret_cast<uint8_t*>(out.data());
    size_t fast = 0;
#if defined(__x86_64__)
    if (text.size() % 4 == 0 && has_ssse3()) fast = decode_blocks(text.data(), text.size(), bytes);
#endif
    // Sixteen symbols make twelve bytes, so the rest starts on a group boundary. Four floats are
    // 24 symbols: 16 go the fast way into 12 bytes, the other 8 give 4 more, and 16 bytes make 4
    // floats.
    std::optional<size_t> n = base64::decode_lenient_into(text.substr(fast), bytes + fast / 4 * 3);
    if (n) *n += fast / 4 * 3;
    if (!n || *n % sizeof(float) != 0) {
        out.clear();
        return false;
    }
    out.resize(*n / sizeof(float));
    return true;
}

Result<std::vector<float>> decode_packed(std::string_view text) {
    std::vector<float> out;
    if (!decode_packed_into(text, out)) return fail("bad packed vector");
    return out;
}

std::string packed_text(std::span<const float> values) {
    std::string out;
    base64::encode_append(
        std::as_bytes(values).empty()
            ? std::span<const uint8_t>()
            : std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(values.data()), values.size_bytes()),
        out);
    return out;
}

// Accepts both a packed string and a plain list of numbers, though write_packed_vector produces
// only the string. A list that fails midway leaves the values read so far in `out`.
Result<void> read_packed_vector(json::Reader& r, std::vector<float>& out) {
    switch (TRY(r.peek())) {
        case json::Kind::string: {
            const std::string_view text = TRY(r.read_str());
            if (!decode_packed_into(text, out)) return fail(r.error("bad packed vector"));
            return {};
        }
        case json::Kind::array:
            out.clear();
            TRY(r.begin_array());
            while (TRY(r.next_element())) out.push_back(TRY(r.read_f32()));
            return {};
        default:
            return fail(r.invalid_type("packed floats or a list of numbers"));
    }
}

Result<void> read_vector_list(json::Reader& r, std::vector<std::vector<float>>& out) {
    out.clear();
    TRY(r.begin_array("a list of vectors"));
    while (TRY(r.next_element())) TRY(read_packed_vector(r, out.emplace_back()));
    return {};
}

Result<void> read_byte_list(json::Reader& r, std::vector<uint8_t>& out) {
    return json::read(r, out);
}

// The quoted names are the keys in the stored files, so changing one stops existing caches from
// being read as before. Members marked optional may be absent from the text.
const json::Record<Entry>& Entry::json_record() {
    using json::field;
    using json::field_with;
    using json::Need;
    static constexpr json::Field<Entry> fields[] = {
        field<&Entry::tag>("tag", Need::optional),
        field<&Entry::size>("size"),
        field<&Entry::mtime>("mtime"),
        field_with<&Entry::photo, read_photo, write_photo>("photo"),
        field<&Entry::hash>("hash"),
        field_with<&Entry::emb, read_packed_vector, write_packed_vector>("emb"),
        field_with<&Entry::sem, read_packed_vector, write_packed_vector>("sem", Need::optional),
        field_with<&Entry::color, read_byte_list, json::Codec<std::vector<uint8_t>>::write>("color", Need::optional),
        field_with<&Entry::fe, read_vector_list, write_vector_list>("fe", Need::optional),
    };
    static constexpr json::Record<Entry> record{"Entry", fields};
    return record;
}

Result<Entry> Entry::deserialize(std::string_view text) {
    return json::from_text<Entry>(text);
}

const json::Record<LineIn>& LineIn::json_record() {
    using json::field;
    using json::Need;
    static constexpr json::Field<LineIn> fields[] = {
        field<&LineIn::seq>("seq"),
        field<&LineIn::key>("key"),
        field<&LineIn::e>("e", Need::optional),
    };
    static constexpr json::Record<LineIn> record{"LineIn", fields};
    return record;
}

Result<LineIn> LineIn::deserialize(std::string_view text) {
    return json::from_text<LineIn>(text);
}

// Neither member is required: without `entries` or `seq`, that part of the result keeps its
// default. Unknown members are skipped, but either known one given twice is an error.
Result<BaseIn> read_snapshot(std::string_view text, void (*consumed)(void* context, size_t offset), void* context) {
    json::Reader r(text);
    BaseIn base;
    bool seen_entries = false, seen_seq = false;
    TRY(r.begin_object("struct BaseIn"));
    std::string_view key;
    while (TRY(r.next_member(key))) {
        if (key == "entries") {
            if (seen_entries) return fail(r.error("duplicate field `entries`"));
            seen_entries = true;
            // An entry with its vectors takes several KiB of text: room for about as many
            // entries as a text of this size holds spares the map most of its rehashing.
            base.entries.reserve(text.size() / 4096);
            TRY(r.begin_object());
            std::string_view path;
            while (TRY(r.next_member(path))) {
                // The path is copied because it is only a view, and the map must own its key after
                // the text is gone.
                std::string name(path);
                auto entry = std::make_shared<Entry>();
                TRY(json::read(r, *entry));
                if (has_non_finite_vector(*entry)) base.non_finite.push_back(name);
                base.entries.insert_or_assign(std::move(name), std::move(entry));  // a path given twice: the later wins
                // Called only once the entry is stored, so the offset marks text that has already
                // been turned into an Entry.
                if (consumed) consumed(context, r.offset());
            }
        } else if (key == "seq") {
            if (seen_seq) return fail(r.error("duplicate field `seq`"));
            seen_seq = true;
            TRY(json::read(r, base.seq));
        } else {
            TRY(r.skip());
        }
    }
    TRY(r.finish());
    return base;
}

Result<BaseIn> BaseIn::deserialize(std::string_view text) {
    return read_snapshot(text, nullptr, nullptr);
}

void write_entry(std::string& out, const Entry& e) {
    json::Writer w(out);
    json::write(w, e);
}

// Appends, so several lines can gather in one buffer. A null `e` is written as `null`: seq 7 and
// key "a.jpg" give {"seq":7,"key":"a.jpg","e":null} and a newline.
void write_line(std::string& out, uint64_t seq, std::string_view key, const Entry* e) {
    out += "{\"seq\":";
    json::write_u64(out, seq);
    out += ",\"key\":";
    json::write_string(out, key);
    out += ",\"e\":";
    if (e) {
        write_entry(out, *e);
    } else {
        out += "null";
    }
    out += "}\n";
}

// JSON text must be UTF-8, while a file path may hold other bytes. The write functions here do not
// call this, so the caller has to ask first; a string member added to Entry or Photo needs a check
// here too.
bool storable(std::string_view key, const Entry& e) {
    const photo::Photo& p = e.photo;
    auto all_utf8 = [](const std::vector<std::string>& list) {
        for (const std::string& s : list)
            if (!text::is_utf8(s)) return false;
        return true;
    };
    return text::is_utf8(key) && text::is_utf8(e.tag) && text::is_utf8(p.path) && text::is_utf8(p.name) &&
           text::is_utf8(p.thumb) && text::is_utf8(p.kind) && (!p.eye_method || text::is_utf8(*p.eye_method)) &&
           all_utf8(p.flags) && all_utf8(p.companions);
}

// Packed text can carry any bit pattern, so decoding alone does not rule these values out. The
// largest finite float, 0x7f7fffff, masks to 0x7f000000 and passes; infinity, 0x7f800000, is
// caught. Empty vectors pass.
bool has_non_finite_vector(const Entry& e) {
    // All exponent bits set is an infinity or a NaN. Looking at the bits of every value,
    // with no early exit, lets the compiler check many at a time: a whole cache's vectors
    // are checked at every load.
    auto bad = [](const std::vector<float>& v) {
        uint32_t any = 0;
        for (float x : v) {
            const uint32_t exponent = std::bit_cast<uint32_t>(x) & 0x7f800000u;
            any |= exponent == 0x7f800000u ? 1u : 0u;
        }
        return any != 0;
    };
    if (bad(e.emb) || bad(e.sem)) return true;
    for (const auto& v : e.fe)
        if (bad(v)) return true;
    return false;
}

}  // namespace cache
