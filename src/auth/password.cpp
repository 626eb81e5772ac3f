/*
 * Hashes local passwords with Argon2 and checks a typed password against a stored hash. Hashing
 * draws a new salt per call, so equal passwords give different strings. Checking takes salt and
 * costs from the stored string, so changing the constants below affects only new hashes.
 */
#include "auth/password.h"

#include <argon2.h>

#include <vector>

#include "util/ids.h"

namespace drelva {
namespace {
constexpr uint32_t kTimeCost = 2;
constexpr uint32_t kMemoryKiB = 19456;
constexpr uint32_t kLanes = 1;
constexpr size_t kSaltLen = 16;
constexpr size_t kHashLen = 32;
}  // namespace

Result<std::string> hash_password(std::string_view password) {
  auto salt = random_bytes(kSaltLen);
  size_t len = argon2_encodedlen(kTimeCost, kMemoryKiB, kLanes, kSaltLen, kHashLen, Argon2_id);
  std::vector<char> out(len + 1, '\0');
  int rc = argon2id_hash_encoded(kTimeCost, kMemoryKiB, kLanes, password.data(), password.size(), salt.data(),
                                 salt.size(), kHashLen, out.data(), out.size());
  if (rc != ARGON2_OK) return fail(AppError::internal(argon2_error_message(rc)));
  // Building from the pointer stops at the first NUL, dropping the unused tail of the buffer.
  return std::string(out.data());
}

bool verify_password(std::string_view password, std::string_view stored) {
  if (stored.empty()) return false;
  argon2_type type;
  if (stored.starts_with("$argon2id$")) type = Argon2_id;
  else if (stored.starts_with("$argon2i$")) type = Argon2_i;
  else if (stored.starts_with("$argon2d$")) type = Argon2_d;
  else return false;
  // Versions 16 (written without a field, or as v=16) and 19 only.
  auto after = stored.substr(stored.find('$', 1) + 1);
  if (after.starts_with("v=")) {
    auto end = after.find('$');
    // For "$argon2id$v=19$m=..." the rest begins "v=19$", so end is 4 and two characters, "19",
    // are taken.
    auto v = after.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    if (v != "16" && v != "19") return false;
  }
  std::string encoded(stored);  // NUL-terminated copy for the C API
  // The C API would stop reading at an embedded NUL and ignore whatever follows it.
  if (encoded.find('\0') != std::string::npos) return false;
  return argon2_verify(encoded.c_str(), password.data(), password.size(), type) == ARGON2_OK;
}

}  // namespace drelva
