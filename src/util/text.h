#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace drelva {

// Removes Unicode White_Space at both ends (UTF-8 in, UTF-8 out).
std::string_view trim_ws(std::string_view s);
// True when `s` is empty or only Unicode white space.
bool is_blank(std::string_view s);
// True for well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s);
// Number of Unicode code points in valid UTF-8 (invalid bytes count one each).
size_t utf8_length(std::string_view s);
// ASCII-only case folding, for comparisons the application makes without regard to letter case.
std::string ascii_lower(std::string_view s);
// Unicode lower case (ICU, root locale).
std::string unicode_lower(std::string_view s);
// Decodes %XX escapes, and '+' as a space when `plus_is_space` (query strings). A malformed
// escape is kept as it stands, or makes the result nullopt when `strict`.
std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space, bool strict);
// Escapes & < > " ' for HTML text and attributes.
std::string html_escape(std::string_view s);

}  // namespace drelva
