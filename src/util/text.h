#pragma once
// Text utilities for the whole application: Unicode white space, case, percent-decoding and
// HTML escaping. UTF-8 decoding has its own header (included here, as most callers want both).
#include <optional>
#include <string>
#include <string_view>

#include "util/utf8.h"

namespace drelva {

// Removes Unicode White_Space at both ends (UTF-8 in, UTF-8 out).
std::string_view trim_ws(std::string_view s);
std::string_view trim_ws_start(std::string_view s);
std::string_view trim_ws_end(std::string_view s);
// True when `s` is empty or only Unicode white space.
bool is_blank(std::string_view s);
// Byte length of the White_Space character starting at s[i] / ending just before s[end], else 0.
std::size_t white_space_length_at(std::string_view s, std::size_t i);
std::size_t white_space_length_before(std::string_view s, std::size_t end);
// ASCII-only case folding, for comparisons the application makes without regard to letter case.
std::string ascii_lower(std::string_view s);
// Unicode lower case (ICU, root locale).
std::string unicode_lower(std::string_view s);
// Decodes %XX escapes, and '+' as a space when `plus_is_space` (query strings). A malformed
// escape is kept as it stands, or makes the result nullopt when `strict` (the default: what
// decodeURIComponent refuses).
std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space = false, bool strict = true);
// application/x-www-form-urlencoded form of one value: unreserved bytes as they are, space as
// '+', everything else %XX.
std::string form_encode(std::string_view s);
// The value of one hex digit (either case), or -1 for any other byte.
int hex_value(char c);
// Two lower-case hex digits per byte.
std::string hex_lower(std::string_view bytes);
// Escapes & < > " and, unless told to keep it, ' for HTML text and attributes. Keep the
// apostrophe only in text that never goes into a single-quoted attribute.
enum class Apostrophe { Escape, Keep };
std::string html_escape(std::string_view s, Apostrophe apostrophe = Apostrophe::Escape);

// A count with thousands separators: 10000 as "10,000".
std::string with_thousands(std::size_t n);

// Every occurrence of `from` (not empty) replaced by `to`, left to right, without rescanning.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace drelva
