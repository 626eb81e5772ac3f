/*
 * Carries out the workspace commands: listing, creating, renaming, switching and deleting, taking
 * a sign-in from the previous workspace to the open one, and copying pages, folders and widgets
 * between workspaces. The registry is read and changed under registry_mutex, and its changes are
 * saved before a command reports success. A copy first settles the source and its user in
 * copy_start, then the target in copy_target, and writes to the target in one transaction. Errors
 * leave as plain text through err.
 */
#include "workspace_commands.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "activation.h"
#include "auth/tokens.h"
#include "db/open.h"
#include "db/pool.h"
#include "db/query.h"
#include "duplicate.h"
#include "log.h"
#include "permissions.h"
#include "records.h"
#include "state.h"
#include "util/ids.h"
#include "util/time.h"

namespace drelva {
namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> err(std::string s) { return std::unexpected(std::move(s)); }
// Turns an AppError into the text that a command reports, so database and permission failures take
// the same way out as the messages written here.
std::unexpected<std::string> err(const AppError& e) { return std::unexpected(e.command_message()); }

// Takes registry_mutex itself, so it is called once the caller's own lock is gone. Commands that
// still hold the lock use registry_to_json directly.
ojson registry_copy(Backend& b) {
  std::lock_guard lock(b.registry_mutex);
  return registry_to_json(b.registry);
}

// Returns a shared pointer, so the state stays alive for the caller after the lock is released,
// even if another switch replaces it.
std::shared_ptr<const AppState> previous_workspace_state(const Backend& b) {
  std::shared_lock lock(b.state_mutex);
  return b.previous_state;
}

}  // namespace

CommandResult list_workspaces(Backend& b) { return registry_copy(b); }

// Replies with the whole registry, in which the new workspace is now listed.
CommandResult create_workspace(Backend& b, std::string_view raw_name) {
  auto name = validate_workspace_name(raw_name);
  if (!name) return err(name.error());
  std::string id = new_uuid();
  {
    // One lock covers the uniqueness check and the insertion, so two creations at once can't both
    // take the same name.
    std::lock_guard lock(b.registry_mutex);
    if (auto u = ensure_unique_workspace_name(b.registry.workspaces, *name, std::nullopt); !u) return err(u.error());
    auto dir = workspace_dir(b.data_dir, id);
    if (!dir) return err(dir.error());
    std::error_code ec;
    // The folder is made before the entry, so a failure here leaves the registry as it was. The
    // error_code form reports the failure instead of throwing; an existing folder is no error.
    fs::create_directories(*dir, ec);
    if (ec) return err(ec.message());
    b.registry.workspaces.push_back({id, *name, now_rfc3339(), std::nullopt});
    if (auto s = save_registry(b.registry, b.data_dir); !s) return err(s.error());
  }
  // Called after the block has released registry_mutex, and after the entry is saved under the id
  // that is passed.
  if (auto a = activate_workspace(b, id); !a) return err(a.error());
  return registry_copy(b);
}

CommandResult rename_workspace(Backend& b, std::string_view id, std::string_view raw_name) {
  auto name = validate_workspace_name(raw_name);
  if (!name) return err(name.error());
  // Held to the end, since e points into the registry's list and must not be used while another
  // command could change that list.
  std::lock_guard lock(b.registry_mutex);
  // The id goes along with the name, where creation has none to give.
  if (auto u = ensure_unique_workspace_name(b.registry.workspaces, *name, id); !u) return err(u.error());
  WorkspaceEntry* e = b.registry.find(id);
  if (!e) return err(kWorkspaceGoneMessage);
  e->name = *name;
  if (auto s = save_registry(b.registry, b.data_dir); !s) return err(s.error());
  return registry_to_json(b.registry);
}

// The registry is copied after the activation, so the reply shows the state the switch left.
CommandResult switch_workspace(Backend& b, std::string_view id) {
  if (auto a = activate_workspace(b, id); !a) return err(a.error());
  return registry_copy(b);
}

// Refuses the default and the active workspace, then takes the entry out, saves, and removes the
// folder last. The lock is held throughout, so the active id tested here is the one in force while
// the entry is erased.
CommandResult delete_workspace(Backend& b, std::string_view id) {
  std::lock_guard lock(b.registry_mutex);
  if (id == "default") return err("The original workspace can't be deleted.");
  if (id == b.registry.active) return err("Switch to another workspace before deleting this one.");
  auto& list = b.registry.workspaces;
  auto before = list.size();
  std::erase_if(list, [&](const WorkspaceEntry& e) { return e.id == id; });
  // An unchanged size means no entry had this id; the command ends before anything is saved or
  // removed.
  if (list.size() == before) return err(kWorkspaceGoneMessage);
  // Saved before the files go: if saving fails, the folder is still there.
  if (auto s = save_registry(b.registry, b.data_dir); !s) return err(s.error());
  // Ids that are not "default" or a UUID never name a folder, so nothing outside the data
  // folder can be removed here.
  if (auto dir = workspace_dir(b.data_dir, id)) {
    std::error_code ec;
    // remove_all removes a symbolic link itself, never what it points to.
    fs::remove_all(*dir, ec);
    // Only a warning, because the workspace is already out of the saved registry; the command
    // succeeds and the folder stays on disk.
    if (ec) log::warn(log::kWorkspaces, "couldn't remove {}: {}", dir->string(), ec.message());
  } else {
    log::warn(log::kWorkspaces, "couldn't remove the folder of {}: {}", std::string(id), dir.error());
  }
  return registry_to_json(b.registry);
}

// Gives the database of a listed workspace. The active one shares the pool that is already open;
// another is opened from its file. The shared pointer keeps the pool usable for the caller even if
// the workspace is switched meanwhile.
std::expected<std::shared_ptr<db::Pool>, std::string> open_workspace_pool(Backend& b, std::string_view id) {
  bool active;
  {
    // The lock covers only the lookup and the comparison; it is released before a database is
    // opened, so other commands don't wait for that.
    std::lock_guard lock(b.registry_mutex);
    if (!b.registry.find(id)) return err(kWorkspaceGoneMessage);
    active = b.registry.active == id;
  }
  if (active) {
    // An active workspace may have no state yet; then its database is opened from the file like
    // that of any other.
    if (auto st = current_workspace_state(b)) return st->db;
  }
  auto path = workspace_db_path(b.data_dir, id);
  if (!path) return err(path.error());
  return db::open_workspace_db(*path);
}

// Finds which user a copy acts as in this database: the one the token names, or the user called
// guest when there is no token. Returns that user's id, which the permission checks then use.
std::expected<std::string, std::string> verify_target_session(const db::Pool& pool, std::string_view secret,
                                                              const std::optional<std::string>& token) {
  auto conn = pool.get();
  if (!conn) return err(conn.error());
  if (token) {
    auto claims = verify_token(*token, secret);
    if (!claims) return err(claims.error());
    // A token can verify and still name an account that is not in this database, so the row is
    // looked up as well.
    auto found = db::exists(conn->db(), "SELECT 1 FROM users WHERE id = $1", claims->sub);
    if (!found) return err(found.error());
    if (!*found) return err("Your sign-in to that workspace has expired - open it and sign in again.");
    return claims->sub;
  }
  auto guest = db::query_one(conn->db(), "SELECT id FROM users WHERE username = $1",
                             [](const db::Row& r) { return r.text("id"); }, "guest");
  if (!guest) return err(guest.error());
  return *guest;
}

std::expected<void, std::string> ensure_not_demo(Backend& b, std::string_view id) {
  std::lock_guard lock(b.registry_mutex);
  // An id that is not in the registry passes; copy_target opens the pool next, and that step
  // reports the missing workspace.
  if (const auto* e = b.registry.find(id); e && e->demo) return err(kDemoReadOnlyMessage);
  return {};
}

// Finds or creates the signed-in account in the open workspace, brings its cloud session along,
// and replies with a new token. A null reply means there is nothing to carry, such as no previous
// workspace, an unusable token or a guest; an error means that a step failed.
CommandResult carry_session(Backend& b, std::string_view token) {
  auto prev = previous_workspace_state(b);
  auto cur = current_workspace_state(b);
  if (!prev || !cur) return ojson(nullptr);
  // The token was issued by the previous workspace, so it is checked with that workspace's secret.
  auto claims = verify_token(token, prev->jwt_secret);
  if (!claims) return ojson(nullptr);
  if (claims->username == "guest") return ojson(nullptr);

  // Filled inside a block, so the previous database's connection is let go before one of the open
  // workspace is taken.
  std::optional<User> user;
  {
    auto conn = prev->db->get();
    if (!conn) return err(conn.error());
    auto u = db::query_opt(conn->db(), "SELECT * FROM users WHERE id = $1", read_user, claims->sub);
    if (!u) return err(u.error());
    user = *u;
  }
  // The token outlived its account: no row, so nothing to carry.
  if (!user) return ojson(nullptr);

  // The account's id in the open workspace. It can differ from user->id, so from here on the
  // previous workspace is read by user->id and the open one is written by carried_id.
  std::string carried_id;
  {
    auto conn = cur->db->get();
    if (!conn) return err(conn.error());
    auto found = db::query_opt(
        conn->db(), "SELECT id FROM users WHERE username = $1 OR ($2 IS NOT NULL AND lower(email) = lower($3))",
        [](const db::Row& r) { return r.text("id"); }, user->username, user->email, user->email);
    if (!found) return err(found.error());
    if (*found) {
      carried_id = **found;
      auto r = db::exec(conn->db(), "UPDATE users SET password_hash = $1, email = COALESCE(email, $2) WHERE id = $3",
                        user->password_hash, user->email, carried_id);
      if (!r) return err(r.error());
    } else {
      carried_id = new_uuid();
      auto r = db::exec(conn->db(),
                        "INSERT INTO users (id, username, password_hash, email, email_verified, created_at) "
                        "VALUES ($1, $2, $3, $4, 1, $5)",
                        carried_id, user->username, user->password_hash, user->email, now_rfc3339());
      if (!r) return err(r.error());
    }
  }

  // Copied out under the previous state's mutex and stored under the current one's. The two are
  // never held together, so no locking order between them is needed.
  std::optional<std::string> cloud;
  {
    std::lock_guard lock(prev->cloud_tokens_mutex);
    auto it = prev->cloud_tokens.find(user->id);
    if (it != prev->cloud_tokens.end()) cloud = it->second;
  }
  if (cloud) {
    {
      std::lock_guard lock(cur->cloud_tokens_mutex);
      cur->cloud_tokens[carried_id] = *cloud;
    }
    // The expiry is kept in the database, not beside the token in memory, so it needs its own
    // read.
    std::optional<std::string> expires;
    {
      auto conn = prev->db->get();
      if (!conn) return err(conn.error());
      auto e = db::query_opt(conn->db(), "SELECT expires_at FROM cloud_sessions WHERE user_id = $1",
                             [](const db::Row& r) { return r.text("expires_at"); }, user->id);
      if (!e) return err(e.error());
      expires = *e;
    }
    // Without a stored expiry the token is carried in memory only, and no session row is written.
    if (expires) {
      auto conn = cur->db->get();
      if (!conn) return err(conn.error());
      if (auto s = store_cloud_session(conn->db(), cur->api_key_secret, carried_id, *cloud, *expires); !s)
        return err(s.error());
    }
  }

  // The carried name is the target account's own, so the new token names who it signs in.
  std::string username = user->username;
  {
    auto conn = cur->db->get();
    if (!conn) return err(conn.error());
    auto n = db::query_one(conn->db(), "SELECT username FROM users WHERE id = $1",
                           [](const db::Row& r) { return r.text("username"); }, carried_id);
    if (!n) return err(n.error());
    username = *n;
  }
  // Keeps the old expiry, so carrying a session doesn't lengthen it. Signing with the open
  // workspace's secret is what lets that workspace verify the token.
  Claims out{carried_id, username, claims->exp};
  ojson reply = ojson::object();
  reply["token"] = encode_token(cur->jwt_secret, out);
  return reply;
}

// Returns a flat list ordered by name, not a tree: a reader links the folders through parent_id,
// which is null at the top level.
CommandResult list_workspace_folders(Backend& b, std::string_view id) {
  auto pool = open_workspace_pool(b, id);
  if (!pool) return err(pool.error());
  auto conn = (*pool)->get();
  if (!conn) return err(conn.error());
  auto rows = db::query_all(conn->db(), "SELECT id, name, parent_id FROM folders ORDER BY name", read_folder_entry);
  if (!rows) return err(rows.error());
  ojson a = ojson::array();
  for (const auto& f : *rows) {
    ojson o = ojson::object();
    o["id"] = f.id;
    o["name"] = f.name;
    o["parent_id"] = f.parent_id ? ojson(*f.parent_id) : ojson(nullptr);
    a.push_back(std::move(o));
  }
  return a;
}

namespace {

// What a copy needs from its source side. source_user is an id in the source database and may mean
// nothing in the target; holding state keeps its secret and pool alive through the copy.
struct CopyContext {
  std::shared_ptr<const AppState> state;
  std::shared_ptr<db::Pool> source;
  std::string source_user;
};

std::expected<CopyContext, std::string> copy_start(Backend& b, const CopySource& c) {
  CopyContext ctx;
  ctx.state = current_workspace_state(b);
  if (!ctx.state) return err("The workspace isn't open yet.");
  if (c.source_workspace_id) {
    auto p = open_workspace_pool(b, *c.source_workspace_id);
    if (!p) return err(p.error());
    ctx.source = *p;
  } else {
    // No source workspace given means copying from the open one, through its own pool.
    ctx.source = ctx.state->db;
  }
  auto u = verify_target_session(*ctx.source, ctx.state->jwt_secret, c.token);
  if (!u) return err(u.error());
  ctx.source_user = *u;
  return ctx;
}

// The receiving side's pool, with the id of the user who acts there.
struct Target {
  std::shared_ptr<db::Pool> pool;
  std::string user;
};

std::expected<Target, std::string> copy_target(Backend& b, const CopyContext& ctx, const CopySource& c) {
  // Asked first, so a read-only demo workspace is refused before its database is opened.
  if (auto d = ensure_not_demo(b, c.workspace_id); !d) return err(d.error());
  auto p = open_workspace_pool(b, c.workspace_id);
  if (!p) return err(p.error());
  auto u = verify_target_session(**p, ctx.state->jwt_secret, c.target_token);
  if (!u) return err(u.error());
  return Target{*p, *u};
}

// Run before the transaction, so a missing folder gives this message rather than a failed insert.
std::expected<void, std::string> target_folder_exists(const db::Pool& pool, std::string_view folder_id) {
  auto conn = pool.get();
  if (!conn) return err(conn.error());
  auto f = db::exists(conn->db(), "SELECT id FROM folders WHERE id = $1", folder_id);
  if (!f) return err(f.error());
  if (!*f) return err("That folder no longer exists.");
  return {};
}

}  // namespace

CommandResult copy_page_to_workspace(Backend& b, const CopySource& c, std::string_view page_id,
                                     std::string_view folder_id) {
  auto ctx = copy_start(b, c);
  if (!ctx) return err(ctx.error());
  // Read access is settled on the source before the target is looked at, so a page the user can't
  // read ends the command early.
  if (auto a = require_page_access(*ctx->source, page_id, ctx->source_user, AccessLevel::Read); !a)
    return err(a.error());
  auto target = copy_target(b, *ctx, c);
  if (!target) return err(target.error());
  if (auto f = target_folder_exists(*target->pool, folder_id); !f) return err(f.error());
  auto conn = target->pool->get();
  if (!conn) return err(conn.error());
  auto tx = db::Tx::begin(*conn);
  if (!tx) return err(tx.error());
  // Reads through the source pool and writes through the target's open transaction, so nothing of
  // the page is kept unless the commit below succeeds.
  auto id = copy_page_into_folder(*ctx->source, page_id, *tx, folder_id, target->user);
  if (!id) return err(id.error());
  if (auto cm = tx->commit(); !cm) return err(cm.error());
  return ojson(*id);
}

// Copies a folder with its subfolders and the pages the source user may read; other pages are left
// out without an error, though their folders are still created. A missing parent_id puts the copy
// at the top level.
CommandResult copy_folder_to_workspace(Backend& b, const CopySource& c, std::string_view folder_id,
                                       const std::optional<std::string>& parent_id) {
  auto ctx = copy_start(b, c);
  if (!ctx) return err(ctx.error());
  std::set<std::string> readable;
  {
    // The ids are gathered first and the connection is let go, because the access checks that
    // follow are handed the pool.
    std::vector<std::string> ids;
    {
      auto conn = ctx->source->get();
      if (!conn) return err(conn.error());
      auto all = db::query_all(conn->db(), "SELECT id FROM pages", [](const db::Row& r) { return r.text("id"); });
      if (!all) return err(all.error());
      ids = std::move(*all);
    }
    for (const auto& id : ids)
      if (require_page_access(*ctx->source, id, ctx->source_user, AccessLevel::Read)) readable.insert(id);
  }
  auto target = copy_target(b, *ctx, c);
  if (!target) return err(target.error());
  if (parent_id)
    if (auto f = target_folder_exists(*target->pool, *parent_id); !f) return err(f.error());

  auto conn = target->pool->get();
  if (!conn) return err(conn.error());
  auto tx = db::Tx::begin(*conn);
  if (!tx) return err(tx.error());

  // Read once, before the first insert. A copy placed inside the folder being copied therefore
  // doesn't meet its own new folders and go on without end.
  std::vector<Folder> folders;
  {
    auto sconn = ctx->source->get();
    if (!sconn) return err(sconn.error());
    auto all = db::query_all(sconn->db(), "SELECT * FROM folders", read_folder);
    if (!all) return err(all.error());
    folders = std::move(*all);
  }
  auto top = std::find_if(folders.begin(), folders.end(), [&](const Folder& f) { return f.id == folder_id; });
  if (top == folders.end()) return err("folder not found");

  // A folder waiting to be copied. source points into folders, so that vector must not change
  // while items are on the stack.
  struct Item {
    std::string new_id;
    const Folder* source;
    std::optional<std::string> parent;
  };
  std::string now = now_rfc3339();
  std::string top_id = new_uuid();
  // The top folder's id is made up front because it is also the reply. A child is pushed only
  // after its parent is inserted, so a parent_id refers to a row that already exists.
  std::vector<Item> stack{{top_id, &*top, parent_id}};
  size_t count = 0;
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    // In a proper tree each folder comes up once at most, so a higher count means a loop. With two
    // folders that are each other's parent, the third item stops the walk, before any commit.
    if (++count > folders.size()) return err("the folders loop back on themselves");
    auto ins = db::exec(tx->db(),
                        "INSERT INTO folders (id, name, parent_id, color, created_at, updated_at) VALUES ($1, $2, $3, "
                        "$4, $5, $6)",
                        item.new_id, item.source->name, item.parent, item.source->color, now, now);
    if (!ins) return err(ins.error());
    std::vector<std::string> pages;
    {
      auto sconn = ctx->source->get();
      if (!sconn) return err(sconn.error());
      // Read folder by folder, with the connection let go before the pages are copied.
      auto p = db::query_all(sconn->db(), "SELECT id FROM pages WHERE folder_id = $1 ORDER BY name",
                             [](const db::Row& r) { return r.text("id"); }, item.source->id);
      if (!p) return err(p.error());
      pages = std::move(*p);
    }
    for (const auto& pid : pages) {
      if (!readable.count(pid)) continue;
      // item.new_id is the folder just inserted through the same transaction, so the page lands in
      // the copy and not in the source folder.
      auto copied = copy_page_into_folder(*ctx->source, pid, *tx, item.new_id, target->user);
      if (!copied) return err(copied.error());
    }
    for (const auto& f : folders)
      if (f.parent_id && *f.parent_id == item.source->id) stack.push_back({new_uuid(), &f, item.new_id});
  }
  // One commit for the whole tree: an error in any folder or page returns before it, so no partial
  // tree is stored.
  if (auto cm = tx->commit(); !cm) return err(cm.error());
  return ojson(top_id);
}

// Needs Read on the page the widget is on and Write on the page that receives it. The widget and
// its text, if it has one, are then copied in one transaction.
CommandResult copy_widget_to_workspace(Backend& b, const CopySource& c, std::string_view widget_id,
                                       std::string_view page_id) {
  auto ctx = copy_start(b, c);
  if (!ctx) return err(ctx.error());
  // Rights belong to pages, so the widget's page has to be found before access can be checked.
  std::string source_page;
  {
    auto conn = ctx->source->get();
    if (!conn) return err(conn.error());
    auto p = db::query_opt(conn->db(), "SELECT page_id FROM widgets WHERE id = $1",
                           [](const db::Row& r) { return r.text("page_id"); }, widget_id);
    if (!p) return err(p.error());
    if (!*p) return err("That widget no longer exists.");
    source_page = **p;
  }
  if (auto a = require_page_access(*ctx->source, source_page, ctx->source_user, AccessLevel::Read); !a)
    return err(a.error());
  auto target = copy_target(b, *ctx, c);
  if (!target) return err(target.error());
  if (auto a = require_page_access(*target->pool, page_id, target->user, AccessLevel::Write); !a)
    return err(a.error());

  auto conn = target->pool->get();
  if (!conn) return err(conn.error());
  auto tx = db::Tx::begin(*conn);
  if (!tx) return err(tx.error());
  std::optional<Widget> widget;
  std::optional<Text> text;
  {
    auto sconn = ctx->source->get();
    if (!sconn) return err(sconn.error());
    auto w = db::query_opt(sconn->db(), "SELECT * FROM widgets WHERE id = $1", read_widget, widget_id);
    if (!w) return err(w.error());
    // The first lookup gave only the page, and the widget may have been deleted since then, so it
    // is tested again.
    if (!*w) return err("widget not found");
    widget = **w;
  }
  // Read through the transaction that inserts the copy. On an empty page MAX + 1 is NULL and
  // COALESCE gives 0; with indexes 0, 1 and 4 the copy gets 5 and comes last.
  auto order = db::query_one(
      tx->db(), "SELECT COALESCE(MAX(order_index) + 1, 0) AS n FROM widgets WHERE page_id = $1",
      [](const db::Row& r) { return r.i64("n"); }, page_id);
  if (!order) return err(order.error());
  {
    auto sconn = ctx->source->get();
    if (!sconn) return err(sconn.error());
    auto t = db::query_opt(sconn->db(), "SELECT * FROM texts WHERE widget_id = $1", read_text, widget_id);
    if (!t) return err(t.error());
    // Stays empty for a widget without a texts row; the copy is then given a null pointer instead
    // of a text.
    text = *t;
  }
  auto id = copy_widget_into_page(*tx, page_id, *widget, text ? &*text : nullptr, *order, now_rfc3339());
  if (!id) return err(id.error());
  if (auto cm = tx->commit(); !cm) return err(cm.error());
  return ojson(*id);
}

}  // namespace drelva
