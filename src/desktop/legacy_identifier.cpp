/*
 * Renames folders and files kept under an old application identifier to their place under the new
 * one. `move_legacy_data` lists the old and new paths for the platform and `move_legacy_items`
 * walks the list; an item that fails is logged and the rest still go ahead.
 */
#include "desktop/legacy_identifier.h"

#include <cstdlib>

#include "base/log.h"
#include "platform/shell.h"

namespace drelva {
namespace fs = std::filesystem;

void move_legacy_items(const std::vector<std::pair<fs::path, fs::path>>& items) {
  for (const auto& [from, to] : items) {
    std::error_code ec;
    // `symlink_status` looks at the link itself, so a link whose target is gone still counts as
    // present, here and at the new path.
    if (!fs::exists(fs::symlink_status(from, ec))) continue;
    // A rename would replace an existing file, so whatever is at the new path wins.
    if (fs::exists(fs::symlink_status(to, ec))) continue;
    fs::create_directories(to.parent_path(), ec);
    // A parent folder that couldn't be made shows up as the rename's own error below.
    ec.clear();
    fs::rename(from, to, ec);
    if (ec)
      log::warn(log::kLegacy, "couldn't move {} to {}: {}", from.string(), to.string(), ec.message());
    else
      log::info(log::kLegacy, "moved {} to {}", from.string(), to.string());
  }
}

void move_legacy_data() {
  const char* home = std::getenv("HOME");
  if (!home) return;
  const std::string old_id = platform::kLegacyIdentifier;
  const std::string new_id = platform::kAppIdentifier;
  std::vector<std::pair<fs::path, fs::path>> items;
#ifdef __APPLE__
  fs::path base = fs::path(home) / "Library";
  for (const char* sub : {"Application Support", "Caches", "WebKit"})
    items.emplace_back(base / sub / old_id, base / sub / new_id);
  items.emplace_back(base / "Preferences" / (old_id + ".plist"), base / "Preferences" / (new_id + ".plist"));
#else
  // On Linux the earlier identifier's data and configuration folders take the place of the
  // Library folders.
  auto old_data = platform::app_data_dir(old_id), new_data = platform::app_data_dir(new_id);
  if (old_data && new_data) items.emplace_back(*old_data, *new_data);
  auto old_cfg = platform::app_config_dir(old_id), new_cfg = platform::app_config_dir(new_id);
  if (old_cfg && new_cfg && *old_cfg != *old_data) items.emplace_back(*old_cfg, *new_cfg);
#endif
  move_legacy_items(items);
}

}  // namespace drelva
