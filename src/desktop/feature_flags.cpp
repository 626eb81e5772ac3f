/*
 * Turns one optional JSON file into an object. Each fault (unreadable, malformed, not an object)
 * ends in a warning and an empty object, so callers need no error path.
 */
#include "desktop/feature_flags.h"

#include <system_error>

#include "base/log.h"
#include "util/fs.h"
#include "util/json_words.h"

namespace drelva {

namespace {
constexpr std::string_view kTarget = "ts_drelva_lib::feature_flags";
}

ojson feature_flag_overrides(const std::filesystem::path& data_dir) {
  auto path = data_dir / "feature-flags.json";
  std::error_code ec;
  // A failed check sets `ec` and falls through to the read, so its error is logged instead of
  // passing for a missing file.
  if (!std::filesystem::exists(path, ec) && !ec) return ojson::object();
  auto text = read_file(path);
  if (!text) {
    log::warn(kTarget, "couldn't read {}: {}", path.string(), text.error());
    return ojson::object();
  }
  auto j = parse_ojson_strict(*text);
  if (!j) {
    log::warn(kTarget, "ignoring {}: it {}", path.string(), json_fault_words(*text, j.error()));
    return ojson::object();
  }
  if (!j->is_object()) {
    log::warn(kTarget, "{} must hold a JSON object; ignoring it", path.string());
    return ojson::object();
  }
  log::info(kTarget, "feature flag overrides from {}: {}", path.string(), dump_json(*j));
  return std::move(*j);
}

}  // namespace drelva
