/*
 * Reads the workspace registry's JSON into entries and maps workspace ids to their folders and
 * database files. Parsing stops at the first fault, and the helpers word it as the rest of a
 * sentence about the file. Looking up ids is the lenient side: it falls back to "default" where
 * parsing would report a failure. Paths are built only from "default" or a UUID, so no other text
 * becomes part of one.
 */
#include "domain/workspace_registry.h"

#include <fmt/format.h>

#include "util/fs.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/json_words.h"

namespace drelva {

// The first match wins when ids repeat. The pointer leads into `workspaces`, so adding or removing
// entries can leave it dangling.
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
  // Drops every entry with this id, not just the first. `active` is left alone, even when it names
  // the removed workspace.
  return std::erase_if(workspaces, [&](const WorkspaceEntry& e) { return e.id == id; }) > 0;
}

bool is_valid_workspace_id(std::string_view id) { return id == "default" || is_uuid(id); }

Result<std::filesystem::path> workspace_dir(const std::filesystem::path& data_dir, std::string_view id) {
  // Tested before the UUID check, which "default" would not pass. Nothing is looked up on disk: a
  // well-formed id gives a path whether or not the folder exists.
  if (id == "default") return data_dir;
  if (!is_uuid(id)) return fail(AppError::bad_request(kWorkspaceGoneMessage));
  return data_dir / "workspaces" / std::string(id);
}

Result<std::filesystem::path> workspace_db_path(const std::filesystem::path& data_dir, std::string_view id) {
  return TRY(workspace_dir(data_dir, id)) / "data.db";
}

namespace {
AppError unreadable(std::string text) { return AppError::bad_request(std::move(text)); }

// "a number", "an array", ...: how a value the registry can't use is named.
std::string kind_of(const json& value) {
  if (value.is_number()) return "a number";
  if (value.is_boolean()) return "true or false";
  if (value.is_null()) return "null";
  if (value.is_array()) return "a list";
  if (value.is_object()) return "an object";
  // A string is all that remains of the JSON kinds.
  return "text";
}

// A member the registry needs as text; `where` ends the sentence (" in its workspace entry 2").
Result<std::string> text_member(const json& object, const char* key, const std::string& where) {
  // With key "name" and the second entry this gives: has no "name" in its workspace entry 2. An
  // empty string passes.
  auto it = object.find(key);
  if (it == object.end()) return fail(unreadable(fmt::format("has no \"{}\"{}", key, where)));
  if (!it->is_string())
    return fail(unreadable(fmt::format("has \"{}\" as {}, not as text{}", key, kind_of(*it), where)));
  return it->get<std::string>();
}

// The notes of the kept copies; one that doesn't read is left out (the copy is then read again).
std::vector<KeptRegistryCopy> kept_copies_from_json(const json& registry) {
  std::vector<KeptRegistryCopy> copies;
  auto it = registry.find("kept_copies");
  if (it == registry.end() || !it->is_array()) return copies;
  for (const auto& note : *it) {
    if (!note.is_object()) continue;
    auto file = note.find("file");
    auto folders = note.find("folders");
    if (file == note.end() || !file->is_string() || folders == note.end() || !folders->is_array()) continue;
    KeptRegistryCopy copy{file->get<std::string>(), {}};
    // One id that isn't text discards the whole note. A shortened list would look complete, and
    // the clean-up would no longer know to spare the missing folder.
    bool whole = true;
    for (const auto& id : *folders) {
      if (!id.is_string()) whole = false;
      else copy.folders.push_back(id.get<std::string>());
    }
    if (whole) copies.push_back(std::move(copy));
  }
  return copies;
}
}  // namespace

Result<Registry> registry_from_json_text(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail(unreadable(json_fault_words(text, parsed.error())));
  const json& j = *parsed;
  if (!j.is_object()) return fail(unreadable(fmt::format("is JSON, but {} instead of an object", kind_of(j))));
  Registry r;
  // `where` is empty because the member sits at the top level. The id is not compared with the
  // entries.
  r.active = TRY(text_member(j, "active", ""));
  auto it = j.find("workspaces");
  if (it == j.end()) return fail(unreadable("has no \"workspaces\" list"));
  if (!it->is_array())
    return fail(unreadable(fmt::format("has \"workspaces\" as {}, not as a list", kind_of(*it))));
  std::size_t position = 0;
  for (const auto& w : *it) {
    // Counts from 1 and must run before the object check, whose message uses `position` too.
    const std::string where = fmt::format(" in its workspace entry {}", ++position);
    if (!w.is_object())
      return fail(unreadable(fmt::format("has {} as its workspace entry {}, not an object", kind_of(w), position)));
    WorkspaceEntry e;
    e.id = TRY(text_member(w, "id", where));
    e.name = TRY(text_member(w, "name", where));
    e.created_at = TRY(text_member(w, "created_at", where));
    auto d = w.find("demo");
    // A missing `demo` and a null one both mean none; any other non-text value fails the whole
    // registry.
    if (d != w.end() && !d->is_null()) {
      if (!d->is_string())
        return fail(unreadable(fmt::format("has \"demo\" as {}, not as text{}", kind_of(*d), where)));
      e.demo = d->get<std::string>();
    }
    r.workspaces.push_back(std::move(e));
  }
  r.kept_copies = kept_copies_from_json(j);
  return r;
}

std::vector<std::string> all_workspace_ids(const std::filesystem::path& data_dir) {
  std::vector<std::string> ids;
  auto text = read_regular_file(data_dir / "workspaces.json", kMaxRegistryBytes);
  if (text) {
    // A parse failure is dropped here, leaving `ids` empty. Otherwise the file's order and any
    // repeated ids are kept.
    if (auto r = registry_from_json_text(*text))
      for (const auto& e : r->workspaces) ids.push_back(e.id);
  }
  bool has_default = false;
  for (const auto& id : ids) has_default = has_default || id == "default";
  // A file naming A and B gives default, A, B; one naming A and default stays in that order.
  if (!has_default) ids.insert(ids.begin(), "default");
  return ids;
}

}  // namespace drelva
