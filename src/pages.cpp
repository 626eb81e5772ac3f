/*
 * Stores folders and pages in the SQLite database and shapes them for the API, partly as JSON. The
 * folder tree comes from three flat queries that are joined in memory and then cut down to what
 * one user may see; a single page is fetched, checked for access and turned into a response with
 * its creator's details. Functions given a pool borrow a connection per step, and failures travel
 * back as Result values instead of exceptions. The overloads at the end take the application state
 * and the signed-in user's claims and pass on the state's pool.
 */
#include "pages.h"

#include <cstddef>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "db/pool.h"
#include "db/query.h"
#include "permissions.h"
#include "records.h"
#include "responses.h"
#include "state.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"

namespace drelva {

namespace {

// A missing value becomes JSON null, so the key is still present in the object and a reader need
// not tell "absent" from "empty".
ojson opt_json(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

}  // namespace

ojson folder_json(const Folder& f) {
  ojson j = ojson::object();
  j["id"] = f.id;
  j["name"] = f.name;
  j["parent_id"] = opt_json(f.parent_id);
  j["color"] = opt_json(f.color);
  j["created_at"] = f.created_at;
  j["updated_at"] = f.updated_at;
  return j;
}

ojson to_json(const PageSummary& p) {
  ojson j = ojson::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["access_level"] = p.access_level;
  j["color"] = opt_json(p.color);
  j["icon"] = opt_json(p.icon);
  return j;
}

// Calls the vector overload for the children, which calls this one for each node, so the recursion
// is as deep as the folders are nested; a folder without children yields an empty array and ends
// it.
ojson to_json(const FolderNode& n) {
  ojson j = ojson::object();
  j["id"] = n.id;
  j["name"] = n.name;
  j["parent_id"] = opt_json(n.parent_id);
  j["color"] = opt_json(n.color);
  ojson pages = ojson::array();
  for (const auto& p : n.pages) pages.push_back(to_json(p));
  j["pages"] = std::move(pages);
  j["children"] = to_json(n.children);
  return j;
}

// Keeps the order of the vector, which build_folder_tree has already sorted by name; no nodes give
// an empty array, not null.
ojson to_json(const std::vector<FolderNode>& nodes) {
  ojson a = ojson::array();
  for (const auto& n : nodes) a.push_back(to_json(n));
  return a;
}

// ---- folders ----

Result<Folder> load_folder(const db::Pool& pool, std::string_view folder_id) {
  auto conn = pool.get();
  if (!conn) return fail(conn.error());
  auto f = db::query_opt(conn->db(), "SELECT * FROM folders WHERE id = $1", read_folder, folder_id);
  if (!f) return fail(f.error());
  // Two layers: the outer result holds a failed query, the inner optional a row that was not
  // there. Only the second becomes "not found".
  if (!*f) return fail(AppError::not_found("folder not found"));
  return std::move(**f);
}

// The parent, when given, must exist before anything is written. The returned folder is the one
// assembled here, not read back from the table.
Result<Folder> insert_folder(const db::Pool& pool, const std::string& name,
                             const std::optional<std::string>& parent_id, const std::optional<std::string>& color) {
  // Only a blank name is refused; any other is stored as given, surrounding spaces included.
  if (is_blank(name)) return fail(AppError::bad_request("name is required"));
  if (parent_id) {
    auto parent = load_folder(pool, *parent_id);
    if (!parent) return fail(parent.error());
  }
  Folder f;
  f.id = new_uuid();
  f.name = name;
  f.parent_id = parent_id;
  f.color = color;
  f.created_at = now_rfc3339();
  // Copied instead of reading the clock again, so a new folder has equal times.
  f.updated_at = f.created_at;
  auto conn = pool.get();
  if (!conn) return fail(conn.error());
  auto r = db::exec(conn->db(),
                    "INSERT INTO folders (id, name, parent_id, color, created_at, updated_at) VALUES ($1, $2, $3, "
                    "$4, $5, $6)",
                    f.id, f.name, f.parent_id, f.color, f.created_at, f.updated_at);
  if (!r) return fail(r.error());
  return f;
}

namespace {

// A folder while the tree is being joined. Children are indexes into the same vector, so they stay
// valid when it grows or its elements move, which pointers would not.
struct TreeFolder {
  std::string id;
  std::string name;
  std::optional<std::string> parent_id;
  std::optional<std::string> color;
  size_t total = 0;                // pages stored in this folder
  std::vector<PageSummary> pages;  // the ones the user may open, by name
  std::vector<size_t> children;    // indexes, by name
};

// Walks the folders depth first and emits the nodes to show. It refers to the caller's vector,
// which must outlive it and keep its size during the walk, and visited needs one flag per folder.
struct TreeBuilder {
  std::vector<TreeFolder>& folders;
  std::vector<bool> visited;

  // Page counts of a whole subtree. total includes pages the user may not open, so a folder that
  // is really empty can be told from one that only looks empty to this user.
  struct Sums {
    size_t total = 0;
    size_t accessible = 0;
  };

  // Builds the node of folder i (when it is kept) and returns the page counts of its subtree.
  Sums build(size_t i, std::vector<FolderNode>& out) {
    // Set before the children are walked, so a chain leading back here finds the folder taken and
    // the recursion ends.
    visited[i] = true;
    TreeFolder& f = folders[i];
    // The counts are read first because the pages are moved out of f further down.
    Sums sums{f.total, f.pages.size()};
    FolderNode node;
    for (size_t c : f.children) {
      if (visited[c]) continue;  // a cycle in the stored tree: walk each folder once
      Sums s = build(c, node.children);
      sums.total += s.total;
      sums.accessible += s.accessible;
    }
    // Kept if the user may open a page somewhere below, or if the subtree holds no pages at all.
    // With 3 pages and 1 accessible it shows, with 0 pages it shows, with 3 pages and 0 accessible
    // it is dropped. Dropping it also drops child nodes already built: an empty subfolder beside a
    // hidden page vanishes with its parent.
    if (sums.accessible > 0 || sums.total == 0) {
      node.id = f.id;
      node.name = f.name;
      node.parent_id = f.parent_id;
      node.color = f.color;
      node.pages = std::move(f.pages);
      out.push_back(std::move(node));
    }
    // Returned for a dropped folder too; otherwise its parent would count no pages there and pass
    // for an empty folder.
    return sums;
  }
};

}  // namespace

// Gathers folders, pages and the user's access levels on one connection and joins them through
// hash maps, so the number of queries stays at three however large the tree is.
Result<std::vector<FolderNode>> build_folder_tree(const db::Pool& pool, std::string_view user_id) {
  auto conn = pool.get();
  if (!conn) return fail(conn.error());
  auto& dbh = conn->db();

  std::vector<TreeFolder> folders;
  std::unordered_map<std::string, size_t> folder_index;
  try {
    db::Stmt st(dbh, "SELECT * FROM folders ORDER BY name");
    while (st.step()) {
      db::Row r = st.row();
      TreeFolder f;
      f.id = r.text("id");
      f.name = r.text("name");
      f.parent_id = r.opt_text("parent_id");
      f.color = r.opt_text("color");
      // The size before the push is the index f is about to get. This must come before the move
      // below, which takes the id out of f.
      folder_index.emplace(f.id, folders.size());
      folders.push_back(std::move(f));
    }
  } catch (const std::exception& e) {
    // Stepping a statement reports errors by throwing; they are turned into a Result here so that
    // callers see one kind of failure.
    return fail(db::error_from(e));
  }

  struct PageRow {
    std::string id, folder_id, name;
    std::optional<std::string> color, icon;
  };
  auto pages = db::query_all(
      dbh, "SELECT id, folder_id, name, color, icon FROM pages ORDER BY name", [](const db::Row& r) {
        return PageRow{r.text("id"), r.text("folder_id"), r.text("name"), r.opt_text("color"), r.opt_text("icon")};
      });
  if (!pages) return fail(pages.error());

  std::unordered_map<std::string, std::string> access;
  try {
    db::Stmt st(dbh, "SELECT page_id, access_level FROM page_effective_access WHERE user_id = $1");
    st.bind_all(user_id);
    while (st.step()) {
      db::Row r = st.row();
      std::string level = r.text("access_level");
      auto [it, inserted] = access.try_emplace(r.text("page_id"), level);
      // A page can have several access rows and the strongest wins: "read" then "write" ends as
      // "write", while "write" then "read" stays "write" because try_emplace leaves an existing
      // entry alone.
      if (!inserted && level == "write") it->second = "write";
    }
  } catch (const std::exception& e) {
    return fail(db::error_from(e));
  }

  for (auto& p : *pages) {
    auto f = folder_index.find(p.folder_id);
    if (f == folder_index.end()) continue;
    TreeFolder& folder = folders[f->second];
    // Counted before the access check, so pages hidden from the user still enter total, which the
    // pruning in TreeBuilder depends on.
    ++folder.total;
    auto a = access.find(p.id);
    if (a == access.end()) continue;
    // Pages arrive in name order, so appending keeps each folder's list sorted. The row's strings
    // are moved out, which is why both lookups by p come earlier.
    folder.pages.push_back(PageSummary{std::move(p.id), std::move(p.name), a->second, std::move(p.color),
                                       std::move(p.icon)});
  }

  // Folders are in name order, so every group of children is too.
  std::vector<size_t> roots;
  for (size_t i = 0; i < folders.size(); ++i) {
    const auto& parent = folders[i].parent_id;
    if (!parent) {
      roots.push_back(i);
      continue;
    }
    auto p = folder_index.find(*parent);
    // A folder is attached only to a parent that was loaded, and only folders without a parent id
    // become roots, so anything not reachable from such a root stays out of the tree.
    if (p != folder_index.end()) folders[p->second].children.push_back(i);
  }

  TreeBuilder builder{folders, std::vector<bool>(folders.size(), false)};
  std::vector<FolderNode> top;
  for (size_t r : roots) builder.build(r, top);
  return top;
}

// Searches level by level with one query per folder and returns the given id first, then its
// children, then theirs: with B and C in A, and D in B, A comes first and D last. The starting id
// is not checked, so an unknown one returns just itself. Running on the caller's connection, it
// can take part in the caller's transaction.
Result<std::vector<std::string>> subtree_folder_ids(SQLite::Database& dbh, std::string_view folder_id) {
  std::vector<std::string> ids{std::string(folder_id)};
  std::unordered_set<std::string> seen{std::string(folder_id)};
  std::vector<std::string> level{std::string(folder_id)};
  while (!level.empty()) {
    std::vector<std::string> next;
    for (const auto& id : level) {
      auto children = db::query_all(dbh, "SELECT id FROM folders WHERE parent_id = $1",
                                    [](const db::Row& r) { return r.text("id"); }, id);
      if (!children) return fail(children.error());
      // An id already seen is not queued again, so a cycle in the stored parents cannot keep the
      // loop going. The set takes a copy, which leaves c free to be moved.
      for (auto& c : *children)
        if (seen.insert(c).second) next.push_back(std::move(c));
    }
    // Copied into the result before the next line moves the vector away.
    ids.insert(ids.end(), next.begin(), next.end());
    level = std::move(next);
  }
  return ids;
}

// ---- pages ----

Result<Page> fetch_page(const db::Pool& pool, std::string_view page_id) {
  // Reads the page without asking on whose behalf; load_page adds the access check.
  auto conn = pool.get();
  if (!conn) return fail(conn.error());
  auto p = db::query_opt(conn->db(), "SELECT * FROM pages WHERE id = $1", read_page, page_id);
  if (!p) return fail(p.error());
  if (!*p) return fail(AppError::not_found("page not found"));
  return std::move(**p);
}

namespace {

struct CreatorInfo {
  std::string name;
  std::optional<std::string> email;
};

// Picks the name to show for a creator: first name and surname, else the email, else the username.
Result<CreatorInfo> page_creator_info(const db::Pool& pool, std::string_view user_id) {
  auto conn = pool.get();
  if (!conn) return fail(conn.error());
  struct U {
    std::string username;
    std::optional<std::string> name, surname, email;
  };
  auto u = db::query_opt(
      conn->db(), "SELECT username, name, surname, email FROM users WHERE id = $1",
      [](const db::Row& r) {
        return U{r.text("username"), r.opt_text("name"), r.opt_text("surname"), r.opt_text("email")};
      },
      user_id);
  if (!u) return fail(u.error());
  // A creator whose user row is gone is not an error, so the page can still be shown.
  if (!*u) return CreatorInfo{"Unknown", std::nullopt};
  const U& row = **u;
  std::string joined;
  bool any = false;
  // The space goes only between parts that are present: "Ann" and "Lee" give "Ann Lee", "Ann"
  // alone gives "Ann". Two empty strings give a single space, which the blank test below rejects.
  for (const auto* part : {&row.name, &row.surname}) {
    if (!*part) continue;
    if (any) joined += ' ';
    joined += **part;
    any = true;
  }
  std::string display = !is_blank(joined) ? joined : (row.email ? *row.email : row.username);
  return CreatorInfo{std::move(display), row.email};
}

// The guest account is known by its username alone; a user who does not exist counts as no guest.
Result<bool> creator_is_guest(const db::Pool& pool, std::string_view user_id) {
  auto conn = pool.get();
  if (!conn) return fail(conn.error());
  auto name = db::query_opt(conn->db(), "SELECT username FROM users WHERE id = $1",
                            [](const db::Row& r) { return r.text("username"); }, user_id);
  if (!name) return fail(name.error());
  return *name && **name == "guest";
}

}  // namespace

// Does not decide whether the user may see the page: someone without any access level would be
// described with "read". Callers check access first, as load_page does.
Result<PageResponse> page_response(const db::Pool& pool, const Page& page, std::string_view user_id) {
  PageResponse r;
  r.is_creator = page.creator_id == user_id;
  // The creator has write access by definition here, without consulting the stored levels.
  if (r.is_creator) {
    r.my_access = "write";
  } else {
    auto level = effective_page_access(pool, page.id, user_id);
    if (!level) return fail(level.error());
    r.my_access = (*level && **level == AccessLevel::Write) ? "write" : "read";
  }
  auto info = page_creator_info(pool, page.creator_id);
  if (!info) return fail(info.error());
  auto guest = creator_is_guest(pool, page.creator_id);
  if (!guest) return fail(guest.error());
  r.id = page.id;
  r.folder_id = page.folder_id;
  r.name = page.name;
  r.creator_id = page.creator_id;
  r.created_at = page.created_at;
  r.updated_at = page.updated_at;
  r.visibility = page.visibility;
  r.read_only = page.read_only != 0;
  r.shared = page.shared;
  r.last_synced_at = page.last_synced_at;
  r.sync_error = page.sync_error;
  r.creator_name = std::move(info->name);
  r.creator_email = std::move(info->email);
  r.is_guest_page = *guest;
  r.color = page.color;
  r.icon = page.icon;
  return r;
}

// The page is fetched before the access check, so an unknown id answers "not found" and an
// existing page without access answers "forbidden".
Result<PageResponse> load_page(const db::Pool& pool, std::string_view page_id, std::string_view user_id) {
  auto page = fetch_page(pool, page_id);
  if (!page) return fail(page.error());
  auto level = require_page_access(pool, page_id, user_id, AccessLevel::Read);
  if (!level) return fail(level.error());
  return page_response(pool, *page, user_id);
}

Result<PageResponse> create_page_with_text(const db::Pool& pool, std::string_view folder_id,
                                           std::string_view creator_id, const std::string& name,
                                           const std::optional<std::string>& color,
                                           const std::optional<std::string>& icon) {
  if (is_blank(name)) return fail(AppError::bad_request("name is required"));
  {
    // The connection is confined to this block, so it is given up before the transaction below
    // asks the pool for one.
    auto conn = pool.get();
    if (!conn) return fail(conn.error());
    auto found = db::exists(conn->db(), "SELECT id FROM folders WHERE id = $1", folder_id);
    if (!found) return fail(found.error());
    if (!*found) return fail(AppError::not_found("folder not found"));
  }
  std::string page_id = new_uuid();
  // One clock reading serves the page, its widget, its text and the response, so all their times
  // agree.
  std::string now = now_rfc3339();
  {
    auto conn = pool.get();
    if (!conn) return fail(conn.error());
    // The three rows are written as one unit: each failure returns before the commit, so a page is
    // not left without its first widget. The order follows the references, page before widget
    // before text.
    auto tx = db::Tx::begin(*conn);
    if (!tx) return fail(tx.error());
    auto r = db::exec(tx->db(),
                      "INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at, color, icon) "
                      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
                      page_id, folder_id, name, creator_id, now, now, color, icon);
    if (!r) return fail(r.error());
    std::string widget_id = new_uuid();
    r = db::exec(tx->db(),
                 "INSERT INTO widgets (id, page_id, name, widget_type, order_index, column_span, row_span, "
                 "created_at, updated_at) VALUES ($1, $2, 'Rich Text', 'richtext', 0, 4, 3, $3, $4)",
                 widget_id, page_id, now, now);
    if (!r) return fail(r.error());
    r = db::exec(tx->db(), "INSERT INTO texts (widget_id, content, created_at, updated_at) VALUES ($1, '', $2, $3)",
                 widget_id, now, now);
    if (!r) return fail(r.error());
    auto c = tx->commit();
    if (!c) return fail(c.error());
  }
  // The page is already committed here, so an error from this lookup does not mean that nothing
  // was stored.
  auto info = page_creator_info(pool, creator_id);
  if (!info) return fail(info.error());
  PageResponse resp;
  resp.id = page_id;
  resp.folder_id = std::string(folder_id);
  resp.name = name;
  resp.creator_id = std::string(creator_id);
  resp.created_at = now;
  resp.updated_at = now;
  // The insert does not name the visibility, read_only and shared columns, so these literals have
  // to agree with the table's defaults.
  resp.visibility = "private";
  resp.read_only = false;
  resp.shared = false;
  resp.my_access = "write";
  resp.creator_name = std::move(info->name);
  resp.creator_email = std::move(info->email);
  resp.is_creator = true;
  resp.is_guest_page = false;
  resp.color = color;
  resp.icon = icon;
  return resp;
}

// ---- as the signed-in user of a workspace ----

Result<Folder> insert_folder(const AppState& state, const Claims&, const std::string& name,
                             const std::optional<std::string>& parent_id, const std::optional<std::string>& color) {
  // No user id is passed on, because the inserted row records none.
  return insert_folder(*state.db, name, parent_id, color);
}

Result<std::vector<FolderNode>> build_folder_tree(const AppState& state, const Claims& user) {
  return build_folder_tree(*state.db, user.sub);
}

Result<PageResponse> load_page(const AppState& state, const Claims& user, std::string_view page_id) {
  // Page id and user id are both string views, and the pool overload wants the page first; swapped
  // arguments would still compile.
  return load_page(*state.db, page_id, user.sub);
}

Result<PageResponse> create_page_with_text(const AppState& state, const Claims& user, std::string_view folder_id,
                                           const std::string& name, const std::optional<std::string>& color,
                                           const std::optional<std::string>& icon) {
  // The signed-in user becomes the creator and thereby gets write access. Here too the order
  // differs from this overload's own: folder first, then user.
  return create_page_with_text(*state.db, folder_id, user.sub, name, color, icon);
}

}  // namespace drelva
