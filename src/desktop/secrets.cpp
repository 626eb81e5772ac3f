/*
 * Supplies two secrets from the environment, a file or fresh random bytes, in that order of
 * preference and for each secret separately. When the environment has both, the file is neither
 * read nor made. Otherwise the file is first brought to a full pair, and a single value from the
 * environment is laid over the result last.
 */
#include "desktop/secrets.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "util/base64.h"
#include "util/fs.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/text.h"

namespace drelva {

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v || is_blank(v)) return std::nullopt;
  return std::string(v);
}

std::string fresh_secret() { return base64_encode(random_bytes(32)); }

}  // namespace

std::expected<Secrets, std::string> load_or_create_secrets(const std::filesystem::path& config_dir) {
  Secrets s;
  auto env_jwt = env_value("DRELVA_TOKEN_SECRET");
  auto env_api = env_value("API_KEY_ENC_SECRET");
  if (env_jwt && env_api) {
    s.jwt_secret = *env_jwt;
    s.api_key_secret = *env_api;
    return s;
  }

  const auto file = config_dir / kSecretsFileName;
  std::error_code ec;
  bool changed = false;
  if (std::filesystem::exists(file, ec)) {
    auto text = read_file(file);
    if (!text) return std::unexpected(fmt::format("cannot read {}: {}", file.string(), text.error()));
    auto parsed = parse_json_strict(*text);
    if (!parsed || !parsed->is_object())
      return std::unexpected(fmt::format("{} is not a valid secrets file", file.string()));
    // An absent, non-string or blank value counts as missing. Only that secret is generated anew;
    // the other keeps its stored value.
    auto get = [&](const char* key) -> std::optional<std::string> {
      auto it = parsed->find(key);
      if (it == parsed->end() || !it->is_string() || is_blank(it->get<std::string>())) return std::nullopt;
      return it->get<std::string>();
    };
    auto jwt = get("token_secret");
    auto api = get("api_key_enc_secret");
    if (jwt) s.jwt_secret = *jwt;
    else {
      s.jwt_secret = fresh_secret();
      changed = true;
    }
    if (api) s.api_key_secret = *api;
    else {
      s.api_key_secret = fresh_secret();
      changed = true;
    }
    // Tighten a file that was left readable by others.
    struct stat st{};
    // For example, 0644 & 077 leaves 044, so the mode becomes 0600, while a file at 0400 gives 0
    // and is left alone.
    if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(file.c_str(), 0600);
  } else {
    std::filesystem::create_directories(config_dir, ec);
    s.jwt_secret = fresh_secret();
    s.api_key_secret = fresh_secret();
    changed = true;
  }
  if (changed) {
    json j = json::object();
    j["token_secret"] = s.jwt_secret;
    j["api_key_enc_secret"] = s.api_key_secret;
    auto w = atomic_write(file, j.dump(2) + "\n", std::nullopt, 0600);
    // Secrets that couldn't be saved are not handed out: the next start would generate different
    // ones.
    if (!w) return std::unexpected(fmt::format("cannot write {}: {}", file.string(), w.error()));
    log::info(log::kRoot, "generated installation secrets in {}", file.string());
  }
  // Applied after the write, so a value from the environment never lands in the file.
  if (env_jwt) s.jwt_secret = *env_jwt;
  if (env_api) s.api_key_secret = *env_api;
  return s;
}

}  // namespace drelva
