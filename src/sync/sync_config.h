#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace drelva {

struct SyncConfig {
  std::optional<std::string> cloud_base_url;
};

// Blank counts as absent; trailing "/" are removed, and a value empty after that is absent too.
std::optional<std::string> normalize_cloud_base_url(std::optional<std::string> raw);
// Parses sync.toml text; an error text when it is not valid or cloud_base_url is not a string.
std::optional<SyncConfig> parse_sync_toml(std::string_view text, std::string* error);
// Writes the commented default when missing, then reads it; failures log and turn sync off.
SyncConfig load_sync_config(const std::filesystem::path& config_dir);

extern const char* const kDefaultSyncToml;

}  // namespace drelva
