// Page routes through the real server: creation with the first widget, reading and listing per
// user, rename, delete, move, duplicate and the flags, with the access-dependent answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routes/pages_fixture.h"

namespace drelva::test {
namespace {

using PagesTest = PagesFixture;

// Besides the answer, the test looks into the tables, because the first widget and its text row
// don't appear in the page's JSON.
TEST_F(PagesTest, CreateStartsWithOneRichTextWidget) {
  auto folder = add_folder("F");
  // The blanks around the name are kept as sent. A name of blanks alone is refused further down,
  // so trimming serves the check and not the stored value.
  auto r = srv.post_json("/api/folders/" + folder + "/pages", {{"name", " Plan "}, {"icon", "star"}}, ann);
  ASSERT_EQ(r.status, 200) << r.body;
  ojson p = r.json();
  EXPECT_EQ(keys(p), (std::vector<std::string>{"id", "folder_id", "name", "creator_id", "created_at", "updated_at",
                                               "visibility", "read_only", "shared", "last_synced_at", "sync_error",
                                               "my_access", "creator_name", "creator_email", "is_creator",
                                               "is_guest_page", "color", "icon"}));
  EXPECT_EQ(p["name"], " Plan ");
  EXPECT_EQ(p["folder_id"], folder);
  EXPECT_EQ(p["creator_id"], ann_id);
  // Both times must be the same value; two separate clock readings could differ.
  EXPECT_EQ(p["created_at"], p["updated_at"]);
  EXPECT_EQ(p["visibility"], "private");
  EXPECT_EQ(p["read_only"], false);
  EXPECT_EQ(p["shared"], false);
  EXPECT_TRUE(p["last_synced_at"].is_null());
  EXPECT_EQ(p["my_access"], "write");
  EXPECT_EQ(p["creator_name"], "ann");
  // The fixture's users have no email, hence null; for the same reason creator_name falls back to
  // the username.
  EXPECT_TRUE(p["creator_email"].is_null());
  EXPECT_EQ(p["is_creator"], true);
  EXPECT_TRUE(p["color"].is_null());
  EXPECT_EQ(p["icon"], "star");
  std::string id = p["id"];

  // This count pins the widget's defaults, and the next one shows that no other widget was made
  // beside it.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM widgets WHERE page_id = $1 AND name = 'Rich Text' AND widget_type = "
                  "'richtext' AND order_index = 0 AND column_span = 4 AND row_span = 3",
                  id),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM widgets WHERE page_id = $1", id), 1);
  // The text row exists from the start but is still unedited: empty content, with both document
  // columns NULL.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM texts t JOIN widgets w ON w.id = t.widget_id WHERE w.page_id = $1 AND "
                  "t.content = '' AND t.content_json IS NULL AND t.yjs_state IS NULL",
                  id),
            1);
  // The page reads back as created.
  auto got = srv.get("/api/pages/" + id, ann);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.json(), p);

  struct Case {
    std::string folder;
    ojson body;
    int status;
    std::string error;
  } cases[] = {
      {folder, {{"name", "   "}}, 400, "name is required"},
      {"nope", {{"name", "X"}}, 404, "folder not found"},
  };
  // A blank name is a readable body with a bad value and gets 400, while the number 3 sent after
  // the loop has the wrong type and gets 422.
  for (const auto& c : cases) {
    auto res = srv.post_json("/api/folders/" + c.folder + "/pages", c.body, ann);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(error_of(res), c.error);
  }
  EXPECT_EQ(srv.post_json("/api/folders/" + folder + "/pages", {{"name", 3}}, ann).status, 422);
  // Still one page and one widget, so none of the refused requests left part of a page behind.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM pages"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM widgets"), 1);
}

TEST_F(PagesTest, GuestPageIsMarkedOnlyWhenReadBack) {
  auto folder = add_folder("F");
  auto guest = srv.guest_token();
  auto r = srv.post_json("/api/folders/" + folder + "/pages", {{"name", "G"}}, guest);
  ASSERT_EQ(r.status, 200) << r.body;
  // The answer to the creation says false and the later GET says true for the same page. The
  // comparison of a whole created page with its read-back in the test above therefore holds for
  // ann's page but wouldn't for a guest's.
  EXPECT_EQ(r.json()["is_guest_page"], false);
  auto got = srv.get("/api/pages/" + r.json()["id"].get<std::string>(), guest);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.json()["is_guest_page"], true);
}

// Name and surname are joined by a blank when both are set, and one alone stands by itself.
// Without either the email is shown, and without that the username. Empty and blank parts count as
// absent: " " with no surname and no email ends at "ann".
TEST_F(PagesTest, CreatorDisplayName) {
  auto folder = add_folder("F");
  struct Case {
    std::optional<std::string> name, surname, email;
    std::string shown;
  } cases[] = {
      {"Ann", std::nullopt, "a@x.org", "Ann"},
      {"Ann", "Lee", std::nullopt, "Ann Lee"},
      {std::nullopt, "Lee", std::nullopt, "Lee"},
      {std::nullopt, std::nullopt, "a@x.org", "a@x.org"},
      {"", "", "a@x.org", "a@x.org"},
      {" ", std::nullopt, std::nullopt, "ann"},
  };
  auto page = add_page(folder, "P", ann_id);
  for (const auto& c : cases) {
    // All three columns are written each time, so no case depends on the one before it.
    sql("UPDATE users SET name = $1, surname = $2, email = $3 WHERE id = $4", c.name, c.surname, c.email, ann_id);
    auto r = srv.get("/api/pages/" + page, ann);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["creator_name"], c.shown);
    // The email is reported as stored, whether or not it was also used as the display name.
    EXPECT_EQ(r.json()["creator_email"], c.email ? ojson(*c.email) : ojson(nullptr));
  }
}

// bob gets at the three expected pages in three ways: Zeta by a grant, mine as its creator, open
// because it is public. alpha has none of these and must be left out.
TEST_F(PagesTest, FolderListingHoldsWhatTheCallerMaySee) {
  auto folder = add_folder("F");
  add_page(folder, "alpha", ann_id);
  auto zeta = add_page(folder, "Zeta", ann_id);
  grant(zeta, bob_id, "read");
  add_page(folder, "mine", bob_id);
  add_page(folder, "open", ann_id, "public");

  auto r = srv.get("/api/folders/" + folder + "/pages", bob);
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> names;
  for (const auto& p : r.json()) names.push_back(p["name"]);
  // The order is bytewise, 'Z' (0x5A) before 'm' (0x6D) before 'o' (0x6F), and the indexes used
  // below depend on it.
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "mine", "open"}));
  EXPECT_EQ(r.json()[0]["my_access"], "read");
  EXPECT_EQ(r.json()[1]["my_access"], "write");
  EXPECT_EQ(r.json()[1]["is_creator"], true);

  r = srv.get("/api/folders/" + folder + "/pages", ann);
  ASSERT_EQ(r.status, 200);
  // alpha, Zeta and open.
  EXPECT_EQ(r.json().size(), 3u);  // not bob's private page

  r = srv.get("/api/folders/nope/pages", ann);
  // Listing an unknown folder gives an empty list, whereas creating a page in one gives 404.
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
}

// Who may do what: bob reads, carl writes, dave has nothing; the page is ann's.
TEST_F(PagesTest, AccessDependentStatuses) {
  auto folder = add_folder("F");
  auto other = add_folder("G");
  auto page = add_page(folder, "P", ann_id);
  grant(page, bob_id, "read");
  grant(page, carl_id, "write");
  // Nobody holds a grant on this page, so what dave may do with it comes from its visibility
  // alone.
  auto open = add_page(folder, "Open", ann_id, "public");
  // The flag is set before the table runs. carl's rename must still succeed, so read_only doesn't
  // block a writer from renaming.
  sql("UPDATE pages SET read_only = 1 WHERE id = $1", page);

  struct Case {
    const char* what;
    std::string method, path;
    ojson body;
    std::string token;
    int status;
    // An empty string means that only the status is checked.
    std::string error;
  };
  const std::string p = "/api/pages/" + page;
  // The cases share one page and run in order, so the successful ones leave traces: the rename to
  // "Renamed" is checked after the loop. The two 403 texts differ: "no access" is for callers who
  // can't even read, "insufficient access" for readers who try to write. A blank name is refused
  // before the page is looked up, hence 400 for a missing page. Duplicating a missing page answers
  // 403 like a hidden one, while the other routes here answer 404.
  std::vector<Case> cases = {
      {"read without access", "GET", p, nullptr, dave, 403, "no access to this page"},
      {"read missing page", "GET", "/api/pages/nope", nullptr, bob, 404, "page not found"},
      {"read with a grant", "GET", p, nullptr, bob, 200, ""},
      {"read a public page", "GET", "/api/pages/" + open, nullptr, dave, 200, ""},
      {"rename as reader", "PUT", p, {{"name", "x"}}, bob, 403, "insufficient access to this page"},
      {"rename public page", "PUT", "/api/pages/" + open, {{"name", "x"}}, dave, 403,
       "insufficient access to this page"},
      {"rename blank before lookup", "PUT", "/api/pages/nope", {{"name", " "}}, bob, 400, "name cannot be empty"},
      {"rename missing page", "PUT", "/api/pages/nope", {{"name", "x"}}, bob, 404, "page not found"},
      {"rename read-only page as writer", "PUT", p, {{"name", "Renamed"}}, carl, 200, ""},
      {"move as reader", "PATCH", p + "/move", {{"folder_id", other}}, bob, 403, "insufficient access to this page"},
      {"move missing page", "PATCH", "/api/pages/nope/move", {{"folder_id", other}}, carl, 404, "page not found"},
      {"move into missing folder", "PATCH", p + "/move", {{"folder_id", "nope"}}, carl, 404, "folder not found"},
      {"visibility as writer", "PUT", p + "/visibility", {{"visibility", "public"}}, carl, 403,
       "only the page's creator can do this"},
      {"visibility missing page", "PUT", "/api/pages/nope/visibility", {{"visibility", "public"}}, ann, 404,
       "page not found"},
      {"visibility capitalised", "PUT", p + "/visibility", {{"visibility", "Public"}}, ann, 400,
       "visibility must be 'private' or 'public'"},
      {"visibility trailing blank", "PUT", p + "/visibility", {{"visibility", "public "}}, ann, 400,
       "visibility must be 'private' or 'public'"},
      {"read-only as reader", "PUT", p + "/read-only", {{"read_only", false}}, bob, 403,
       "insufficient access to this page"},
      {"read-only as writer", "PUT", p + "/read-only", {{"read_only", true}}, carl, 200, ""},
      {"appearance as writer", "PUT", p + "/appearance", {{"color", "#111"}}, carl, 200, ""},
      {"appearance without access", "PUT", p + "/appearance", ojson::object(), dave, 403, "no access to this page"},
      {"duplicate without access", "POST", p + "/duplicate", {{"folder_id", other}}, dave, 403,
       "no access to this page"},
      {"duplicate missing page", "POST", "/api/pages/nope/duplicate", {{"folder_id", other}}, ann, 403,
       "no access to this page"},
      {"duplicate into missing folder", "POST", p + "/duplicate", {{"folder_id", "nope"}}, bob, 404,
       "folder not found"},
      {"delete as writer", "DELETE", p, nullptr, carl, 403, "only the page's creator can do this"},
      {"delete missing page", "DELETE", "/api/pages/nope", nullptr, ann, 404, "page not found"},
  };
  for (const auto& c : cases) {
    TestResponse r;
    // GET and DELETE send no body, so their rows hold nullptr.
    if (c.method == "GET") r = srv.get(c.path, c.token);
    else if (c.method == "DELETE") r = srv.del(c.path, c.token);
    else if (c.method == "PUT") r = srv.put_json(c.path, c.body, c.token);
    else if (c.method == "PATCH") r = srv.patch_json(c.path, c.body, c.token);
    else r = srv.post_json(c.path, c.body, c.token);
    // The case name goes into the message because all rows fail on the same source line.
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(r), c.error) << c.what;
    }
  }
  // Nothing that was refused wrote anything.
  EXPECT_EQ(text("SELECT folder_id AS v FROM pages WHERE id = $1", page), folder);
  EXPECT_EQ(text("SELECT visibility AS v FROM pages WHERE id = $1", page), "private");
  // The new name comes from carl's allowed rename; bob's attempt would have left "x".
  EXPECT_EQ(text("SELECT name AS v FROM pages WHERE id = $1", page), "Renamed");
  EXPECT_EQ(text("SELECT name AS v FROM pages WHERE id = $1", open), "Open");
  // Two pages were inserted, so neither a refused duplicate nor a refused delete took effect.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM pages"), 2);
}

// Checks that each answer already shows the new state, and for several changes that the stored row
// agrees with it.
TEST_F(PagesTest, ChangesAnswerThePageAsChanged) {
  auto folder = add_folder("F");
  auto other = add_folder("G");
  auto page = add_page(folder, "P", ann_id);
  // The old time makes a fresh updated_at easy to see, and the stored icon gives the appearance
  // call below something to clear.
  sql("UPDATE pages SET updated_at = '2000-01-01T00:00:00+00:00', color = 'red', icon = 'star' WHERE id = $1", page);
  grant(page, carl_id, "write");
  const std::string p = "/api/pages/" + page;

  auto r = srv.put_json(p, {{"name", "  New  "}}, carl);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["name"], "  New  ");
  EXPECT_EQ(r.json()["my_access"], "write");
  // carl has write access through his grant without becoming the creator; the two fields are
  // independent.
  EXPECT_EQ(r.json()["is_creator"], false);
  EXPECT_NE(r.json()["updated_at"], "2000-01-01T00:00:00+00:00");
  // The answer must carry the time that was stored, not a second reading of the clock.
  EXPECT_EQ(r.json()["updated_at"], text("SELECT updated_at AS v FROM pages WHERE id = $1", page));

  // Moving into its own folder only changes updated_at; across folders changes folder_id.
  r = srv.patch_json(p + "/move", {{"folder_id", folder}}, carl);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["folder_id"], folder);
  r = srv.patch_json(p + "/move", {{"folder_id", other}}, carl);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["folder_id"], other);
  EXPECT_EQ(text("SELECT folder_id AS v FROM pages WHERE id = $1", page), other);

  r = srv.put_json(p + "/visibility", {{"visibility", "public"}}, ann);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["visibility"], "public");
  // dave has no grant, so the read level comes from the page having just become public.
  EXPECT_EQ(srv.get(p, dave).json()["my_access"], "read");

  r = srv.put_json(p + "/read-only", {{"read_only", true}}, carl);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["read_only"], true);
  EXPECT_EQ(count("SELECT read_only AS n FROM pages WHERE id = $1", page), 1);

  // Only a colour: the icon is cleared.
  r = srv.put_json(p + "/appearance", {{"color", "#00f"}}, carl);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["color"], "#00f");
  EXPECT_TRUE(r.json()["icon"].is_null());
  // text also gives nullopt for a missing row, but the route has just answered 200 for this page,
  // so here it means a NULL icon.
  EXPECT_EQ(text("SELECT icon AS v FROM pages WHERE id = $1", page), std::nullopt);

  // The flag must be a JSON boolean; a string is refused as a malformed body.
  EXPECT_EQ(srv.put_json(p + "/read-only", {{"read_only", "yes"}}, carl).status, 422);
}

TEST_F(PagesTest, DuplicateCopiesWidgetsAndTextsOnly) {
  auto folder = add_folder("F");
  auto other = add_folder("G");
  auto page = add_page(folder, "Source", ann_id, "public");
  // Each value differs from a new page's default, so the checks below can tell what is reset
  // (shared, read_only, and the public visibility) from what is copied (color).
  sql("UPDATE pages SET shared = 1, read_only = 1, color = 'red' WHERE id = $1", page);
  auto w1 = add_text_widget(page, "first", 0);
  // The gap between 0 and 4 is deliberate test data: a copy that renumbered its widgets would give
  // 0,1 instead of 0,4.
  auto w2 = add_text_widget(page, "second", 4);
  auto now = now_rfc3339();
  // From here on the source gets a tag, a rating and a comment on page and widget level, plus a
  // grant. Without these rows the zero counts for the copy would pass even if everything were
  // copied.
  sql("INSERT INTO tags (id, name, created_at) VALUES ('t1', 'tag', $1)", now);
  sql("INSERT INTO page_tags (page_id, tag_id, created_at) VALUES ($1, 't1', $2)", page, now);
  sql("INSERT INTO widget_tags (widget_id, tag_id, created_at) VALUES ($1, 't1', $2)", w1, now);
  sql("INSERT INTO page_ratings (page_id, user_id, rating, created_at, updated_at) VALUES ($1, $2, 5, $3, $3)", page,
      bob_id, now);
  sql("INSERT INTO widget_ratings (widget_id, user_id, rating, created_at, updated_at) VALUES ($1, $2, 5, $3, $3)", w2,
      bob_id, now);
  sql("INSERT INTO comments (id, widget_id, author_id, body, created_at, updated_at) VALUES ('c1', $1, $2, 'hi', $3, "
      "$3)",
      w1, bob_id, now);
  sql("INSERT INTO page_comments (id, page_id, author_id, body, created_at, updated_at) VALUES ('pc1', $1, $2, 'hi', "
      "$3, $3)",
      page, bob_id, now);
  grant(page, carl_id, "write");

  // bob only reads the (public) page; the copy is his.
  auto r = srv.post_json("/api/pages/" + page + "/duplicate", {{"folder_id", other}}, bob);
  ASSERT_EQ(r.status, 200) << r.body;
  ojson c = r.json();
  std::string id = c["id"];
  EXPECT_NE(id, page);
  EXPECT_EQ(c["folder_id"], other);
  EXPECT_EQ(c["name"], "Source");
  // The copy belongs to whoever asked for it, not to the source's creator, and that gives bob
  // write access where he could only read before.
  EXPECT_EQ(c["creator_id"], bob_id);
  EXPECT_EQ(c["my_access"], "write");
  EXPECT_EQ(c["is_creator"], true);
  EXPECT_EQ(c["visibility"], "private");
  EXPECT_EQ(c["shared"], false);
  EXPECT_EQ(c["read_only"], false);
  EXPECT_EQ(c["color"], "red");

  // The inner query sorts the rows before group_concat joins them, so the result shows both the
  // contents and their order.
  EXPECT_EQ(text("SELECT group_concat(t.content, ',') AS v FROM (SELECT t.content FROM texts t JOIN widgets w ON "
                 "w.id = t.widget_id WHERE w.page_id = $1 ORDER BY w.order_index) t",
                 id),
            "first,second");
  EXPECT_EQ(text("SELECT group_concat(order_index, ',') AS v FROM (SELECT order_index FROM widgets WHERE page_id = $1 "
                 "ORDER BY order_index)",
                 id),
            "0,4");
  // The source's texts have a yjs_state, so zero here means that the copy dropped it.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM texts t JOIN widgets w ON w.id = t.widget_id WHERE w.page_id = $1 AND "
                  "t.yjs_state IS NOT NULL",
                  id),
            0);
  // The copy's widgets have new ids that the test doesn't know, so they are found through the page
  // id. The queries in the second loop end in IN and take this subquery as their list.
  const std::string copied = "(SELECT id FROM widgets WHERE page_id = '" + id + "')";
  for (const char* q : {"SELECT COUNT(*) AS n FROM page_tags WHERE page_id = $1",
                               "SELECT COUNT(*) AS n FROM page_ratings WHERE page_id = $1",
                               "SELECT COUNT(*) AS n FROM page_comments WHERE page_id = $1",
                               "SELECT COUNT(*) AS n FROM page_user_access WHERE page_id = $1"})
    EXPECT_EQ(count(q, id), 0) << q;
  for (const char* q : {"SELECT COUNT(*) AS n FROM widget_tags WHERE widget_id IN ",
                               "SELECT COUNT(*) AS n FROM widget_ratings WHERE widget_id IN ",
                               "SELECT COUNT(*) AS n FROM comments WHERE widget_id IN "})
    EXPECT_EQ(count(std::string(q) + copied), 0) << q;
  // carl's write grant on the source does not reach the copy.
  EXPECT_EQ(srv.get("/api/pages/" + id, carl).status, 403);
}

// The counts have no page filter: this is the only page, and it starts with one widget, one text
// and one grant, so zero means each of them went with it.
TEST_F(PagesTest, DeleteRemovesThePageAndWhatHangsOnIt) {
  auto folder = add_folder("F");
  auto page = add_page(folder, "P", ann_id);
  add_text_widget(page, "x", 0);
  grant(page, bob_id, "write");
  auto r = srv.del("/api/pages/" + page, ann);
  ASSERT_EQ(r.status, 200) << r.body;
  // The body is compared as text, so spacing and added fields matter too.
  EXPECT_EQ(r.body, R"({"deleted":true})");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM widgets"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM texts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM page_user_access"), 0);
  r = srv.del("/api/pages/" + page, ann);
  // Deleting again is an error here, unlike revoking a grant that is already gone.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(error_of(r), "page not found");
}

}  // namespace
}  // namespace drelva::test
