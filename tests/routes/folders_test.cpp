// Folder routes through the real server: the tree per user, create, update with the move guard
// (also for moves sent at the same moment), deletion with and without force (also racing page
// creates in the folder), duplication, and a loop of parents stored by an older build, broken
// when the workspace is opened again.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <barrier>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "desktop/activation.h"
#include "domain/pages.h"
#include "routes/pages_fixture.h"

namespace drelva::test {
namespace {

using FoldersTest = PagesFixture;

const ojson* find_node(const ojson& nodes, const std::string& name) {
  for (const auto& n : nodes)
    if (n["name"] == name) return &n;
  return nullptr;
}

std::vector<std::string> names(const ojson& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i["name"].get<std::string>());
  return out;
}

TEST_F(FoldersTest, TreeShowsOnlyWhatEachUserMayOpen) {
  // Mixed: one page bob may read, one he may not. Hidden: only pages bob may not open, with an
  // empty subfolder. Empty: nothing anywhere below. Shared: granted both ways and public.
  auto mixed = add_folder("Mixed");
  auto hidden = add_folder("Hidden");
  add_folder("EmptyChild", hidden);
  auto empty = add_folder("Empty");
  auto empty_child = add_folder("Deep", empty);
  auto shared = add_folder("Shared");
  auto inner = add_folder("Inner", shared);

  auto granted = add_page(mixed, "granted", ann_id);
  grant(granted, bob_id, "read");
  add_page(mixed, "secret", ann_id);
  add_page(hidden, "private", ann_id);
  auto both = add_page(shared, "both", ann_id);
  grant(both, bob_id, "read");
  team_grant(both, bob_id, "write");
  add_page(inner, "Zeta", ann_id, "public");
  add_page(inner, "alpha", ann_id, "public");
  (void)empty_child;

  auto r = srv.get("/api/folders/tree", bob);
  ASSERT_EQ(r.status, 200) << r.body;
  ojson tree = r.json();
  EXPECT_EQ(names(tree), (std::vector<std::string>{"Empty", "Mixed", "Shared"}));

  const ojson* e = find_node(tree, "Empty");
  ASSERT_TRUE(e);
  EXPECT_EQ(keys(*e), (std::vector<std::string>{"id", "name", "parent_id", "color", "pages", "children"}));
  EXPECT_TRUE((*e)["parent_id"].is_null());
  EXPECT_EQ(names((*e)["children"]), std::vector<std::string>{"Deep"});

  const ojson* m = find_node(tree, "Mixed");
  ASSERT_TRUE(m);
  ASSERT_EQ((*m)["pages"].size(), 1u);
  EXPECT_EQ((*m)["pages"][0]["name"], "granted");
  EXPECT_EQ(keys((*m)["pages"][0]), (std::vector<std::string>{"id", "name", "access_level", "color", "icon"}));
  EXPECT_EQ((*m)["pages"][0]["access_level"], "read");

  const ojson* s = find_node(tree, "Shared");
  ASSERT_TRUE(s);
  ASSERT_EQ((*s)["pages"].size(), 1u);  // listed once although reached twice
  EXPECT_EQ((*s)["pages"][0]["access_level"], "write");
  ASSERT_EQ((*s)["children"].size(), 1u);
  EXPECT_EQ((*s)["children"][0]["parent_id"], shared);
  // Byte order: upper case before lower case.
  EXPECT_EQ(names((*s)["children"][0]["pages"]), (std::vector<std::string>{"Zeta", "alpha"}));
  for (const auto& p : (*s)["children"][0]["pages"]) EXPECT_EQ(p["access_level"], "read");

  // The creator sees everything, at write level.
  r = srv.get("/api/folders/tree", ann);
  ASSERT_EQ(r.status, 200);
  tree = r.json();
  EXPECT_EQ(names(tree), (std::vector<std::string>{"Empty", "Hidden", "Mixed", "Shared"}));
  EXPECT_EQ(names((*find_node(tree, "Mixed"))["pages"]), (std::vector<std::string>{"granted", "secret"}));
  EXPECT_EQ(names((*find_node(tree, "Hidden"))["children"]), std::vector<std::string>{"EmptyChild"});

  // dave holds no grant: only folders empty all the way down, and the public pages' branch.
  r = srv.get("/api/folders/tree", dave);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(names(r.json()), (std::vector<std::string>{"Empty", "Shared"}));
  EXPECT_TRUE((*find_node(r.json(), "Shared"))["pages"].empty());

  EXPECT_EQ(srv.get("/api/folders/tree").status, 401);
}

TEST_F(FoldersTest, EmptyWorkspaceTreeIsEmptyArray) {
  auto r = srv.get("/api/folders/tree", ann);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
}

TEST_F(FoldersTest, CreateAndRead) {
  auto r = srv.post_json("/api/folders", {{"name", "  Spaced  "}, {"color", "#abc"}}, ann);
  ASSERT_EQ(r.status, 200) << r.body;
  ojson f = r.json();
  EXPECT_EQ(keys(f), (std::vector<std::string>{"id", "name", "parent_id", "color", "created_at", "updated_at"}));
  EXPECT_EQ(f["name"], "  Spaced  ");
  EXPECT_TRUE(f["parent_id"].is_null());
  EXPECT_EQ(f["color"], "#abc");
  EXPECT_EQ(f["created_at"], f["updated_at"]);
  std::string id = f["id"];

  auto child = srv.post_json("/api/folders", {{"name", "Child"}, {"parent_id", id}}, bob);
  ASSERT_EQ(child.status, 200);
  EXPECT_EQ(child.json()["parent_id"], id);
  EXPECT_TRUE(child.json()["color"].is_null());

  auto got = srv.get("/api/folders/" + id, dave);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.json(), f);

  struct Case {
    ojson body;
    int status;
    std::string error;
  } cases[] = {
      {{{"name", "   "}}, 400, "name is required"},
      {{{"name", "X"}, {"parent_id", "nope"}}, 404, "folder not found"},
  };
  for (const auto& c : cases) {
    auto res = srv.post_json("/api/folders", c.body, ann);
    EXPECT_EQ(res.status, c.status) << c.body.dump();
    EXPECT_EQ(error_of(res), c.error);
  }
  EXPECT_EQ(srv.post_json("/api/folders", {{"color", "red"}}, ann).status, 422);
  EXPECT_EQ(srv.get("/api/folders/nope", ann).status, 404);
  EXPECT_EQ(error_of(srv.get("/api/folders/nope", ann)), "folder not found");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM folders"), 2);
}

TEST_F(FoldersTest, UpdateRenamesMovesAndRecolours) {
  auto top = add_folder("Top");
  auto mid = add_folder("Mid", top);
  auto leaf = add_folder("Leaf", mid);
  auto other = add_folder("Other");
  sql("UPDATE folders SET color = 'red', updated_at = '2000-01-01T00:00:00+00:00' WHERE id = $1", mid);

  // {} only touches updated_at.
  auto r = srv.put_json("/api/folders/" + mid, ojson::object(), bob);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["name"], "Mid");
  EXPECT_EQ(r.json()["parent_id"], top);
  EXPECT_EQ(r.json()["color"], "red");
  EXPECT_NE(r.json()["updated_at"], "2000-01-01T00:00:00+00:00");

  // Moving under another folder and clearing the colour; the name is kept as sent.
  r = srv.put_json("/api/folders/" + mid, {{"name", " M "}, {"parent_id", other}, {"color", nullptr}}, bob);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["name"], " M ");
  EXPECT_EQ(r.json()["parent_id"], other);
  EXPECT_TRUE(r.json()["color"].is_null());
  EXPECT_EQ(text("SELECT parent_id AS v FROM folders WHERE id = $1", mid), other);
  EXPECT_EQ(text("SELECT color AS v FROM folders WHERE id = $1", mid), std::nullopt);

  // parent_id null moves to the top level.
  r = srv.put_json("/api/folders/" + mid, {{"parent_id", nullptr}}, bob);
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.json()["parent_id"].is_null());
  r = srv.put_json("/api/folders/" + mid, {{"parent_id", top}}, bob);
  ASSERT_EQ(r.status, 200);

  struct Case {
    std::string folder;
    ojson body;
    int status;
    std::string error;
  } cases[] = {
      {top, {{"parent_id", top}}, 400, "cannot move a folder into its own descendant"},
      {top, {{"parent_id", leaf}}, 400, "cannot move a folder into its own descendant"},
      {mid, {{"parent_id", leaf}}, 400, "cannot move a folder into its own descendant"},
      {top, {{"parent_id", "nope"}}, 400, "parent folder not found"},
      {top, {{"name", " \t"}}, 400, "name cannot be empty"},
      {"nope", {{"name", "x"}}, 404, "folder not found"},
  };
  for (const auto& c : cases) {
    auto res = srv.put_json("/api/folders/" + c.folder, c.body, ann);
    EXPECT_EQ(res.status, c.status) << c.body.dump();
    EXPECT_EQ(error_of(res), c.error) << c.body.dump();
  }
  EXPECT_EQ(srv.put_json("/api/folders/" + top, {{"parent_id", 5}}, ann).status, 422);
  // Nothing of the refused moves was written.
  EXPECT_EQ(text("SELECT parent_id AS v FROM folders WHERE id = $1", top), std::nullopt);
  EXPECT_EQ(text("SELECT name AS v FROM folders WHERE id = $1", top), "Top");
}

TEST_F(FoldersTest, MoveStopsAtACycleInTheStoredTree) {
  // Two folders pointing at each other (written behind the routes' back) never reach the top.
  auto a = add_folder("A");
  auto b = add_folder("B", a);
  sql("UPDATE folders SET parent_id = $1 WHERE id = $2", b, a);
  auto c = add_folder("C");
  auto r = srv.put_json("/api/folders/" + c, {{"parent_id", a}}, ann);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), "parent folder not found");
  // The tree does not reach them either.
  r = srv.get("/api/folders/tree", ann);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(names(r.json()), std::vector<std::string>{"C"});
}

// Folders on a loop of parents in the workspace's file, read on a connection of its own.
std::int64_t folders_on_loops(const std::filesystem::path& file) {
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  return db.execAndGet(
               "WITH RECURSIVE up(start, id, steps) AS (SELECT id, parent_id, 1 FROM folders WHERE parent_id IS NOT "
               "NULL UNION ALL SELECT up.start, f.parent_id, up.steps + 1 FROM up JOIN folders f ON f.id = up.id "
               "WHERE f.parent_id IS NOT NULL AND up.id <> up.start AND up.steps <= (SELECT COUNT(*) FROM folders)) "
               "SELECT COUNT(DISTINCT start) FROM up WHERE id = start")
      .getInt64();
}

TEST_F(FoldersTest, MovesSentAtTheSameMomentAreCheckedOneAfterTheOther) {
  // Each round builds fresh chains of folders, then sends two moves released by one barrier:
  // the second to commit must see the first, so one is refused and the tree keeps its shape.
  struct Move {
    std::size_t folder_chain, parent_chain;  // the top of the one under the bottom of the other
  };
  struct Race {
    const char* what;
    std::size_t chains, length;
    Move first, second;
    std::string refusal;
    int rounds;
  };
  const Race races[] = {
      {"two folders under each other", 2, 1, {0, 1}, {1, 0}, "cannot move a folder into its own descendant", 30},
      {"two chains of 100 onto each other", 2, 100, {0, 1}, {1, 0}, "cannot move a folder into its own descendant",
       5},
      // Either move alone makes 200 levels, both 300.
      {"two chains of 100 onto a third", 3, 100, {1, 0}, {2, 1}, kFolderDepthMessage, 5},
  };
  for (const auto& race : races) {
    SCOPED_TRACE(race.what);
    for (int round = 0; round < race.rounds; ++round) {
      std::vector<std::vector<std::string>> chains(race.chains);
      for (auto& chain : chains)
        for (std::size_t level = 0; level < race.length; ++level)
          chain.push_back(add_folder("F", chain.empty() ? std::nullopt : std::optional(chain.back())));
      auto send = [&](const Move& move) {
        return srv.put_json("/api/folders/" + chains[move.folder_chain].front(),
                            {{"parent_id", chains[move.parent_chain].back()}}, ann);
      };
      std::barrier start(2);
      std::array<TestResponse, 2> replies;
      std::thread other([&] {
        start.arrive_and_wait();
        replies[1] = send(race.second);
      });
      start.arrive_and_wait();
      replies[0] = send(race.first);
      other.join();

      std::array<int, 2> statuses{replies[0].status, replies[1].status};
      std::sort(statuses.begin(), statuses.end());
      ASSERT_EQ(statuses, (std::array<int, 2>{200, 400})) << replies[0].body << " " << replies[1].body;
      const auto& refused = replies[0].status == 400 ? replies[0] : replies[1];
      EXPECT_EQ(error_of(refused), race.refusal);
      ASSERT_EQ(folders_on_loops(srv.pool().path()), 0) << "round " << round;
    }
    // Every folder hangs from a top-level one, no chain is longer than the cap, and each
    // top-level folder goes with everything below it.
    const auto folders = count("SELECT COUNT(*) AS n FROM folders");
    EXPECT_EQ(count("WITH RECURSIVE down(id) AS (SELECT id FROM folders WHERE parent_id IS NULL UNION ALL "
                    "SELECT f.id FROM folders f JOIN down ON f.parent_id = down.id) SELECT COUNT(*) AS n FROM down"),
              folders);
    EXPECT_LE(count("WITH RECURSIVE down(id, level) AS (SELECT id, 1 FROM folders WHERE parent_id IS NULL UNION "
                    "ALL SELECT f.id, down.level + 1 FROM folders f JOIN down ON f.parent_id = down.id) "
                    "SELECT MAX(level) AS n FROM down"),
              static_cast<std::int64_t>(kMaxFolderDepth));
    auto conn = srv.pool().get();
    ASSERT_TRUE(conn);
    auto tops = db::query_all(conn->db(), "SELECT id FROM folders WHERE parent_id IS NULL",
                              [](const db::Row& r) { return r.text("id"); });
    ASSERT_TRUE(tops);
    for (const auto& top : *tops) {
      auto r = srv.del("/api/folders/" + top + "?force=true", ann);
      EXPECT_EQ(r.status, 200) << r.body;
    }
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM folders"), 0);
  }
}

TEST_F(FoldersTest, AStoredLoopIsBrokenAtTheNextOpenAtItsSmallestId) {
  // A loop of three folders with a page and a folder hanging off it, as an older build could
  // store it: out of the tree until the workspace is opened again.
  std::array<std::string, 3> loop{add_folder("A"), "", ""};
  loop[1] = add_folder("B", loop[0]);
  loop[2] = add_folder("C", loop[1]);
  sql("UPDATE folders SET parent_id = $1 WHERE id = $2", loop[2], loop[0]);
  auto hanging = add_folder("Hanging", loop[1]);
  add_page(loop[1], "kept", ann_id);
  EXPECT_EQ(srv.get("/api/folders/tree", ann).json(), ojson::array());
  ASSERT_EQ(folders_on_loops(srv.pool().path()), 3);

  ASSERT_TRUE(activate_workspace(srv.backend(), "default"));
  EXPECT_EQ(folders_on_loops(srv.pool().path()), 0);
  const auto smallest = *std::min_element(loop.begin(), loop.end());
  for (std::size_t i = 0; i < loop.size(); ++i) {
    const auto parent = text("SELECT parent_id AS v FROM folders WHERE id = $1", loop[i]);
    if (loop[i] == smallest) EXPECT_EQ(parent, std::nullopt);
    else EXPECT_EQ(parent, loop[(i + 2) % 3]) << "folder " << i;
  }
  EXPECT_EQ(text("SELECT parent_id AS v FROM folders WHERE id = $1", hanging), loop[1]);
  auto tree = srv.get("/api/folders/tree", ann).json();
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree[0]["id"], smallest);

  // The whole loop goes with a forced delete of its new top.
  auto r = srv.del("/api/folders/" + smallest + "?force=true", ann);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM folders"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM pages"), 0);
}

TEST_F(FoldersTest, DeleteWithAndWithoutForce) {
  auto empty = add_folder("Empty");
  auto r = srv.del("/api/folders/" + empty, bob);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"deleted":true})");
  EXPECT_EQ(srv.del("/api/folders/" + empty, bob).status, 404);

  auto parent = add_folder("Parent");
  auto child = add_folder("Child", parent);
  for (const char* q : {"", "?force=false"}) {
    r = srv.del("/api/folders/" + parent + q, ann);
    EXPECT_EQ(r.status, 409) << q;
    EXPECT_NE(error_of(r).find("force=true"), std::string::npos) << error_of(r);
  }
  EXPECT_EQ(srv.del("/api/folders/" + parent + "?force=yes", ann).status, 400);
  EXPECT_EQ(srv.del("/api/folders/" + parent + "?force=true&force=true", ann).status, 400);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM folders"), 2);

  // Pages of the whole subtree go too, with everything that hangs on them.
  auto grandchild = add_folder("Grandchild", child);
  auto p1 = add_page(parent, "p1", ann_id);
  auto p2 = add_page(grandchild, "p2", ann_id);
  add_text_widget(p2, "hello", 0);
  grant(p2, bob_id, "read");
  r = srv.del("/api/folders/" + parent + "?force=true", ann);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM folders"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM pages"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM widgets"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM page_user_access"), 0);
  (void)p1;
}

TEST_F(FoldersTest, AForcedDeleteRacingPageCreatesInTheFolderAnswersEachWithoutAFailure) {
  // The delete reads the subtree and then writes: begun without the write lock, a create that
  // commits in between makes its write fail instead of wait.
  constexpr int kRounds = 40, kCreates = 4;
  for (int round = 0; round < kRounds; ++round) {
    auto folder = add_folder("Busy");
    add_page(folder, "there", ann_id);
    std::barrier start(kCreates + 1);
    std::array<TestResponse, kCreates> created;
    std::vector<std::jthread> creators;
    for (int i = 0; i < kCreates; ++i)
      creators.emplace_back([&, i] {
        start.arrive_and_wait();
        created[i] = srv.post_json("/api/folders/" + folder + "/pages", {{"name", "new"}}, ann);
      });
    start.arrive_and_wait();
    auto deleted = srv.del("/api/folders/" + folder + "?force=true", ann);
    creators.clear();
    ASSERT_EQ(deleted.status, 200) << "round " << round << ": " << deleted.body;
    for (const auto& reply : created) {
      // Before the delete (and deleted with the folder) or after it.
      if (reply.status != 200) {
        ASSERT_EQ(reply.status, 404) << "round " << round << ": " << reply.body;
        EXPECT_EQ(error_of(reply), "folder not found");
      }
    }
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM pages WHERE folder_id = $1", folder), 0);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM folders WHERE id = $1", folder), 0);
  }
}

TEST_F(FoldersTest, ForcedDeleteRefusesOtherCreatorsPages) {
  auto parent = add_folder("Parent");
  auto child = add_folder("Child", parent);
  add_page(parent, "mine", bob_id);
  auto theirs = add_page(child, "theirs", ann_id);
  grant(theirs, bob_id, "write");  // write access is not enough
  auto r = srv.del("/api/folders/" + parent + "?force=true", bob);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(error_of(r), "only the page's creator can do this");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM folders"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM pages"), 2);
}

TEST_F(FoldersTest, DuplicateCopiesTheSubtree) {
  auto src = add_folder("Src");
  sql("UPDATE folders SET color = 'blue' WHERE id = $1", src);
  auto a = add_folder("A", src);
  auto b = add_folder("B", a);
  auto target = add_folder("Target");
  auto p = add_page(b, "Deep page", ann_id, "public");
  add_text_widget(p, "deep text", 3);
  grant(p, bob_id, "read");
  sql("INSERT INTO page_ratings (page_id, user_id, rating, created_at, updated_at) VALUES ($1, $2, 4, 'x', 'x')", p,
      bob_id);

  auto r = srv.post_json("/api/folders/" + src + "/duplicate", {{"parent_id", target}}, bob);
  ASSERT_EQ(r.status, 200) << r.body;
  ojson top = r.json();
  EXPECT_EQ(keys(top), (std::vector<std::string>{"id", "name", "parent_id", "color", "created_at", "updated_at"}));
  EXPECT_EQ(top["name"], "Src");
  EXPECT_EQ(top["color"], "blue");
  EXPECT_EQ(top["parent_id"], target);
  EXPECT_NE(top["id"], src);

  // The same shape below the copy, every copied folder with the one time.
  std::string copy_a = text("SELECT id AS v FROM folders WHERE parent_id = $1", top["id"].get<std::string>()).value();
  EXPECT_EQ(text("SELECT name AS v FROM folders WHERE id = $1", copy_a), "A");
  std::string copy_b = text("SELECT id AS v FROM folders WHERE parent_id = $1", copy_a).value();
  EXPECT_EQ(text("SELECT name AS v FROM folders WHERE id = $1", copy_b), "B");
  EXPECT_EQ(count("SELECT COUNT(DISTINCT created_at) AS n FROM folders WHERE id IN ($1, $2, $3)",
                  top["id"].get<std::string>(), copy_a, copy_b),
            1);
  // The page copy is bob's, private, with its widget and text but no grant or rating.
  std::string copy_p = text("SELECT id AS v FROM pages WHERE folder_id = $1", copy_b).value();
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM pages WHERE id = $1 AND creator_id = $2 AND visibility = 'private'",
                  copy_p, bob_id),
            1);
  EXPECT_EQ(text("SELECT t.content AS v FROM texts t JOIN widgets w ON w.id = t.widget_id WHERE w.page_id = $1",
                 copy_p),
            "deep text");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM page_user_access WHERE page_id = $1", copy_p), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM page_ratings WHERE page_id = $1", copy_p), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM folders"), 7);

  // {} puts the copy at the top level.
  r = srv.post_json("/api/folders/" + a + "/duplicate", ojson::object(), bob);
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.json()["parent_id"].is_null());
  EXPECT_EQ(r.json()["name"], "A");

  EXPECT_EQ(srv.request("POST", "/api/folders/" + a + "/duplicate", "", {{"authorization", "Bearer " + bob}}).status,
            415);
  EXPECT_EQ(error_of(srv.post_json("/api/folders/nope/duplicate", ojson::object(), bob)), "folder not found");
  auto bad_parent = srv.post_json("/api/folders/" + a + "/duplicate", {{"parent_id", "nope"}}, bob);
  EXPECT_EQ(bad_parent.status, 404);
  EXPECT_EQ(error_of(bad_parent), "folder not found");
}

TEST_F(FoldersTest, DuplicateIntoOwnSubtreeCopiesEachFolderOnce) {
  auto src = add_folder("Src");
  auto child = add_folder("Child", src);
  auto grandchild = add_folder("Grandchild", child);
  add_page(src, "top page", ann_id);
  add_page(grandchild, "deep page", ann_id);

  for (const auto& parent : {src, child, grandchild}) {
    auto before = count("SELECT COUNT(*) AS n FROM folders");
    auto pages_before = count("SELECT COUNT(*) AS n FROM pages");
    auto r = srv.post_json("/api/folders/" + src + "/duplicate", {{"parent_id", parent}}, ann);
    ASSERT_EQ(r.status, 200) << r.body;
    // Every folder of the workspace lies in Src's subtree (earlier copies included), and each
    // one present when copying started is copied exactly once, with its pages.
    EXPECT_EQ(r.json()["parent_id"], parent);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM folders"), before * 2) << "parent " << parent;
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM pages"), pages_before * 2);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM folders WHERE name = 'Src'"), before / 3 * 2);
  }
}

// The route keeps each user's reply until something is written; every change of what a user
// may see (a grant, a team membership, a visibility, a folder name, a page move, and a write by
// another process) must show in the next read, and the reply must equal the tree built afresh.
TEST_F(FoldersTest, KeptTreeReplyNeverOutlivesAChange) {
  auto a = add_folder("A");
  auto b = add_folder("B");
  auto granted = add_page(a, "granted later", ann_id);
  auto teamed = add_page(a, "team page", ann_id);
  auto published = add_page(b, "published later", ann_id);
  add_page(b, "bob's own", bob_id);
  std::string team = new_uuid();
  sql("INSERT INTO teams (id, name, created_at, updated_at) VALUES ($1, 'T', $2, $2)", team, now_rfc3339());
  sql("INSERT INTO page_team_access (page_id, team_id, access_level, created_at, updated_at) "
      "VALUES ($1, $2, 'read', $3, $3)",
      teamed, team, now_rfc3339());

  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  const std::vector<Change> changes = {
      {"a grant", [&] { grant(granted, bob_id, "read"); }},
      {"a team membership",
       [&] {
         sql("INSERT INTO team_members (team_id, user_id, created_at) VALUES ($1, $2, $3)", team, bob_id,
             now_rfc3339());
       }},
      {"a page made public", [&] { ASSERT_EQ(srv.put_json("/api/pages/" + published + "/visibility",
                                                            {{"visibility", "public"}}, ann).status, 200); }},
      {"a folder renamed", [&] { ASSERT_EQ(srv.put_json("/api/folders/" + a, {{"name", "A2"}}, ann).status, 200); }},
      {"a page moved", [&] { sql("UPDATE pages SET folder_id = $1 WHERE id = $2", b, granted); }},
      {"a grant taken back", [&] { sql("DELETE FROM page_user_access WHERE page_id = $1", granted); }},
      {"another process renames a page",
       [&] {
         SQLite::Database other(srv.pool().path().string(), SQLite::OPEN_READWRITE);
         other.exec("PRAGMA busy_timeout = 5000");
         other.exec("UPDATE pages SET name = 'renamed elsewhere' WHERE name = 'team page'");
       }},
  };
  auto read = [&](const std::string& token) {
    auto r = srv.get("/api/folders/tree", token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  };
  auto fresh = [&](const std::string& user_id) {
    auto t = folder_tree_json(srv.pool(), user_id);
    EXPECT_TRUE(t) << t.error().message();
    return t.value_or("");
  };
  std::string before = read(bob);
  EXPECT_EQ(before, read(bob));
  for (const auto& change : changes) {
    change.apply();
    std::string after = read(bob);
    EXPECT_NE(after, before) << change.what;
    EXPECT_EQ(after, fresh(bob_id)) << change.what;
    EXPECT_EQ(read(bob), after) << change.what;
    EXPECT_EQ(read(ann), fresh(ann_id)) << change.what;
    before = after;
  }
}

TEST_F(FoldersTest, DuplicateRefusesAPageTheCallerCannotRead) {
  auto src = add_folder("Src");
  auto child = add_folder("Child", src);
  add_page(src, "readable", ann_id, "public");
  add_page(child, "secret", ann_id);
  auto r = srv.post_json("/api/folders/" + src + "/duplicate", ojson::object(), bob);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(error_of(r), "no access to this page");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM folders"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM pages"), 2);
}

}  // namespace
}  // namespace drelva::test
