/*
 * Turns bytes into Base64 text and back, in the standard alphabet with padding and in the URL
 * alphabet without it. Both kinds of encoding share one routine that takes the alphabet and a
 * padding flag. Both decoders use a reverse table, built on their first call, and one bit
 * accumulator. The standard decoder checks the length and strips the padding first; the URL one
 * passes its text straight on, so a '=' there fails as an invalid symbol.
 */
#include "util/base64.h"

#include <array>
#include <fmt/format.h>

#include "base/error.h"

namespace drelva {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(const unsigned char* p, size_t n, const char* alpha, bool pad) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < n; i += 3) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  if (n - i == 1) {
    unsigned v = p[i] << 16;
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (n - i == 2) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::array<int, 256> table(const char* alpha) {
  std::array<int, 256> t;
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alpha[i])] = i;
  return t;
}

// Decodes unpadded symbols; `len` symbols, len % 4 != 1.
std::expected<std::string, std::string> decode_symbols(std::string_view s, const std::array<int, 256>& t) {
  if (s.size() % 4 == 1) return std::unexpected(std::string("invalid length"));
  std::string out;
  out.reserve(s.size() * 3 / 4);
  // Old bits may shift out at the top: at most 6 waiting bits plus 6 new ones are ever needed.
  unsigned acc = 0;
  int bits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    int v = t[static_cast<unsigned char>(s[i])];
    if (v < 0) return std::unexpected(fmt::format("invalid symbol at offset {}", i));
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // The byte 0x41 encodes as "QQ": 12 bits, of which the last 4 are zero. "QR" would give the same
  // byte with 0001 left over, so refusing it keeps one spelling per value.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return std::unexpected(std::string("invalid last symbol: unused bits are not zero"));
  return out;
}

}  // namespace

std::string base64_encode(std::string_view b) {
  return encode(reinterpret_cast<const unsigned char*>(b.data()), b.size(), kStd, true);
}
std::string base64_encode(const std::vector<unsigned char>& b) { return encode(b.data(), b.size(), kStd, true); }

std::expected<std::vector<unsigned char>, std::string> base64_decode(std::string_view s) {
  static const auto t = table(kStd);
  if (s.size() % 4 != 0) return std::unexpected(std::string("invalid length"));
  size_t pad = 0;
  // At most two '=' are taken off. "A===" leaves "A=", which the loop below refuses at offset 1.
  if (!s.empty() && s.back() == '=') pad = (s.size() >= 2 && s[s.size() - 2] == '=') ? 2 : 1;
  auto body = s.substr(0, s.size() - pad);
  for (size_t i = 0; i < body.size(); ++i)
    if (body[i] == '=') return std::unexpected(fmt::format("invalid padding at offset {}", i));
  auto bytes = TRY(decode_symbols(body, t));
  return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

std::string base64url_encode(std::string_view b) {
  return encode(reinterpret_cast<const unsigned char*>(b.data()), b.size(), kUrl, false);
}

std::expected<std::string, std::string> base64url_decode(std::string_view s) {
  static const auto t = table(kUrl);
  return decode_symbols(s, t);
}

}  // namespace drelva
