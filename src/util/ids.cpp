#include "util/ids.h"

#include <cctype>
#include <new>
#include <stdexcept>

#include <openssl/rand.h>

#include "util/text.h"

namespace drelva {

std::vector<unsigned char> random_bytes(size_t n) {
  std::vector<unsigned char> out(n);
  // OpenSSL fails here when it can't allocate a thread's generator: that is memory running
  // out, which the worker answers, not a reason to end the process.
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::bad_alloc();
  return out;
}

std::string random_alphanumeric(size_t count) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(count);
  while (out.size() < count) {
    auto bytes = random_bytes(4 * (count - out.size()) + 4);
    for (size_t i = 0; i + 4 <= bytes.size() && out.size() < count; i += 4) {
      std::uint32_t value = (std::uint32_t(bytes[i]) << 24) | (std::uint32_t(bytes[i + 1]) << 16) |
                        (std::uint32_t(bytes[i + 2]) << 8) | std::uint32_t(bytes[i + 3]);
      // 62 * 2^26: below it the top six bits are uniform over 0..61.
      if (value >= 0xF8000000u) continue;
      out.push_back(kAlphabet[value >> 26]);
    }
  }
  return out;
}

std::string new_uuid() {
  auto bytes = random_bytes(16);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;  // version 4
  bytes[8] = (bytes[8] & 0x3f) | 0x80;  // RFC 4122 variant
  std::string hex = hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // 8-4-4-4-12
  for (size_t dash : {8, 13, 18, 23}) hex.insert(dash, 1, '-');
  return hex;
}

bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace drelva
