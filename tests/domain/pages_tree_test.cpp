// The folder tree written straight from the rows against the builder it replaced (kept here as
// the oracle: a DOM of every node, dumped): on a generated workspace with several users, teams,
// grants, public and guest pages, equal names, a cycle and awkward texts, every user's answer
// must be the same bytes.
#include "domain/pages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "db/open.h"
#include "db/pool.h"
#include "db/query.h"
#include "util/ids.h"
#include "util/json.h"

namespace drelva {
namespace {

namespace fs = std::filesystem;

// ---- the former builder ----

struct OracleFolder {
  // One folder row with what the walk needs. total counts every page in the folder, pages holds
  // only those the user may open, and the gap between the two decides whether the folder is shown.
  // children are indexes into the folder vector, which stay valid because it no longer grows once
  // they are filled in.
  std::string id;
  std::string name;
  std::optional<std::string> parent_id;
  std::optional<std::string> color;
  size_t total = 0;
  std::vector<PageSummary> pages;
  std::vector<size_t> children;
};

// Walks the folders depth first and hands totals upward. It moves the page lists out of the
// folders it refers to, so one set of folders serves for one walk.
struct OracleBuilder {
  std::vector<OracleFolder>& folders;
  std::vector<bool> visited;
  struct Sums {
    size_t total = 0;
    size_t accessible = 0;
  };
  // Appends folder i to out if the user may see it, and returns the sums of its whole subtree. A
  // folder is kept when something below it is accessible or when the subtree has no pages at all.
  // With 3 hidden pages of its own and a child holding 2 pages, 1 of them open, the sums are 5 and
  // 1, so it stays with an empty page list. With 3 and 0 it is dropped, together with any empty
  // child already collected in node.
  Sums build(size_t i, std::vector<FolderNode>& out) {
    // Marked before the children are visited, so a loop of parents cannot recurse forever.
    visited[i] = true;
    OracleFolder& f = folders[i];
    // The page count is read here, before the list is moved into the node below.
    Sums sums{f.total, f.pages.size()};
    FolderNode node;
    for (size_t c : f.children) {
      if (visited[c]) continue;
      Sums s = build(c, node.children);
      sums.total += s.total;
      sums.accessible += s.accessible;
    }
    if (sums.accessible > 0 || sums.total == 0) {
      node.id = f.id;
      node.name = f.name;
      node.parent_id = f.parent_id;
      node.color = f.color;
      node.pages = std::move(f.pages);
      out.push_back(std::move(node));
    }
    // Returned for dropped folders too: a parent without pages of its own above a folder with 3
    // hidden ones gets 3 and 0, and is hidden as well.
    return sums;
  }
};

// Builds the expected tree for one user from three plain queries: folders, pages and access rows.
// The joining is done in memory, so it shares no tree logic with the functions under test.
std::vector<FolderNode> oracle_tree(SQLite::Database& dbh, std::string_view user_id) {
  std::vector<OracleFolder> folders;
  std::unordered_map<std::string, size_t> folder_index;
  {
    // This order carries through to the answer, since roots and children are later collected by
    // rising index.
    db::Stmt st(dbh, "SELECT * FROM folders ORDER BY name");
    while (st.step()) {
      db::Row r = st.row();
      OracleFolder f;
      f.id = r.text("id");
      f.name = r.text("name");
      f.parent_id = r.opt_text("parent_id");
      f.color = r.opt_text("color");
      // The index is taken before the push, and the id is read before f is moved away.
      folder_index.emplace(f.id, folders.size());
      folders.push_back(std::move(f));
    }
  }
  struct PageRow {
    std::string id, folder_id, name;
    std::optional<std::string> color, icon;
  };
  auto pages = db::query_all(dbh, "SELECT id, folder_id, name, color, icon FROM pages ORDER BY name",
                             [](const db::Row& r) {
                               return PageRow{r.text("id"), r.text("folder_id"), r.text("name"), r.opt_text("color"),
                                              r.opt_text("icon")};
                             });
  EXPECT_TRUE(pages);
  std::unordered_map<std::string, std::string> access;
  {
    db::Stmt st(dbh, "SELECT page_id, access_level FROM page_effective_access WHERE user_id = $1");
    st.bind_all(user_id);
    while (st.step()) {
      db::Row r = st.row();
      std::string level = r.text("access_level");
      // A user can reach a page in several ways and so have several rows. The first level is kept
      // and only 'write' replaces it, so read then write and write then read both end as write.
      auto [it, inserted] = access.try_emplace(r.text("page_id"), level);
      if (!inserted && level == "write") it->second = "write";
    }
  }
  for (auto& p : *pages) {
    auto f = folder_index.find(p.folder_id);
    if (f == folder_index.end()) continue;
    OracleFolder& folder = folders[f->second];
    // Counted before the access check, so that pages hidden from the user still keep their folder
    // from passing as empty.
    ++folder.total;
    auto a = access.find(p.id);
    if (a == access.end()) continue;
    folder.pages.push_back(
        PageSummary{std::move(p.id), std::move(p.name), a->second, std::move(p.color), std::move(p.icon)});
  }
  std::vector<size_t> roots;
  for (size_t i = 0; i < folders.size(); ++i) {
    const auto& parent = folders[i].parent_id;
    if (!parent) {
      roots.push_back(i);
      continue;
    }
    // A folder whose parent id matches no folder becomes neither a root nor a child, so it and
    // everything below it stay out of the tree. Folders in a loop do have parents, but no root
    // leads to them.
    auto p = folder_index.find(*parent);
    if (p != folder_index.end()) folders[p->second].children.push_back(i);
  }
  OracleBuilder builder{folders, std::vector<bool>(folders.size(), false)};
  std::vector<FolderNode> top;
  for (size_t r : roots) builder.build(r, top);
  return top;
}

// ---- the workspace ----

class TreeWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("drelva-tree-" + new_uuid());
    auto p = db::open_workspace_db(dir_ / "data.db");
    ASSERT_TRUE(p) << p.error().message();
    pool = *p;
  }
  // Runs even when SetUp failed early; resetting an empty pool does nothing. The pool is let go
  // before its files are deleted.
  void TearDown() override {
    pool.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void sql(const std::string& script) {
    auto conn = pool->get();
    ASSERT_TRUE(conn);
    auto s = db::exec_script(conn->db(), script);
    // The generated script holds hundreds of inserts, so only its beginning is printed.
    ASSERT_TRUE(s) << s.error().message() << "\n" << script.substr(0, 300);
  }
  // Goes through to_json and dump_json, so the comparison is made on bytes: key order, escaping
  // and the treatment of invalid UTF-8 all count.
  std::string oracle(const std::string& user) {
    auto conn = pool->get();
    return dump_json(to_json(oracle_tree(conn->db(), user)));
  }

  std::shared_ptr<db::Pool> pool;
  fs::path dir_;
};


// Quoted SQL text, or NULL.
std::string lit(const std::optional<std::string>& s) {
  // An empty text becomes '' and not NULL, and a quote inside is doubled: it's turns into 'it''s'.
  if (!s) return "NULL";
  std::string out = "'";
  for (char c : *s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

TEST_F(TreeWorkspace, WrittenTreeMatchesTheFormerBuilderForEveryUser) {
  const std::string t = "'2024-01-01T00:00:00+00:00'";
  // A new workspace holds the guest; cy and dee are shown the guest's pages.
  std::string guest;
  {
    auto conn = pool->get();
    guest = *db::query_one(conn->db(), "SELECT id FROM users WHERE username = 'guest'",
                           [](const db::Row& r) { return r.text("id"); });
  }
  // pick(5) below draws page creators from the first five, so "nobody" owns nothing and gets no
  // grant.
  const std::vector<std::string> users = {guest, "ann", "bob", "cy", "dee", "nobody"};
  std::string s;
  // The guest is skipped because its row is already there; inserting it again would repeat the
  // username.
  for (const auto& u : std::vector<std::string>(users.begin() + 1, users.end()))
    s += fmt::format("INSERT INTO users (id, username, password_hash, created_at, show_guest_pages) VALUES "
                     "('{0}', '{0}', 'x', {1}, {2});",
                     u, t, u == "dee" || u == "cy" ? 1 : 0);
  s += fmt::format("INSERT INTO teams (id, name, created_at, updated_at) VALUES ('t1', 'T', {0}, {0});", t);
  s += fmt::format("INSERT INTO team_members (team_id, user_id, created_at) VALUES ('t1', 'bob', {0}), "
                   "('t1', 'cy', {0});",
                   t);
  // A fixed seed with a plain remainder gives the same draws on every platform, which the standard
  // distributions do not promise. Only the page ids differ between runs.
  std::mt19937 rng(20240101);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Names repeat on purpose (equal names keep the stored order) and hold texts that need escaping.
  const std::vector<std::string> names = {"Alpha", "alpha", "Beta", "Same", "Same", "Quote \" and \\",
                                          "Tab\there\nline", "Ünïcödé ✓", "\x01\x1f ctl", ""};
  constexpr int kFolders = 40;
  // Folders f0 to f5 are roots. A later one draws its parent from those before it, so f7 hangs
  // under one of f0 to f6 and no loop can arise here. Every fourth name gets no number added,
  // which makes equal names likely.
  for (int i = 0; i < kFolders; ++i) {
    std::optional<std::string> parent;
    if (i >= 6) parent = fmt::format("f{}", pick(i));  // a forest: every parent comes earlier
    std::optional<std::string> color;
    if (i % 3 == 0) color = "#abcdef";
    s += fmt::format("INSERT INTO folders (id, name, parent_id, color, created_at, updated_at) VALUES "
                     "('f{}', {}, {}, {}, {}, {});",
                     i, lit(names[pick(names.size())] + (i % 4 == 0 ? "" : std::to_string(i % 7))), lit(parent),
                     lit(color), t, t);
  }
  // Two folders that are each other's parent: the walk never reaches them.
  s += fmt::format("INSERT INTO folders (id, name, created_at, updated_at) VALUES ('c1', 'Cycle', {0}, {0}), "
                   "('c2', 'Cycle too', {0}, {0});"
                   "UPDATE folders SET parent_id = 'c2' WHERE id = 'c1';"
                   "UPDATE folders SET parent_id = 'c1' WHERE id = 'c2';",
                   t);
  // A folder name and a page name that are not UTF-8.
  s += fmt::format("INSERT INTO folders (id, name, created_at, updated_at) VALUES ('bad', CAST(X'41C328FF' AS TEXT), "
                   "{0}, {0});",
                   t);
  constexpr int kPages = 400;
  for (int i = 0; i < kPages; ++i) {
    std::string creator = users[pick(5)];
    // One value more than there are folders: drawing 40 sends the page to c1 in the loop when i is
    // odd, and to the badly named folder when it is even.
    int folder = pick(kFolders + 1);
    std::string folder_id = folder == kFolders ? (i % 2 ? "c1" : "bad") : fmt::format("f{}", folder);
    std::string vis = pick(8) == 0 ? "public" : "private";
    std::optional<std::string> color, icon;
    if (pick(3) == 0) color = "red";
    if (pick(4) == 0) icon = "📄";
    s += fmt::format("INSERT INTO pages (id, folder_id, name, creator_id, visibility, color, icon, created_at, "
                     "updated_at) VALUES ('{}', '{}', {}, '{}', '{}', {}, {}, {}, {});",
                     new_uuid(), folder_id, lit(names[pick(names.size())]), creator, vis, lit(color), lit(icon), t, t);
  }
  s += fmt::format("INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at) VALUES "
                   "('badname', 'bad', CAST(X'FE2041' AS TEXT), 'ann', {0}, {0});",
                   t);
  // The pages must be stored first, because the grants below pick them by rowid. The remainders
  // overlap: row 25 is granted to bob directly and also through team t1, and row 35 to both bob
  // and, unless she created it, ann.
  sql(s);
  // Grants on a share of the pages, some to users who also reach the page another way.
  sql("INSERT INTO page_user_access (page_id, user_id, access_level, created_at, updated_at) "
      "SELECT id, 'bob', CASE WHEN rowid % 2 THEN 'read' ELSE 'write' END, created_at, created_at FROM pages "
      "WHERE rowid % 5 = 0;"
      "INSERT INTO page_user_access (page_id, user_id, access_level, created_at, updated_at) "
      "SELECT id, 'ann', 'read', created_at, created_at FROM pages WHERE rowid % 7 = 0 AND creator_id <> 'ann';"
      "INSERT INTO page_team_access (page_id, team_id, access_level, created_at, updated_at) "
      "SELECT id, 't1', CASE WHEN rowid % 3 THEN 'read' ELSE 'write' END, created_at, created_at FROM pages "
      "WHERE rowid % 6 = 1;");

  // Both ways to the tree are held against the same expected text, the one that writes JSON
  // directly and the one that returns nodes.
  for (const auto& user : users) {
    SCOPED_TRACE(user);
    const std::string expected = oracle(user);
    auto written = folder_tree_json(*pool, user);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(*written, expected);
    auto nodes = build_folder_tree(*pool, user);
    ASSERT_TRUE(nodes) << nodes.error().message();
    EXPECT_EQ(dump_json(to_json(*nodes)), expected);
  }
}

// With no pages anywhere every subtree total is 0, so ann sees all three folders, with C inside A,
// although she has no access row.
TEST_F(TreeWorkspace, EmptyWorkspaceAndEmptyFolders) {
  sql("INSERT INTO users (id, username, password_hash, created_at) VALUES ('ann', 'ann', 'x', 't');");
  EXPECT_EQ(*folder_tree_json(*pool, "ann"), "[]");
  sql("INSERT INTO folders (id, name, created_at, updated_at) VALUES ('a', 'A', 't', 't'), ('b', 'B', 't', 't');"
      "INSERT INTO folders (id, name, parent_id, created_at, updated_at) VALUES ('c', 'C', 'a', 't', 't');");
  EXPECT_EQ(*folder_tree_json(*pool, "ann"), oracle("ann"));
}

}  // namespace
}  // namespace drelva
