/*
 * Builds the wording of errors about record fields and lengths, putting names in backquotes and
 * the length found before what was expected.
 */
#include "json/json.h"

namespace json::detail {

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::string struct_name(std::string_view name) { return "struct " + std::string(name); }

std::string invalid_length(size_t got, std::string_view expected) {
    return "invalid length " + std::to_string(got) + ", expected " + std::string(expected);
}

std::string record_length(std::string_view name, size_t count) {
    // Only a count of 1 takes the singular, so 0 and 2 both read "elements".
    return struct_name(name) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

}  // namespace json::detail
