#pragma once
#include <cstdint>
#include <string>

namespace drelva {

// The signed-in user a verified session token names.
struct Claims {
  std::string sub;       // user id
  std::string username;  // user name at sign-in
  std::int64_t exp = 0;  // Unix seconds
};

}  // namespace drelva
