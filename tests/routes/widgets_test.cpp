// Widget creation, loading and changes through the real server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/widget_fixture.h"
#include "domain/widgets.h"

namespace drelva::test {
namespace {

class WidgetRoutes : public WidgetFixture {
 protected:
  std::string page;
  // The page made here is empty when a test starts, so the first widget created on it without an
  // index gets 0.
  void SetUp() override {
    WidgetFixture::SetUp();
    page = add_page();
  }

  std::string widgets_url(const std::string& p) { return "/api/pages/" + p + "/widgets"; }
  std::string widget_url(const std::string& id, const std::string& tail = "") { return "/api/widgets/" + id + tail; }

  std::int64_t order_of(const std::string& id) {
    return count("SELECT order_index AS n FROM widgets WHERE id = $1", id);
  }
};

// {"widgets": [one item]}
ojson layout_body(const std::string& id, std::int64_t order_index) {
  // column_offset is left out; the layout route takes an item without it.
  ojson item = {{"id", id}, {"order_index", order_index}, {"column_span", 2}, {"row_span", 2}};
  // The array is built step by step because brace initialisation with a single JSON element can
  // yield that element itself instead of an array with one entry.
  ojson items = ojson::array();
  items.push_back(item);
  ojson body = ojson::object();
  body["widgets"] = items;
  return body;
}

// The keys come out in the order they stand in the object, so a comparison with kWidgetKeys checks
// order as well as presence.
std::vector<std::string> keys_of(const ojson& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

// The fields of a widget in reply order. Creating, listing, renaming and duplicating are checked
// against this list, so a new or moved field has to be entered here.
const std::vector<std::string> kWidgetKeys = {"id",         "page_id",          "name",          "widget_type",
                                              "order_index", "column_span",      "row_span",      "column_offset",
                                              "data",       "background_color", "read_only",     "remote_widget_id",
                                              "created_at", "updated_at"};

TEST_F(WidgetRoutes, CreatesEveryKindWithItsDefaultsAndCompanionRows) {
  struct Case {
    const char* kind;
    int texts;
    int sessions;
  };
  // The two text kinds get a row in texts and aichat gets a chat session; the other eight kinds
  // have neither. Created one after another on the same page, the eleven kinds take the indices 0
  // to 10.
  const Case cases[] = {{"text", 1, 0},     {"code", 0, 0},     {"diagram", 0, 0},  {"table", 0, 0},
                        {"map", 0, 0},      {"website", 0, 0},  {"richtext", 1, 0}, {"drawio", 0, 0},
                        {"calendar", 0, 0}, {"aichat", 0, 1},   {"scrum", 0, 0}};
  std::int64_t expected_index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto r = srv.post_json(widgets_url(page), {{"name", std::string("W ") + c.kind}, {"widget_type", c.kind}}, writer);
    ASSERT_EQ(r.status, 200) << r.body;
    auto w = r.json();
    EXPECT_EQ(keys_of(w), kWidgetKeys);
    EXPECT_EQ(w["page_id"], page);
    EXPECT_EQ(w["widget_type"], c.kind);
    // EXPECT_EQ evaluates its arguments once, so the expected index goes up by one per kind.
    EXPECT_EQ(w["order_index"], expected_index++);
    EXPECT_EQ(w["column_span"], 4);
    EXPECT_EQ(w["row_span"], 2);
    EXPECT_TRUE(w["column_offset"].is_null());
    EXPECT_TRUE(w["data"].is_null());
    EXPECT_TRUE(w["background_color"].is_null());
    EXPECT_EQ(w["read_only"], false);
    EXPECT_TRUE(w["remote_widget_id"].is_null());
    EXPECT_EQ(w["created_at"], w["updated_at"]);
    std::string id = w["id"];
    EXPECT_TRUE(is_uuid(id));

    // $2 is the widget's created_at, so the text row must carry the very same time as the widget,
    // not one taken a moment later. content starts as an empty string, while content_json and
    // yjs_state start as NULL.
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM texts WHERE widget_id = $1 AND content = '' AND content_json IS NULL "
                    "AND yjs_state IS NULL AND created_at = $2 AND updated_at = $2",
                    id, std::string(w["created_at"])),
              c.texts);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM ai_chat_sessions WHERE widget_id = $1 AND mode = 'byok' "
                    "AND provider IS NULL AND model IS NULL",
                    id),
              c.sessions);
    // The stored row reads back as the reply.
    auto g = srv.get(widget_url(id), reader);
    ASSERT_EQ(g.status, 200);
    EXPECT_EQ(g.json(), w);
  }
}

TEST_F(WidgetRoutes, CreateTakesGivenValuesAndAppendsAfterTheLargestIndex) {
  // The blanks in the name and the row span of -1 come back unchanged: the name is not trimmed and
  // this span is not refused. The given order_index replaces the default, which would be 0 on this
  // empty page.
  auto r = srv.post_json(widgets_url(page),
                         {{"name", "  spaced  "},
                          {"widget_type", "code"},
                          {"column_span", 7},
                          {"row_span", -1},
                          {"column_offset", 2},
                          {"order_index", 7}},
                         owner);
  ASSERT_EQ(r.status, 200) << r.body;
  auto w = r.json();
  EXPECT_EQ(w["name"], "  spaced  ");
  EXPECT_EQ(w["column_span"], 7);
  EXPECT_EQ(w["row_span"], -1);
  EXPECT_EQ(w["column_offset"], 2);
  EXPECT_EQ(w["order_index"], 7);
  // The next default index is one after the largest, gaps notwithstanding.
  auto next = srv.post_json(widgets_url(page), {{"name", "n"}, {"widget_type", "map"}, {"column_offset", nullptr}},
                            owner);
  ASSERT_EQ(next.status, 200);
  // The page holds one widget, so counting would give 1; the largest index gives 7 + 1 = 8.
  EXPECT_EQ(next.json()["order_index"], 8);
  EXPECT_TRUE(next.json()["column_offset"].is_null());
}

TEST_F(WidgetRoutes, CreateRefusesBadInputAndTooLittleAccessWritingNothing) {
  // The error message lists the kinds in this order, so a new kind has to be added here at the
  // same place.
  std::string kinds = "text, code, diagram, table, map, website, richtext, drawio, calendar, aichat, scrum";
  struct Case {
    ojson body;
    std::string token_of;
    std::string target;
    int status;
    std::string error;
  };
  std::string missing = new_uuid();
  // The third case fixes the order of the checks: a reader could not create anyway, but the wrong
  // kind is reported first with 400. The name check counts U+3000 as blank, and kinds are compared
  // with their letter case, so Text is refused. A page that does not exist gives the same 403 as
  // one without access, so the reply does not tell the two apart.
  const std::vector<Case> cases = {
      {{{"name", " \t\u3000"}, {"widget_type", "text"}}, "owner", page, 400, "name is required"},
      {{{"name", "x"}, {"widget_type", "Text"}}, "owner", page, 400, "widget_type must be one of: " + kinds},
      {{{"name", "x"}, {"widget_type", "chart"}}, "reader", page, 400, "widget_type must be one of: " + kinds},
      {{{"name", "x"}, {"widget_type", "text"}}, "reader", page, 403, "insufficient access to this page"},
      {{{"name", "x"}, {"widget_type", "text"}}, "stranger", page, 403, "no access to this page"},
      {{{"name", "x"}, {"widget_type", "text"}}, "owner", missing, 403, "no access to this page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump() + " as " + c.token_of);
    const std::string& tok = c.token_of == "owner" ? owner : c.token_of == "reader" ? reader : stranger;
    auto r = srv.post_json(widgets_url(c.target), c.body, tok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json(), ojson({{"error", c.error}}));
  }
  // Body shape errors are the framework's 422, before any check.
  auto shape = srv.post_json(widgets_url(page), {{"name", "x"}}, stranger);
  EXPECT_EQ(shape.status, 422);
  // The string "2" is not converted to a number; it fails as a wrong type.
  auto typed = srv.post_json(widgets_url(page), {{"name", "x"}, {"widget_type", "text"}, {"row_span", "2"}}, owner);
  EXPECT_EQ(typed.status, 422);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM widgets"), 0);
}

TEST_F(WidgetRoutes, ListsAPageInGridOrderAndChecksAccessOnThePage) {
  auto empty = srv.get(widgets_url(page), reader);
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]");

  // Created with the indices 5, 1 and 3, the widgets must come back as a, b, c, so a list in
  // creation order would fail.
  std::string c = add_widget(page, "code", {{"order_index", 5}});
  std::string a = add_widget(page, "map", {{"order_index", 1}});
  std::string b = add_widget(page, "table", {{"order_index", 3}});
  auto r = srv.get(widgets_url(page), reader);
  ASSERT_EQ(r.status, 200);
  auto list = r.json();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], a);
  EXPECT_EQ(list[1]["id"], b);
  EXPECT_EQ(list[2]["id"], c);
  EXPECT_EQ(keys_of(list[0]), kWidgetKeys);

  EXPECT_EQ(srv.get(widgets_url(page), stranger).status, 403);
  // An unknown page is refused with 403 like one without access, while an unknown widget below
  // gives 404.
  auto nopage = srv.get(widgets_url(new_uuid()), owner);
  EXPECT_EQ(nopage.status, 403);
  EXPECT_EQ(nopage.json()["error"], "no access to this page");
  // One widget: missing is 404 before any access check; a stranger is refused.
  auto missing = srv.get(widget_url(new_uuid()), stranger);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["error"], "widget not found");
  EXPECT_EQ(srv.get(widget_url(a), stranger).json()["error"], "no access to this page");
  EXPECT_EQ(srv.get(widgets_url(page)).status, 401);
}

TEST_F(WidgetRoutes, SimpleChangesStoreValuesAsSentAndReplyTheWidget) {
  std::string id = add_widget(page, "website");
  auto before = srv.get(widget_url(id), owner).json();

  auto renamed = srv.put_json(widget_url(id), {{"name", "  New name "}}, writer);
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json()["name"], "  New name ");
  EXPECT_EQ(keys_of(renamed.json()), kWidgetKeys);
  // The times are compared as text, which orders them as long as both are written in the same
  // format. Equality is allowed, since the two changes may fall on the same clock reading.
  EXPECT_GE(std::string(renamed.json()["updated_at"]), std::string(before["updated_at"]));
  EXPECT_EQ(renamed.json()["created_at"], before["created_at"]);

  // Blank name: refused before the widget is looked up.
  auto blank = srv.put_json(widget_url(new_uuid()), {{"name", "   "}}, stranger);
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.json()["error"], "name cannot be empty");

  // The data is stored as text without being parsed, so even broken JSON comes back unchanged.
  auto data = srv.put_json(widget_url(id, "/data"), {{"data", "not json {"}}, writer);
  ASSERT_EQ(data.status, 200);
  EXPECT_EQ(data.json()["data"], "not json {");
  EXPECT_EQ(data.json()["name"], "  New name ");

  auto color = srv.put_json(widget_url(id, "/background-color"), {{"background_color", "nonsense"}}, writer);
  ASSERT_EQ(color.status, 200);
  EXPECT_EQ(color.json()["background_color"], "nonsense");
  // A missing color and an explicit null both clear the stored one. The color is set again in each
  // round, since otherwise the second round would find it already cleared and prove nothing.
  for (const ojson& clear : {ojson::object(), ojson({{"background_color", nullptr}})}) {
    sql("UPDATE widgets SET background_color = '#FADCE0' WHERE id = $1", id);
    auto cleared = srv.put_json(widget_url(id, "/background-color"), clear, writer);
    ASSERT_EQ(cleared.status, 200);
    EXPECT_TRUE(cleared.json()["background_color"].is_null());
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM widgets WHERE id = $1 AND background_color IS NULL", id), 1);
  }

  // The field is required here, unlike the background color, where leaving it out means clearing.
  EXPECT_EQ(srv.put_json(widget_url(id, "/read-only"), ojson::object(), writer).status, 422);
  auto locked = srv.put_json(widget_url(id, "/read-only"), {{"read_only", true}}, writer);
  ASSERT_EQ(locked.status, 200);
  EXPECT_EQ(locked.json()["read_only"], true);
  EXPECT_EQ(count("SELECT read_only AS n FROM widgets WHERE id = $1", id), 1);

  // Every reply equals the stored row.
  EXPECT_EQ(srv.get(widget_url(id), owner).json(), locked.json());
  EXPECT_EQ(srv.put_json(widget_url(new_uuid(), "/data"), {{"data", "{}"}}, owner).status, 404);
}

TEST_F(WidgetRoutes, ReaderIsRefusedOnEveryChangeRouteAndNothingChanges) {
  std::string id = add_widget(page, "text");
  std::string other = add_page("other");
  // Kept as raw text, so a changed updated_at would show as well.
  auto before = srv.get(widgets_url(page), owner).body;
  struct Call {
    std::string method, path;
    ojson body;
  };
  // The bodies are valid, so the refusal comes from access alone. For the duplicate it comes from
  // the target page, since reading the source is enough to copy it. The DELETE entry holds null
  // because srv.del takes no body.
  const std::vector<Call> calls = {
      {"PUT", widget_url(id), {{"name", "x"}}},
      {"PUT", widget_url(id, "/data"), {{"data", "{}"}}},
      {"PUT", widget_url(id, "/background-color"), {{"background_color", "#000"}}},
      {"PUT", widget_url(id, "/read-only"), {{"read_only", true}}},
      {"PUT", widgets_url(page) + "/layout", layout_body(id, 9)},
      {"PATCH", widget_url(id, "/move"), {{"page_id", other}}},
      {"POST", widget_url(id, "/duplicate"), {{"page_id", other}}},
      {"DELETE", widget_url(id), nullptr},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.method + " " + c.path);
    TestResponse r;
    if (c.method == "PUT") r = srv.put_json(c.path, c.body, reader);
    else if (c.method == "PATCH") r = srv.patch_json(c.path, c.body, reader);
    else if (c.method == "POST") r = srv.post_json(c.path, c.body, reader);
    else r = srv.del(c.path, reader);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json(), ojson({{"error", "insufficient access to this page"}}));
  }
  EXPECT_EQ(srv.get(widgets_url(page), owner).body, before);
  EXPECT_EQ(srv.get(widgets_url(other), owner).body, "[]");
}

TEST_F(WidgetRoutes, WriterChangesALockedWidgetOnALockedPage) {
  std::string id = add_widget(page, "code");
  std::string other = add_page("other");
  // Both locks are set by SQL before the first change. The flags are stored and the widget's is
  // reported, but the routes called here do not refuse a writer because of them.
  sql("UPDATE pages SET read_only = 1 WHERE id = $1", page);
  sql("UPDATE widgets SET read_only = 1 WHERE id = $1", id);

  EXPECT_EQ(srv.put_json(widget_url(id), {{"name", "renamed"}}, writer).status, 200);
  EXPECT_EQ(srv.put_json(widget_url(id, "/data"), {{"data", "{\"code\":1}"}}, writer).status, 200);
  EXPECT_EQ(srv.put_json(widget_url(id, "/background-color"), {{"background_color", "#111"}}, writer).status, 200);
  EXPECT_EQ(srv.put_json(widgets_url(page) + "/layout", layout_body(id, 4), writer).status, 200);
  EXPECT_EQ(srv.post_json(widgets_url(page), {{"name", "new"}, {"widget_type", "map"}}, writer).status, 200);
  EXPECT_EQ(srv.post_json(widget_url(id, "/duplicate"), {{"page_id", page}}, writer).status, 200);
  auto unlocked = srv.put_json(widget_url(id, "/read-only"), {{"read_only", false}}, writer);
  EXPECT_EQ(unlocked.status, 200);
  EXPECT_EQ(unlocked.json()["read_only"], false);
  // The unlock above has cleared the flag, so it is set again for the move and the delete to meet
  // a locked widget. The move must carry the flag along.
  sql("UPDATE widgets SET read_only = 1 WHERE id = $1", id);
  auto moved = srv.patch_json(widget_url(id, "/move"), {{"page_id", other}}, writer);
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.json()["read_only"], true);
  EXPECT_EQ(srv.del(widget_url(id), writer).status, 200);
}

TEST_F(WidgetRoutes, LayoutTouchesOnlyTheListedWidgets) {
  std::string a = add_widget(page, "code");
  std::string b = add_widget(page, "map");
  std::string c = add_widget(page, "table");
  // With the time set back, updated_at tells which rows a layout call has written.
  sql("UPDATE widgets SET updated_at = '2020-01-01T00:00:00+00:00'");

  ojson items = ojson::array();
  items.push_back({{"id", c}, {"order_index", 0}, {"column_span", 6}, {"row_span", 3}, {"column_offset", 1}});
  // a is listed twice, and the later item counts: index 5 and span 3, not 9 and 2. b is left out
  // and keeps its index 1, which places it between c at 0 and a at 5.
  items.push_back({{"id", a}, {"order_index", 9}, {"column_span", 2}, {"row_span", 1}});
  items.push_back({{"id", a}, {"order_index", 5}, {"column_span", 3}, {"row_span", 1}, {"column_offset", nullptr}});
  auto r = srv.put_json(widgets_url(page) + "/layout", {{"widgets", items}}, writer);
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = r.json();
  ASSERT_EQ(list.size(), 3u);
  // Order: c (0), b (1, untouched), a (5, last item for it wins).
  EXPECT_EQ(list[0]["id"], c);
  EXPECT_EQ(list[0]["column_span"], 6);
  EXPECT_EQ(list[0]["column_offset"], 1);
  EXPECT_EQ(list[1]["id"], b);
  EXPECT_EQ(list[1]["updated_at"], "2020-01-01T00:00:00+00:00");
  EXPECT_EQ(list[2]["id"], a);
  EXPECT_EQ(list[2]["order_index"], 5);
  EXPECT_EQ(list[2]["column_span"], 3);
  EXPECT_TRUE(list[2]["column_offset"].is_null());
  // Both written rows share one time, so it is taken once for the request and not per item.
  EXPECT_EQ(list[0]["updated_at"], list[2]["updated_at"]);
  EXPECT_NE(list[0]["updated_at"], "2020-01-01T00:00:00+00:00");

  // An empty list writes nothing and replies the page.
  auto same = srv.put_json(widgets_url(page) + "/layout", {{"widgets", ojson::array()}}, writer);
  ASSERT_EQ(same.status, 200);
  // The comparison includes updated_at, so an empty layout may not touch the rows.
  EXPECT_EQ(same.json(), list);
}

TEST_F(WidgetRoutes, LayoutNamingAWidgetOfAnotherPageChangesNothing) {
  std::string a = add_widget(page, "code");
  std::string other = add_page("other");
  std::string foreign = add_widget(other, "map");
  auto before = srv.get(widgets_url(page), owner).body;
  // The valid item stands before the foreign one. Were items stored as they are read, a would
  // already sit at 9 when the refusal comes; the comparison with before rules that out.
  ojson items = ojson::array();
  items.push_back({{"id", a}, {"order_index", 9}, {"column_span", 1}, {"row_span", 1}});
  items.push_back({{"id", foreign}, {"order_index", 0}, {"column_span", 1}, {"row_span", 1}});
  auto r = srv.put_json(widgets_url(page) + "/layout", {{"widgets", items}}, writer);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "widget " + foreign + " does not belong to page " + page);
  EXPECT_EQ(srv.get(widgets_url(page), owner).body, before);
  EXPECT_EQ(order_of(foreign), 0);

  // A malformed item is the framework's 422.
  ojson bad = ojson::array();
  // row_span is missing; unlike column_offset it may not be left out of an item.
  bad.push_back({{"id", a}, {"order_index", 1}, {"column_span", 1}});
  EXPECT_EQ(srv.put_json(widgets_url(page) + "/layout", {{"widgets", bad}}, writer).status, 422);
  EXPECT_EQ(srv.put_json(widgets_url(page) + "/layout", ojson::object(), writer).status, 422);
}

TEST_F(WidgetRoutes, MoveAppendsOnTheTargetAndKeepsWhatHangsOnTheWidget) {
  std::string pa = page, pb = add_page("B");
  std::string w0 = add_widget(pa, "code");
  std::string w1 = add_widget(pa, "text");
  std::string w2 = add_widget(pa, "map");
  // The widget at index 3 on the target makes the result telling: appending gives 3 + 1 = 4,
  // counting would give 1.
  add_widget(pb, "code", {{"order_index", 3}});
  sql("UPDATE texts SET content = 'moved text' WHERE widget_id = $1", w1);
  sql("INSERT INTO widget_ratings (widget_id, user_id, rating, created_at, updated_at) VALUES ($1, $2, 4, 't', 't')",
      w1, owner_id);

  auto r = srv.patch_json(widget_url(w1, "/move"), {{"page_id", pb}}, writer);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["page_id"], pb);
  EXPECT_EQ(r.json()["order_index"], 4);
  EXPECT_EQ(srv.get(widget_url(w1), owner).json(), r.json());
  // The gap at 1 stays; the widgets left behind are not renumbered.
  EXPECT_EQ(order_of(w0), 0);
  EXPECT_EQ(order_of(w2), 2);
  // Text and rating refer to the widget by its id, so they follow it as long as the move changes
  // the row and keeps the id.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM texts WHERE widget_id = $1 AND content = 'moved text'", w1), 1);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM widget_ratings WHERE widget_id = $1", w1), 1);

  // Onto its own page: last, its own index counts.
  auto self = srv.patch_json(widget_url(w0, "/move"), {{"page_id", pa}}, writer);
  ASSERT_EQ(self.status, 200);
  // After the first move the page holds 0 and 2, so w0 goes to 2 + 1 = 3.
  EXPECT_EQ(self.json()["order_index"], 3);
}

TEST_F(WidgetRoutes, MoveToAPageTheUserMayNotWriteIsRefusedAndNothingMoves) {
  std::string id = add_widget(page, "code");
  // Inserted by SQL, so the grant below is the one access the writer has here; hidden gets no
  // grant.
  std::string read_only_target = new_uuid();
  sql("INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at) VALUES ($1, $2, 'T', $3, 't', 't')",
      read_only_target, folder_id, owner_id);
  grant(read_only_target, writer_id, "read");
  std::string hidden = new_uuid();
  sql("INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at) VALUES ($1, $2, 'H', $3, 't', 't')",
      hidden, folder_id, owner_id);
  auto before = srv.get(widget_url(id), owner).json();

  struct Case {
    std::string target, error;
  };
  // Read access on the target gives "insufficient access"; a page without a grant and a page that
  // does not exist give the same text as each other. Move and duplicate must agree on this.
  for (const auto& c : {Case{read_only_target, "insufficient access to this page"},
                        Case{hidden, "no access to this page"}, Case{new_uuid(), "no access to this page"}}) {
    auto r = srv.patch_json(widget_url(id, "/move"), {{"page_id", c.target}}, writer);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json()["error"], c.error);
    auto d = srv.post_json(widget_url(id, "/duplicate"), {{"page_id", c.target}}, writer);
    EXPECT_EQ(d.status, 403);
    EXPECT_EQ(d.json()["error"], c.error);
  }
  EXPECT_EQ(srv.get(widget_url(id), owner).json(), before);
  // One widget in total, so a refused duplicate left no copy behind on any page.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM widgets"), 1);
  EXPECT_EQ(srv.patch_json(widget_url(new_uuid(), "/move"), {{"page_id", page}}, writer).status, 404);
}

TEST_F(WidgetRoutes, DuplicateKeepsDataAndTextButNoDetails) {
  // None of these values is a creation default, which would be spans of 4 and 2 and no offset, so
  // a copy that fell back on defaults is noticed.
  std::string src = add_widget(page, "richtext", {{"column_span", 6}, {"row_span", 5}, {"column_offset", 1}});
  sql("UPDATE widgets SET data = '{\"keep_history\":true}', background_color = '#ABCDEF', read_only = 1 WHERE id = $1",
      src);
  // yjs_state gets a value so that the check on the copy means something: content and content_json
  // are copied, while yjs_state must be NULL there.
  sql("UPDATE texts SET content = 'hello', content_json = '{\"root\":{}}', yjs_state = x'0102' WHERE widget_id = $1",
      src);
  // A tag, a rating, a comment and a text version are hung on the source. Without them the zero
  // counts on the copy would prove nothing.
  std::string tag = new_uuid();
  sql("INSERT INTO tags (id, name, created_at) VALUES ($1, 'tag', 't')", tag);
  sql("INSERT INTO widget_tags (widget_id, tag_id, created_at) VALUES ($1, $2, 't')", src, tag);
  sql("INSERT INTO widget_ratings (widget_id, user_id, rating, created_at, updated_at) VALUES ($1, $2, 5, 't', 't')",
      src, owner_id);
  sql("INSERT INTO comments (id, widget_id, author_id, body, created_at, updated_at) VALUES ($1, $2, $3, 'c', 't', 't')",
      new_uuid(), src, owner_id);
  sql("INSERT INTO text_versions (id, widget_id, author_id, content, created_at, updated_at) VALUES ($1, $2, $3, 'v', "
      "'t', 't')",
      new_uuid(), src, owner_id);

  // Read access on the source suffices when the target may be written.
  std::string target = new_uuid();
  // The reader is the creator of this page and gets no separate grant in this test; that is enough
  // to write to it.
  sql("INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at) VALUES ($1, $2, 'T', $3, 't', 't')",
      target, folder_id, reader_id);
  // With index 2 already taken, the copy must land at 2 + 1 = 3.
  sql("INSERT INTO widgets (id, page_id, name, widget_type, order_index, created_at, updated_at) "
      "VALUES ($1, $2, 'm', 'map', 2, 't', 't')",
      new_uuid(), target);
  auto r = srv.post_json(widget_url(src, "/duplicate"), {{"page_id", target}}, reader);
  ASSERT_EQ(r.status, 200) << r.body;
  auto copy = r.json();
  EXPECT_EQ(keys_of(copy), kWidgetKeys);
  std::string id = copy["id"];
  EXPECT_NE(id, src);
  EXPECT_EQ(copy["page_id"], target);
  EXPECT_EQ(copy["order_index"], 3);
  // The name is taken over as it is, with no suffix for the copy.
  EXPECT_EQ(copy["name"], "richtext widget");
  EXPECT_EQ(copy["widget_type"], "richtext");
  EXPECT_EQ(copy["data"], "{\"keep_history\":true}");
  EXPECT_EQ(copy["background_color"], "#ABCDEF");
  EXPECT_EQ(copy["column_span"], 6);
  EXPECT_EQ(copy["row_span"], 5);
  EXPECT_EQ(copy["column_offset"], 1);
  EXPECT_EQ(copy["read_only"], true);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM texts WHERE widget_id = $1 AND content = 'hello' "
                  "AND content_json = '{\"root\":{}}' AND yjs_state IS NULL",
                  id),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM widget_tags WHERE widget_id = $1", id), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM widget_ratings WHERE widget_id = $1", id), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM comments WHERE widget_id = $1", id), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM text_versions WHERE widget_id = $1", id), 0);
  EXPECT_EQ(srv.get(widget_url(id), reader).json(), copy);

  // A reader of both pages is refused on the target.
  auto refused = srv.post_json(widget_url(src, "/duplicate"), {{"page_id", page}}, reader);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json()["error"], "insufficient access to this page");
}

TEST_F(WidgetRoutes, DuplicatedAiChatGetsItsOwnEmptySession) {
  std::string src = add_widget(page, "aichat");
  auto r = srv.post_json(widget_url(src, "/duplicate"), {{"page_id", page}}, writer);
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = r.json()["id"];
  // The source sits at 0 on the same page, so the copy takes 1.
  EXPECT_EQ(r.json()["order_index"], 1);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM ai_chat_sessions WHERE widget_id = $1", id), 1);
}

TEST_F(WidgetRoutes, DeleteRemovesTheWidgetWithEverythingAttached) {
  std::string id = add_widget(page, "text");
  std::string keep = add_widget(page, "code");
  std::string chat = add_widget(page, "aichat");
  // Gives the full-text search a word to find, so the empty match after the delete means
  // something.
  sql("UPDATE texts SET content = 'findable words' WHERE widget_id = $1", id);
  std::string tag = new_uuid();
  sql("INSERT INTO tags (id, name, created_at) VALUES ($1, 'tag', 't')", tag);
  sql("INSERT INTO widget_tags (widget_id, tag_id, created_at) VALUES ($1, $2, 't')", id, tag);
  sql("INSERT INTO widget_ratings (widget_id, user_id, rating, created_at, updated_at) VALUES ($1, $2, 5, 't', 't')",
      id, owner_id);
  sql("INSERT INTO comments (id, widget_id, author_id, body, created_at, updated_at) VALUES ($1, $2, $3, 'c', 't', 't')",
      new_uuid(), id, owner_id);
  sql("INSERT INTO text_versions (id, widget_id, author_id, content, created_at, updated_at) VALUES ($1, $2, $3, 'v', "
      "'t', 't')",
      new_uuid(), id, owner_id);
  // add_widget returns the widget's id, so the insert looks up the id of the session itself.
  sql("INSERT INTO ai_chat_messages (id, session_id, role, content, created_at) "
      "SELECT $1, id, 'user', 'hi', 't' FROM ai_chat_sessions WHERE widget_id = $2",
      new_uuid(), chat);

  auto r = srv.del(widget_url(id), writer);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"deleted":true})");
  ASSERT_EQ(srv.del(widget_url(chat), writer).status, 200);
  // A table name cannot be bound as a parameter, so it is joined into the statement; the names
  // come from this fixed list.
  for (const char* table : {"texts", "widget_tags", "widget_ratings", "comments", "text_versions", "ai_chat_sessions"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(count(std::string("SELECT COUNT(*) AS n FROM ") + table + " WHERE widget_id IN ($1, $2)", id, chat), 0);
  }
  // Messages refer to the session and not to the widget, so they have to go one step further down,
  // together with the session.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM ai_chat_messages"), 0);
  // The search table is queried on its own, since removing the row from texts is not enough if its
  // words can still be matched.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM texts_fts WHERE texts_fts MATCH 'findable'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM tags"), 1);
  // keep was created second and stays at 1, as deleting does not close gaps.
  EXPECT_EQ(order_of(keep), 1);

  auto again = srv.del(widget_url(id), writer);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json()["error"], "widget not found");
}

}  // namespace
}  // namespace drelva::test
