/*
 * Finds the cloud address that turns sync on, from sync.toml in the config directory.
 * load_sync_config writes kDefaultSyncToml when the file is missing, reads the file and hands its
 * text to parse_sync_toml, which passes the address through normalize_cloud_base_url. A read or
 * parse failure is logged and ends as a config without an address, so callers need no error path
 * of their own.
 */
#include "sync/sync_config.h"

#include <system_error>

#include <toml++/toml.h>

#include "base/log.h"
#include "util/fs.h"
#include "util/text.h"

namespace drelva {

const char* const kDefaultSyncToml =
    "# Drelva cloud sync.\n"
    "#\n"
    "# The cloud server syncs the pages whose \"share with other devices and people\" toggle is on.\n"
    "# Set cloud_base_url to the API base address of such a server instance.\n"
    "# Shared pages get pushed there and pulled back as normal pages under the same account,\n"
    "# using the user name and password you already use to sign in to this application.\n"
    "# Leave it blank to turn sync off entirely; the sharing toggle then refuses to turn on\n"
    "# and says why instead of failing silently.\n"
    "cloud_base_url = \"\"\n";

std::optional<std::string> normalize_cloud_base_url(std::optional<std::string> raw) {
  if (!raw || is_blank(*raw)) return std::nullopt;
  std::string v = *raw;
  while (!v.empty() && v.back() == '/') v.pop_back();
  // A value such as " /" is not blank at first but leaves a lone space once its slash is gone, so
  // blankness is tested again.
  if (v.empty() || is_blank(v)) return std::nullopt;
  return v;
}

// `error` may be null, and is written only when the result is nullopt.
std::optional<SyncConfig> parse_sync_toml(std::string_view text, std::string* error) {
  toml::table t;
  try {
    t = toml::parse(text);
  } catch (const toml::parse_error& e) {
    if (error) *error = std::string(e.description());
    return std::nullopt;
  }
  SyncConfig cfg;
  // A missing key is no error: the address stays absent and parsing succeeds, while
  // `cloud_base_url = 5` fails.
  if (auto node = t.get("cloud_base_url")) {
    auto s = node->value<std::string>();
    if (!node->is_string() || !s) {
      if (error) *error = "invalid type: cloud_base_url must be a string";
      return std::nullopt;
    }
    cfg.cloud_base_url = *s;
  }
  cfg.cloud_base_url = normalize_cloud_base_url(cfg.cloud_base_url);
  return cfg;
}

SyncConfig load_sync_config(const std::filesystem::path& config_dir) {
  auto path = config_dir / "sync.toml";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    std::filesystem::create_directories(config_dir, ec);
    if (ec) log::warn(log::kSyncConfig, "couldn't create config dir {}: {}", config_dir.string(), ec.message());
    // A failed write is only logged; the read below still runs and decides the result.
    if (auto w = atomic_write(path, kDefaultSyncToml); !w)
      log::warn(log::kSyncConfig, "couldn't write default sync.toml at {}: {}", path.string(), w.error());
  }
  auto text = read_file(path);
  if (!text) {
    log::warn(log::kSyncConfig, "couldn't read sync.toml at {}: {} - sync disabled", path.string(), text.error());
    return {};
  }
  std::string err;
  auto cfg = parse_sync_toml(*text, &err);
  if (!cfg) {
    log::warn(log::kSyncConfig, "couldn't parse sync.toml at {}: {} - sync disabled", path.string(), err);
    return {};
  }
  return *cfg;
}

}  // namespace drelva
