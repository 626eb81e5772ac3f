// Text routes through the real server: reading and saving texts with the merge of the Yjs
// state, the checks every text route shares, versions (in place, new, pruned, restored) and
// concurrent saves of one text.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/widget_fixture.h"
#include "domain/texts.h"
#include "util/base64.h"
#include "util/time.h"
#include "yjs/merge.h"
#include "yjs/update.h"
#include "support/tool_skip.h"

namespace drelva::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

void put_varuint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void put_string(Bytes& out, std::string_view s) {
  put_varuint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// A version-1 update of one client that inserts `text` at the start of the root text "t":
// one struct group, one string item without origins, an empty delete set.
Bytes text_insert(uint64_t client, std::string_view text) {
  Bytes u;
  put_varuint(u, 1);       // client groups
  put_varuint(u, 1);       // structs of this client
  put_varuint(u, client);  // client
  put_varuint(u, 0);       // first clock
  u.push_back(4);          // item holding a string, no origins, no parent sub-key
  put_varuint(u, 1);       // the parent is a root type named by key
  put_string(u, "t");
  put_string(u, text);
  put_varuint(u, 0);  // delete set: no clients
  return u;
}

std::string b64(const Bytes& b) { return base64_encode(b); }

Bytes merged(std::vector<Bytes> updates) {
  auto m = yjs::merge_updates(updates);
  EXPECT_TRUE(m.has_value()) << m.error();
  return m.value_or(Bytes{});
}

Bytes state_of(const ojson& text) {
  if (!text.contains("yjs_state") || !text["yjs_state"].is_string()) return {};
  auto d = base64_decode(text["yjs_state"].get<std::string>());
  EXPECT_TRUE(d.has_value());
  return d.value_or(Bytes{});
}

class TextRoutes : public WidgetFixture {
 protected:
  std::string page, text, code;

  void SetUp() override {
    WidgetFixture::SetUp();
    page = add_page();
    text = add_widget(page, "richtext");
    code = add_widget(page, "code");
  }

  std::string text_path(const std::string& w) { return "/api/widgets/" + w + "/text"; }
  std::string versions_path(const std::string& w) { return "/api/widgets/" + w + "/text/versions"; }
  std::string restore_path(const std::string& w, const std::string& v) {
    return "/api/widgets/" + w + "/text/versions/" + v + "/restore";
  }

  TestResponse save(const std::string& token, const std::string& content, ojson extra = ojson::object(),
                    const std::string& widget = "") {
    ojson body = {{"content", content}};
    body.update(extra);
    return srv.put_json(text_path(widget.empty() ? text : widget), body, token);
  }

  ojson saved(const std::string& token, const std::string& content, ojson extra = ojson::object()) {
    auto r = save(token, content, std::move(extra));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }

  void keep_history(const std::string& data_sql_value) {
    sql("UPDATE widgets SET data = " + data_sql_value + " WHERE id = $1", text);
  }

  ojson versions(const std::string& token = "") {
    auto r = srv.get(versions_path(text), token.empty() ? owner : token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }

  std::int64_t version_count() {
    return count("SELECT COUNT(*) AS n FROM text_versions WHERE widget_id = $1", text);
  }
};

TEST_F(TextRoutes, ReplyHasTheSixMembersInOrderAndAFreshTextIsEmpty) {
  auto r = srv.get(text_path(text), reader);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  auto j = r.json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"widget_id", "content", "content_json", "created_at", "updated_at",
                                            "yjs_state"}));
  EXPECT_EQ(j["widget_id"], text);
  EXPECT_EQ(j["content"], "");
  EXPECT_TRUE(j["content_json"].is_null());
  EXPECT_TRUE(j["yjs_state"].is_null());
}

TEST_F(TextRoutes, SavesMergeEachUpdateIntoTheStoredState) {
  const Bytes a = text_insert(101, "alpha");
  const Bytes b = text_insert(202, "beta \xF0\x9F\x98\x80");  // ends with a surrogate pair in UTF-16
  const std::string doc = R"({"root":{"children":[]}})";

  // Without an update the state stays NULL; content_json is stored verbatim.
  auto j0 = saved(writer, "plain", {{"content_json", doc}});
  EXPECT_EQ(j0["content"], "plain");
  EXPECT_EQ(j0["content_json"], doc);
  EXPECT_TRUE(j0["yjs_state"].is_null());
  const std::string created = j0["created_at"];

  // The first update on a NULL state is the merge of that update alone.
  auto j1 = saved(writer, "alpha", {{"content_json", doc}, {"yjs_update", b64(a)}});
  EXPECT_EQ(state_of(j1), merged({a}));

  // The second holds both.
  auto j2 = saved(writer, "alpha beta", {{"content_json", nullptr}, {"yjs_update", b64(b)}});
  const Bytes ab = state_of(j2);
  EXPECT_EQ(ab, merged({merged({a}), b}));
  auto sv = yjs::state_vector_from_update(ab);
  ASSERT_TRUE(sv.has_value()) << sv.error();
  EXPECT_EQ(*sv, (yjs::StateVector{{101, 5}, {202, 7}}));
  EXPECT_TRUE(j2["content_json"].is_null());

  // A save without an update (and without content_json) keeps the state and clears the document.
  sql("UPDATE texts SET content_json = 'x' WHERE widget_id = $1", text);
  auto j3 = saved(writer, "edited");
  EXPECT_EQ(state_of(j3), ab);
  EXPECT_TRUE(j3["content_json"].is_null());
  EXPECT_EQ(j3["created_at"], created);
  EXPECT_GE(j3["updated_at"].get<std::string>(), j0["updated_at"].get<std::string>());

  // GET shows what was stored, the state padded Base64.
  auto g = srv.get(text_path(text), reader).json();
  EXPECT_EQ(g, j3);
  EXPECT_EQ(g["yjs_state"].get<std::string>().size() % 4, 0u);

  // Once the state is NULL again (a restore or an MCP rewrite), the next update starts it afresh.
  sql("UPDATE texts SET yjs_state = NULL WHERE widget_id = $1", text);
  const Bytes c = text_insert(303, "gamma");
  EXPECT_EQ(state_of(saved(writer, "gamma", {{"yjs_update", b64(c)}})), merged({c}));
}

TEST_F(TextRoutes, AccessKindAndExistenceChecks) {
  const std::string missing = new_uuid();
  struct Case {
    std::string method, path, token;
    int status;
    std::string error;
  };
  const std::string nv = new_uuid();
  const std::vector<Case> cases = {
      // The kind is checked before access, so even a stranger learns it is no text widget.
      {"GET", text_path(code), stranger, 400, "widget is not a text widget"},
      {"PUT", text_path(code), stranger, 400, "widget is not a text widget"},
      {"GET", versions_path(code), stranger, 400, "widget is not a text widget"},
      {"POST", restore_path(code, nv), stranger, 400, "widget is not a text widget"},
      {"GET", text_path(missing), owner, 404, "widget not found"},
      {"PUT", text_path(missing), owner, 404, "widget not found"},
      {"GET", text_path(text), stranger, 403, "no access to this page"},
      {"PUT", text_path(text), stranger, 403, "no access to this page"},
      {"GET", versions_path(text), stranger, 403, "no access to this page"},
      {"PUT", text_path(text), reader, 403, "insufficient access to this page"},
      {"POST", restore_path(text, nv), reader, 403, "insufficient access to this page"},
      {"POST", restore_path(text, nv), writer, 404, "version not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    TestResponse r;
    if (c.method == "GET") r = srv.get(c.path, c.token);
    else if (c.method == "PUT") r = srv.put_json(c.path, {{"content", "x"}}, c.token);
    else r = srv.post_json(c.path, ojson::object(), c.token);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json(), (ojson{{"error", c.error}}));
  }
  EXPECT_EQ(srv.get(versions_path(text), reader).status, 200);
  EXPECT_EQ(srv.get(text_path(text)).status, 401);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM texts WHERE widget_id = $1 AND content = 'x'", text), 0);
}

TEST_F(TextRoutes, BadUpdatesAndBodiesWriteNothing) {
  const Bytes a = text_insert(7, "keep");
  auto before = saved(writer, "keep", {{"yjs_update", b64(a)}});

  struct Case {
    std::string yjs_update;
    int status;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"AAA", 400, "invalid yjs_update encoding: "},        // unpadded
      {"AAAAA", 400, "invalid yjs_update encoding: "},      // length not a multiple of four
      {"-_-_", 400, "invalid yjs_update encoding: "},       // URL-safe alphabet
      {"AB==", 400, "invalid yjs_update encoding: "},       // unused bits set
      {"A===", 400, "invalid yjs_update encoding: "},       // too much padding
      {"AA=A", 400, "invalid yjs_update encoding: "},       // padding inside
      {"AAAA\n", 400, "invalid yjs_update encoding: "},     // white space
      {" AAAA", 400, "invalid yjs_update encoding: "},      //
      {"/////w==", 500, "failed to merge yjs update: "},    // valid Base64, truncated update
      {b64(Bytes{1, 1, 5, 0, 31}), 500, "failed to merge yjs update: "},  // unknown struct kind
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yjs_update);
    auto r = save(writer, "overwritten", {{"yjs_update", c.yjs_update}});
    EXPECT_EQ(r.status, c.status) << r.body;
    const std::string msg = r.json().value("error", "");
    EXPECT_TRUE(msg.starts_with(c.prefix)) << msg;
    EXPECT_GT(msg.size(), c.prefix.size()) << "the decoder's text follows";
  }

  // Bodies of the wrong shape are the framework's answers.
  EXPECT_EQ(srv.put_json(text_path(text), {{"content_json", "x"}}, writer).status, 422);
  EXPECT_EQ(save(writer, "x", {{"yjs_update", 12}}).status, 422);
  EXPECT_EQ(save(writer, "x", {{"content_json", ojson::object()}}).status, 422);
  EXPECT_EQ(srv.request("PUT", text_path(text), R"({"content":"x"})", {{"authorization", "Bearer " + writer}}).status,
            415);
  EXPECT_EQ(srv.request("PUT", text_path(text), R"({"content":"x","content":"y"})",
                        {{"authorization", "Bearer " + writer}, {"content-type", "application/json"}})
                .status,
            422);

  EXPECT_EQ(srv.get(text_path(text), writer).json(), before);
}

TEST_F(TextRoutes, ASaveCreatesAMissingTextRow) {
  sql("DELETE FROM texts WHERE widget_id = $1", text);
  EXPECT_EQ(srv.get(text_path(text), owner).status, 404);
  const Bytes a = text_insert(9, "back");
  auto j = saved(owner, "back", {{"yjs_update", b64(a)}});
  EXPECT_EQ(j["content"], "back");
  EXPECT_EQ(state_of(j), merged({a}));
  EXPECT_EQ(j["created_at"], j["updated_at"]);
  EXPECT_EQ(srv.get(text_path(text), owner).json(), j);
  // The full-text index follows the new row.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM texts_fts WHERE texts_fts MATCH 'back'"), 1);
}

TEST_F(TextRoutes, KeepHistoryTruthTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"'{\"keep_history\":true}'", true},   {"'{\"keep_history\":1}'", true},
      {"'{\"a\":2,\"keep_history\":1}'", true}, {"'{\"keep_history\":\"true\"}'", false},
      {"'{\"keep_history\":1.0}'", false},   {"'{\"keep_history\":1e0}'", false},
      {"'{\"keep_history\":0}'", false},     {"'{\"keep_history\":false}'", false},
      {"'{\"keep_history\":null}'", false},  {"'{\"keep_history\":[1]}'", false},
      {"'{\"other\":true}'", false},         {"NULL", false},
      {"'not json'", false},                 {"'[{\"keep_history\":true}]'", false},
      {"'{\"keep_history\":-1}'", false},     {"'{\"keep_history\":2}'", false},
  };
  int i = 0;
  for (const auto& [data, on] : cases) {
    SCOPED_TRACE(data);
    sql("DELETE FROM text_versions WHERE widget_id = $1", text);
    keep_history(data);
    auto keep = keep_history_enabled(srv.pool(), text);
    ASSERT_TRUE(keep.has_value());
    EXPECT_EQ(*keep, on);
    saved(owner, "text " + std::to_string(++i));
    EXPECT_EQ(version_count(), on ? 1 : 0);
  }
}

TEST_F(TextRoutes, VersionsRefreshInPlaceOrStartAnew) {
  keep_history("'{\"keep_history\":true}'");

  // First save: one version, both times equal, the author named.
  saved(owner, "one");
  auto v = versions();
  ASSERT_EQ(v.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = v[0].begin(); it != v[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "widget_id", "author_id", "author_name", "content", "content_json",
                                            "created_at", "updated_at"}));
  EXPECT_EQ(v[0]["widget_id"], text);
  EXPECT_EQ(v[0]["author_id"], owner_id);
  EXPECT_EQ(v[0]["author_name"], "owner");
  EXPECT_EQ(v[0]["content"], "one");
  EXPECT_EQ(v[0]["created_at"], v[0]["updated_at"]);
  const std::string first_id = v[0]["id"];
  const std::string first_created = v[0]["created_at"];

  // Same author within the window: refreshed in place.
  saved(owner, "one two");
  v = versions();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0]["id"], first_id);
  EXPECT_EQ(v[0]["content"], "one two");
  EXPECT_EQ(v[0]["created_at"], first_created);

  // Identical text: nothing at all changes.
  sql("UPDATE text_versions SET updated_at = '2001-01-01T00:00:00+00:00' WHERE id = $1", first_id);
  saved(owner, "one two");
  v = versions();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0]["updated_at"], "2001-01-01T00:00:00+00:00");

  // Equal content but a document where there was none is a change.
  saved(owner, "one two", {{"content_json", "{}"}});
  v = versions();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0]["content_json"], "{}");

  // Still inside the window (created 590 s ago): refreshed.
  const auto now = std::chrono::system_clock::now();
  sql("UPDATE text_versions SET created_at = $1 WHERE id = $2", format_time(now - std::chrono::seconds(590)),
      first_id);
  saved(owner, "three");
  EXPECT_EQ(version_count(), 1);

  // Created 600 s ago: a new version.
  sql("UPDATE text_versions SET created_at = $1 WHERE id = $2", format_time(now - std::chrono::seconds(600)),
      first_id);
  saved(owner, "four");
  v = versions();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0]["content"], "four");
  EXPECT_EQ(v[1]["content"], "three");
  EXPECT_EQ(v[1]["id"], first_id);

  // Another author within the window: a new version.
  saved(writer, "five");
  v = versions(reader);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0]["author_name"], "writer");

  // Once the author is deleted the version keeps its text without an author and is never
  // refreshed again.
  sql("DELETE FROM users WHERE id = $1", writer_id);
  v = versions();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_TRUE(v[0]["author_id"].is_null());
  EXPECT_TRUE(v[0]["author_name"].is_null());
  EXPECT_EQ(v[0]["content"], "five");
  saved(owner, "six");
  EXPECT_EQ(version_count(), 4);
}

TEST_F(TextRoutes, AFailingVersionWriteIsReportedButTheTextStaysSaved) {
  keep_history("'{\"keep_history\":true}'");
  sql("CREATE TRIGGER refuse_versions BEFORE INSERT ON text_versions BEGIN SELECT RAISE(ABORT, 'versions refused'); "
      "END");
  const Bytes a = text_insert(11, "kept");
  auto r = save(owner, "kept", {{"yjs_update", b64(a)}});
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.json().value("error", "").find("versions refused"), std::string::npos) << r.body;
  auto j = srv.get(text_path(text), owner).json();
  EXPECT_EQ(j["content"], "kept");
  EXPECT_EQ(state_of(j), merged({a}));
  EXPECT_EQ(version_count(), 0);
}

TEST_F(TextRoutes, WindowBoundaryAndForceWithAnInjectedClock) {
  const auto t0 = std::chrono::system_clock::now();
  auto& pool = srv.pool();
  ASSERT_TRUE(save_text_version(pool, text, owner_id, "a", std::nullopt, false, t0).has_value());
  ASSERT_TRUE(save_text_version(pool, text, owner_id, "b", std::nullopt, false, t0 + std::chrono::milliseconds(599999))
                  .has_value());
  EXPECT_EQ(version_count(), 1);
  ASSERT_TRUE(save_text_version(pool, text, owner_id, "c", std::nullopt, false, t0 + std::chrono::seconds(600))
                  .has_value());
  EXPECT_EQ(version_count(), 2);
  // Forced: new even for the same author right away.
  const auto t1 = t0 + std::chrono::seconds(601);
  ASSERT_TRUE(save_text_version(pool, text, owner_id, "d", std::nullopt, true, t1).has_value());
  EXPECT_EQ(version_count(), 3);
  // Forced but unchanged: nothing.
  ASSERT_TRUE(save_text_version(pool, text, owner_id, "d", std::nullopt, true, t1).has_value());
  EXPECT_EQ(version_count(), 3);
  // A newest version whose time does not read as RFC 3339 is never refreshed.
  sql("UPDATE text_versions SET created_at = '9999-garbage' WHERE widget_id = $1 AND content = 'd'", text);
  ASSERT_TRUE(save_text_version(pool, text, owner_id, "e", std::nullopt, false, t1).has_value());
  EXPECT_EQ(version_count(), 4);
  // A time before the clock's 64-bit nanoseconds begin (1677) is read as written: long past.
  sql("UPDATE text_versions SET created_at = '1066-10-14T09:00:00+00:00' WHERE widget_id = $1", text);
  ASSERT_TRUE(save_text_version(pool, text, owner_id, "f", std::nullopt, false, t1).has_value());
  EXPECT_EQ(version_count(), 5);
}

TEST_F(TextRoutes, OnlyTheNewest200VersionsAreKept) {
  keep_history("'{\"keep_history\":1}'");
  const auto base = std::chrono::system_clock::now() - std::chrono::hours(2);
  std::string oldest, second;
  {
    auto conn = srv.pool().get();
    ASSERT_TRUE(conn.has_value());
    auto tx = db::Tx::begin(*conn);
    ASSERT_TRUE(tx.has_value());
    for (int i = 0; i < 200; ++i) {
      std::string id = new_uuid();
      if (i == 0) oldest = id;
      if (i == 1) second = id;
      std::string t = format_time(base + std::chrono::seconds(i));
      ASSERT_TRUE(db::exec(tx->db(),
                           "INSERT INTO text_versions (id, widget_id, author_id, content, content_json, created_at, "
                           "updated_at) VALUES ($1, $2, $3, $4, NULL, $5, $5)",
                           id, text, owner_id, fmt::format("v{}", i), t)
                      .has_value());
    }
    ASSERT_TRUE(tx->commit().has_value());
  }
  saved(owner, "newest");
  EXPECT_EQ(version_count(), 200);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM text_versions WHERE id = $1", oldest), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM text_versions WHERE id = $1", second), 1);
  auto v = versions();
  ASSERT_EQ(v.size(), 200u);
  EXPECT_EQ(v[0]["content"], "newest");
  EXPECT_EQ(v[199]["content"], "v1");
  // Versions of other widgets are not touched by the pruning.
  auto other = add_widget(page, "text");
  ASSERT_TRUE(save_text_version(srv.pool(), other, owner_id, "o", std::nullopt, false).has_value());
  saved(owner, "newer", {{"content_json", "{}"}});
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM text_versions WHERE widget_id = $1", other), 1);
}

TEST_F(TextRoutes, RestoreWritesTheVersionBackAndDropsTheState) {
  keep_history("'{\"keep_history\":true}'");
  saved(owner, "old", {{"content_json", "{\"v\":1}"}});
  const std::string old_id = versions()[0]["id"];
  sql("UPDATE text_versions SET created_at = $1 WHERE id = $2",
      format_time(std::chrono::system_clock::now() - std::chrono::hours(1)), old_id);
  const Bytes a = text_insert(5, "new");
  saved(owner, "new", {{"yjs_update", b64(a)}});
  ASSERT_EQ(version_count(), 2);
  const std::string new_id = versions()[0]["id"];

  // Restoring the newest right after it was made records nothing.
  auto r = srv.post_json(restore_path(text, new_id), ojson::object(), owner);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["content"], "new");
  EXPECT_TRUE(r.json()["yjs_state"].is_null());
  EXPECT_EQ(version_count(), 2);

  // Restoring an older one: a new version by the restoring author, even inside the window of
  // the same author.
  r = srv.post_json(restore_path(text, old_id), ojson::object(), owner);
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  EXPECT_EQ(j["content"], "old");
  EXPECT_EQ(j["content_json"], "{\"v\":1}");
  EXPECT_TRUE(j["yjs_state"].is_null());
  EXPECT_EQ(srv.get(text_path(text), owner).json(), j);
  auto v = versions();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0]["content"], "old");
  EXPECT_EQ(v[0]["author_id"], owner_id);
  EXPECT_NE(v[0]["id"], old_id);
  EXPECT_EQ(v[1]["id"], new_id);

  // The writer restores within the window too; the next update starts the state afresh.
  r = srv.post_json(restore_path(text, new_id), ojson::object(), writer);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(versions()[0]["author_name"], "writer");
  const Bytes b = text_insert(6, "x");
  EXPECT_EQ(state_of(saved(writer, "newx", {{"yjs_update", b64(b)}})), merged({b}));

  // A version of another widget is not found here.
  auto other = add_widget(page, "text");
  ASSERT_TRUE(save_text_version(srv.pool(), other, owner_id, "o", std::nullopt, false).has_value());
  auto other_version = srv.get(versions_path(other), owner).json()[0]["id"].get<std::string>();
  r = srv.post_json(restore_path(text, other_version), ojson::object(), owner);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json(), (ojson{{"error", "version not found"}}));
}

// The absolute path of a program found on PATH, or empty.
std::string find_program(const std::string& name) {
  auto p = drelva::test::find_on_path(name);
  return p ? p->string() : std::string();
}

void write_bundle(const fs::path& file, const std::vector<Bytes>& updates) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (const auto& u : updates) {
    const uint32_t n = static_cast<uint32_t>(u.size());
    const char len[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                         static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
    out.write(len, 4);
    out.write(reinterpret_cast<const char*>(u.data()), static_cast<std::streamsize>(u.size()));
  }
}

TEST_F(TextRoutes, ConcurrentSavesLoseNoUpdate) {
  keep_history("'{\"keep_history\":true}'");
  constexpr int kClients = 32;
  std::vector<Bytes> updates;
  for (int i = 0; i < kClients; ++i) updates.push_back(text_insert(1000 + i, "client " + std::to_string(i) + ";"));

  std::vector<int> statuses(kClients, 0);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        statuses[i] = save(owner, "from " + std::to_string(i), {{"yjs_update", b64(updates[i])}}).status;
      });
    }
  }
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(statuses[i], 200) << "client " << i;

  const Bytes final_state = state_of(srv.get(text_path(text), owner).json());
  auto sv = yjs::state_vector_from_update(final_state);
  ASSERT_TRUE(sv.has_value()) << sv.error();
  yjs::StateVector expected;
  for (int i = 0; i < kClients; ++i) expected[1000 + i] = ("client " + std::to_string(i) + ";").size();
  EXPECT_EQ(*sv, expected);
  // One author typing: the saves refreshed one version instead of racing to insert several.
  EXPECT_EQ(version_count(), 1);

  // yjs itself: the stored state gives the document of applying all 32 updates.
  const fs::path oracle = fs::path(DRELVA_SOURCE_DIR) / "tests" / "oracle" / "yjs";
  const std::string node = find_program("node");
  if (node.empty() || !fs::exists(oracle / "node_modules" / "yjs" / "package.json"))
    SKIP_WITHOUT_TOOL("yjs oracle not installed (node and tests/oracle/yjs/node_modules)");
  TempDir dir;
  write_bundle(dir.path() / "updates.bin", updates);
  {
    std::ofstream out(dir.path() / "state.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(final_state.data()), static_cast<std::streamsize>(final_state.size()));
  }
  ChildProcess check({node, (oracle / "check.js").string(), (dir.path() / "updates.bin").string(),
                      (dir.path() / "state.bin").string()},
                     {}, oracle);
  auto status = check.wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "node did not finish";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << check.stdout_text() << check.stderr_text();
  EXPECT_NE(check.stdout_text().find("ok"), std::string::npos) << check.stdout_text();
}

}  // namespace
}  // namespace drelva::test
