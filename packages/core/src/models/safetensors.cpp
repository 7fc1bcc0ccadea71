/*
 * Reads and checks the header of a safetensors file without looking at the tensors' own bytes. A
 * caller passes the first 8 bytes to header_length, then hands that many bytes of text to
 * read_header. There the JSON is parsed in one strict pass, each tensor is checked by itself
 * (dtype, range, shape), and last the ranges are checked together. Errors travel as Result, and
 * TRY hands them up at once.
 */
#include "models/safetensors.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <set>

#include "json/reader.h"

namespace safetensors {

namespace {

// Bytes of one element of each dtype the format defines.
uint64_t element_size(std::string_view dtype) {
    struct Size {
        std::string_view dtype;
        uint64_t bytes;
    };
    static constexpr Size kSizes[] = {
        {"BOOL", 1}, {"U8", 1},  {"I8", 1},  {"F8_E4M3", 1}, {"F8_E5M2", 1}, {"I16", 2}, {"U16", 2},
        {"F16", 2},  {"BF16", 2}, {"I32", 4}, {"U32", 4},     {"F32", 4},     {"I64", 8}, {"U64", 8},
        {"F64", 8},
    };
    for (const auto& s : kSizes) {
        if (s.dtype == dtype) return s.bytes;
    }
    // Zero stands for an unknown dtype; read_header refuses it before using it as a factor.
    return 0;
}

Result<void> read_metadata(json::Reader& r) {
    TRY(r.begin_object("the metadata map"));
    std::set<std::string, std::less<>> seen;
    std::string_view key;
    while (TRY(r.next_member(key))) {
        if (!seen.insert(std::string(key)).second) return fail(r.error("the metadata repeats a name"));
        // The value is read to prove that it is a string, then dropped.
        TRY(r.read_str());
    }
    return {};
}

Result<std::vector<uint64_t>> read_numbers(json::Reader& r, std::string_view what) {
    std::vector<uint64_t> out;
    TRY(r.begin_array(what));
    while (TRY(r.next_element())) {
        // A tensor of more dimensions than this is no tensor anyone writes.
        if (out.size() == 64) return fail(r.error("too many numbers in " + std::string(what)));
        // The size was checked first, so 64 numbers pass and a 65th fails.
        out.push_back(TRY(r.read_unsigned(std::numeric_limits<uint64_t>::max(), "u64")));
    }
    return out;
}

Result<Tensor> read_tensor(json::Reader& r, std::string name) {
    Tensor t{std::move(name), {}, {}, 0, 0};
    bool dtype = false, shape = false, offsets = false;
    TRY(r.begin_object("a tensor entry"));
    std::string_view key;
    while (TRY(r.next_member(key))) {
        // A second "dtype" fails the `!dtype` test and falls through to the last branch, which
        // refuses it.
        if (key == "dtype" && !dtype) {
            dtype = true;
            t.dtype = std::string(TRY(r.read_str()));
        } else if (key == "shape" && !shape) {
            shape = true;
            t.shape = TRY(read_numbers(r, "the shape"));
        } else if (key == "data_offsets" && !offsets) {
            offsets = true;
            auto range = TRY(read_numbers(r, "the data offsets"));
            if (range.size() != 2) return fail(t.name + ": \"data_offsets\" must hold two numbers");
            // The order of the two numbers is not checked here; read_header does that once the
            // data's size is known.
            t.begin = range[0];
            t.end = range[1];
        } else {
            return fail(t.name + ": unexpected or repeated member \"" + std::string(key) + "\"");
        }
    }
    if (!dtype || !shape || !offsets) return fail(t.name + ": \"dtype\", \"shape\" and \"data_offsets\" are all needed");
    return t;
}

// The tensor's bytes as its dtype and shape say, or nothing when that overflows.
std::optional<uint64_t> byte_count(const Tensor& t, uint64_t element) {
    // Starting from the element size makes an empty shape count as one element. F32 with shape [2,
    // 3] gives 4 * 2 * 3 = 24.
    uint64_t n = element;
    for (uint64_t d : t.shape) {
        // Dividing finds an overflow before the multiplication can wrap, and the test for 0 keeps
        // the division valid. Once a zero dimension has made n 0, later ones cannot overflow.
        if (d != 0 && n > std::numeric_limits<uint64_t>::max() / d) return std::nullopt;
        n *= d;
    }
    return n;
}

}  // namespace

Result<uint64_t> header_length(std::string_view first8, uint64_t file_size) {
    if (first8.size() < 8 || file_size < 8) return fail("the file is too short for a safetensors header");
    uint64_t n = 0;
    // Goes from the highest byte down: 02 01 followed by six zeros gives 0x0102 = 258. The cast
    // keeps bytes from 0x80 up from being sign-extended.
    for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(first8[static_cast<size_t>(i)]);
    if (n == 0) return fail("the safetensors header is empty");
    if (n > kMaxHeader) return fail("the safetensors header is " + std::to_string(n) + " bytes, more than allowed");
    // file_size is at least 8 here, so the subtraction cannot wrap.
    if (n > file_size - 8) return fail("the safetensors header runs past the end of the file");
    return n;
}

Result<Header> read_header(std::string_view text, uint64_t file_size) {
    if (file_size < 8 || text.empty() || text.size() > kMaxHeader || text.size() > file_size - 8) {
        return fail("the safetensors header does not fit the file");
    }
    // The brace must be the very first byte, so white space before the object is refused.
    if (text.front() != '{') return fail("the safetensors header is not a JSON object");
    Header h;
    h.data_start = 8 + text.size();
    const uint64_t data = file_size - h.data_start;

    json::Reader r(text);
    // The lambda catches the early returns of TRY, so that one place below can put the same prefix
    // on each parse error.
    auto parsed = [&]() -> Result<void> {
        TRY(r.begin_object("the safetensors header"));
        std::set<std::string, std::less<>> seen;
        std::string_view key;
        while (TRY(r.next_member(key))) {
            std::string name(key);
            if (!seen.insert(name).second) return fail("the safetensors header names \"" + name + "\" twice");
            if (name == "__metadata__") {
                TRY(read_metadata(r));
            } else {
                h.tensors.push_back(TRY(read_tensor(r, std::move(name))));
            }
        }
        return r.finish();
    }();
    if (!parsed) return fail("the safetensors header is not valid: " + parsed.error());

    for (const auto& t : h.tensors) {
        uint64_t element = element_size(t.dtype);
        if (element == 0) return fail(t.name + ": unknown dtype \"" + t.dtype + "\"");
        // With begin <= end settled here, the subtraction two lines below cannot wrap.
        if (t.begin > t.end || t.end > data) return fail(t.name + ": its bytes lie outside the file");
        auto bytes = byte_count(t, element);
        if (!bytes || *bytes != t.end - t.begin) return fail(t.name + ": its byte range does not match its shape");
    }
    // The tensors fill the data exactly, one after another.
    std::vector<const Tensor*> order;
    // Pointers are sorted instead of the tensors, so h.tensors keeps the header's order.
    for (const auto& t : h.tensors) order.push_back(&t);
    // The end breaks ties, which puts an empty tensor before a filled one with the same start: 8-8
    // then 8-16 passes, the reverse would look like an overlap.
    std::ranges::sort(order, [](const Tensor* a, const Tensor* b) {
        return std::pair(a->begin, a->end) < std::pair(b->begin, b->end);
    });
    uint64_t at = 0;
    for (const Tensor* t : order) {
        if (t->begin != at) return fail(t->name + ": the tensors leave a gap or overlap");
        at = t->end;
    }
    // Without tensors `at` is still 0, so the data must be empty too.
    if (at != data) return fail("the tensors do not end where the file ends");
    return h;
}

}  // namespace safetensors
