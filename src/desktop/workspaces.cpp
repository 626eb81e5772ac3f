#include "desktop/workspaces.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/log.h"
#include "util/fs.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"

namespace drelva {

WorkspaceEntry default_workspace_entry() { return {"default", "My workspace", now_rfc3339(), std::nullopt}; }

Registry default_registry() { return {"default", {default_workspace_entry()}}; }

Result<std::string> validate_workspace_name(std::string_view name) {
  auto t = trim_ws(name);
  if (t.empty()) return fail(AppError::bad_request("Give the workspace a name."));
  if (utf8_length(t) > 60) return fail(AppError::bad_request(fmt::format("Keep the name under {} characters.", 60)));
  return std::string(t);
}

Status ensure_unique_workspace_name(const std::vector<WorkspaceEntry>& entries, std::string_view name,
                                    std::optional<std::string_view> skip_id) {
  auto want = ascii_lower(name);
  for (const auto& e : entries) {
    if (skip_id && e.id == *skip_id) continue;
    if (ascii_lower(e.name) == want)
      return fail(AppError::bad_request(fmt::format("There's already a workspace called \"{}\".", name)));
  }
  return {};
}

ojson registry_to_json(const Registry& r) {
  ojson o = ojson::object();
  o["active"] = r.active;
  ojson list = ojson::array();
  for (const auto& e : r.workspaces) {
    ojson w = ojson::object();
    w["id"] = e.id;
    w["name"] = e.name;
    w["created_at"] = e.created_at;
    if (e.demo) w["demo"] = *e.demo;
    list.push_back(std::move(w));
  }
  o["workspaces"] = std::move(list);
  return o;
}

std::string encode_registry_reply(const Registry& r) { return dump_json(registry_to_json(r)); }

Status save_registry(const Registry& r, const std::filesystem::path& data_dir) {
  std::string text = registry_to_json(r).dump(2);
  TRY_MAP(atomic_write(data_dir / "workspaces.json", text, std::string("workspaces.json.tmp"), 0600), AppError::internal);
  return {};
}

Result<std::filesystem::path> keep_invalid_registry(const std::filesystem::path& data_dir) {
  auto path = data_dir / "workspaces.json";
  for (int n = 1; n < 100000; ++n) {
    auto kept = data_dir / (n == 1 ? std::string("workspaces.json.invalid") : fmt::format("workspaces.json.invalid.{}", n));
    // Never over an earlier copy: each one may be the only record of some workspace.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) return kept;
    if (errno != EEXIST) return fail(AppError::internal(std::strerror(errno)));
  }
  return fail(AppError::internal("too many kept copies"));
}

Registry load_registry_at_startup(const std::filesystem::path& data_dir) {
  auto path = data_dir / "workspaces.json";
  Registry reg;
  auto text = read_file(path);
  if (!text) {
    reg = default_registry();
  } else if (auto parsed = registry_from_json_text(*text)) {
    reg = std::move(*parsed);
  } else {
    log::warn(log::kWorkspaces, "{} isn't valid ({}); starting from the default workspace", path.string(),
              parsed.error().message());
    if (auto kept = keep_invalid_registry(data_dir))
      log::warn(log::kWorkspaces, "kept the unreadable registry as {}", kept->string());
    else
      log::warn(log::kWorkspaces, "couldn't keep {} aside: {}", path.string(), kept.error().message());
    reg = default_registry();
  }
  if (!reg.find("default")) reg.workspaces.insert(reg.workspaces.begin(), default_workspace_entry());
  if (!reg.find(reg.active)) reg.active = reg.workspaces.front().id;
  if (auto s = save_registry(reg, data_dir); !s)
    log::warn(log::kWorkspaces, "couldn't write {}: {}", path.string(), s.error().message());
  return reg;
}

namespace {

std::mutex claims_mutex;
std::set<std::string>& claimed_ids() {
  static std::set<std::string> ids;
  return ids;
}

bool claimed(const std::string& id) {
  std::lock_guard lock(claims_mutex);
  return claimed_ids().contains(id);
}

// The texts of the kept unreadable registries: they do not parse, so a folder counts as named
// when its id appears anywhere in them.
std::vector<std::string> kept_registry_texts(const std::filesystem::path& data_dir) {
  std::vector<std::string> texts;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(data_dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (!it->path().filename().string().starts_with("workspaces.json.invalid")) continue;
    if (auto text = read_file(it->path())) texts.push_back(std::move(*text));
  }
  return texts;
}

}  // namespace

StagingClaim::StagingClaim(std::string id) : id_(std::move(id)) {
  std::lock_guard lock(claims_mutex);
  claimed_ids().insert(id_);
}

StagingClaim::~StagingClaim() {
  std::lock_guard lock(claims_mutex);
  claimed_ids().erase(id_);
}

std::vector<std::filesystem::path> remove_import_leftovers(const std::filesystem::path& data_dir,
                                                           const Registry& registry) {
  namespace fs = std::filesystem;
  std::vector<fs::path> removed;
  const fs::path root = data_dir / "workspaces";
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return removed;
  const auto kept = kept_registry_texts(data_dir);
  auto named = [&](const std::string& id) {
    if (id.empty() || registry.find(id)) return true;
    for (const auto& text : kept)
      if (text.find(id) != std::string::npos) return true;
    return false;
  };
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    std::error_code item_ec;
    if (!fs::is_directory(fs::symlink_status(path, item_ec))) continue;
    const bool staging = name.starts_with(kImportingPrefix);
    const std::string id = staging ? name.substr(kImportingPrefix.size()) : name;
    const bool pending = !staging && fs::exists(fs::symlink_status(path / kImportPendingMarker, item_ec));
    if (!staging && !pending) continue;
    if (named(id)) {
      // The registry was saved before the marker could go.
      if (pending) fs::remove(path / kImportPendingMarker, item_ec);
      continue;
    }
    if (claimed(id)) continue;
    fs::remove_all(path, item_ec);
    if (item_ec) {
      log::warn(log::kWorkspaces, "couldn't remove the unfinished import {}: {}", path.string(), item_ec.message());
      continue;
    }
    log::info(log::kWorkspaces, "removed the unfinished import {}", path.string());
    removed.push_back(path);
  }
  return removed;
}

}  // namespace drelva
