#pragma once
// AES-256-GCM under the installation's provider-key secret. Stored form: Base64 of a fresh
// 12-byte nonce, and Base64 of ciphertext followed by the 16-byte tag; no associated data.
#include <array>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace drelva {

class ApiKeyCipher {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;

  explicit ApiKeyCipher(const std::array<unsigned char, kKeySize>& key) : key_(key) {}
  ~ApiKeyCipher();

  // ciphertext || tag; an error text on failure.
  std::expected<std::vector<unsigned char>, std::string> seal(const std::vector<unsigned char>& nonce,
                                                              std::string_view plaintext) const;
  std::expected<std::vector<unsigned char>, std::string> open(const std::vector<unsigned char>& nonce,
                                                              const std::vector<unsigned char>& sealed) const;

 private:
  std::array<unsigned char, kKeySize> key_;
};

// Builds the cipher from the Base64 secret, or "API_KEY_ENC_SECRET must be base64: ..." /
// "API_KEY_ENC_SECRET must decode to exactly 32 bytes".
std::expected<ApiKeyCipher, std::string> api_key_cipher(std::string_view secret);

struct EncryptedApiKey {
  std::string encrypted_key;  // Base64 of ciphertext || tag
  std::string nonce;          // Base64 of 12 bytes
};

// Every failure is AppError::internal with the fixed messages of the stored format.
Result<EncryptedApiKey> encrypt_api_key(std::string_view secret, std::string_view api_key);
Result<std::string> decrypt_api_key(std::string_view secret, std::string_view encrypted_key,
                                    std::string_view nonce);

// Cloud session tokens as stored in `cloud_sessions.token`: "<Base64 nonce>:<Base64 ciphertext>"
// under the same cipher.
Result<std::string> seal_cloud_token(std::string_view secret, std::string_view token);
// nullopt-like failure when the stored text does not decrypt (the caller drops the row).
Result<std::string> open_cloud_token(std::string_view secret, std::string_view stored);

// The SHA-256 of the parts one after another, as lower-case hex; std::bad_alloc when OpenSSL
// can't allocate.
std::string sha256_hex(std::initializer_list<std::string_view> parts);

}  // namespace drelva
