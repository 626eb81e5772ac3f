/*
 * Keeps the list of workspaces in workspaces.json: it checks names, writes the file, loads it at a
 * start and rebuilds it when it can't be read. load_registry_at_startup leads: it drops entries
 * that can't be used, or sets the file aside and lets recover_registry combine what still reads
 * with the folders on disk, then notes the kept copies and saves. remove_import_leftovers depends
 * on those notes to spare folders, so it needs the registry after that load. It also shares a
 * locked set of ids with StagingClaim, which shields a build that is still running.
 */
#include "desktop/workspaces.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/log.h"
#include "util/fs.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"

namespace drelva {

// The creation time is the moment of the call, so an entry put back later shows when it was put
// back.
WorkspaceEntry default_workspace_entry() { return {"default", "My workspace", now_rfc3339(), std::nullopt}; }

Registry default_registry() { return {"default", {default_workspace_entry()}}; }

// The length is counted after trimming, so outer spaces cost nothing: 60 characters pass and 61
// are refused. Callers store the returned text, not their input.
Result<std::string> validate_workspace_name(std::string_view name) {
  auto t = trim_ws(name);
  if (t.empty()) return fail(AppError::bad_request("Give the workspace a name."));
  if (utf8_length(t) > 60) return fail(AppError::bad_request(fmt::format("Keep the name under {} characters.", 60)));
  return std::string(t);
}

// Names are compared in ASCII lower case, so "Notes" and "NOTES" clash. With `skip_id` a workspace
// isn't compared with itself. This checks and reserves nothing: the caller must hold the registry
// lock from here until the name is stored.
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

// A Status that holds means the name is free. With "Plan" and "plan (2)" taken, "Plan" fails,
// "Plan (2)" fails as well because case is ignored, and "Plan (3)" is returned. The list is
// finite, so the loop ends.
std::string free_workspace_name(const std::vector<WorkspaceEntry>& entries, const std::string& name) {
  if (ensure_unique_workspace_name(entries, name, std::nullopt)) return name;
  for (int n = 2;; ++n) {
    std::string candidate = fmt::format("{} ({})", name, n);
    if (ensure_unique_workspace_name(entries, candidate, std::nullopt)) return candidate;
  }
}

// Both the replies and the saved file are built from this, so a member added here shows up in
// both. "demo" is left out when unset and not written as null.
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

// Takes no lock. The temporary file has a fixed name, so two saves at once would write the same
// one; the workspace commands call this while holding registry_mutex.
Status save_registry(const Registry& r, const std::filesystem::path& data_dir) {
  ojson saved = registry_to_json(r);
  // Only the file holds them: a command's reply lists workspaces.
  if (!r.kept_copies.empty()) {
    ojson notes = ojson::array();
    for (const auto& copy : r.kept_copies) {
      ojson note = ojson::object();
      note["file"] = copy.file;
      note["folders"] = copy.folders;
      notes.push_back(std::move(note));
    }
    saved["kept_copies"] = std::move(notes);
  }
  std::string text = saved.dump(2);
  TRY_MAP(atomic_write(data_dir / "workspaces.json", text, std::string("workspaces.json.tmp"), 0600), AppError::internal);
  return {};
}

// The first copy has no number: with "workspaces.json.invalid" and "workspaces.json.invalid.2"
// present, the next is "workspaces.json.invalid.3". The file is moved, not copied, so
// workspaces.json is absent until the next save.
Result<std::filesystem::path> keep_invalid_registry(const std::filesystem::path& data_dir) {
  auto path = data_dir / "workspaces.json";
  for (int n = 1; n < 100000; ++n) {
    auto kept = data_dir / (n == 1 ? std::string("workspaces.json.invalid") : fmt::format("workspaces.json.invalid.{}", n));
    // Never over an earlier copy: each one may be the only record of some workspace.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) return kept;
    // A taken name leads to the next number. Any other error would come back for each name, so it
    // ends the search.
    if (errno != EEXIST) return fail(AppError::internal(std::strerror(errno)));
  }
  return fail(AppError::internal("too many kept copies"));
}

namespace {

// What still reads of a damaged registry: the string members of every object, up to the first
// fault, then again from each object that starts after it. A file cut short keeps all but its
// last entry; a few bytes spoilt in the middle lose the entry they fall in.
class RegistrySalvage : public nlohmann::json_sax<json> {
 public:
  struct Found {
    std::map<std::string, std::string, std::less<>> strings;
  };

  // Runs one parse after another over the same text. The first starts at the beginning; each later
  // one starts at the next opening brace after the point where the last one stopped.
  static std::pair<std::vector<Found>, std::optional<std::string>> read(std::string_view text) {
    RegistrySalvage salvage;
    std::size_t start = 0;
    while (start < text.size()) {
      salvage.frames_.clear();
      // The value for a pass that ends without a parse error: the search below then begins at the
      // end of the text, finds nothing and ends the loop. Nesting deeper than kDeepest ends the
      // reading this way too.
      salvage.stopped_at_ = text.size() - start;
      // Later passes start at some object further in, whose "active" member would not be the
      // registry's own.
      salvage.top_level_ = start == 0;
      try {
        (void)json::sax_parse(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(), &salvage,
                              json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
      } catch (const std::exception&) {
      }
      salvage.keep_open_frames();
      // In `{"id":"a"},{"id":"b"}` the comma is the 11th character and a fault under strict
      // parsing, so stopped_at_ is 10 and the next brace is found at 11. The minimum of 1 steps
      // past the brace this pass began with; without it a fault at offset 0 would repeat the same
      // pass forever.
      auto next = text.find('{', start + std::max<std::size_t>(salvage.stopped_at_, 1));
      if (next == std::string_view::npos) break;
      start = next;
    }
    return {std::move(salvage.found_), std::move(salvage.active_)};
  }

  // Values that aren't strings are ignored, but the handlers must return true, since false would
  // stop the parse.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // A string counts only when the innermost open container is an object; one directly inside an
  // array belongs to no key. emplace keeps the first value when a key is repeated.
  bool string(string_t& value) override {
    if (frames_.empty() || !frames_.back().object) return true;
    auto& frame = frames_.back();
    frame.found.strings.emplace(frame.key, value);
    if (top_level_ && frames_.size() == 1 && frame.key == "active") active_ = value;
    return true;
  }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& value) override {
    frames_.back().key = value;
    return true;
  }
  bool end_object() override {
    keep(frames_.back());
    frames_.pop_back();
    return true;
  }
  // Arrays get a frame as well. Without it their strings would be stored under the last key of the
  // object around them.
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception&) override {
    // The count of characters read, the faulty one last.
    stopped_at_ = position > 0 ? position - 1 : 0;
    return false;
  }

 private:
  struct Frame {
    bool object;
    std::string key;
    Found found;
  };
  // Bounds the frames that damaged text with endless opening brackets can pile up.
  static constexpr std::size_t kDeepest = 128;

  bool open(bool object) {
    if (frames_.size() >= kDeepest) return false;
    frames_.push_back({object, {}, {}});
    return true;
  }
  // An object without an "id" string can't be matched to a workspace and is let go. The outermost
  // object of a registry falls away here as well, unless it has such a member.
  void keep(Frame& frame) {
    if (frame.object && frame.found.strings.contains("id")) found_.push_back(std::move(frame.found));
  }
  // The entries a fault cut short: what they read before it counts.
  void keep_open_frames() {
    for (auto& frame : frames_) keep(frame);
    frames_.clear();
  }

  std::vector<Frame> frames_;
  std::vector<Found> found_;
  std::optional<std::string> active_;
  // Counted from where the current pass began, not from the start of the whole text, which is why
  // read adds `start` to it.
  std::size_t stopped_at_ = 0;
  bool top_level_ = false;
};

// symlink_status doesn't follow links, so a link to a folder or to a database doesn't count. A
// missing path makes this false and doesn't throw.
bool holds_database(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec)) &&
         std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / "data.db", ec));
}

}  // namespace

// The damaged text supplies names, dates and order, while the disk decides what exists: apart from
// "default", an entry comes back only if its folder holds a database. `damaged` may be empty, and
// then the folders alone are used.
Registry recover_registry(const std::filesystem::path& data_dir, std::string_view damaged) {
  namespace fs = std::filesystem;
  auto [found, active] = RegistrySalvage::read(damaged);
  // The first reading of an id that has a name; else its first reading.
  std::vector<std::string> order;
  std::map<std::string, RegistrySalvage::Found> by_id;
  for (auto& entry : found) {
    std::string id = entry.strings.at("id");
    // These ids become folder names, so one of the wrong form is left out before it can be used as
    // a path.
    if (!is_valid_workspace_id(id)) continue;
    // try_emplace copies the entry, so it is still whole when the branch below moves it. If an id
    // is read first without a name and later with one, the later reading replaces the first but
    // keeps its place in `order`.
    auto [at, added] = by_id.try_emplace(id, entry);
    if (added) order.push_back(id);
    else if (!at->second.strings.contains("name") && entry.strings.contains("name")) at->second = std::move(entry);
  }
  std::set<std::string> folders;
  std::error_code ec;
  for (auto it = fs::directory_iterator(data_dir / "workspaces", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string id = it->path().filename().string();
    // The UUID test also passes over staging folders, whose names start with a prefix.
    if (is_uuid(id) && holds_database(it->path())) folders.insert(id);
  }
  // Folders the text didn't mention come last, sorted by id because `folders` is a set.
  for (const auto& id : folders)
    if (!by_id.contains(id)) order.push_back(id);

  Registry reg;
  auto add = [&](const std::string& id) {
    WorkspaceEntry entry{id, "", now_rfc3339(), std::nullopt};
    // The fallback for an entry without a usable name; a salvaged name replaces it only if it
    // passes validate_workspace_name.
    std::string name = id == "default" ? default_workspace_entry().name : kRecoveredWorkspaceName;
    if (auto it = by_id.find(id); it != by_id.end()) {
      const auto& strings = it->second.strings;
      if (auto n = strings.find("name"); n != strings.end())
        if (auto valid = validate_workspace_name(n->second)) name = std::move(*valid);
      if (auto t = strings.find("created_at"); t != strings.end()) entry.created_at = t->second;
      // The demo mark has to survive, as it is what keeps copies from being written into that
      // workspace.
      if (auto d = strings.find("demo"); d != strings.end()) entry.demo = d->second;
    }
    // Checked against the entries added so far, so the earlier one keeps the plain name: two
    // folders without names get the fallback name and the same name with " (2)".
    entry.name = free_workspace_name(reg.workspaces, name);
    reg.workspaces.push_back(std::move(entry));
  };
  // "default" is added without looking for its database, so the registry is never empty. It can't
  // be added twice: the loop below takes ids in `folders`, and those are all UUIDs.
  add("default");
  for (const auto& id : order)
    if (folders.contains(id)) add(id);
  // Has to follow the additions, since the old active workspace counts only if it was put back.
  reg.active = active && reg.find(*active) ? *active : "default";
  return reg;
}

namespace {

// The entries of a registry that read which no start may keep: an id that is no workspace id
// (not "default" nor a UUID: it would reach a path outside workspaces/), or one an earlier entry
// has (one workspace listed twice: a rename would change one, a delete remove both).
std::vector<DroppedRegistryEntry> drop_unusable_entries(Registry& registry) {
  std::vector<DroppedRegistryEntry> dropped;
  std::vector<WorkspaceEntry> kept;
  for (auto& entry : registry.workspaces) {
    if (!is_valid_workspace_id(entry.id)) {
      dropped.push_back({std::move(entry), std::nullopt});
      continue;
    }
    auto first = std::ranges::find(kept, entry.id, &WorkspaceEntry::id);
    if (first != kept.end()) {
      dropped.push_back({std::move(entry), *first});
      continue;
    }
    kept.push_back(std::move(entry));
  }
  registry.workspaces = std::move(kept);
  return dropped;
}

bool is_kept_copy_name(std::string_view name) { return name.starts_with("workspaces.json.invalid"); }

// The folders under workspaces/ (workspaces and staging folders alike, by id) that a kept copy's
// text mentions: it does not parse, so an id anywhere in it counts.
std::vector<std::string> folders_mentioned(const std::filesystem::path& data_dir, std::string_view text) {
  std::set<std::string> ids;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(data_dir / "workspaces", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string id = it->path().filename().string();
    // Staging folders are noted by the bare id, the form remove_import_leftovers compares with.
    if (id.starts_with(kImportingPrefix)) id.erase(0, kImportingPrefix.size());
    // An empty id would be found in any text, so it is ruled out first.
    if (!id.empty() && text.find(id) != std::string_view::npos) ids.insert(std::move(id));
  }
  return {ids.begin(), ids.end()};
}

// The notes of the kept copies in the data folder, in name order: a noted one keeps its note
// (it is not read again), one kept in this start is noted from its text (`fresh`), any other is
// read once, bounded as the registry is. A note whose copy is gone goes with it.
std::vector<KeptRegistryCopy> note_kept_copies(const std::filesystem::path& data_dir, const Registry& registry,
                                               const std::map<std::string, std::string>& fresh) {
  std::vector<KeptRegistryCopy> notes;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(data_dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_kept_copy_name(name)) continue;
    auto noted = std::ranges::find(registry.kept_copies, name, &KeptRegistryCopy::file);
    if (noted != registry.kept_copies.end()) {
      notes.push_back(*noted);
      continue;
    }
    KeptRegistryCopy note{name, {}};
    if (auto made = fresh.find(name); made != fresh.end()) {
      note.folders = folders_mentioned(data_dir, made->second);
    } else if (auto text = read_regular_file(it->path(), kMaxRegistryBytes)) {
      note.folders = folders_mentioned(data_dir, *text);
    } else {
      log::warn(log::kWorkspaces, "nothing of the kept registry copy {} was read: it {}", it->path().string(),
                text.error().reason);
    }
    notes.push_back(std::move(note));
  }
  // Directory order isn't defined; sorting keeps the saved notes in the same order from one start
  // to the next.
  std::ranges::sort(notes, {}, &KeptRegistryCopy::file);
  return notes;
}

}  // namespace

// Returns a registry in every case: problems are logged and reported through `told`, which may be
// null. The result holds a "default" entry, and its active id is that of a listed workspace.
Registry load_registry_at_startup(const std::filesystem::path& data_dir, RegistryStartup* told) {
  auto path = data_dir / "workspaces.json";
  RegistryStartup startup;
  std::map<std::string, std::string> fresh;  // the copy kept in this start: its name and text
  Registry reg;
  std::optional<std::string> problem;
  std::string damaged;  // what read of a registry that didn't parse
  auto text = read_regular_file(path, kMaxRegistryBytes);
  // No file is the normal first start and not damage, so nothing is set aside or recovered.
  if (!text && text.error().kind == RegularFileError::Kind::Missing) {
    reg = default_registry();
  } else if (!text) {
    // Nothing of the file was read, so `damaged` stays empty and the recovery works from the
    // folders alone.
    problem = text.error().reason;
  } else if (auto parsed = registry_from_json_text(*text)) {
    reg = std::move(*parsed);
    startup.dropped = drop_unusable_entries(reg);
    for (const auto& drop : startup.dropped)
      log::warn(log::kWorkspaces, "dropped the entry {} (\"{}\") of {}: {}", drop.entry.id, drop.entry.name,
                path.string(), drop.first ? "its workspace is listed before it" : "its id is no workspace id");
  } else {
    problem = parsed.error().message();
    damaged = std::move(*text);
  }
  if (problem) {
    RegistryRecovery recovery{*problem, std::nullopt, {}, {}};
    log::warn(log::kWorkspaces, "{} isn't valid (it {}); putting back the workspaces found in its folder",
              path.string(), recovery.problem);
    // Comes before the save further down, which writes a new workspaces.json under the same name.
    if (auto kept = keep_invalid_registry(data_dir)) {
      log::warn(log::kWorkspaces, "kept the unreadable registry as {}", kept->string());
      // The name is taken before the next statement moves the path away.
      fresh.emplace(kept->filename().string(), damaged);
      recovery.kept = std::move(*kept);
    } else {
      recovery.keep_failure = kept.error().message();
      log::warn(log::kWorkspaces, "couldn't keep {} aside: {}", path.string(), recovery.keep_failure);
    }
    reg = recover_registry(data_dir, damaged);
    for (const auto& entry : reg.workspaces)
      if (entry.id != "default") recovery.recovered.push_back(entry);
    startup.recovery = std::move(recovery);
  }
  if (!reg.find("default")) reg.workspaces.insert(reg.workspaces.begin(), default_workspace_entry());
  // The active entry may have been dropped or never listed; the first one then takes over. front()
  // is valid because the line above makes sure there is an entry.
  if (!reg.find(reg.active)) reg.active = reg.workspaces.front().id;
  // After the damaged file was set aside, so that the new copy is listed, and before the save, so
  // that the notes reach the file.
  reg.kept_copies = note_kept_copies(data_dir, reg, fresh);
  // A failed write doesn't stop the start: the registry in memory is used and the failure is
  // logged.
  if (auto s = save_registry(reg, data_dir); !s)
    log::warn(log::kWorkspaces, "couldn't write {}: {}", path.string(), s.error().message());
  if (told) *told = std::move(startup);
  return reg;
}

namespace {

// Guards the claimed ids, which are shared by the whole process and not tied to one data folder.
std::mutex claims_mutex;
std::set<std::string>& claimed_ids() {
  static std::set<std::string> ids;
  return ids;
}

bool claimed(const std::string& id) {
  std::lock_guard lock(claims_mutex);
  return claimed_ids().contains(id);
}

}  // namespace

// The set is given id_, because the parameter has already been moved from. It holds an id once, so
// two live claims on the same id would both end with the first one destroyed.
StagingClaim::StagingClaim(std::string id) : id_(std::move(id)) {
  std::lock_guard lock(claims_mutex);
  claimed_ids().insert(id_);
}

// Runs on each way out of the owner's scope, so an early return on an error can't leave the id
// claimed.
StagingClaim::~StagingClaim() {
  std::lock_guard lock(claims_mutex);
  claimed_ids().erase(id_);
}

// Removes what unfinished creates and imports left under workspaces/ and returns the folders it
// removed. A folder goes only if it is staged or marked pending, and its id is neither named by
// the registry or a kept copy nor claimed by a running build.
std::vector<std::filesystem::path> remove_import_leftovers(const std::filesystem::path& data_dir,
                                                           const Registry& registry) {
  namespace fs = std::filesystem;
  std::vector<fs::path> removed;
  const fs::path root = data_dir / "workspaces";
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return removed;
  // A kept copy counts like the registry, since it may be the last record of a workspace. An empty
  // id, from a folder called by the bare prefix, counts as named and is left alone.
  auto named = [&](const std::string& id) {
    if (id.empty() || registry.find(id)) return true;
    for (const auto& copy : registry.kept_copies)
      if (std::ranges::find(copy.folders, id) != copy.folders.end()) return true;
    return false;
  };
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    // Separate from `ec`, which the loop tests: trouble with one folder must not end the walk over
    // the others.
    std::error_code item_ec;
    if (!fs::is_directory(fs::symlink_status(path, item_ec))) continue;
    const bool staging = name.starts_with(kImportingPrefix);
    const std::string id = staging ? name.substr(kImportingPrefix.size()) : name;
    // Of the folders with a final name, only one with the marker is unfinished. A workspace
    // without a marker is passed over by the next line, even if the registry doesn't list it.
    const bool pending = !staging && fs::exists(fs::symlink_status(path / kImportPendingMarker, item_ec));
    if (!staging && !pending) continue;
    if (named(id)) {
      // The registry was saved before the marker could go.
      if (pending) fs::remove(path / kImportPendingMarker, item_ec);
      continue;
    }
    if (claimed(id)) continue;
    // A folder that can't be removed is logged and left out of the result; it keeps its place on
    // disk for a later start to try again.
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
