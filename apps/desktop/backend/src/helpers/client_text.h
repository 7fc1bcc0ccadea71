// Small pieces shared by the helper clients: the longest request line, whole-number
// settings of their environment variables, and answer members that may appear only once.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "json/json.h"

namespace lib {

// The longest request line the helpers read: they drop a longer one unanswered, and the
// caller would wait for its time limit, so none is ever sent.
inline constexpr size_t kHelperMaxLine = size_t{1} << 20;

// True when a request line of this length (its line feed included) is one the helper reads.
inline bool fits_helper_line(size_t bytes) {
    return bytes <= kHelperMaxLine;
}

// An unsigned decimal integer with an optional leading "+" and nothing else, within u32.
inline std::optional<uint32_t> parse_count(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Reads a member's value once into `into`; null leaves it absent, a second occurrence
// of the member is an error.
template <typename T>
Result<void> read_member(json::Reader& r, std::optional<T>& into, bool& seen, auto&& read) {
    if (seen) return fail("duplicate member");
    seen = true;
    if (TRY(r.peek()) == json::Kind::null) return r.read_null();
    into = TRY(read());
    return {};
}

}  // namespace lib
