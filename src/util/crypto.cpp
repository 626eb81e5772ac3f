/*
 * Seals provider keys and session tokens with AES-256-GCM, opens them again, and hashes text with
 * SHA-256. The string functions build a cipher from the Base64 secret on each call, so no key is
 * cached between calls. Encrypting draws a nonce, seals, and returns both parts as Base64;
 * decrypting undoes that and also requires the result to be UTF-8. The token pair packs the same
 * two parts into one string. Cipher errors travel as text until the string functions turn them
 * into Result failures, while a failed context allocation throws.
 */
#include "util/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <new>

#include <fmt/format.h>

#include "base/error.h"
#include "util/base64.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/utf8.h"

namespace drelva {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Reports the earliest queued OpenSSL error and empties the rest of this thread's queue, so a
// later failure can't pick up a stale message. The fallback serves when nothing was queued.
std::string openssl_error(const char* fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

constexpr const char* kAeadError = "aead authentication failed";

// Empty when valid, else a description of the first invalid sequence.
std::string utf8_error(const std::vector<unsigned char>& bytes) {
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (size_t i = 0; i < s.size();) {
    const Utf8Sequence seq = utf8_sequence_at(s, i);
    if (seq.fault == Utf8Fault::None) {
      i += seq.length;
      continue;
    }
    // The valid bytes run right up to the end, so the text was cut short rather than holding a
    // wrong byte.
    bool ends_early = seq.fault != Utf8Fault::BadLead && i + seq.valid_prefix == s.size();
    if (ends_early) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", seq.valid_prefix, i);
  }
  return {};
}

}  // namespace

// A plain memset on memory about to die may be optimised away; OPENSSL_cleanse is not.
ApiKeyCipher::~ApiKeyCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::expected<std::vector<unsigned char>, std::string> ApiKeyCipher::seal(const std::vector<unsigned char>& nonce,
                                                                          std::string_view plaintext) const {
  if (nonce.size() != kNonceSize) return std::unexpected(std::string("nonce must be 12 bytes"));
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::bad_alloc();  // to the worker that took the job, as any allocation
  // GCM output is as long as its input, so 5 bytes of plaintext need 5 + 16 = 21 here.
  std::vector<unsigned char> out(plaintext.size() + kTagSize);
  int len = 0, total = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded, since the nonce is read at the length set by then.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce.data()) != 1)
    return std::unexpected(openssl_error("cipher setup failed"));
  // An empty plaintext skips the update, and the result is the 16-byte tag alone.
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1)
      return std::unexpected(openssl_error("encryption failed"));
    total = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1)
    return std::unexpected(openssl_error("encryption failed"));
  total += len;
  // The tag exists only after the final step, and goes right behind the ciphertext.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out.data() + total) != 1)
    return std::unexpected(openssl_error("reading the tag failed"));
  out.resize(static_cast<size_t>(total) + kTagSize);
  return out;
}

std::expected<std::vector<unsigned char>, std::string> ApiKeyCipher::open(
    const std::vector<unsigned char>& nonce, const std::vector<unsigned char>& sealed) const {
  // A wrong nonce size or an input too short for a tag reads the same as a failed tag check. The
  // size check also keeps the subtraction below from wrapping.
  if (nonce.size() != kNonceSize || sealed.size() < kTagSize) return std::unexpected(std::string(kAeadError));
  const size_t body = sealed.size() - kTagSize;
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::bad_alloc();  // to the worker that took the job, as any allocation
  // The spare byte gives the final step a real buffer even when the body is empty; the last resize
  // drops it.
  std::vector<unsigned char> out(body + 1);
  int len = 0, total = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce.data()) != 1)
    return std::unexpected(openssl_error("cipher setup failed"));
  if (body > 0) {
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(body)) != 1)
      return std::unexpected(std::string(kAeadError));
    total = len;
  }
  // Copied because the control call takes a non-const pointer and `sealed` is const.
  std::vector<unsigned char> tag(sealed.end() - kTagSize, sealed.end());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1)
    return std::unexpected(openssl_error("setting the tag failed"));
  // The final step compares the tag in constant time.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) {
    ERR_clear_error();
    // The update has already written plaintext into `out` before the tag was checked, so it is
    // wiped rather than left in freed memory.
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(std::string(kAeadError));
  }
  total += len;
  out.resize(static_cast<size_t>(total));
  return out;
}

std::expected<ApiKeyCipher, std::string> api_key_cipher(std::string_view secret) {
  auto key = base64_decode(secret);
  if (!key) return std::unexpected("API_KEY_ENC_SECRET must be base64: " + key.error());
  if (key->size() != ApiKeyCipher::kKeySize)
    return std::unexpected(std::string("API_KEY_ENC_SECRET must decode to exactly 32 bytes"));
  std::array<unsigned char, ApiKeyCipher::kKeySize> k{};
  std::copy(key->begin(), key->end(), k.begin());
  OPENSSL_cleanse(key->data(), key->size());
  ApiKeyCipher c(k);
  // The cipher holds its own copy by now, so the local array can be wiped.
  OPENSSL_cleanse(k.data(), k.size());
  return c;
}

Result<EncryptedApiKey> encrypt_api_key(std::string_view secret, std::string_view api_key) {
  auto cipher = TRY_MAP(api_key_cipher(secret), AppError::internal);
  // A fresh nonce for each call: GCM must never see the same nonce twice under one key. It also
  // makes two encryptions of the same text differ.
  auto nonce = random_bytes(ApiKeyCipher::kNonceSize);
  auto sealed = TRY_MAP(cipher.seal(nonce, api_key), context("failed to encrypt api key"));
  return EncryptedApiKey{base64_encode(sealed), base64_encode(nonce)};
}

Result<std::string> decrypt_api_key(std::string_view secret, std::string_view encrypted_key,
                                    std::string_view nonce) {
  auto cipher = TRY_MAP(api_key_cipher(secret), AppError::internal);
  auto sealed = TRY_MAP(base64_decode(encrypted_key), context("invalid stored ciphertext"));
  auto n = TRY_MAP(base64_decode(nonce), context("invalid stored nonce"));
  // open() refuses this size too, but as an authentication failure; checking here tells a damaged
  // nonce from a wrong secret.
  if (n.size() != ApiKeyCipher::kNonceSize)
    return fail(AppError::internal(
        fmt::format("invalid stored nonce: expected {} bytes, got {}", ApiKeyCipher::kNonceSize, n.size())));
  auto plain = TRY_MAP(cipher.open(n, sealed), context("failed to decrypt api key"));
  if (auto err = utf8_error(plain); !err.empty())
    return fail(AppError::internal("decrypted api key is not valid utf-8: " + err));
  return std::string(plain.begin(), plain.end());
}

Result<std::string> seal_cloud_token(std::string_view secret, std::string_view token) {
  auto enc = TRY(encrypt_api_key(secret, token));
  // ':' is not in the Base64 alphabet, so the first colon found on opening is this one. A 12-byte
  // nonce takes 16 characters, which puts it at index 16.
  return enc.nonce + ":" + enc.encrypted_key;
}

Result<std::string> open_cloud_token(std::string_view secret, std::string_view stored) {
  auto colon = stored.find(':');
  if (colon == std::string_view::npos) return fail(AppError::internal("invalid stored cloud session"));
  // The stored text has the nonce first, while decrypt_api_key takes the ciphertext first.
  return decrypt_api_key(secret, stored.substr(colon + 1), stored.substr(0, colon));
}

// No separator goes between the parts: {"ab", "c"} and {"a", "bc"} hash alike, so a caller that
// needs them distinct must add its own.
std::string sha256_hex(std::initializer_list<std::string_view> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
  // Once `ok` is false the remaining steps are skipped, which also keeps a null context from being
  // used.
  for (auto part : parts) ok = ok && EVP_DigestUpdate(context.get(), part.data(), part.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(context.get(), digest, &size) == 1;
  // Only an allocation fails here; an empty digest would match another empty one.
  if (!ok) throw std::bad_alloc();
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace drelva
