/*
 * Creates, renames, switches, lists and deletes workspaces, and copies pages, folders, widgets and
 * a sign-in between their databases. The registry inside Backend is shared state that is read and
 * changed under registry_mutex; a new workspace's database is built with that lock released, and
 * the name is then checked again. The three copies share one path: copy_start finds the source
 * pool and user, the source's access rules are applied, copy_target refuses demos and finds the
 * target user, and one transaction on the target writes the rows. Errors travel out through TRY,
 * so the order of the checks decides which refusal the user reads.
 */
#include "desktop/workspace_commands.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <system_error>

#include <sys/stat.h>

#include <fmt/format.h>

#include "desktop/activation.h"
#include "auth/tokens.h"
#include "db/open.h"
#include "db/pool.h"
#include "db/query.h"
#include "domain/duplicate.h"
#include "base/log.h"
#include "domain/pages.h"
#include "domain/permissions.h"
#include "domain/records.h"
#include "domain/state.h"
#include "util/crash_point.h"
#include "util/fs.h"
#include "util/ids.h"
#include "util/time.h"

namespace drelva {
namespace fs = std::filesystem;

namespace {

// The commands' own refusals: the text is what the user reads.
std::unexpected<AppError> refuse(std::string text) { return fail(AppError::bad_request(std::move(text))); }

// Takes registry_mutex itself, so it is for callers that don't hold it. rename_workspace and
// delete_workspace reply with registry_to_json under the lock they already have.
ojson registry_copy(Backend& backend) {
  std::lock_guard lock(backend.registry_mutex);
  return registry_to_json(backend.registry);
}

// The lock covers just the copy of the pointer. The returned shared_ptr then keeps that state
// alive, even if another activation replaces it meanwhile.
std::shared_ptr<const AppState> previous_workspace_state(const Backend& backend) {
  std::shared_lock lock(backend.state_mutex);
  return backend.previous_state;
}

// Reads the registry without locking: the caller holds registry_mutex, so the file gets the same
// list the caller just changed.
Status save(const Backend& backend) { return save_registry(backend.registry, backend.data_dir); }

}  // namespace

CommandResult list_workspaces(Backend& backend) { return registry_copy(backend); }

namespace {

// A failed removal is logged and not returned, so the caller can still answer with the error that
// made it give up.
void remove_folder(const fs::path& dir) {
  std::error_code error;
  fs::remove_all(dir, error);
  if (error) log::warn(log::kWorkspaces, "couldn't remove {}: {}", dir.string(), error.message());
}

// The new workspace's folder with its database, built under the staging name and marked pending
// as an import's is, so whatever a crash leaves is removed by the next start
// (remove_import_leftovers). Any failure removes the folder. The database is closed on return.
Status build_staging_folder(const fs::path& staging) {
  std::error_code error;
  fs::create_directories(staging.parent_path(), error);
  if (error)
    return fail(AppError::internal(fmt::format("couldn't create {}: {}", staging.parent_path().string(), error.message())));
  // mkdir fails when the folder already exists, where create_directories would accept it. Past
  // this line the folder is therefore one made here, and removing it on failure can't take anyone
  // else's files. Mode 0700 keeps it to the owner.
  if (::mkdir(staging.c_str(), 0700) != 0)
    return fail(AppError::internal(fmt::format("couldn't create {}: {}", staging.string(), std::strerror(errno))));
  // The steps run in a lambda because TRY returns from the enclosing function: here it ends the
  // lambda alone, and the removal below sees every failure among them.
  auto built = [&]() -> Status {
    // The marker goes in before the database and moves along with the folder, so the folder still
    // counts as unfinished once it carries its final name.
    TRY_MAP(atomic_write(staging / kImportPendingMarker, "", std::nullopt, 0600), AppError::internal);
    crash_point("create-staged");
    TRY(db::open_workspace_db(staging / "data.db"));
    return {};
  }();
  if (!built) remove_folder(staging);
  return built;
}

}  // namespace

CommandResult create_workspace(Backend& backend, std::string_view raw_name) {
  auto name = TRY(validate_workspace_name(raw_name));
  std::string id = new_uuid();
  {
    // An early refusal, so that no database is built for a name already taken. The lock ends with
    // this block, which leaves the registry free during the slow part.
    std::lock_guard lock(backend.registry_mutex);
    TRY(ensure_unique_workspace_name(backend.registry.workspaces, name, std::nullopt));
  }
  auto dir = TRY(workspace_dir(backend.data_dir, id));
  // Staging sits beside the final folder, under the same parent, so that the later rename is a
  // plain change of name and not a move between file systems.
  const fs::path staging = dir.parent_path() / (std::string(kImportingPrefix) + id);
  // Held until this function returns. While the folder is staged, or renamed but not yet
  // registered, the claim makes remove_import_leftovers pass it over.
  StagingClaim claim(id);
  TRY(build_staging_folder(staging));
  {
    std::lock_guard lock(backend.registry_mutex);
    // Again: another create may have taken the name while this one was built.
    if (auto unique = ensure_unique_workspace_name(backend.registry.workspaces, name, std::nullopt); !unique) {
      remove_folder(staging);
      return std::unexpected(unique.error());
    }
    // The finished folder appears under its final name in one step. From here on a failure has to
    // remove `dir`, since `staging` no longer exists.
    if (::rename(staging.c_str(), dir.c_str()) != 0) {
      std::string why = std::strerror(errno);
      remove_folder(staging);
      return fail(AppError::internal(fmt::format("couldn't move {} into place: {}", staging.string(), why)));
    }
    // The rename is synced before the registry is written, so that a saved entry doesn't name a
    // folder which a power loss could take back.
    sync_folder(dir.parent_path());
    crash_point("create-renamed");
    // The entry is added in memory first because save writes the registry as it stands. If the
    // write fails, both the entry and the folder are taken back, and memory matches the file
    // again.
    backend.registry.workspaces.push_back({id, name, now_rfc3339(), std::nullopt});
    if (auto saved = save(backend); !saved) {
      backend.registry.remove(id);
      remove_folder(dir);
      return std::unexpected(saved.error());
    }
  }
  crash_point("create-registered");
  std::error_code error;
  // The marker may go only after the save. If the process dies in between, or this removal fails,
  // the next start finds a registered id with a marker and removes just the marker, which is why
  // the error is ignored.
  fs::remove(dir / kImportPendingMarker, error);
  // Runs with the registry lock released. If it fails, the error is returned but the workspace
  // stays registered and can be switched to later.
  TRY(activate_workspace(backend, id));
  return registry_copy(backend);
}

// The workspace's own id is left out of the name check, so changing "Notes" to "notes" is allowed.
// One lock spans the check, the change and the save, so no other command can take the name in
// between.
CommandResult rename_workspace(Backend& backend, std::string_view id, std::string_view raw_name) {
  auto name = TRY(validate_workspace_name(raw_name));
  std::lock_guard lock(backend.registry_mutex);
  TRY(ensure_unique_workspace_name(backend.registry.workspaces, name, id));
  WorkspaceEntry* entry = backend.registry.find(id);
  if (!entry) return refuse(kWorkspaceGoneMessage);
  entry->name = name;
  TRY(save(backend));
  return registry_to_json(backend.registry);
}

CommandResult switch_workspace(Backend& backend, std::string_view id) {
  TRY(activate_workspace(backend, id));
  return registry_copy(backend);
}

// The lock is held to the end, so the comparison with the active id still holds when the folder is
// removed. "default" is refused first, whether or not it is active.
CommandResult delete_workspace(Backend& backend, std::string_view id) {
  std::lock_guard lock(backend.registry_mutex);
  if (id == "default") return refuse("The original workspace can't be deleted.");
  if (id == backend.registry.active) return refuse("Switch to another workspace before deleting this one.");
  auto& list = backend.registry.workspaces;
  auto before = list.size();
  // An unknown id erases nothing, and the unchanged size is what reveals it.
  std::erase_if(list, [&](const WorkspaceEntry& entry) { return entry.id == id; });
  if (list.size() == before) return refuse(kWorkspaceGoneMessage);
  // The registry is saved before the files go: a crash in between leaves a folder without an
  // entry, not an entry without its database. For the same reason a failed removal below is just a
  // warning.
  TRY(save(backend));
  // Ids that are not "default" or a UUID never name a folder, so nothing outside the data
  // folder can be removed here.
  if (auto dir = workspace_dir(backend.data_dir, id)) {
    std::error_code error;
    // remove_all removes a symbolic link itself, never what it points to.
    fs::remove_all(*dir, error);
    if (error) log::warn(log::kWorkspaces, "couldn't remove {}: {}", dir->string(), error.message());
  } else {
    log::warn(log::kWorkspaces, "couldn't remove the folder of {}: {}", std::string(id), dir.error().message());
  }
  return registry_to_json(backend.registry);
}

// The id must be registered, which is checked under the lock; the database itself is opened after
// the lock is released.
Result<std::shared_ptr<db::Pool>> open_workspace_pool(Backend& backend, std::string_view id) {
  bool active;
  {
    std::lock_guard lock(backend.registry_mutex);
    if (!backend.registry.find(id)) return refuse(kWorkspaceGoneMessage);
    active = backend.registry.active == id;
  }
  // The active workspace shares the pool it already has. If its state isn't open yet, the code
  // falls through and opens the file like that of any other workspace.
  if (active) {
    if (auto state = current_workspace_state(backend)) return state->db;
  }
  auto path = TRY(workspace_db_path(backend.data_dir, id));
  return db::open_workspace_db(path);
}

// `secret` must be the one the token was signed with; the copy commands pass the current
// workspace's for both sides. A valid signature isn't enough: the user must also exist in this
// pool's database, since a token can verify and still name someone this workspace doesn't have.
Result<std::string> verify_target_session(const db::Pool& pool, std::string_view secret,
                                          const std::optional<std::string>& token) {
  auto conn = TRY(pool.get());
  if (token) {
    auto claims = TRY(verify_token(*token, secret));
    if (!TRY(db::exists(conn.db(), "SELECT 1 FROM users WHERE id = $1", claims.sub)))
      return refuse("Your sign-in to that workspace has expired - open it and sign in again.");
    return claims.sub;
  }
  return db::query_one(conn.db(), "SELECT id FROM users WHERE username = $1",
                       [](const db::Row& row) { return row.text("id"); }, "guest");
}

// An id that isn't registered passes here. In copy_target the open_workspace_pool call that
// follows refuses it with its own message.
Status ensure_not_demo(Backend& backend, std::string_view id) {
  std::lock_guard lock(backend.registry_mutex);
  if (const auto* entry = backend.registry.find(id); entry && entry->demo) return refuse(kDemoReadOnlyMessage);
  return {};
}

// Signs the user of the previously open workspace in to the current one and answers a new token.
// With nothing to carry the answer is null and not an error: a state is absent, the token doesn't
// verify, the user is the guest, or the user's row is gone.
CommandResult carry_session(Backend& backend, std::string_view token) {
  auto previous = previous_workspace_state(backend);
  auto current = current_workspace_state(backend);
  if (!previous || !current) return ojson(nullptr);
  // The token was issued by the workspace being left, so it is checked with that workspace's
  // secret; the new one is signed with the current secret.
  auto claims = verify_token(token, previous->jwt_secret);
  if (!claims) return ojson(nullptr);
  if (claims->username == "guest") return ojson(nullptr);

  std::optional<User> user;
  {
    auto conn = TRY(previous->db->get());
    user = TRY(db::query_opt(conn.db(), "SELECT * FROM users WHERE id = $1", read_user, claims->sub));
  }
  if (!user) return ojson(nullptr);

  std::string carried_id;
  {
    auto conn = TRY(current->db->get());
    auto found = TRY(db::query_opt(
        conn.db(), "SELECT id FROM users WHERE username = $1 OR ($2 IS NOT NULL AND lower(email) = lower($3))",
        [](const db::Row& row) { return row.text("id"); }, user->username, user->email, user->email));
    if (found) {
      carried_id = *found;
      // COALESCE keeps the email the account already has: one with NULL takes the carried address,
      // one with an address keeps it.
      TRY(db::exec(conn.db(), "UPDATE users SET password_hash = $1, email = COALESCE(email, $2) WHERE id = $3",
                   user->password_hash, user->email, carried_id));
    } else {
      // The new account gets its own id, so from here user->id belongs to the previous database
      // and carried_id to the current one. Mixing them up would look up or store rows for the
      // wrong user.
      carried_id = new_uuid();
      TRY(db::exec(conn.db(),
                   "INSERT INTO users (id, username, password_hash, email, email_verified, created_at) "
                   "VALUES ($1, $2, $3, $4, 1, $5)",
                   carried_id, user->username, user->password_hash, user->email, now_rfc3339()));
    }
  }

  std::optional<std::string> cloud;
  {
    // The token is copied out under the previous state's lock and stored under the current
    // state's. The two locks are never held together, so they need no fixed order.
    std::lock_guard lock(previous->cloud_tokens_mutex);
    auto it = previous->cloud_tokens.find(user->id);
    if (it != previous->cloud_tokens.end()) cloud = it->second;
  }
  if (cloud) {
    {
      std::lock_guard lock(current->cloud_tokens_mutex);
      current->cloud_tokens[carried_id] = *cloud;
    }
    std::optional<std::string> expires;
    {
      auto conn = TRY(previous->db->get());
      expires = TRY(db::query_opt(conn.db(), "SELECT expires_at FROM cloud_sessions WHERE user_id = $1",
                                  [](const db::Row& row) { return row.text("expires_at"); }, user->id));
    }
    // Without a stored session in the previous database there is no expiry to carry, and the cloud
    // token then lives in the current state's memory alone.
    if (expires) {
      auto conn = TRY(current->db->get());
      TRY(store_cloud_session(conn.db(), current->api_key_secret, carried_id, *cloud, *expires));
    }
  }

  // The carried name is the target account's own, so the new token names who it signs in.
  std::string username;
  {
    auto conn = TRY(current->db->get());
    username = TRY(db::query_one(conn.db(), "SELECT username FROM users WHERE id = $1",
                                 [](const db::Row& row) { return row.text("username"); }, carried_id));
  }
  // The expiry is taken over from the old token, so switching workspaces doesn't lengthen a
  // sign-in.
  Claims carried{carried_id, username, claims->exp};
  ojson reply = ojson::object();
  reply["token"] = encode_token(current->jwt_secret, carried);
  return reply;
}

// The list is flat and sorted by name, so a folder may come before its parent. A reader has to
// link parent_id after reading the whole list; null marks a top-level folder.
CommandResult list_workspace_folders(Backend& backend, std::string_view id) {
  auto pool = TRY(open_workspace_pool(backend, id));
  auto conn = TRY(pool->get());
  auto rows =
      TRY(db::query_all(conn.db(), "SELECT id, name, parent_id FROM folders ORDER BY name", read_folder_entry));
  ojson list = ojson::array();
  for (const auto& folder : rows) {
    ojson entry = ojson::object();
    entry["id"] = folder.id;
    entry["name"] = folder.name;
    entry["parent_id"] = folder.parent_id ? ojson(*folder.parent_id) : ojson(nullptr);
    list.push_back(std::move(entry));
  }
  return list;
}

namespace {

// The copy's source: the current workspace's state, the source pool and its signed-in user.
struct CopyContext {
  std::shared_ptr<const AppState> state;
  std::shared_ptr<db::Pool> source;
  std::string source_user;
};

// Without a source workspace id the copy comes from the current workspace. An open current state
// is needed in either case, because its secret verifies the tokens.
Result<CopyContext> copy_start(Backend& backend, const CopySource& source) {
  CopyContext context;
  context.state = current_workspace_state(backend);
  if (!context.state) return refuse("The workspace isn't open yet.");
  context.source = source.source_workspace_id ? TRY(open_workspace_pool(backend, *source.source_workspace_id))
                                              : context.state->db;
  context.source_user = TRY(verify_target_session(*context.source, context.state->jwt_secret, source.token));
  return context;
}

struct Target {
  std::shared_ptr<db::Pool> pool;
  std::string user;
};

// A demo is refused before its database is opened.
Result<Target> copy_target(Backend& backend, const CopyContext& context, const CopySource& source) {
  TRY(ensure_not_demo(backend, source.workspace_id));
  auto pool = TRY(open_workspace_pool(backend, source.workspace_id));
  auto user = TRY(verify_target_session(*pool, context.state->jwt_secret, source.target_token));
  return Target{pool, user};
}

// Takes the database and not the pool, so that it can run inside the caller's transaction and see
// what the write will see.
Status target_folder_exists(SQLite::Database& db, std::string_view folder_id) {
  if (!TRY(folder_exists(db, folder_id))) return refuse("That folder no longer exists.");
  return {};
}

std::string read_id(const db::Row& row) { return row.text("id"); }

Result<std::vector<std::string>> all_page_ids(const db::Pool& pool) {
  auto conn = TRY(pool.get());
  return db::query_all(conn.db(), "SELECT id FROM pages", read_id);
}

Result<std::vector<std::string>> folder_page_ids(const db::Pool& pool, std::string_view folder_id) {
  auto conn = TRY(pool.get());
  return db::query_all(conn.db(), "SELECT id FROM pages WHERE folder_id = $1 ORDER BY name", read_id, folder_id);
}

}  // namespace

// Read access is checked before the target is touched. The folder check shares the transaction
// with the insert, so the folder can't vanish between the two.
CommandResult copy_page_to_workspace(Backend& backend, const CopySource& source, std::string_view page_id,
                                     std::string_view folder_id) {
  auto context = TRY(copy_start(backend, source));
  TRY(require_page_access(*context.source, page_id, context.source_user, AccessLevel::Read));
  auto target = TRY(copy_target(backend, context, source));
  auto conn = TRY(target.pool->get());
  auto tx = TRY(db::Tx::begin(conn));
  TRY(target_folder_exists(tx.db(), folder_id));
  auto id = TRY(copy_page_into_folder(*context.source, page_id, tx, folder_id, target.user));
  TRY(tx.commit());
  return ojson(id);
}

// Copies the folder's subtree as planned by duplicate.h (each folder once); across workspaces only
// the pages the source user may read go along.
CommandResult copy_folder_to_workspace(Backend& backend, const CopySource& source, std::string_view folder_id,
                                       const std::optional<std::string>& parent_id) {
  auto context = TRY(copy_start(backend, source));
  // Collected before the transaction begins, so the target's write lock isn't held through a check
  // per page. A page the user may not read is skipped without an error, while its folder is still
  // copied.
  std::set<std::string> readable;
  for (const auto& id : TRY(all_page_ids(*context.source)))
    if (require_page_access(*context.source, id, context.source_user, AccessLevel::Read)) readable.insert(id);
  auto target = TRY(copy_target(backend, context, source));

  // The target's parent and depth are checked under the write lock the copy is written in.
  auto conn = TRY(target.pool->get());
  auto tx = TRY(db::Tx::begin(conn));
  if (parent_id) TRY(target_folder_exists(tx.db(), *parent_id));
  std::vector<Folder> folders;
  {
    auto source_conn = TRY(context.source->get());
    folders = TRY(db::query_all(source_conn.db(), "SELECT * FROM folders", read_folder));
  }
  auto top = std::find_if(folders.begin(), folders.end(), [&](const Folder& folder) { return folder.id == folder_id; });
  if (top == folders.end()) return refuse("folder not found");
  auto plan = plan_folder_copy(folders, *top, parent_id);
  // Refused before anything is inserted: folders whose parents form a ring have no end to copy to.
  if (plan.looped) return refuse("the folders loop back on themselves");
  TRY(check_folder_depth(tx.db(), parent_id, plan.levels));

  std::string now = now_rfc3339();
  for (const auto& copy : plan.folders) {
    TRY(insert_folder_copy(tx.db(), copy, now));
    // Pages are listed by the source folder's id and written under the new one. A page added after
    // `readable` was collected isn't in that set and stays behind.
    for (const auto& page_id : TRY(folder_page_ids(*context.source, copy.source->id)))
      if (readable.count(page_id)) TRY(copy_page_into_folder(*context.source, page_id, tx, copy.new_id, target.user));
  }
  TRY(tx.commit());
  return ojson(plan.folders.front().new_id);
}

// The widget is read first because its page_id is what the access check needs: reading is judged
// by the source page, writing by the target page.
CommandResult copy_widget_to_workspace(Backend& backend, const CopySource& source, std::string_view widget_id,
                                       std::string_view page_id) {
  auto context = TRY(copy_start(backend, source));
  std::optional<Widget> widget;
  {
    auto conn = TRY(context.source->get());
    widget = TRY(db::query_opt(conn.db(), "SELECT * FROM widgets WHERE id = $1", read_widget, widget_id));
  }
  if (!widget) return refuse("That widget no longer exists.");
  TRY(require_page_access(*context.source, widget->page_id, context.source_user, AccessLevel::Read));
  auto target = TRY(copy_target(backend, context, source));

  auto conn = TRY(target.pool->get());
  auto tx = TRY(db::Tx::begin(conn));
  TRY(require_page_access(tx.db(), page_id, target.user, AccessLevel::Write));
  // Read in the transaction that inserts the widget, so two pastes at once can't be given the same
  // place on the page.
  auto order = TRY(next_order_index(tx.db(), page_id));
  std::optional<Text> text;
  {
    auto source_conn = TRY(context.source->get());
    // The text is a row of its own that a widget may lack; the copy is then given a null pointer.
    text = TRY(db::query_opt(source_conn.db(), "SELECT * FROM texts WHERE widget_id = $1", read_text, widget_id));
  }
  auto id = TRY(copy_widget_into_page(tx, page_id, *widget, text ? &*text : nullptr, order, now_rfc3339()));
  TRY(tx.commit());
  return ojson(id);
}

}  // namespace drelva
