/*
 * Decodes, checks, counts, shortens, repairs and writes UTF-8. The readers share utf8_sequence_at:
 * they step by its length when the sequence is well formed, and otherwise stop or skip the bad
 * piece. A fault has a valid_prefix of at least 1, so a loop that skips by it moves forward on any
 * input.
 */
#include "util/utf8.h"

namespace drelva {

Utf8Sequence utf8_sequence_at(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char lead = byte(0);
  Utf8Sequence out;
  // An ASCII byte is complete by itself and keeps the default length of 1.
  if (lead < 0x80) {
    out.code_point = lead;
    return out;
  }
  char32_t cp = 0;
  // 0xC0 and 0xC1 are left out because they could start only overlong forms; leads above 0xF4
  // would pass U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    out.length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    out.length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    out.length = 4;
    cp = lead & 0x07;
  } else {
    out.fault = Utf8Fault::BadLead;
    out.valid_prefix = 1;
    return out;
  }
  // The longest well-formed prefix: the second byte's range depends on the first byte.
  const std::size_t available = s.size() - i;
  out.valid_prefix = 1;
  // This loop measures only the prefix; the fault is named further down. For E2 82 41 it counts
  // two bytes, and for ED A0 80 one, as ED allows no second byte above 9F.
  for (std::size_t k = 1; k < out.length && k < available; ++k) {
    const unsigned char next = byte(k);
    if ((next & 0xC0) != 0x80) break;
    if (k == 1 && ((lead == 0xE0 && next < 0xA0) || (lead == 0xED && next > 0x9F) || (lead == 0xF0 && next < 0x90) ||
                   (lead == 0xF4 && next > 0x8F)))
      break;
    out.valid_prefix = k + 1;
  }
  // Tested before the bytes are combined, so the next loop can't read past the end of the text.
  if (available < out.length) {
    out.fault = Utf8Fault::Truncated;
    return out;
  }
  for (std::size_t k = 1; k < out.length; ++k) {
    const unsigned char next = byte(k);
    if ((next & 0xC0) != 0x80) {
      out.fault = Utf8Fault::BadContinuation;
      return out;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
    // sign.
    cp = (cp << 6) | (next & 0x3F);
  }
  // Indexed by sequence length: the smallest value that needs that many bytes. E0 80 80 decodes to
  // 0, below 0x800, so it is overlong.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[out.length] || cp > 0x10FFFF) {
    out.fault = Utf8Fault::OutOfRange;
    return out;
  }
  if (cp >= 0xD800 && cp <= 0xDFFF) {
    out.fault = Utf8Fault::Surrogate;
    return out;
  }
  out.code_point = cp;
  out.valid_prefix = out.length;
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Sequence seq = utf8_sequence_at(s, i);
    if (seq.fault != Utf8Fault::None) return false;
    i += seq.length;
  }
  return true;
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const Utf8Sequence seq = utf8_sequence_at(s, i);
    // An ill-formed piece is passed over whole and counts one, so E2 82 followed by "A" has length
    // 2.
    i += seq.fault == Utf8Fault::None ? seq.length : seq.valid_prefix;
  }
  return n;
}

std::string utf8_shortened(std::string_view s, std::size_t max_characters) {
  std::size_t end = 0;
  for (std::size_t n = 0; end < s.size(); ++n) {
    // Reached only with bytes left over, so a text of exactly max_characters comes back without
    // the mark. With 3, "abcd" becomes "abc" and the ellipsis, which is not counted in the limit.
    if (n == max_characters) return std::string(s.substr(0, end)) + "\u2026";
    const Utf8Sequence seq = utf8_sequence_at(s, end);
    end += seq.fault == Utf8Fault::None ? seq.length : seq.valid_prefix;
  }
  return std::string(s);
}

namespace {

// Copies the well-formed sequences and puts one U+FFFD for each ill-formed piece: one byte, or
// with `maximal_pieces` the valid prefix of a sequence (a lone bad byte is its own piece).
std::string replace_ill_formed(std::string_view s, bool maximal_pieces) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Sequence seq = utf8_sequence_at(s, i);
    if (seq.fault != Utf8Fault::None) {
      out += "\xEF\xBF\xBD";
      // For E2 82 41 the one-byte step gives two replacement characters before "A", because 82 is
      // then read as a bad lead; the prefix step gives one.
      i += maximal_pieces ? seq.valid_prefix : 1;
    } else {
      out.append(s.substr(i, seq.length));
      i += seq.length;
    }
  }
  return out;
}

}  // namespace

std::string sanitize_utf8(std::string_view s) { return replace_ill_formed(s, false); }

std::string utf8_lossy(std::string_view s) { return replace_ill_formed(s, true); }

// The lead byte's high bits announce the length and each following byte carries six bits: U+20AC
// is written as E2 82 AC. The value is not checked, so the caller must pass one that UTF-8 can
// hold.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace drelva
