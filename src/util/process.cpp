#include "util/process.h"

#include <string_view>

extern char** environ;

namespace drelva {

std::vector<std::string> child_environment() {
  static constexpr std::string_view kSecret[] = {"DRELVA_TOKEN_SECRET=", "API_KEY_ENC_SECRET=", "DRELVA_AUTH="};
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    bool secret = false;
    for (auto s : kSecret) secret = secret || v.starts_with(s);
    if (!secret) out.emplace_back(v);
  }
  return out;
}

std::vector<char*> environ_pointers(std::vector<std::string>& env) {
  std::vector<char*> p;
  p.reserve(env.size() + 1);
  for (auto& s : env) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace drelva
