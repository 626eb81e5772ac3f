#pragma once
// Local passwords: Argon2id PHC strings (v=19, m=19456, t=2, p=1, 16-byte salt, 32-byte hash).
#include <string>
#include <string_view>

#include "base/error.h"

namespace drelva {

Result<std::string> hash_password(std::string_view password);
// False for anything that is not a matching Argon2 PHC string (never an error).
bool verify_password(std::string_view password, std::string_view stored_hash);

}  // namespace drelva
