#pragma once
// UTF-8 for the whole application: the one decoder of a byte sequence, and what is built on it
// (validity, length in code points and in UTF-16 units, replacement of bad bytes). Readers that
// report bad input in their own words (the Yjs decoder, the key cipher) classify the faults
// this decoder finds instead of walking the bytes themselves.
#include <cstddef>
#include <string>
#include <string_view>

namespace drelva {

// Why the bytes at a position are not a well-formed sequence, in the order they are checked.
enum class Utf8Fault {
  None,
  BadLead,          // the first byte starts no sequence (a continuation byte, 0xC0, 0xC1, 0xF5..)
  Truncated,        // the text ends before the sequence its first byte announces
  BadContinuation,  // a byte after the first is not 10xxxxxx
  OutOfRange,       // an overlong form, or a value past U+10FFFF
  Surrogate,        // U+D800..U+DFFF
};

struct Utf8Sequence {
  Utf8Fault fault = Utf8Fault::None;
  // The sequence's length in bytes, as its first byte announces it (1 for a bad first byte).
  std::size_t length = 1;
  // For a fault: how many bytes from the start form the longest prefix of some well-formed
  // sequence (at least 1), the unit a decoder skips or reports.
  std::size_t valid_prefix = 0;
  char32_t code_point = 0;  // when fault is None
};

// Decodes the sequence starting at s[i] (i < s.size()).
Utf8Sequence utf8_sequence_at(std::string_view s, std::size_t i);

// True for well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s);
// Number of Unicode code points in valid UTF-8 (each ill-formed piece, the valid prefix of a
// sequence or one bad byte, counts one).
std::size_t utf8_length(std::string_view s);
// Each byte that starts no well-formed sequence becomes U+FFFD; the rest is copied.
std::string sanitize_utf8(std::string_view s);
// As a browser's TextDecoder reads a picked file: each maximal ill-formed piece (the valid
// prefix of a sequence, or one bad byte) becomes one U+FFFD.
std::string utf8_lossy(std::string_view s);
// Appends a code point (at most U+10FFFF, no surrogate) as UTF-8.
void append_utf8(std::string& out, char32_t cp);
// The text, or its first `max_characters` code points and "…" when it is longer: how a message
// quotes a value of any size (a name, a string read from a file).
std::string utf8_shortened(std::string_view s, std::size_t max_characters);

}  // namespace drelva
