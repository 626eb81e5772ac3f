/*
 * Runs the page and widget copy functions against real workspace databases in temporary folders
 * and judges them by the rows they leave behind. A test creates a Workspace, seeds it with SQL,
 * calls a copy function inside a transaction and then reads the result back through connections of
 * its own. Those reads come after the commit, or after the transaction was dropped, so they see
 * only what was really stored. The seed gives the source values that differ from what a copy must
 * hold, so a field carried over by mistake shows up as a mismatch.
 */
#include "domain/duplicate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "db/open.h"
#include "db/pool.h"
#include "db/query.h"
#include "domain/records.h"
#include "util/ids.h"

namespace drelva {
namespace {

namespace fs = std::filesystem;

// A throwaway workspace database that starts with users u1 and u2 and folders f1 and f2, so a test
// can copy to another owner and another folder without further setup. The pool is public because
// tests open their own transactions on it.
class Workspace {
 public:
  // Failures are thrown because the fatal gtest assertions return from the function and cannot be
  // used in a constructor.
  Workspace() {
    // A fresh id in the folder name keeps two workspaces in one test apart, as the copy between
    // workspaces needs.
    dir_ = fs::temp_directory_path() / ("drelva-dup-" + new_uuid());
    auto p = db::open_workspace_db(dir_ / "data.db");
    if (!p) throw std::runtime_error(p.error().message());
    pool = *p;
    auto conn = pool->get();
    auto s = db::exec_script(conn->db(),
                             "INSERT INTO users (id, username, password_hash, created_at) VALUES "
                             "('u1', 'ann', 'x', '2024-01-01T00:00:00+00:00'),"
                             "('u2', 'bob', 'x', '2024-01-01T00:00:00+00:00');"
                             "INSERT INTO folders (id, name, created_at, updated_at) VALUES "
                             "('f1', 'One', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),"
                             "('f2', 'Two', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');");
    if (!s) throw std::runtime_error(s.error().message());
  }
  // The pool is released before its folder is deleted; left to member destruction, it would still
  // be held while the files go. The error_code overload keeps a failed removal from throwing out
  // of the destructor.
  ~Workspace() {
    pool.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A failed assertion here only leaves this helper. The calling test runs on, so a broken seed
  // shows up as this failure followed by later mismatches.
  void sql(const std::string& script) {
    auto conn = pool->get();
    ASSERT_TRUE(conn);
    auto s = db::exec_script(conn->db(), script);
    ASSERT_TRUE(s) << s.error().message();
  }
  // The query must name its number n. A failed query is reported and gives -1, which no COUNT can
  // return, so the caller's comparison fails as well.
  std::int64_t count(const std::string& q) {
    auto conn = pool->get();
    auto n = db::query_one(conn->db(), q, [](const db::Row& r) { return r.i64("n"); });
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : -1;
  }
  // The query must name its column v. No row and a NULL value both come back as nullopt, so a test
  // that has to tell them apart uses count with IS NULL instead. A failed query also gives
  // nullopt, but is reported first.
  std::optional<std::string> text(const std::string& q) {
    auto conn = pool->get();
    auto v = db::query_opt(conn->db(), q, [](const db::Row& r) { return r.opt_text("v"); });
    EXPECT_TRUE(v) << v.error().message();
    return v && *v ? **v : std::nullopt;
  }

  std::shared_ptr<db::Pool> pool;

 private:
  fs::path dir_;
};

// The single quotes are part of the value, so it can be spliced into SQL as it stands.
constexpr const char* kT = "'2024-02-02T10:00:00+00:00'";

// A public, shared, read-only page with widgets at order 0, 2 and 5 and every kind of detail.
void seed_rich_page(Workspace& ws) {
  // A std::string is needed to start the concatenations below, since two plain literals or
  // pointers cannot be joined with +.
  std::string t = kT;
  // Rows come after the rows they refer to: page, widgets, then what hangs on them. The page
  // belongs to u2 and is copied by u1, so the change of creator is visible. Widget w2 is a text
  // widget left without a row in texts on purpose, and w1 has both a text and a yjs_state, which
  // lets the tests check the two cases separately.
  ws.sql(
      "INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at, visibility, read_only, shared, "
      "remote_page_id, last_synced_at, sync_error, color, icon) VALUES ('p1', 'f1', 'Plans', 'u2', " +
      t + ", " + t + ", 'public', 1, 1, 'remote-1', " + t + ", 'boom', '#ff0000', 'star');" +
      "INSERT INTO widgets (id, page_id, name, widget_type, order_index, column_span, row_span, column_offset, data, "
      "background_color, read_only, remote_widget_id, created_at, updated_at) VALUES "
      "('w1', 'p1', 'Notes', 'richtext', 0, 6, 3, 2, NULL, '#FADCE0', 1, 'rw1', " + t + ", " + t + "),"
      "('w2', 'p1', 'Plain', 'text', 2, 4, 2, NULL, NULL, NULL, 0, NULL, " + t + ", " + t + "),"
      "('w3', 'p1', 'Chat', 'aichat', 5, 4, 2, NULL, '{\"x\":1}', NULL, 0, NULL, " + t + ", " + t + ");" +
      "INSERT INTO texts (widget_id, content, content_json, created_at, updated_at, yjs_state) VALUES "
      "('w1', 'hello world', '{\"root\":{}}', " + t + ", " + t + ", X'0102');" +
      "INSERT INTO ai_chat_sessions (id, widget_id, mode, provider, model, created_at, updated_at) VALUES "
      "('s1', 'w3', 'local', 'openai', 'gpt', " + t + ", " + t + ");" +
      "INSERT INTO ai_chat_messages (id, session_id, role, content, created_at) VALUES ('m1', 's1', 'user', 'hi', " +
      t + ");" + "INSERT INTO tags (id, name, created_at) VALUES ('t1', 'red', " + t + ");" +
      "INSERT INTO widget_tags (widget_id, tag_id, created_at) VALUES ('w1', 't1', " + t + ");" +
      "INSERT INTO widget_ratings (widget_id, user_id, rating, created_at, updated_at) VALUES ('w1', 'u1', 4, " + t +
      ", " + t + ");" +
      "INSERT INTO comments (id, widget_id, author_id, body, created_at, updated_at) VALUES ('c1', 'w1', 'u1', 'ok', " +
      t + ", " + t + ");" +
      "INSERT INTO text_versions (id, widget_id, author_id, content, created_at, updated_at) VALUES ('v1', 'w1', "
      "'u1', 'old', " + t + ", " + t + ");" +
      "INSERT INTO page_tags (page_id, tag_id, created_at) VALUES ('p1', 't1', " + t + ");" +
      "INSERT INTO page_ratings (page_id, user_id, rating, created_at, updated_at) VALUES ('p1', 'u1', 5, " + t + ", " +
      t + ");" +
      "INSERT INTO page_comments (id, page_id, author_id, body, created_at, updated_at) VALUES ('pc1', 'p1', 'u1', "
      "'nice', " + t + ", " + t + ");" +
      "INSERT INTO page_user_access (page_id, user_id, access_level, created_at, updated_at) VALUES ('p1', 'u1', "
      "'read', " + t + ", " + t + ");");
}

// Runs duplicate_page in a transaction of its own and commits only on success. On an error the
// function returns with the transaction uncommitted, and the error reaches the test unchanged. A
// failed commit replaces the page already built, so a returned page is one that was stored. The
// connection is declared before the transaction and therefore outlives it.
Result<Page> duplicate_committed(Workspace& ws, const std::string& page, const std::string& folder,
                                 const std::string& user) {
  auto conn = ws.pool->get();
  if (!conn) return fail(conn.error());
  auto tx = db::Tx::begin(*conn);
  if (!tx) return fail(tx.error());
  auto r = duplicate_page(*tx, page, folder, user);
  if (!r) return r;
  if (auto c = tx->commit(); !c) return fail(c.error());
  return r;
}

// Checks the copy in three steps: the returned page, its stored row, then the rows around it. Each
// has to be looked at, because a returned page could differ from what was written.
TEST(DuplicatePage, CopiesPageWidgetsAndTextsButNoDetails) {
  Workspace ws;
  seed_rich_page(ws);
  auto copy = duplicate_committed(ws, "p1", "f2", "u1");
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_NE(copy->id, "p1");
  EXPECT_EQ(copy->folder_id, "f2");
  EXPECT_EQ(copy->name, "Plans");
  EXPECT_EQ(copy->creator_id, "u1");
  // The source is public, shared and read-only; the copy must start private, unshared and
  // writable, while colour and icon are kept.
  EXPECT_EQ(copy->visibility, "private");
  EXPECT_FALSE(copy->shared);
  EXPECT_EQ(copy->read_only, 0);
  EXPECT_EQ(copy->color, std::optional<std::string>("#ff0000"));
  EXPECT_EQ(copy->icon, std::optional<std::string>("star"));
  EXPECT_EQ(copy->created_at, copy->updated_at);

  const std::string id = copy->id;
  const std::string where = " WHERE id = '" + id + "'";
  // The stored row agrees with the returned one and carries no sync state.
  EXPECT_EQ(ws.count("SELECT COUNT(*) AS n FROM pages" + where +
                     " AND visibility = 'private' AND shared = 0 AND read_only = 0 AND remote_page_id IS NULL"
                     " AND remote_folder_id IS NULL AND last_synced_at IS NULL AND sync_error IS NULL"
                     " AND synced_by IS NULL AND folder_id = 'f2' AND creator_id = 'u1'"),
            1);

  // Widgets in the same order with the same gaps, values carried over, no remote id.
  Result<std::vector<Widget>> widgets = std::vector<Widget>{};
  {
    // The connection goes back at the end of this block, before the count and text calls below
    // take their own.
    auto conn = ws.pool->get();
    ASSERT_TRUE(conn);
    widgets = db::query_all(conn->db(), "SELECT * FROM widgets WHERE page_id = $1 ORDER BY order_index",
                            widget_from_row, id);
  }
  ASSERT_TRUE(widgets);
  ASSERT_EQ(widgets->size(), 3u);
  EXPECT_EQ((*widgets)[0].order_index, 0);
  EXPECT_EQ((*widgets)[1].order_index, 2);
  EXPECT_EQ((*widgets)[2].order_index, 5);
  // Order index 0 belongs to the copy of w1, the only widget with an offset, a background colour,
  // the read-only flag and a remote id.
  const Widget& rich = (*widgets)[0];
  EXPECT_EQ(rich.name, "Notes");
  EXPECT_EQ(rich.widget_type, "richtext");
  EXPECT_EQ(rich.column_span, 6);
  EXPECT_EQ(rich.column_offset, std::optional<std::int64_t>(2));
  EXPECT_EQ(rich.background_color, std::optional<std::string>("#FADCE0"));
  EXPECT_TRUE(rich.read_only);
  EXPECT_FALSE(rich.remote_widget_id);
  EXPECT_EQ((*widgets)[2].data, std::optional<std::string>("{\"x\":1}"));

  const std::string rich_id = rich.id;
  EXPECT_EQ(ws.text("SELECT content AS v FROM texts WHERE widget_id = '" + rich_id + "'"),
            std::optional<std::string>("hello world"));
  EXPECT_EQ(ws.text("SELECT content_json AS v FROM texts WHERE widget_id = '" + rich_id + "'"),
            std::optional<std::string>("{\"root\":{}}"));
  // Expecting 1 proves two things at once: the text row exists, and the source's X'0102' state was
  // not carried into it.
  EXPECT_EQ(ws.count("SELECT COUNT(*) AS n FROM texts WHERE widget_id = '" + rich_id + "' AND yjs_state IS NULL"), 1);
  // The text widget had no text row, so its copy has none either.
  EXPECT_EQ(ws.count("SELECT COUNT(*) AS n FROM texts WHERE widget_id = '" + (*widgets)[1].id + "'"), 0);

  // The chat copy starts with a fresh, empty session; the source keeps its own.
  const std::string chat_id = (*widgets)[2].id;
  // The source session s1 is 'local' with provider 'openai' and model 'gpt', so finding 'byok'
  // with both empty shows the session was made new and not copied.
  EXPECT_EQ(ws.count("SELECT COUNT(*) AS n FROM ai_chat_sessions WHERE widget_id = '" + chat_id +
                     "' AND mode = 'byok' AND provider IS NULL AND model IS NULL AND id <> 's1'"),
            1);
  EXPECT_EQ(ws.count("SELECT COUNT(*) AS n FROM ai_chat_messages m JOIN ai_chat_sessions s ON s.id = m.session_id "
                     "WHERE s.widget_id = '" + chat_id + "'"),
            0);
  EXPECT_EQ(ws.count("SELECT COUNT(*) AS n FROM ai_chat_messages WHERE session_id = 's1'"), 1);

  // Nothing that hangs on the page or its widgets came along.
  const std::string new_widgets = "(SELECT id FROM widgets WHERE page_id = '" + id + "')";
  // The seed puts one row for the source into each of these tables, so a copied detail would make
  // the count 1. The query is printed on failure to tell which table it was.
  for (const std::string& q :
       {"SELECT COUNT(*) AS n FROM widget_tags WHERE widget_id IN " + new_widgets,
        "SELECT COUNT(*) AS n FROM widget_ratings WHERE widget_id IN " + new_widgets,
        "SELECT COUNT(*) AS n FROM comments WHERE widget_id IN " + new_widgets,
        "SELECT COUNT(*) AS n FROM text_versions WHERE widget_id IN " + new_widgets,
        "SELECT COUNT(*) AS n FROM page_tags WHERE page_id = '" + id + "'",
        "SELECT COUNT(*) AS n FROM page_ratings WHERE page_id = '" + id + "'",
        "SELECT COUNT(*) AS n FROM page_comments WHERE page_id = '" + id + "'",
        "SELECT COUNT(*) AS n FROM page_user_access WHERE page_id = '" + id + "'"})
    EXPECT_EQ(ws.count(q), 0) << q;
}

// A page without widgets must copy cleanly, here into the folder it already sits in. A source id
// that does not exist must give the not-found error and no page.
TEST(DuplicatePage, EmptyPageAndMissingSource) {
  Workspace ws;
  ws.sql(std::string("INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at) VALUES "
                     "('p0', 'f1', 'Empty', 'u1', ") +
         kT + ", " + kT + ");");
  auto copy = duplicate_committed(ws, "p0", "f1", "u2");
  ASSERT_TRUE(copy);
  EXPECT_EQ(ws.count("SELECT COUNT(*) AS n FROM widgets WHERE page_id = '" + copy->id + "'"), 0);

  auto missing = duplicate_committed(ws, "nope", "f1", "u1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::not_found("resource not found"));
}

// The copy itself succeeds, but its transaction ends with the block without a commit. The counts
// span the whole tables, so 1 page and 3 widgets are exactly the seeded rows.
TEST(DuplicatePage, DroppedTransactionLeavesNothing) {
  Workspace ws;
  seed_rich_page(ws);
  {
    auto conn = ws.pool->get();
    ASSERT_TRUE(conn);
    auto tx = db::Tx::begin(*conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(duplicate_page(*tx, "p1", "f2", "u1"));
  }  // not committed
  EXPECT_EQ(ws.count("SELECT COUNT(*) AS n FROM pages"), 1);
  EXPECT_EQ(ws.count("SELECT COUNT(*) AS n FROM widgets"), 3);
}

// Only the source is seeded; the target has just its own users and folders, so the unfiltered
// counts on it see copied rows alone. The source is passed as a pool and the target as an open
// transaction, which leaves the commit to the caller.
TEST(CopyPageIntoFolder, CopiesAcrossWorkspacesWithOneTime) {
  Workspace src;
  Workspace dst;
  seed_rich_page(src);
  std::string id;
  {
    auto conn = dst.pool->get();
    ASSERT_TRUE(conn);
    auto tx = db::Tx::begin(*conn);
    ASSERT_TRUE(tx);
    auto r = copy_page_into_folder(*src.pool, "p1", *tx, "f2", "u1");
    ASSERT_TRUE(r) << r.error().message();
    id = *r;
    // Without this commit the reads below, made on other connections, would not find the page.
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(dst.count("SELECT COUNT(*) AS n FROM pages WHERE id = '" + id +
                      "' AND name = 'Plans' AND visibility = 'private' AND shared = 0 AND read_only = 0 "
                      "AND creator_id = 'u1' AND folder_id = 'f2' AND color = '#ff0000' AND icon = 'star'"),
            1);
  EXPECT_EQ(dst.count("SELECT COUNT(*) AS n FROM widgets WHERE page_id = '" + id + "'"), 3);
  // A text widget always gets a text row in the target, empty when the source had none.
  EXPECT_EQ(dst.text("SELECT t.content AS v FROM texts t JOIN widgets w ON w.id = t.widget_id WHERE w.page_id = '" +
                     id + "' AND w.widget_type = 'text'"),
            std::optional<std::string>(""));
  EXPECT_EQ(dst.text("SELECT t.content AS v FROM texts t JOIN widgets w ON w.id = t.widget_id WHERE w.page_id = '" +
                     id + "' AND w.widget_type = 'richtext'"),
            std::optional<std::string>("hello world"));
  EXPECT_EQ(dst.count("SELECT COUNT(*) AS n FROM texts WHERE yjs_state IS NOT NULL"), 0);
  // One time for the page, every widget and every text.
  EXPECT_EQ(dst.count("SELECT COUNT(DISTINCT v) AS n FROM ("
                      "SELECT created_at AS v FROM pages WHERE id = '" + id + "' UNION ALL "
                      "SELECT updated_at FROM widgets WHERE page_id = '" + id + "' UNION ALL "
                      "SELECT t.created_at FROM texts t JOIN widgets w ON w.id = t.widget_id WHERE w.page_id = '" +
                      id + "')"),
            1);
  EXPECT_EQ(dst.count("SELECT COUNT(*) AS n FROM ai_chat_sessions s JOIN widgets w ON w.id = s.widget_id WHERE "
                      "w.page_id = '" + id + "' AND s.mode = 'byok'"),
            1);
  EXPECT_EQ(dst.count("SELECT COUNT(*) AS n FROM ai_chat_messages"), 0);

  // This transaction is never committed; it only gives the call a target. The missing page has to
  // be noticed in the source workspace, and its message differs from the one duplicate_page gives.
  auto conn = dst.pool->get();
  auto tx = db::Tx::begin(*conn);
  auto missing = copy_page_into_folder(*src.pool, "nope", *tx, "f2", "u1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::not_found("page not found"));
}

// Calls the widget copy directly, once for a code widget without a text and once for a text widget
// with one, and checks that a text row appears only for the second.
TEST(CopyWidgetIntoPage, TextKindsAlwaysGetText) {
  Workspace ws;
  ws.sql(std::string("INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at) VALUES "
                     "('p0', 'f1', 'Target', 'u1', ") +
         kT + ", " + kT + ");");
  Widget w;
  w.name = "Code";
  w.widget_type = "code";
  w.data = "{\"lang\":\"c\"}";
  Widget t = w;
  t.name = "T";
  t.widget_type = "text";
  Text src_text;
  // No widget here has this id. The content must end up under the new widget's id, which the query
  // on *b below confirms.
  src_text.widget_id = "elsewhere";
  src_text.content = "copied";
  src_text.content_json = std::nullopt;
  auto conn = ws.pool->get();
  auto tx = db::Tx::begin(*conn);
  // The position and the time are the caller's choice: 7 and this timestamp must be stored as
  // given, which the last check reads back.
  auto a = copy_widget_into_page(*tx, "p0", w, nullptr, 7, "2024-03-03T00:00:00+00:00");
  auto b = copy_widget_into_page(*tx, "p0", t, &src_text, 8, "2024-03-03T00:00:00+00:00");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(tx->commit());
  // The test still holds conn here, so the pool has to hand out a second connection for these
  // reads.
  EXPECT_EQ(ws.count("SELECT COUNT(*) AS n FROM texts WHERE widget_id = '" + *a + "'"), 0);
  EXPECT_EQ(ws.text("SELECT content AS v FROM texts WHERE widget_id = '" + *b + "'"), std::optional<std::string>("copied"));
  EXPECT_EQ(ws.count("SELECT COUNT(*) AS n FROM widgets WHERE id = '" + *a +
                     "' AND order_index = 7 AND created_at = '2024-03-03T00:00:00+00:00' AND data = '{\"lang\":\"c\"}'"),
            1);
}

}  // namespace
}  // namespace drelva
