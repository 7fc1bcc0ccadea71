// Command-line number parsing shared by the helper programs.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>
#include <string>

namespace common {

// A decimal integer with an optional sign and nothing else (no blanks); nothing otherwise or on overflow.
std::optional<std::int64_t> parse_int_arg(std::string_view s);

// A floating-point number that makes up the whole text (no leading blanks, no trailing text).
std::optional<double> parse_double_arg(std::string_view s);

// The argument after the first `name` among `args`, when there is one.
std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view name);

// "--par" N: N when it parses, else `fallback`.
std::int64_t par_option(const std::vector<std::string>& args, std::int64_t fallback);

}  // namespace common
