#include "domain/workspace_registry.h"

#include <fmt/format.h>

#include "util/fs.h"
#include "util/ids.h"
#include "util/json.h"

namespace drelva {

const WorkspaceEntry* Registry::find(std::string_view id) const {
  for (const auto& e : workspaces)
    if (e.id == id) return &e;
  return nullptr;
}
WorkspaceEntry* Registry::find(std::string_view id) {
  for (auto& e : workspaces)
    if (e.id == id) return &e;
  return nullptr;
}

const WorkspaceEntry* Registry::find_demo(std::string_view demo_id) const {
  for (const auto& e : workspaces)
    if (e.demo && *e.demo == demo_id) return &e;
  return nullptr;
}
bool Registry::remove(std::string_view id) {
  return std::erase_if(workspaces, [&](const WorkspaceEntry& e) { return e.id == id; }) > 0;
}

bool is_valid_workspace_id(std::string_view id) { return id == "default" || is_uuid(id); }

Result<std::filesystem::path> workspace_dir(const std::filesystem::path& data_dir, std::string_view id) {
  if (id == "default") return data_dir;
  if (!is_uuid(id)) return fail(AppError::bad_request(kWorkspaceGoneMessage));
  return data_dir / "workspaces" / std::string(id);
}

Result<std::filesystem::path> workspace_db_path(const std::filesystem::path& data_dir, std::string_view id) {
  return TRY(workspace_dir(data_dir, id)) / "data.db";
}

namespace {
AppError unreadable(std::string text) { return AppError::bad_request(std::move(text)); }
AppError unreadable_json(const JsonParseError& error) { return unreadable(error.message); }

Result<std::string> req_str(const json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end()) return fail(unreadable(fmt::format("missing field `{}`", k)));
  if (!it->is_string()) return fail(unreadable(fmt::format("invalid type for `{}`, expected a string", k)));
  return it->get<std::string>();
}
}  // namespace

Result<Registry> registry_from_json_text(std::string_view text) {
  auto j = TRY_MAP(parse_json_strict(text), unreadable_json);
  if (!j.is_object()) return fail(unreadable("expected an object"));
  Registry r;
  auto active = TRY(req_str(j, "active"));
  r.active = active;
  auto it = j.find("workspaces");
  if (it == j.end()) return fail(unreadable("missing field `workspaces`"));
  if (!it->is_array()) return fail(unreadable("invalid type for `workspaces`, expected a sequence"));
  for (const auto& w : *it) {
    if (!w.is_object()) return fail(unreadable("invalid workspace entry, expected an object"));
    WorkspaceEntry e;
    auto id = TRY(req_str(w, "id"));
    auto name = TRY(req_str(w, "name"));
    auto created = TRY(req_str(w, "created_at"));
    e.id = id;
    e.name = name;
    e.created_at = created;
    auto d = w.find("demo");
    if (d != w.end() && !d->is_null()) {
      if (!d->is_string()) return fail(unreadable("invalid type for `demo`, expected a string"));
      e.demo = d->get<std::string>();
    }
    r.workspaces.push_back(std::move(e));
  }
  return r;
}

std::vector<std::string> all_workspace_ids(const std::filesystem::path& data_dir) {
  std::vector<std::string> ids;
  auto text = read_file(data_dir / "workspaces.json");
  if (text) {
    if (auto r = registry_from_json_text(*text))
      for (const auto& e : r->workspaces) ids.push_back(e.id);
  }
  bool has_default = false;
  for (const auto& id : ids) has_default = has_default || id == "default";
  if (!has_default) ids.insert(ids.begin(), "default");
  return ids;
}

}  // namespace drelva
