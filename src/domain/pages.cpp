/*
 * Stores, changes and deletes folders and pages, and builds the folder tree one user may see. For
 * the tree, read_tree loads folders, pages and the user's access rows into a flat TreeRead and
 * mark_kept decides which folders show; folder_node then turns that into FolderNode values, while
 * write_folder writes the same tree straight to JSON text. Folder changes check and write inside
 * one db::Tx, so an early return leaves before the commit. The page changes check access first,
 * alter the record in memory, write it and build the answer from that same record through
 * page_response. The overloads at the end only unwrap the application state and the user's claims.
 */
#include "domain/pages.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "db/pool.h"
#include "db/query.h"
#include "domain/folder_walk.h"
#include "domain/permissions.h"
#include "domain/records.h"
#include "domain/responses.h"
#include "domain/state.h"
#include "util/ids.h"
#include "util/text_arena.h"
#include "util/text.h"
#include "util/time.h"
#include "util/view_index.h"

namespace drelva {

ojson folder_json(const Folder& f) {
  ojson j = ojson::object();
  j["id"] = f.id;
  j["name"] = f.name;
  j["parent_id"] = json_or_null(f.parent_id);
  j["color"] = json_or_null(f.color);
  j["created_at"] = f.created_at;
  j["updated_at"] = f.updated_at;
  return j;
}

// A page inside a folder node. write_folder spells out the same members in the same order by hand,
// so a change here needs the same change there.
ojson to_json(const PageSummary& p) {
  ojson j = ojson::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["access_level"] = p.access_level;
  j["color"] = json_or_null(p.color);
  j["icon"] = json_or_null(p.icon);
  return j;
}

// Recurses through the overload for a list of nodes, which calls back here for each child. Members
// and order are mirrored in write_folder.
ojson to_json(const FolderNode& n) {
  ojson j = ojson::object();
  j["id"] = n.id;
  j["name"] = n.name;
  j["parent_id"] = json_or_null(n.parent_id);
  j["color"] = json_or_null(n.color);
  ojson pages = ojson::array();
  for (const auto& p : n.pages) pages.push_back(to_json(p));
  j["pages"] = std::move(pages);
  j["children"] = to_json(n.children);
  return j;
}

ojson to_json(const std::vector<FolderNode>& nodes) {
  ojson a = ojson::array();
  for (const auto& n : nodes) a.push_back(to_json(n));
  return a;
}

// ---- folders ----

Status insert_folder_row(SQLite::Database& db, const Folder& folder) {
  // Runs on the handle it is given and commits nothing, so the row can join a transaction the
  // caller already holds, as in insert_folder.
  TRY(db::exec(db,
               "INSERT INTO folders (id, name, parent_id, color, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, "
               "$6)",
               folder.id, folder.name, folder.parent_id, folder.color, folder.created_at, folder.updated_at));
  return {};
}

// Works on an open handle, so that a check inside a transaction sees the same state as the write
// that follows it.
Result<Folder> load_folder(SQLite::Database& db, std::string_view folder_id) {
  auto folder = TRY(db::query_opt(db, "SELECT * FROM folders WHERE id = $1", read_folder, folder_id));
  if (!folder) return fail(AppError::not_found("folder not found"));
  return std::move(*folder);
}

Result<Folder> load_folder(const db::Pool& pool, std::string_view folder_id) {
  auto conn = TRY(pool.get());
  return load_folder(conn.db(), folder_id);
}

Result<bool> folder_exists(SQLite::Database& db, std::string_view folder_id) {
  return db::exists(db, "SELECT id FROM folders WHERE id = $1", folder_id);
}

Result<bool> page_exists(SQLite::Database& db, std::string_view page_id) {
  return db::exists(db, "SELECT id FROM pages WHERE id = $1", page_id);
}

// Climbs from the folder to its top-level ancestor, counting the folder itself as 1: a top-level
// folder gives 1, its child 2, and an unknown id gives 0 through COALESCE. The bound on
// chain.level is what ends the climb on a stored loop of parents, since UNION ALL does not drop
// repeated rows. The last row made then has level 251, one above the cap, so check_folder_depth
// refuses such a parent.
Result<std::size_t> folder_level(SQLite::Database& db, std::string_view folder_id) {
  auto level = TRY(db::query_one(
      db,
      "WITH RECURSIVE chain(id, level) AS (SELECT id, 1 FROM folders WHERE id = ?1 UNION ALL "
      "SELECT parent.id, chain.level + 1 FROM chain JOIN folders child ON child.id = chain.id "
      "JOIN folders parent ON parent.id = child.parent_id WHERE chain.level <= ?2) "
      "SELECT COALESCE(MAX(level), 0) AS level FROM chain",
      [](const db::Row& r) { return r.i64("level"); }, folder_id, static_cast<std::int64_t>(kMaxFolderDepth)));
  return static_cast<std::size_t>(level);
}

// `levels` is the depth of what is to be placed under the parent, 1 for a single new folder. With
// a parent at level 249 the sum is 250 and passes; with one at 250 it is 251 and is refused. An
// unknown parent counts as level 0 and would pass, so its existence has to be checked separately.
Status check_folder_depth(SQLite::Database& db, const std::optional<std::string>& parent_id, std::size_t levels) {
  const std::size_t above = parent_id ? TRY(folder_level(db, *parent_id)) : 0;
  if (above + levels > kMaxFolderDepth) return fail(AppError::bad_request(kFolderDepthMessage));
  return {};
}

// The record is filled in completely before the connection is taken and is returned as built, not
// read back. Both times come from one reading of the clock, so a new folder has equal created_at
// and updated_at.
Result<Folder> insert_folder(const db::Pool& pool, const std::string& name,
                             const std::optional<std::string>& parent_id, const std::optional<std::string>& color) {
  if (is_blank(name)) return fail(AppError::bad_request("name is required"));
  Folder f;
  f.id = new_uuid();
  f.name = name;
  f.parent_id = parent_id;
  f.color = color;
  f.created_at = now_rfc3339();
  f.updated_at = f.created_at;
  // The parent's checks and the insert in one write transaction: a parent moved or deleted in
  // between would otherwise let the chain grow past the cap or fail on the foreign key.
  auto conn = TRY(pool.get());
  auto tx = TRY(db::Tx::begin(conn));
  // Must come with the depth check, which takes a missing parent for level 0; here it ends as
  // "folder not found".
  if (parent_id) TRY(load_folder(tx.db(), *parent_id));
  TRY(check_folder_depth(tx.db(), parent_id, 1));
  TRY(insert_folder_row(tx.db(), f));
  TRY(tx.commit());
  return f;
}

namespace {

// The tree is read into one flat form that both the JSON writer and FolderNode build from: every
// text in one buffer, folders and pages as indexes, so a 1,000-page read allocates a few
// buffers rather than a string per value. Columns are read by position, two SQLite calls each
// (every call takes the connection's lock).

// A text of the read: a piece of TreeRead::text; absent for SQL NULL.
using Piece = TextArena::Piece;

// One page as read. `level.present` doubles as the access test: a page without it is counted in
// its folder's total but never listed there.
struct TreePage {
  Piece id, name, color, icon;
  Piece level;         // in TreeRead::levels: the first level the view gave; absent: no access
  bool write = false;  // some row of the view gave "write"
};

// One folder as read. `pages` and `children` hold indexes into the vectors of TreeRead, not
// pointers, so they stay valid while those vectors grow. `total` exceeds pages.size() by the
// number of pages closed to the user, and mark_kept works from that difference.
struct TreeFolder {
  Piece id, name, parent_id, color;
  size_t total = 0;               // pages stored in this folder
  std::vector<uint32_t> pages;    // the ones the user may open, by name
  std::vector<uint32_t> children;  // by name
  bool kept = false;
};

// All the data of one tree read. Every Piece is meaningful only together with the arena it was
// added to, `text` for everything but TreePage::level, so the pieces must not be used once this
// object is gone.
struct TreeRead {
  TextArena text;
  std::vector<TreeFolder> folders;
  std::vector<TreePage> pages;
  std::vector<uint32_t> roots;  // by name
  // Kept apart from `text` because levels are added while the page index is in use, and that index
  // holds views into `text`, which must not grow meanwhile.
  TextArena levels;             // the texts of TreePage::level

  // The level the user holds on the page: "write" when any grant gives it, else the first.
  std::string_view level(const TreePage& p) const {
    return p.write ? std::string_view("write") : levels.view(p.level);
  }

  std::string_view view(Piece p) const { return text.view(p); }
  std::optional<std::string> opt(Piece p) const { return text.copy(p); }

  // Copies the column into the arena, since SQLite's pointer is good only until the next step of
  // the statement. The text is asked for before its byte count, so that the count is that of the
  // UTF-8 form just returned. SQL NULL gives a Piece that is not present, which later becomes a
  // JSON null.
  Piece take(sqlite3_stmt* st, int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    if (!p) return {};
    return text.add({p, static_cast<size_t>(sqlite3_column_bytes(st, col))});
  }

  // Keeps a folder whose subtree holds a page the user may open, or no page at all: a folder
  // whose pages are all closed to the user is left out. Children are summed before their parents.
  void mark_kept() {
    struct Sums {
      size_t total = 0;
      size_t accessible = 0;
    };
    // Starts at the roots only, so a folder on a loop of parents, or under a parent that does not
    // exist, is not visited and keeps `kept` false.
    const auto order =
        walk_folders(folders.size(), roots, [&](uint32_t f) -> const auto& { return folders[f].children; });
    std::vector<Sums> sums(folders.size());
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      TreeFolder& f = folders[*it];
      Sums& s = sums[*it];
      s = {f.total, f.pages.size()};
      for (uint32_t c : f.children) {
        s.total += sums[c].total;
        s.accessible += sums[c].accessible;
      }
      // A folder with no page of its own and a subfolder holding two closed pages sums to total 2,
      // accessible 0 and is dropped. If one of the two were open it would be 2 and 1, and both
      // folders stay. A folder with nothing inside has total 0 and is kept, so a newly made folder
      // is visible.
      f.kept = s.accessible > 0 || s.total == 0;
    }
  }
};

// SELECT * leaves the column order to the table, so positions are looked up by name once before
// the rows are read. A name that is not there throws, which read_tree's catch turns into an error
// result.
int column_named(sqlite3_stmt* st, std::string_view name) {
  for (int i = 0, n = sqlite3_column_count(st); i < n; ++i)
    if (name == sqlite3_column_name(st, i)) return i;
  throw std::runtime_error(fmt::format("no column {}", name));
}

// A NOT NULL text column (the getters' error for a NULL).
std::string_view column_view(sqlite3_stmt* st, int col) {
  // The view points into SQLite's own memory and ends with the next step; a caller that keeps the
  // text has to copy it, as read_tree does by adding the level to its arena.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  if (!p) throw std::runtime_error(fmt::format("column {} is NULL", sqlite3_column_name(st, col)));
  return {p, static_cast<size_t>(sqlite3_column_bytes(st, col))};
}

// The ids of folders or pages to their position. The views point into TreeRead::text, which
// must not grow while the index is used.
template <typename Items>
ViewIndex id_index(const TreeRead& t, const Items& items) {
  // One view per item, in item order, so the position the index finds is also the item's place in
  // `items`.
  std::vector<std::string_view> ids;
  ids.reserve(items.size());
  for (const auto& item : items) ids.push_back(t.view(item.id));
  return ViewIndex(std::move(ids));
}

// Runs three statements on one connection (folders, pages, access rows) and joins them in memory
// through id indexes. Inside the try block problems are thrown, and the single catch turns them
// into a failed Result. The order matters: ids are looked up only after all the texts are in the
// arena, and pages are handed to their folders only after the access rows are known.
Result<TreeRead> read_tree(const db::Pool& pool, std::string_view user_id) {
  auto conn = TRY(pool.get());
  auto& dbh = conn.db();
  TreeRead t;
  try {
    {
      db::Stmt st(dbh, "SELECT * FROM folders ORDER BY name");
      sqlite3_stmt* s = st.raw();
      const int id = column_named(s, "id"), name = column_named(s, "name"), parent = column_named(s, "parent_id"),
                color = column_named(s, "color");
      while (st.step()) {
        TreeFolder f;
        f.id = t.take(s, id);
        f.name = t.take(s, name);
        f.parent_id = t.take(s, parent);
        f.color = t.take(s, color);
        if (!f.id.present || !f.name.present) throw std::runtime_error("folder without id or name");
        t.folders.push_back(std::move(f));
      }
    }

    std::vector<uint32_t> page_folder;
    {
      // Sorted by name, so that adding page indexes to their folders in rising order at the end
      // leaves every folder's list sorted too.
      db::Stmt st(dbh, "SELECT id, folder_id, name, color, icon FROM pages ORDER BY name");
      sqlite3_stmt* s = st.raw();
      // The folder ids wait here as pieces until every page is read. Looking them up row by row
      // would use the folder index while `text` is still growing.
      std::vector<Piece> folder_ids;
      while (st.step()) {
        TreePage p;
        p.id = t.take(s, 0);
        Piece folder = t.take(s, 1);
        p.name = t.take(s, 2);
        p.color = t.take(s, 3);
        p.icon = t.take(s, 4);
        if (!p.id.present || !folder.present || !p.name.present) throw std::runtime_error("page without id or name");
        t.pages.push_back(p);
        folder_ids.push_back(folder);
      }
      const ViewIndex folder_index = id_index(t, t.folders);
      page_folder.reserve(t.pages.size());
      // page_folder runs parallel to t.pages. A page whose folder id is unknown gets kNone and is
      // left out when the folders are filled.
      for (Piece f : folder_ids) page_folder.push_back(folder_index.find(t.view(f)));
      for (size_t i = 0; i < t.folders.size(); ++i) {
        const Piece parent = t.folders[i].parent_id;
        if (!parent.present) {
          t.roots.push_back(static_cast<uint32_t>(i));
          continue;
        }
        // Folders are in name order, so every group of children is too.
        uint32_t p = folder_index.find(t.view(parent));
        // A folder naming a parent that does not exist is neither a root nor a child, so it and
        // everything below it stay out of the tree.
        if (p != ViewIndex::kNone) t.folders[p].children.push_back(static_cast<uint32_t>(i));
      }
    }

    {
      const ViewIndex page_index = id_index(t, t.pages);
      db::Stmt st(dbh, "SELECT page_id, access_level FROM page_effective_access WHERE user_id = $1");
      st.bind_all(user_id);
      sqlite3_stmt* s = st.raw();
      while (st.step()) {
        std::string_view page = column_view(s, 0);
        std::string_view level = column_view(s, 1);
        const uint32_t i = page_index.find(page);
        // A row for a page that the statement before did not return has nothing to attach to.
        if (i == ViewIndex::kNone) continue;
        TreePage& p = t.pages[i];
        // One page may have several rows. With "read" first and "write" second, `level` stays
        // "read" and `write` becomes true, so TreeRead::level answers "write" whichever row came
        // first.
        if (!p.level.present) p.level = t.levels.add(level);
        if (level == "write") p.write = true;
      }
    }

    // Every page counts towards its folder's total, but only those with an access level are
    // listed. mark_kept needs both figures to tell an empty folder from one that is closed to the
    // user.
    for (uint32_t i = 0; i < t.pages.size(); ++i) {
      if (page_folder[i] == ViewIndex::kNone) continue;
      TreeFolder& folder = t.folders[page_folder[i]];
      ++folder.total;
      if (t.pages[i].level.present) folder.pages.push_back(i);
    }
  } catch (const std::exception& e) {
    return fail(db::error_from(e));
  }

  // Has to run last, as it reads the totals, page lists, children and roots filled above.
  t.mark_kept();
  return t;
}

}  // namespace

namespace {

void append_opt(std::string& out, const TreeRead& t, Piece p) {
  if (p.present) append_json_string(out, t.view(p));
  else out += "null";
}

// The folder as to_json(FolderNode) and dump_json write it.
void write_folder(std::string& out, const TreeRead& t, const TreeFolder& f) {
  // Written by hand, with no JSON values in between. Texts go through append_json_string, which
  // takes care of quotes and escapes; the literals around them must keep the members in the order
  // to_json uses.
  out += "{\"id\":";
  append_json_string(out, t.view(f.id));
  out += ",\"name\":";
  append_json_string(out, t.view(f.name));
  out += ",\"parent_id\":";
  append_opt(out, t, f.parent_id);
  out += ",\"color\":";
  append_opt(out, t, f.color);
  out += ",\"pages\":[";
  bool first = true;
  for (uint32_t i : f.pages) {
    const TreePage& p = t.pages[i];
    out += first ? "{\"id\":" : ",{\"id\":";
    first = false;
    append_json_string(out, t.view(p.id));
    out += ",\"name\":";
    append_json_string(out, t.view(p.name));
    out += ",\"access_level\":";
    append_json_string(out, t.level(p));
    out += ",\"color\":";
    append_opt(out, t, p.color);
    out += ",\"icon\":";
    append_opt(out, t, p.icon);
    out += '}';
  }
  out += "],\"children\":[";
  first = true;
  for (uint32_t c : f.children) {
    // Skipped before the comma is decided: if the first child is dropped, the next kept one must
    // still be written without a leading comma.
    if (!t.folders[c].kept) continue;
    if (!first) out += ',';
    first = false;
    // One nested call per folder level. Only folders below a root get here, so a stored loop of
    // parents cannot make the recursion endless.
    write_folder(out, t, t.folders[c]);
  }
  out += "]}";
}

// Copies every text out of the arena, so the node can outlive the TreeRead. It drops the same
// children as write_folder, which keeps both forms of the tree alike.
FolderNode folder_node(const TreeRead& t, const TreeFolder& f) {
  FolderNode node;
  node.id = std::string(t.view(f.id));
  node.name = std::string(t.view(f.name));
  node.parent_id = t.opt(f.parent_id);
  node.color = t.opt(f.color);
  node.pages.reserve(f.pages.size());
  for (uint32_t i : f.pages) {
    const TreePage& p = t.pages[i];
    node.pages.push_back(PageSummary{std::string(t.view(p.id)), std::string(t.view(p.name)),
                                     std::string(t.level(p)), t.opt(p.color), t.opt(p.icon)});
  }
  for (uint32_t c : f.children)
    if (t.folders[c].kept) node.children.push_back(folder_node(t, t.folders[c]));
  return node;
}

}  // namespace

// Roots pass the same `kept` test as children: a top-level folder whose pages, at any depth, are
// all closed to the user does not appear.
Result<std::vector<FolderNode>> build_folder_tree(const db::Pool& pool, std::string_view user_id) {
  const TreeRead t = TRY(read_tree(pool, user_id));
  std::vector<FolderNode> top;
  for (uint32_t r : t.roots)
    if (t.folders[r].kept) top.push_back(folder_node(t, t.folders[r]));
  return top;
}

// The same tree as build_folder_tree, as a JSON array written in one pass without building nodes.
// The size reserved is only an estimate; longer output, from escaped characters for instance, just
// makes the string grow.
Result<std::string> folder_tree_json(const db::Pool& pool, std::string_view user_id) {
  const TreeRead t = TRY(read_tree(pool, user_id));
  std::string out;
  // The texts plus the member names around them: one allocation for the usual answer.
  out.reserve(t.text.size() + t.pages.size() * 64 + t.folders.size() * 96 + 2);
  out += '[';
  bool first = true;
  for (uint32_t r : t.roots) {
    if (!t.folders[r].kept) continue;
    if (!first) out += ',';
    first = false;
    write_folder(out, t, t.folders[r]);
  }
  out += ']';
  return out;
}

// Gives the folder itself first and every parent before its children, an order delete_folder_tree
// relies on. An id with no row comes back as a list of just that id, so the result is never empty.
Result<std::vector<std::string>> subtree_folder_ids(SQLite::Database& dbh, std::string_view folder_id) {
  const auto links = TRY(read_folder_links(dbh));
  const auto start = links.find(folder_id);
  if (!start) return std::vector<std::string>{std::string(folder_id)};
  std::vector<std::string> ids;
  for (std::uint32_t folder : links.below(*start)) ids.push_back(links.ids[folder]);
  return ids;
}

// ---- pages ----

Result<Page> fetch_page(const db::Pool& pool, std::string_view page_id) {
  // No access is checked here; the functions that act for a user do that themselves around this
  // call.
  auto conn = TRY(pool.get());
  auto page = TRY(db::query_opt(conn.db(), "SELECT * FROM pages WHERE id = $1", read_page, page_id));
  if (!page) return fail(AppError::not_found("page not found"));
  return std::move(*page);
}

namespace {

struct CreatorInfo {
  std::string name;
  std::optional<std::string> email;
};

// The display name is the first that is available of name and surname, e-mail and username. A
// creator without a user row becomes "Unknown" with no e-mail, so a page can still be shown.
Result<CreatorInfo> page_creator_info(const db::Pool& pool, std::string_view user_id) {
  auto conn = TRY(pool.get());
  struct U {
    std::string username;
    std::optional<std::string> name, surname, email;
  };
  auto user = TRY(db::query_opt(
      conn.db(), "SELECT username, name, surname, email FROM users WHERE id = $1",
      [](const db::Row& r) {
        return U{r.text("username"), r.opt_text("name"), r.opt_text("surname"), r.opt_text("email")};
      },
      user_id));
  if (!user) return CreatorInfo{"Unknown", std::nullopt};
  const U& row = *user;
  std::string joined;
  bool any = false;
  for (const auto* part : {&row.name, &row.surname}) {
    // An absent part is skipped together with its space, so a user with only a surname gets no
    // leading blank.
    if (!*part) continue;
    if (any) joined += ' ';
    joined += **part;
    any = true;
  }
  // Two parts that are empty but not NULL join to a single space, so testing for an empty string
  // would not be enough to fall through to the e-mail.
  std::string display = !is_blank(joined) ? joined : (row.email ? *row.email : row.username);
  return CreatorInfo{std::move(display), row.email};
}

// Decided by the username alone. A creator without a user row is not a guest.
Result<bool> creator_is_guest(const db::Pool& pool, std::string_view user_id) {
  auto conn = TRY(pool.get());
  auto name = TRY(db::query_opt(conn.db(), "SELECT username FROM users WHERE id = $1",
                                [](const db::Row& r) { return r.text("username"); }, user_id));
  return name && *name == "guest";
}

}  // namespace

// Describes the page as the given user sees it but refuses nobody: a user without any access would
// be reported as "read", so callers check access first. The creator gets "write" without a lookup,
// even on a read-only page, because `read_only` is reported on its own. The fields come from the
// record passed in, which lets the update functions hand over their changed copy instead of
// reading the row again.
Result<PageResponse> page_response(const db::Pool& pool, const Page& page, std::string_view user_id) {
  PageResponse r;
  r.is_creator = page.creator_id == user_id;
  if (r.is_creator) {
    r.my_access = "write";
  } else {
    auto level = TRY(effective_page_access(pool, page.id, user_id));
    r.my_access = (level && *level == AccessLevel::Write) ? "write" : "read";
  }
  auto info = TRY(page_creator_info(pool, page.creator_id));
  bool guest = TRY(creator_is_guest(pool, page.creator_id));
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
  r.creator_name = std::move(info.name);
  r.creator_email = std::move(info.email);
  r.is_guest_page = guest;
  r.color = page.color;
  r.icon = page.icon;
  return r;
}

// Fetched before the access check, so a missing page is answered with "page not found".
Result<PageResponse> load_page(const db::Pool& pool, std::string_view page_id, std::string_view user_id) {
  auto page = TRY(fetch_page(pool, page_id));
  TRY(require_page_access(pool, page_id, user_id, AccessLevel::Read));
  return page_response(pool, page, user_id);
}

// Creates the page with one rich-text widget and its empty text row, all in one transaction, so no
// page is left behind without its widget if a later insert fails. The rows go in from the outside
// in, because the widget names the page and the text names the widget.
Result<PageResponse> create_page_with_text(const db::Pool& pool, std::string_view folder_id,
                                           std::string_view creator_id, const std::string& name,
                                           const std::optional<std::string>& color,
                                           const std::optional<std::string>& icon) {
  if (is_blank(name)) return fail(AppError::bad_request("name is required"));
  std::string page_id = new_uuid();
  std::string now = now_rfc3339();
  {
    auto conn = TRY(pool.get());
    auto tx = TRY(db::Tx::begin(conn));
    // Checked in the transaction that inserts the page, so the folder cannot be deleted between
    // the check and the insert.
    if (!TRY(folder_exists(tx.db(), folder_id))) return fail(AppError::not_found("folder not found"));
    TRY(db::exec(tx.db(),
                 "INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at, color, icon) "
                 "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
                 page_id, folder_id, name, creator_id, now, now, color, icon));
    std::string widget_id = new_uuid();
    TRY(db::exec(tx.db(),
                 "INSERT INTO widgets (id, page_id, name, widget_type, order_index, column_span, row_span, "
                 "created_at, updated_at) VALUES ($1, $2, 'Rich Text', 'richtext', 0, 4, 3, $3, $4)",
                 widget_id, page_id, now, now));
    TRY(db::exec(tx.db(), "INSERT INTO texts (widget_id, content, created_at, updated_at) VALUES ($1, '', $2, $3)",
                 widget_id, now, now));
    TRY(tx.commit());
  }
  // Called after the block above has ended the transaction and given up its connection, since this
  // function takes one from the pool itself.
  auto info = TRY(page_creator_info(pool, creator_id));
  // Filled from the values at hand, without reading the row back. The insert does not name
  // visibility, read_only or shared, so the values given here stand for the table's defaults and
  // must stay equal to them.
  PageResponse resp;
  resp.id = page_id;
  resp.folder_id = std::string(folder_id);
  resp.name = name;
  resp.creator_id = std::string(creator_id);
  resp.created_at = now;
  resp.updated_at = now;
  resp.visibility = "private";
  resp.read_only = false;
  resp.shared = false;
  resp.my_access = "write";
  resp.creator_name = std::move(info.name);
  resp.creator_email = std::move(info.email);
  resp.is_creator = true;
  resp.is_guest_page = false;
  resp.color = color;
  resp.icon = icon;
  return resp;
}

namespace {

// A folder moved under its own subtree (itself included) would leave the tree; a parent that no
// top-level folder leads down to (a missing one, or one on a loop of parents) is no real parent.
Status check_new_parent(SQLite::Database& db, const std::string& folder_id, const std::string& parent_id) {
  const auto links = TRY(read_folder_links(db));
  const auto folder = links.find(folder_id);
  const auto parent = links.find(parent_id);
  // False for a parent that is not stored, so a missing parent passes the first test and ends as
  // "parent folder not found" at the second.
  auto among = [&](const std::vector<std::uint32_t>& folders) {
    return parent && std::find(folders.begin(), folders.end(), *parent) != folders.end();
  };
  // The first comparison also covers a folder id that has no position in the links, for which
  // there is no subtree to search.
  if (parent_id == folder_id || (folder && among(links.below(*folder))))
    return fail(AppError::bad_request("cannot move a folder into its own descendant"));
  auto reachable = walk_folders(links.ids.size(), links.tops,
                                [&](std::uint32_t f) -> const auto& { return links.children[f]; });
  if (!among(reachable)) return fail(AppError::bad_request("parent folder not found"));
  // The parent's level and the levels the moved folder brings along, both counted in walk order
  // (every parent before its children).
  std::vector<std::size_t> level(links.ids.size(), 0);
  // Zero means not reached yet. Tops start at 1, and each folder's level is set before its own
  // children are looked at.
  for (std::uint32_t top : links.tops) level[top] = 1;
  for (std::uint32_t f : reachable)
    for (std::uint32_t child : links.children[f])
      if (level[child] == 0) level[child] = level[f] + 1;
  std::size_t levels = 1;
  if (folder) {
    std::vector<std::size_t> below(links.ids.size(), 0);
    // Counts the moved folder as 1. Being non-zero, it is not counted again if a stored loop leads
    // back to it, so a folder on such a loop can still be moved out.
    below[*folder] = 1;
    for (std::uint32_t f : links.below(*folder))
      for (std::uint32_t child : links.children[f])
        if (below[child] == 0) {
          below[child] = below[f] + 1;
          levels = std::max(levels, below[child]);
        }
  }
  // The parent is known to have a position here, as it was found among the reachable folders. A
  // parent at level 3 taking a folder with children and grandchildren gives 3 + 3 = 6; a parent at
  // 248 with the same folder gives 251 and is refused.
  if (level[*parent] + levels > kMaxFolderDepth) return fail(AppError::bad_request(kFolderDepthMessage));
  return {};
}

}  // namespace

// Applies only the fields present in the change, yet writes all of them back, the others with the
// values just read. updated_at moves forward even when the change is empty.
Result<Folder> update_folder_fields(const db::Pool& pool, std::string_view folder_id, const FolderChange& change) {
  // Read, checked and written under the write lock: two folders moved under each other at once
  // would each pass a check made before the other's write and store a loop.
  auto conn = TRY(pool.get());
  auto tx = TRY(db::Tx::begin(conn));
  auto folder = TRY(load_folder(tx.db(), folder_id));
  if (change.name) {
    if (is_blank(*change.name)) return fail(AppError::bad_request("name cannot be empty"));
    folder.name = *change.name;
  }
  // There are two layers of optional: an unset outer one leaves the parent alone, a set outer one
  // with nothing inside moves the folder to the top level, and an id inside moves it under that
  // folder. Moving to the top level needs no check, since it cannot close a loop or make the chain
  // longer.
  if (change.parent_id) {
    if (const auto& parent_id = *change.parent_id) {
      TRY(check_new_parent(tx.db(), folder.id, *parent_id));
    }
    folder.parent_id = *change.parent_id;
  }
  if (change.color) folder.color = *change.color;
  folder.updated_at = now_rfc3339();
  TRY(db::exec(tx.db(), "UPDATE folders SET name = $1, parent_id = $2, color = $3, updated_at = $4 WHERE id = $5",
               folder.name, folder.parent_id, folder.color, folder.updated_at, folder.id));
  TRY(tx.commit());
  return folder;
}

// `force` waives only the rule that the folder must be empty. A single page by another creator, at
// any depth, still refuses the whole delete.
Status delete_folder_tree(const db::Pool& pool, std::string_view folder_id, std::string_view user_id, bool force) {
  // The subtree and its creators are read under the write lock that deletes them: a folder or
  // page put inside in between would be missed (a foreign-key failure, or another user's page
  // deleted unchecked).
  auto conn = TRY(pool.get());
  auto tx = TRY(db::Tx::begin(conn));
  auto& db = tx.db();
  auto folder = TRY(load_folder(db, folder_id));
  auto count = [&](const char* sql) {
    // The value is read by the column name COUNT(*), so each statement passed in has to select
    // exactly that, without an alias.
    return db::query_one(db, sql, [](const db::Row& r) { return r.i64("COUNT(*)"); }, folder.id);
  };
  // Direct contents are enough for this test: anything deeper implies at least one direct
  // subfolder.
  auto children = TRY(count("SELECT COUNT(*) FROM folders WHERE parent_id = $1"));
  auto pages = TRY(count("SELECT COUNT(*) FROM pages WHERE folder_id = $1"));
  if ((children > 0 || pages > 0) && !force)
    return fail(AppError::conflict(
        "folder is not empty - pass force=true in the query string to delete it and everything inside"));

  auto subtree = TRY(subtree_folder_ids(db, folder.id));
  // All creators are checked before the first delete statement runs.
  for (const auto& id : subtree) {
    auto creators = TRY(db::query_all(db, "SELECT creator_id FROM pages WHERE folder_id = $1",
                                      [](const db::Row& r) { return r.text("creator_id"); }, id));
    for (const auto& creator : creators)
      if (creator != user_id) return fail(AppError::forbidden(kOnlyCreatorMessage));
  }

  // Pages go before the folders that hold them. The subtree lists parents before children, so
  // walking it backwards removes subfolders before the folder their parent_id points to.
  for (const auto& id : subtree) TRY(db::exec(db, "DELETE FROM pages WHERE folder_id = $1", id));
  for (auto it = subtree.rbegin(); it != subtree.rend(); ++it) TRY(db::exec(db, "DELETE FROM folders WHERE id = $1", *it));
  TRY(tx.commit());
  return {};
}

Result<std::vector<PageResponse>> list_folder_pages(const db::Pool& pool, std::string_view folder_id,
                                                    std::string_view user_id) {
  // The rows are read in a block of their own so that the connection is given up before the loop,
  // where the access lookup and page_response take connections themselves.
  std::vector<Page> pages;
  {
    auto conn = TRY(pool.get());
    pages = TRY(db::query_all(conn.db(), "SELECT * FROM pages WHERE folder_id = $1 ORDER BY name", read_page,
                              folder_id));
  }
  std::vector<PageResponse> visible;
  for (const auto& page : pages) {
    // A page the user cannot open is left out without an error. The creator is let through first,
    // which saves the lookup.
    if (page.creator_id != user_id && !TRY(effective_page_access(pool, page.id, user_id))) continue;
    visible.push_back(TRY(page_response(pool, page, user_id)));
  }
  return visible;
}

namespace {

// The page, for a caller who holds at least `level` on it: "page not found" before any access
// check.
Result<Page> page_with_access(const db::Pool& pool, std::string_view page_id, std::string_view user_id,
                              AccessLevel level) {
  auto page = TRY(fetch_page(pool, page_id));
  TRY(require_page_access(pool, page_id, user_id, level));
  return page;
}

template <typename... A>
Status run(const db::Pool& pool, std::string_view sql, const A&... args) {
  // One statement on a connection of its own. The number of changed rows is dropped here;
  // functions that need it, such as delete_page_row, call db::exec themselves.
  auto conn = TRY(pool.get());
  TRY(db::exec(conn.db(), sql, args...));
  return {};
}

}  // namespace

// The name is stored as given, without trimming. A blank one is refused before the page is looked
// up, so that error comes first even for a page that does not exist.
Result<PageResponse> rename_page_to(const db::Pool& pool, std::string_view page_id, std::string_view user_id,
                                    const std::string& name) {
  if (is_blank(name)) return fail(AppError::bad_request("name cannot be empty"));
  auto page = TRY(page_with_access(pool, page_id, user_id, AccessLevel::Write));
  page.name = name;
  page.updated_at = now_rfc3339();
  TRY(run(pool, "UPDATE pages SET name = $1, updated_at = $2 WHERE id = $3", page.name, page.updated_at, page.id));
  return page_response(pool, page, user_id);
}

Status delete_page_row(const db::Pool& pool, std::string_view page_id, std::string_view user_id) {
  TRY(require_page_creator(pool, page_id, user_id));
  auto conn = TRY(pool.get());
  auto changed = TRY(db::exec(conn.db(), "DELETE FROM pages WHERE id = $1", page_id));
  // No row changed means the page was deleted by someone else after the creator check, which ran
  // before this statement.
  if (changed == 0) return fail(AppError::not_found("page not found"));
  return {};
}

Result<PageResponse> move_page_to_folder(const db::Pool& pool, std::string_view page_id, std::string_view user_id,
                                         const std::string& folder_id) {
  auto page = TRY(page_with_access(pool, page_id, user_id, AccessLevel::Write));
  // Changed in memory first, so that the update and the answer use the same values.
  page.folder_id = folder_id;
  page.updated_at = now_rfc3339();
  {
    // The folder checked under the write lock that moves the page into it.
    auto conn = TRY(pool.get());
    auto tx = TRY(db::Tx::begin(conn));
    if (!TRY(folder_exists(tx.db(), folder_id))) return fail(AppError::not_found("folder not found"));
    auto changed = TRY(db::exec(tx.db(), "UPDATE pages SET folder_id = $1, updated_at = $2 WHERE id = $3",
                                page.folder_id, page.updated_at, page.id));
    // The page was read before this transaction began and may have been deleted since; returning
    // here leaves without a commit.
    if (changed == 0) return fail(AppError::not_found("page not found"));
    TRY(tx.commit());
  }
  return page_response(pool, page, user_id);
}

Result<PageResponse> set_page_visibility_to(const db::Pool& pool, std::string_view page_id, std::string_view user_id,
                                            const std::string& visibility) {
  // Write access is not enough here, only the creator may change visibility. This check comes
  // before the value is validated, so others are refused whatever they send.
  TRY(require_page_creator(pool, page_id, user_id));
  if (visibility != "private" && visibility != "public")
    return fail(AppError::bad_request("visibility must be 'private' or 'public'"));
  auto page = TRY(fetch_page(pool, page_id));
  page.visibility = visibility;
  page.updated_at = now_rfc3339();
  TRY(run(pool, "UPDATE pages SET visibility = $1, updated_at = $2 WHERE id = $3", page.visibility, page.updated_at,
          page.id));
  return page_response(pool, page, user_id);
}

Result<PageResponse> set_page_read_only_to(const db::Pool& pool, std::string_view page_id, std::string_view user_id,
                                           bool read_only) {
  auto page = TRY(page_with_access(pool, page_id, user_id, AccessLevel::Write));
  // The record holds the flag as an integer, which page_response reads as "not zero"; the
  // statement binds the bool directly.
  page.read_only = read_only ? 1 : 0;
  page.updated_at = now_rfc3339();
  TRY(run(pool, "UPDATE pages SET read_only = $1, updated_at = $2 WHERE id = $3", read_only, page.updated_at,
          page.id));
  return page_response(pool, page, user_id);
}

// Replaces colour and icon together. An absent value clears the stored one, so a caller who wants
// to change only one has to pass the other's current value too.
Result<PageResponse> set_page_appearance_to(const db::Pool& pool, std::string_view page_id, std::string_view user_id,
                                            const std::optional<std::string>& color,
                                            const std::optional<std::string>& icon) {
  auto page = TRY(page_with_access(pool, page_id, user_id, AccessLevel::Write));
  page.color = color;
  page.icon = icon;
  page.updated_at = now_rfc3339();
  TRY(run(pool, "UPDATE pages SET color = $1, icon = $2, updated_at = $3 WHERE id = $4", page.color, page.icon,
          page.updated_at, page.id));
  return page_response(pool, page, user_id);
}

// ---- as the signed-in user of a workspace ----

Result<Folder> insert_folder(const AppState& state, const Claims&, const std::string& name,
                             const std::optional<std::string>& parent_id, const std::optional<std::string>& color) {
  // The claims stay unused because a folder row records no creator.
  return insert_folder(*state.db, name, parent_id, color);
}

// Like the overloads below, takes the database from the state and the user id from `sub`; the
// checks are those of the function it calls.
Result<std::vector<FolderNode>> build_folder_tree(const AppState& state, const Claims& user) {
  return build_folder_tree(*state.db, user.sub);
}

Result<PageResponse> load_page(const AppState& state, const Claims& user, std::string_view page_id) {
  return load_page(*state.db, page_id, user.sub);
}

Result<PageResponse> create_page_with_text(const AppState& state, const Claims& user, std::string_view folder_id,
                                           const std::string& name, const std::optional<std::string>& color,
                                           const std::optional<std::string>& icon) {
  return create_page_with_text(*state.db, folder_id, user.sub, name, color, icon);
}

}  // namespace drelva
