#pragma once
// The installation's two secrets: the session-token signing secret and the provider-key secret
// (Base64 of 32 bytes). Generated once into the configuration folder; never logged.
#include <expected>
#include <filesystem>
#include <string>

namespace drelva {

class Secrets {
 public:
  std::string jwt_secret;
  std::string api_key_secret;
};

inline constexpr const char* kSecretsFileName = "secrets.json";

// Reads `secrets.json` in `config_dir`, generating the missing values (32 random bytes each,
// Base64) and writing the file with mode 0600 through a temporary sibling. The environment
// variables DRELVA_TOKEN_SECRET and API_KEY_ENC_SECRET, when set and not blank, override the
// file. A file that exists but cannot be read or parsed is an error (it is never replaced, or
// every stored provider key and session would become unreadable).
std::expected<Secrets, std::string> load_or_create_secrets(const std::filesystem::path& config_dir);

}  // namespace drelva
