/*
 * Works on UTF-8 and raw bytes without keeping any state. Trimming is a loop over two measuring
 * functions, which read one code point through ICU and give its length in bytes, 0 meaning stop.
 * The trims return views into the caller's bytes, so those bytes must outlive the result, while
 * the converters build a new string in one pass over the input.
 */
#include "util/text.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace drelva {

namespace {

// The code point at s[i] and the index after it; a negative code point for bad bytes.
UChar32 code_point_at(std::string_view s, int32_t& i) {
  UChar32 c;
  // The macro advances i itself, by the whole sequence; the callers get a character's length from
  // that move.
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c;
}

// The code point ending at s[end] (exclusive), never looking before `start`; moves `end` to it.
UChar32 code_point_before(std::string_view s, int32_t start, int32_t& end) {
  UChar32 c;
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), start, end, c);
  return c;
}

// The sign test comes first, so bad bytes count as not white space and end a trim instead of being
// dropped.
bool is_white_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

}  // namespace

std::string_view trim_ws_start(std::string_view s) {
  size_t start = 0;
  while (size_t n = white_space_length_at(s, start)) start += n;
  return s.substr(start);
}

std::string_view trim_ws_end(std::string_view s) {
  size_t end = s.size();
  while (size_t n = white_space_length_before(s, end)) end -= n;
  return s.substr(0, end);
}

std::string_view trim_ws(std::string_view s) { return trim_ws_end(trim_ws_start(s)); }

// Stops at the first character that is not white space, so a long text with early content is cheap
// to test.
bool is_blank(std::string_view s) { return trim_ws_start(s).empty(); }

size_t white_space_length_at(std::string_view s, size_t i) {
  // An index at or past the end gives 0, which is what ends the trim loop on an empty or all-blank
  // text.
  if (i >= s.size()) return 0;
  auto next = static_cast<int32_t>(i);
  if (!is_white_space(code_point_at(s, next))) return 0;
  // U+00A0 gives 2 and U+3000 gives 3, so a caller can step over the character without splitting
  // it.
  return static_cast<size_t>(next) - i;
}

size_t white_space_length_before(std::string_view s, size_t end) {
  if (end == 0 || end > s.size()) return 0;
  auto start = static_cast<int32_t>(end);
  if (!is_white_space(code_point_before(s, 0, start))) return 0;
  return end - static_cast<size_t>(start);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Bytes of multi-byte characters lie outside A to Z and pass unchanged, so UTF-8 stays intact
  // and the length is kept.
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string unicode_lower(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result the same on every machine: under Turkish rules "I" would
  // become a dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space, bool strict) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text; a "%" or "%4" at its end gives -1 here and counts as
      // malformed.
      int h = i + 2 < s.size() ? hex_value(s[i + 1]) : -1;
      int l = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
      if (h >= 0 && l >= 0) {
        // "%41" gives 4 * 16 + 1 = 65, "A". Decoded bytes are not read again, so "%2541" becomes
        // "%41", and "%2B" stays a plus even when plus_is_space is set.
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
      if (strict) return std::nullopt;
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

std::string form_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three bytes of output per input byte is the worst case, so the string doesn't grow in the
  // loop. "a b&" becomes "a+b%26".
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string html_escape(std::string_view s, Apostrophe apostrophe) {
  std::string out;
  out.reserve(s.size());
  // One pass, so the ampersands it writes are not escaped again; an "&amp;" already in the input
  // does become "&amp;amp;".
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'':
        if (apostrophe == Apostrophe::Escape) out += "&#39;";
        else out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty `from` would be found at pos again and again without moving it, and the loop would
  // not end.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // The search resumes after the match, so matches don't overlap: "aa" to "b" turns "aaa" into
  // "ba".
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

std::string with_thousands(std::size_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits left are a multiple of three: for 10000, at i = 2 with 3 left.
    // The i > 0 test keeps 100 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace drelva
