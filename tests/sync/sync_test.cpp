// Push, pull and the sync tick against the fake sync server: the wire, the no-lost-edit rules,
// deletes and moves, clock skew, and the errors the tick records.
#include <gtest/gtest.h>

#include "support/cloud_account_server.h"
#include "sync/sync_fixture.h"
#include "sync/wire.h"

namespace drelva::test {
namespace {

using Fault = FakeCloudSync::Fault;

// Parsing throws on an empty body, so callers must skip requests that carry none, as the loop over
// the first push does.
ojson body_of(const StubRequest& r) { return ojson::parse(r.body); }

// Gives the names in the order they stand in the object, so a comparison also fixes the order on
// the wire: "name", "color", "icon" is not alphabetical and would fail with an object type that
// sorts its members.
std::vector<std::string> keys(const ojson& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

class SyncTest : public SyncFixture {};

// A whole first upload is recorded by the fake server and then read twice: once as "METHOD target"
// lines for the order of calls, once as bodies for their shape. The ticks after it show that
// unchanged content is not sent again.
TEST_F(SyncTest, FirstPushCreatesFolderPageAndWidgetsWithTheWireBodies) {
  // The prefix puts a slash and a space into the ids the server hands out. Each id must then be
  // percent-encoded in a path: "w/9 x" has to appear as "w%2F9%20x", or the slash would split the
  // path.
  cloud.set_id_prefix("w/9 x");
  auto page = shared_page();
  auto rich = first_widget(page);
  set_text(rich, "hello");
  auto code = add_widget(page, "code", "Snippet");
  set_data(code, R"({"code":"x = 1"})");
  auto diagram = add_widget(page, "diagram", "Flow");
  // Taken just before the tick, so that requests made while the fixture was set up stay out of the
  // slice checked below.
  std::size_t mark = cloud.request_count();
  tick();

  // The message after << is evaluated when the assertion fails, and then the optional holds a
  // text, so dereferencing it here never meets an empty one.
  ASSERT_FALSE(sync_error(page)) << *sync_error(page);
  auto rid = remote_page(page);
  ASSERT_TRUE(rid);
  // The server's own welcome widget is gone; only the three local ones are there.
  auto remote = cloud.widgets_of(*rid);
  ASSERT_EQ(remote.size(), 3u);
  EXPECT_EQ(remote[0].content, "hello");
  EXPECT_EQ(remote[1].data, R"({"code":"x = 1"})");
  EXPECT_EQ(remote[2].widget_type, "diagram");

  auto reqs = cloud.requests();
  std::vector<std::string> lines;
  for (std::size_t i = mark; i < reqs.size(); ++i) {
    // rfind with position 0 looks at the start of the string alone, which makes it a prefix test;
    // the rest of the token may vary.
    EXPECT_EQ(reqs[i].headers["authorization"].rfind("Bearer cloud-token-ann-", 0), 0u) << reqs[i].target;
    lines.push_back(reqs[i].method + " " + reqs[i].target);
  }
  const std::string f = "w%2F9%20xf-", p = "/pages/w%2F9%20xp-";
  // Six calls are checked by position below; three widget creations, one text and one data upload
  // bring the least possible number to 11. Stopping here also keeps the indexing within the
  // vector.
  ASSERT_GE(lines.size(), 11u);
  EXPECT_EQ(lines[0], "POST /folders");
  EXPECT_EQ(lines[1].rfind("POST /folders/" + f, 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("GET " + p, 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("DELETE /widgets/w%2F9%20xw-", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4].rfind("PUT " + p, 0), 0u);
  EXPECT_NE(lines[5].find("/appearance"), std::string::npos);

  // Bodies: members in order, optional values as null, data as a string, yjs_update null.
  std::map<std::string, std::vector<std::string>> order;
  for (std::size_t i = mark; i < reqs.size(); ++i) {
    // Calls without a body, such as the GET and the DELETE above, have nothing to parse.
    if (reqs[i].body.empty()) continue;
    auto b = body_of(reqs[i]);
    std::string path = reqs[i].target;
    if (path == "/folders") {
      EXPECT_EQ(keys(b), (std::vector<std::string>{"name", "parent_id"}));
      EXPECT_EQ(b["name"], "Synced from Drelva Desktop");
      EXPECT_TRUE(b["parent_id"].is_null());
    } else if (path.ends_with("/pages")) {
      EXPECT_EQ(keys(b), (std::vector<std::string>{"name", "color", "icon"}));
    } else if (path.ends_with("/appearance")) {
      EXPECT_EQ(keys(b), (std::vector<std::string>{"color", "icon"}));
    } else if (path.ends_with("/widgets")) {
      EXPECT_EQ(keys(b), (std::vector<std::string>{"name", "widget_type", "column_span", "row_span", "column_offset",
                                                    "order_index"}));
    } else if (path.ends_with("/data")) {
      // The widget's data travels as JSON text inside a string, not as a nested object. The
      // diagram was given no data, so a data upload from it would fail the comparison that
      // follows.
      ASSERT_TRUE(b["data"].is_string());
      EXPECT_EQ(b["data"], R"({"code":"x = 1"})");
    } else if (path.ends_with("/text")) {
      EXPECT_EQ(keys(b), (std::vector<std::string>{"content", "content_json", "yjs_update"}));
      EXPECT_TRUE(b["yjs_update"].is_null());
    } else {
      // What is left with a body, such as the PUT on the page itself, carries the name alone;
      // colour and icon have their own call.
      EXPECT_EQ(keys(b), (std::vector<std::string>{"name"}));
    }
  }
  // A widget without content still gets its remote id stored, otherwise a later push would create
  // it a second time.
  EXPECT_TRUE(remote_widget(diagram));

  // Nothing changed: the next tick reads and writes nothing.
  mark = cloud.request_count();
  tick();
  EXPECT_TRUE(cloud.writes_since(mark).empty());
  // A second quiet tick catches a write that the first one might have set up by what it stored.
  tick();
  EXPECT_TRUE(cloud.writes_since(mark).empty());

  // One changed widget: its data alone goes out.
  set_data(code, R"({"code":"x = 2"})");
  mark = cloud.request_count();
  tick();
  auto writes = cloud.writes_since(mark);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_TRUE(writes[0].target.ends_with("/data"));
  EXPECT_EQ(cloud.widget(*remote_widget(code))->data, R"({"code":"x = 2"})");
}

// One tick has to bring in five kinds of remote change at once: text, data, page name, appearance
// and new widgets. Local rows are read straight from the database, and the server's request list
// shows whether the pull was mistaken for local work.
TEST_F(SyncTest, PullBringsRemoteEditsAndAddsAndDeletes) {
  auto page = shared_page();
  auto rich = first_widget(page);
  auto table = add_widget(page, "table", "Grid");
  set_data(table, R"({"rows":[]})");
  tick();
  auto rid = *remote_page(page);

  cloud.edit_text(*remote_widget(rich), "from elsewhere");
  cloud.edit_widget(*remote_widget(table), "Grid", R"({"rows":[1]})");
  cloud.rename_page(rid, "Renamed");
  cloud.set_appearance(rid, "#ff0000", "star");
  auto added = cloud.add_widget(rid, "Chat", "aichat");
  // A widget type this application does not know is skipped without failing the page: no row is
  // stored and the other changes of the same tick still arrive.
  cloud.add_widget(rid, "Odd", "hologram");
  std::size_t mark = cloud.request_count();
  tick();
  ASSERT_FALSE(sync_error(page)) << *sync_error(page);
  EXPECT_EQ(local_text(rich), "from elsewhere");
  EXPECT_EQ(text("SELECT data AS v FROM widgets WHERE id = ?1", table), R"({"rows":[1]})");
  EXPECT_EQ(text("SELECT name AS v FROM pages WHERE id = ?1", page), "Renamed");
  // In SQL, || with a NULL on either side gives NULL, so this one comparison fails if the colour
  // or the icon is missing.
  EXPECT_EQ(text("SELECT color || icon AS v FROM pages WHERE id = ?1", page), "#ff0000star");
  auto chat = text("SELECT id AS v FROM widgets WHERE remote_widget_id = ?1", added);
  ASSERT_TRUE(chat);
  // A pulled chat widget needs its session row as well as the widget row, and exactly one of them.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM ai_chat_sessions WHERE widget_id = ?1", *chat), 1);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM widgets WHERE page_id = ?1 AND widget_type = 'hologram'", page), 0);
  // The pull's own writes are no local change: nothing goes back.
  EXPECT_TRUE(cloud.writes_since(mark).empty());

  // The table has no unsent change here, so its absence on the server deletes the local row. With
  // an unsent change it would be created again instead, as LocalEditsSurviveThePull shows.
  cloud.delete_widget(*remote_widget(table));
  tick();
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM widgets WHERE id = ?1", table), 0);
}

// After an upload the server reports the same content with its own new time. The test checks that
// this causes no commit here, and then that a real remote edit is still told apart from such an
// echo.
TEST_F(SyncTest, TheEchoOfOurUploadsWritesNothingHereAndLaterRemoteEditsStillArrive) {
  auto page = shared_page();
  auto rich = first_widget(page);
  auto table = add_widget(page, "table", "Grid");
  set_data(table, R"({"rows":[]})");
  tick();
  tick();
  set_data(table, R"({"rows":[1]})");
  set_text(rich, "mine");
  tick();
  ASSERT_FALSE(sync_error(page)) << *sync_error(page);

  // Another connection's commits move data_version: the ticks after the uploads (their echo,
  // then nothing) commit nothing.
  SQLite::Database probe(srv.pool().path().string(), SQLite::OPEN_READONLY);
  auto version = [&] { return probe.execAndGet("PRAGMA data_version").getInt64(); };
  const auto before = version();
  tick();
  tick();
  EXPECT_EQ(version(), before);
  ASSERT_FALSE(sync_error(page)) << *sync_error(page);

  cloud.edit_widget(*remote_widget(table), "Grid", R"({"rows":[2]})");
  cloud.edit_text(*remote_widget(rich), "theirs");
  tick();
  EXPECT_EQ(text("SELECT data AS v FROM widgets WHERE id = ?1", table), R"({"rows":[2]})");
  EXPECT_EQ(local_text(rich), "theirs");
}

// Each part first makes an upload fail, which leaves a local change unsent, then changes the
// server's side, so that the next tick meets a conflict.
TEST_F(SyncTest, LocalEditsSurviveThePull) {
  auto page = shared_page();
  auto rich = first_widget(page);
  auto code = add_widget(page, "code", "Snippet");
  set_data(code, R"({"v":1})");
  tick();
  auto rid = *remote_page(page);

  // Held unpushed: every upload fails once.
  cloud.fault("PUT", "/widgets/*/text", Fault{.status = 500}, 1);
  set_text(rich, "mine");
  tick();
  EXPECT_EQ(sync_error(page), "couldn't send the text of widget 'Rich Text' to the cloud server (500 Internal Server Error)");

  // Both sides changed: this device wins and keeps the server's words as a version.
  cloud.edit_text(*remote_widget(rich), "theirs");
  // The upload fails again so that the state between pull and push can be seen: without the fault
  // the same tick would go on to replace "theirs" on the server.
  cloud.fault("PUT", "/widgets/*/text", Fault{.status = 500}, 1);
  tick();
  EXPECT_EQ(local_text(rich), "mine");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM text_versions WHERE widget_id = ?1 AND content = 'theirs' "
                  "AND author_id IS NULL",
                  rich),
            1);
  // No fault is left, so the kept text goes out now and the recorded error is cleared.
  tick();
  EXPECT_FALSE(sync_error(page));
  EXPECT_EQ(cloud.widget(*remote_widget(rich))->content, "mine");

  // A widget the server dropped but that changed here is created again.
  cloud.fault("PUT", "/widgets/*/data", Fault{.status = 503}, 1);
  // The 503 keeps this edit unsent. That is what makes the server's delete lose: the widget comes
  // back there under a new id with the data of version 2.
  set_data(code, R"({"v":2})");
  tick();
  auto old_remote = *remote_widget(code);
  cloud.delete_widget(old_remote);
  tick();
  ASSERT_TRUE(remote_widget(code));
  EXPECT_NE(*remote_widget(code), old_remote);
  EXPECT_EQ(cloud.widget(*remote_widget(code))->data, R"({"v":2})");

  // A local rename beats the server's older name; the server's next rename is taken.
  cloud.fault("PUT", "/pages/*", Fault{.status = 500}, 1);
  ASSERT_EQ(srv.put_json("/api/pages/" + page, ojson{{"name", "Local name"}}, token).status, 200);
  // The failed PUT leaves "Local name" unsent, so the remote rename that follows meets a pending
  // local one and is overwritten.
  tick();
  cloud.rename_page(rid, "Remote name");
  tick();
  EXPECT_EQ(text("SELECT name AS v FROM pages WHERE id = ?1", page), "Local name");
  EXPECT_EQ(cloud.page(rid)->name, "Local name");
  // Both sides agreed on "Local name" after the last tick, so this rename has no local change
  // against it and is taken.
  cloud.rename_page(rid, "Remote later");
  tick();
  EXPECT_EQ(text("SELECT name AS v FROM pages WHERE id = ?1", page), "Remote later");

  // A widget renamed here keeps its name although its own data upload moves the server's time.
  ASSERT_EQ(srv.put_json("/api/widgets/" + code, ojson{{"name", "Renamed here"}}, token).status, 200);
  tick();
  tick();
  EXPECT_EQ(text("SELECT name AS v FROM widgets WHERE id = ?1", code), "Renamed here");
}

// Covers changes that take a widget away from its page. The danger in both is the pull: the server
// still lists the widget under its old page and could bring it back.
TEST_F(SyncTest, DeletesAndMovesReachTheServerAndNothingComesBack) {
  auto a = shared_page("A");
  auto b = shared_page("B");
  auto gone = add_widget(a, "code", "Gone");
  auto moving = add_widget(a, "table", "Moving");
  set_data(moving, R"({"t":1})");
  tick();
  auto gone_remote = *remote_widget(gone);
  auto moving_remote = *remote_widget(moving);

  // The delete is recorded even while the server cannot be told.
  cloud.fault("DELETE", "/widgets/*", Fault{.status = 500}, 1);
  // The local row goes at once, while the remote id must outlive it: the next tick needs that id
  // to repeat the failed DELETE.
  ASSERT_EQ(srv.del("/api/widgets/" + gone, token).status, 200);
  tick();
  EXPECT_EQ(sync_error(a), "couldn't delete a widget on the cloud server (500 Internal Server Error)");
  EXPECT_TRUE(cloud.widget(gone_remote));
  // The widget still exists on the server after the failed call, yet the pull must not store it
  // again as a new one.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM widgets WHERE page_id = ?1 AND name = 'Gone'", a), 0);
  tick();
  EXPECT_FALSE(cloud.widget(gone_remote));
  EXPECT_FALSE(sync_error(a));

  // On the server the move appears as a delete of the old widget and the creation of another on
  // page B. The local id stays the same, the remote id changes and the data goes along.
  ASSERT_EQ(srv.patch_json("/api/widgets/" + moving + "/move", ojson{{"page_id", b}}, token).status, 200);
  tick();
  tick();
  EXPECT_EQ(text("SELECT page_id AS v FROM widgets WHERE id = ?1", moving), b);
  EXPECT_FALSE(cloud.widget(moving_remote));
  auto now_remote = remote_widget(moving);
  ASSERT_TRUE(now_remote);
  EXPECT_EQ(cloud.widget(*now_remote)->page_id, *remote_page(b));
  EXPECT_EQ(cloud.widget(*now_remote)->data, R"({"t":1})");
  std::size_t mark = cloud.request_count();
  tick();
  EXPECT_TRUE(cloud.writes_since(mark).empty());
}

// The page is created before its widgets, and its remote id has to be stored even though the push
// then fails. The next push takes up that page instead of making another.
TEST_F(SyncTest, AFailedPushAfterCreatingThePageMakesNoSecondPage) {
  auto page = shared_page();
  add_widget(page, "code", "Later");
  cloud.fault("POST", "/pages/*/widgets", Fault{.status = 500}, 2);
  tick();
  EXPECT_EQ(sync_error(page), "couldn't create widget 'Rich Text' on the cloud server (500 Internal Server Error)");
  EXPECT_TRUE(remote_page(page));
  // The time of the last sync stays empty until a push has gone through completely; a stored
  // remote id alone does not mean the page is synced.
  EXPECT_EQ(text("SELECT last_synced_at AS v FROM pages WHERE id = ?1", page), std::nullopt);
  tick();
  // Each failing tick uses up at least one of the two faults, so this one runs without any.
  tick();
  EXPECT_FALSE(sync_error(page));
  EXPECT_EQ(cloud.pages().size(), 1u);
  EXPECT_EQ(cloud.widgets_of(*remote_page(page)).size(), 2u);
}

TEST_F(SyncTest, ErrorsAreStoredAndTheNextTickRecovers) {
  auto a = shared_page("A");
  auto b = shared_page("B");
  tick();
  auto rich = first_widget(a);
  struct Case {
    const char* name;
    Fault fault;
    std::string error;
  };
  // An empty error means that the wording is left open and just the presence of an error is
  // checked. Two of the rows answer 200, since a good status with an unusable body must fail as
  // well.
  const Case cases[] = {
      {"5xx", Fault{.status = 500}, "couldn't reach the page on the cloud server (500 Internal Server Error)"},
      {"non-JSON", Fault{.status = 200, .body = "<html>"}, ""},
      {"wrong type", Fault{.status = 200, .body = R"({"name":7})"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.fault("GET", "/pages/*", c.fault, 1);
    // The edit is made while the read fails. It must not show up in that tick, and the next one
    // must still find it, so a failed pull may not mark the page as up to date.
    cloud.edit_text(*remote_widget(rich), std::string("remote ") + c.name);
    tick();
    auto err = sync_error(a);
    ASSERT_TRUE(err);
    if (!c.error.empty()) {
      EXPECT_EQ(*err, c.error);
    }
    EXPECT_NE(local_text(rich), std::string("remote ") + c.name);
    EXPECT_FALSE(sync_error(b));
    tick();
    EXPECT_FALSE(sync_error(a));
    EXPECT_EQ(local_text(rich), std::string("remote ") + c.name);
  }

  // 401: the page records the call's text and the user's other pages are skipped with it.
  cloud.revoke_tokens();
  std::size_t mark = cloud.request_count();
  tick();
  const std::string expired = "couldn't reach the page on the cloud server (401 Unauthorized)";
  EXPECT_EQ(sync_error(a), expired);
  EXPECT_EQ(sync_error(b), expired);
  // One request for two pages: B received A's text without a call of its own.
  EXPECT_EQ(cloud.request_count() - mark, 1u);
  connect();
  tick();
  EXPECT_FALSE(sync_error(a));
  EXPECT_FALSE(sync_error(b));
}

// Nothing listens on the port, so the session is stored directly instead of by a login. The pages
// are given made-up remote ids, which makes them count as already uploaded.
TEST(SyncUnreachable, OneFailedConnectPerTickAndEveryPageRecordsIt) {
  TestServer srv(cloud_options("http://127.0.0.1:" + std::to_string(closed_port())));
  auto token = srv.make_user("ann", "password123");
  auto uid = srv.user_id("ann");
  cloud::save_cloud_session(*srv.state(), std::nullopt, uid, "some-token");
  auto folder = srv.post_json("/api/folders", ojson{{"name", "Home"}}, token).json()["id"].get<std::string>();
  std::vector<std::string> pages;
  for (int i = 0; i < 3; ++i) {
    auto id = srv.post_json("/api/folders/" + folder + "/pages", ojson{{"name", "P"}}, token).json()["id"];
    pages.push_back(id.get<std::string>());
    auto conn = srv.pool().get();
    ASSERT_TRUE(db::exec(conn->db(), "UPDATE pages SET shared = 1, remote_page_id = 'r' || ?1 WHERE id = ?1", pages.back()));
  }
  sync::sync_tick(*srv.state());
  auto conn = srv.pool().get();
  auto errors = db::query_all(conn->db(), "SELECT sync_error FROM pages WHERE shared = 1",
                              [](const db::Row& r) { return r.opt_text("sync_error"); });
  ASSERT_TRUE(errors);
  ASSERT_EQ(errors->size(), 3u);
  for (const auto& e : *errors) {
    ASSERT_TRUE(e);
    // The wording is left open, but it must be the same for all three. The first round has already
    // checked that entry 0 holds a text before the others are compared with it.
    EXPECT_EQ(*e, *(*errors)[0]);
  }
}

TEST_F(SyncTest, AStalledReplyFailsThatPageAlone) {
  auto a = shared_page("A");
  auto b = shared_page("B");
  tick();
  ASSERT_FALSE(sync_error(b));
  // The variable belongs to the whole process, so it is set for a single tick and removed before
  // any check. The delay of 2000 ms is four times the 500 ms allowed.
  setenv("DRELVA_CLOUD_TIMEOUT_MS", "500", 1);
  // The pattern holds A's remote id instead of a wildcard, so B's read is answered normally.
  cloud.fault("GET", "/pages/" + *remote_page(a), Fault{.delay_ms = 2000}, 1);
  tick();
  unsetenv("DRELVA_CLOUD_TIMEOUT_MS");
  EXPECT_TRUE(sync_error(a));
  EXPECT_FALSE(sync_error(b)) << *sync_error(b);
}

// The parameter is the server's clock offset in hours, negative for a clock that runs behind.
class SyncSkewTest : public SyncFixture, public ::testing::WithParamInterface<int> {};

TEST_P(SyncSkewTest, ChangesArriveAndSettleWhateverTheServerClock) {
  cloud.set_clock_offset(std::chrono::hours(GetParam()));
  auto page = shared_page();
  auto rich = first_widget(page);
  auto code = add_widget(page, "code", "Snippet");
  tick();
  auto rid = *remote_page(page);
  set_text(rich, "local words");
  tick();
  EXPECT_EQ(cloud.widget(*remote_widget(rich))->content, "local words");
  // With the clock an hour behind, the server stamps this edit earlier than the local one before
  // it. Comparing its time with this device's clock would drop the edit.
  cloud.edit_text(*remote_widget(rich), "remote words");
  tick();
  EXPECT_EQ(local_text(rich), "remote words");
  cloud.delete_widget(*remote_widget(code));
  tick();
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM widgets WHERE id = ?1", code), 0);
  // The server has never seen this widget. It must be uploaded, not taken for one that was deleted
  // there, whatever the two clocks say.
  auto local_new = add_widget(page, "table", "Fresh");
  tick();
  ASSERT_TRUE(remote_widget(local_new));
  std::size_t mark = cloud.request_count();
  tick();
  tick();
  EXPECT_TRUE(cloud.writes_since(mark).empty());
  EXPECT_EQ(cloud.widgets_of(rid).size(), 2u);
}

// And centuries off: outside the 64-bit nanoseconds of the system clock (1677-2262), where
// every remote time must still read as the server wrote it, or each later change looks like none.
constexpr int kHoursOfAYear = 8766;
// 8766 hours are 365.25 days. The last two offsets, 2,629,800 and -8,766,000 hours, therefore lie
// about 300 years ahead and 1000 years back, one beyond each end of the range.
INSTANTIATE_TEST_SUITE_P(ClockAheadAndBehind, SyncSkewTest,
                         ::testing::Values(1, -1, 300 * kHoursOfAYear, -1000 * kHoursOfAYear));

TEST(SyncWire, RepliesAreReadStrictly) {
  EXPECT_TRUE(sync::read_remote_page(R"({"name":"P"})"));
  EXPECT_FALSE(sync::read_remote_page(R"({"color":"red"})"));
  auto w = sync::read_remote_widgets(
      R"([{"id":"a","name":"n","widget_type":"code","order_index":0,"column_span":4,"row_span":2,"updated_at":"t"}])");
  ASSERT_TRUE(w);
  // A member that may be absent is read as empty and does not refuse the reply.
  EXPECT_FALSE((*w)[0].column_offset);
  EXPECT_FALSE((*w)[0].data);
  // The same widget with order_index as the string "0": a wrong type is refused, not converted.
  EXPECT_FALSE(sync::read_remote_widgets(
      R"([{"id":"a","name":"n","widget_type":"code","order_index":"0","column_span":4,"row_span":2,"updated_at":"t"}])"));
  EXPECT_TRUE(sync::read_remote_id(R"({"id":"x"})"));
  EXPECT_FALSE(sync::read_remote_id(R"({"id":5})"));
  EXPECT_FALSE(sync::read_remote_text(R"({"content":"c"})"));
  // A body that is no JSON is said in a plain sentence with the place, not the library's text.
  auto broken = sync::read_remote_page(R"({"name":)");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text.rfind("the cloud server's reply is not valid JSON: ", 0), 0u) << broken.error().text;
  EXPECT_NE(broken.error().text.find("line 1, column"), std::string::npos) << broken.error().text;
  EXPECT_EQ(broken.error().text.find("json.exception"), std::string::npos) << broken.error().text;
}

}  // namespace
}  // namespace drelva::test

namespace drelva::test {
namespace {

// Calls the push of one page directly, without the tick around it, so a test reads the error from
// the returned status and not from the page's row.
class SyncPushTest : public SyncFixture {
 protected:
  sync::SyncStatus push(const std::string& page) { return sync::push_page(*srv.state(), uid, page); }
};

TEST_F(SyncPushTest, FolderAndPageCreationFollowTheStatusRules) {
  auto first = shared_page("First");
  ASSERT_TRUE(push(first));
  auto second = shared_page("Second");
  ASSERT_TRUE(push(second));
  EXPECT_EQ(cloud.folders().size(), 1u);  // the second page reuses the first one's folder

  auto third = shared_page("Third");
  struct Case {
    const char* method;
    const char* pattern;
    Fault fault;
    int times;
    std::string error;
  };
  // The order of the rows matters. The 404s make the stored folder be forgotten, which is why the
  // second row gets as far as POST /folders; the third then fails at the page and the fourth at
  // its first widget. The 404 is set twice so that another try within the same push meets it too.
  const Case cases[] = {
      {"POST", "/folders/*/pages", Fault{.status = 404}, 2,
       "couldn't create the page on the cloud server (its folder there keeps disappearing)"},
      {"POST", "/folders", Fault{.status = 500}, 1, "couldn't create a folder on the cloud server (500 Internal Server Error)"},
      {"POST", "/folders/*/pages", Fault{.status = 409}, 1, "couldn't create the page on the cloud server (409 Conflict)"},
      {"POST", "/pages/*/widgets", Fault{.status = 200, .body = R"({"id":5})"}, 1,
       "the cloud server's reply has `id` that is not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    cloud.fault(c.method, c.pattern, c.fault, c.times);
    auto r = push(third);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
    // Drops what a row did not use up, so that it cannot hit the next row's push.
    cloud.clear_faults();
  }
  // The folder that kept disappearing is forgotten on every page.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM pages WHERE remote_folder_id IS NOT NULL AND id <> ?1", third), 0);
  ASSERT_TRUE(push(third));
  EXPECT_TRUE(push(first));
}

TEST_F(SyncPushTest, TheExistenceCheckRecreatesAGonePageAndKeepsOneThatAnswers500) {
  auto page = shared_page();
  auto rich = first_widget(page);
  ASSERT_TRUE(push(page));
  auto rid = *remote_page(page);
  auto wid = *remote_widget(rich);

  // A 500 does not say that the page is gone, so the push goes on with the known id; recreating
  // the page here would leave a duplicate.
  cloud.fault("GET", "/pages/*", Fault{.status = 500}, 1);
  ASSERT_TRUE(push(page));
  EXPECT_EQ(remote_page(page), rid);

  cloud.delete_page(rid);
  ASSERT_TRUE(push(page));
  ASSERT_TRUE(remote_page(page));
  EXPECT_NE(*remote_page(page), rid);
  // The old widget ids belonged to the deleted page, so they have to be replaced along with the
  // page's own.
  EXPECT_NE(*remote_widget(rich), wid);
  EXPECT_EQ(cloud.widgets_of(*remote_page(page)).size(), 1u);
}

TEST_F(SyncPushTest, AWidgetGoneOnTheServerDuringItsUploadIsCreatedAgainNextTime) {
  auto page = shared_page();
  auto code = add_widget(page, "code", "Snippet");
  ASSERT_TRUE(push(page));
  set_data(code, R"({"v":3})");
  cloud.fault("PUT", "/widgets/*/data", Fault{.status = 404}, 1);
  auto r = push(page);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "couldn't send the data of widget 'Snippet' to the cloud server (404 Not Found)");
  // The 404 makes the push forget the remote id. Had it been kept, each later push would send the
  // data to the same missing widget.
  EXPECT_FALSE(remote_widget(code));
  ASSERT_TRUE(push(page));
  ASSERT_TRUE(remote_widget(code));
  // The edit that failed to go out is sent with the new widget, so nothing is lost between the two
  // pushes.
  EXPECT_EQ(cloud.widget(*remote_widget(code))->data, R"({"v":3})");
}

}  // namespace
}  // namespace drelva::test
