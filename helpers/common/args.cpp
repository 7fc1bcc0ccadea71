/*
 * Turns command-line text into numbers and looks up option values, with an empty optional for
 * failure. par_option feeds option_value into parse_int_arg, so a missing and a malformed number
 * both end in its fallback.
 */
#include "args.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace common {

std::optional<std::int64_t> parse_int_arg(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == s.size()) return std::nullopt;
    // Checked by hand because strtoll would skip leading blanks and stop quietly at trailing text.
    for (std::size_t k = i; k < s.size(); ++k)
        if (s[k] < '0' || s[k] > '9') return std::nullopt;
    std::string text(s);
    errno = 0;
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

std::optional<double> parse_double_arg(std::string_view s) {
    // strtod skips leading blanks itself, so the end test below would not notice them.
    if (s.empty() || s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
        s.front() == '\f' || s.front() == '\v')
        return std::nullopt;
    std::string text(s);
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return v;
}

std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view name) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == name) {
            // The next argument is taken as it stands, even when it looks like another option.
            if (i + 1 < args.size()) return args[i + 1];
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::int64_t par_option(const std::vector<std::string>& args, std::int64_t fallback) {
    auto v = option_value(args, "--par");
    if (!v) return fallback;
    return parse_int_arg(*v).value_or(fallback);
}

}  // namespace common
