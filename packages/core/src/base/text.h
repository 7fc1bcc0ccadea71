// Text helpers shared by the core: UTF-8 validation and lossy conversion,
// full Unicode lower-casing, upper-casing of a first character and white-space trimming.
#pragma once

#include <string>
#include <string_view>

namespace text {

// True when the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal invalid subpart replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Full Unicode lower-case mapping (root locale) of the bytes read as lossy UTF-8.
std::string to_lower(std::string_view utf8);

// ASCII letters lower-cased, every other byte unchanged.
std::string ascii_lower(std::string_view bytes);

// True when the two texts are equal ignoring ASCII letter case.
bool ascii_iequal(std::string_view a, std::string_view b);

// The text with its first character upper-cased by the full mapping ("ß" becomes "SS").
std::string upper_first(std::string_view utf8);

// The text without the characters of the Unicode White_Space property at both ends.
std::string trim(std::string_view utf8);

// Every byte except A-Z, a-z, 0-9, "-", ".", "_", "~" and "/" as "%" and two upper-case hex
// digits: the path form both of URI paths and of trash records.
std::string percent_encode_path(std::string_view bytes);

}  // namespace text
