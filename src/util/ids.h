#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace drelva {

// Random UUID v4 in lower-case hyphenated form.
std::string new_uuid();
// True for the hyphenated 8-4-4-4-12 hex form (either case).
bool is_uuid(std::string_view s);
// Cryptographically secure random bytes (OpenSSL).
std::vector<unsigned char> random_bytes(size_t n);
// `count` characters of A-Z, a-z, 0-9 from the secure random source, uniformly.
std::string random_alphanumeric(size_t count);

}  // namespace drelva
