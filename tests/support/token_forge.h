#pragma once
// Builds tokens with arbitrary header and payload bytes, signed with HMAC-SHA256 (or unsigned),
// for tests of what verification refuses.
#include <string>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "util/base64.h"

namespace drelva::test {

inline std::string hs256(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

inline std::string forge_token(const std::string& header_json, const std::string& payload_json,
                               const std::string& secret) {
  std::string input = base64url_encode(header_json) + "." + base64url_encode(payload_json);
  return input + "." + base64url_encode(hs256(secret, input));
}

}  // namespace drelva::test
