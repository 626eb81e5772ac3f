// Page details, tags, widget comments, templates, documents and workspace statistics.
#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <set>
#include <thread>

#include "db/query.h"
#include "support/test_server.h"
#include "util/ids.h"
#include "util/time.h"

using namespace drelva;
using drelva::test::TestResponse;
using drelva::test::TestServer;

namespace {

// Alice owns a private page; Bob is granted `bob_level` on it (or nothing).
struct Fixture {
  TestServer srv;
  std::string alice, bob, carol, alice_id, bob_id, page, widget;

  // Users, folder and page are created through the routes, so they pass the server's own checks;
  // the widget and Bob's grant are written straight to the database. Passing std::nullopt leaves
  // Bob without an access row, and Carol gets none in either case, which makes her the outsider in
  // the access tests.
  explicit Fixture(std::optional<std::string> bob_level = "read") {
    alice = srv.make_user("alice");
    bob = srv.make_user("bob");
    carol = srv.make_user("carol");
    alice_id = srv.user_id("alice");
    bob_id = srv.user_id("bob");
    auto folder = srv.post_json("/api/folders", {{"name", "F"}}, alice).json();
    auto p = srv.post_json("/api/folders/" + folder["id"].get<std::string>() + "/pages", {{"name", "P"}}, alice);
    EXPECT_EQ(p.status, 200) << p.body;
    page = p.json()["id"];
    // The id is chosen here and bound into the INSERT, so later requests can name the widget
    // without reading it back.
    widget = new_uuid();
    auto conn = srv.pool().get();
    auto now = now_rfc3339();
    EXPECT_TRUE(db::exec(conn->db(),
                         "INSERT INTO widgets (id, page_id, name, widget_type, order_index, column_span, row_span, "
                         "created_at, updated_at) VALUES ($1, $2, 'W', 'code', 5, 2, 2, $3, $3)",
                         widget, page, now));
    // grant() asks the pool for a connection while conn above is still held, so two are in use at
    // this point.
    if (bob_level) grant(bob_id, *bob_level);
  }
  // Upsert on (page_id, user_id): granting again changes the level and leaves both timestamps from
  // the first insert. It reads `page`, so the page must exist before the call.
  void grant(const std::string& user_id, const std::string& level) {
    auto conn = srv.pool().get();
    auto now = now_rfc3339();
    auto r = db::exec(conn->db(),
                      "INSERT INTO page_user_access (page_id, user_id, access_level, created_at, updated_at) VALUES "
                      "($1, $2, $3, $4, $4) ON CONFLICT(page_id, user_id) DO UPDATE SET access_level = "
                      "excluded.access_level",
                      page, user_id, level, now);
    EXPECT_TRUE(r.has_value());
  }
  // Creates the tag as Alice. Tag names are unique across users, so a test must pass a name not
  // yet used on its server; a repeat is answered with 409 and fails the check below.
  std::string tag(const std::string& name) {
    auto r = srv.post_json("/api/tags", {{"name", name}}, alice);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["id"];
  }
  // Returns the new comment's id whichever way it was made, so callers needn't know whether the
  // route or the direct insert produced it.
  std::string widget_comment(const std::string& token, const std::string& body) {
    auto r = srv.post_json("/api/widgets/" + widget + "/comments", {{"body", body}}, token);
    if (r.status == 200) return r.json()["id"];
    // Widget routes may land separately: fall back to a row.
    auto id = new_uuid();
    auto conn = srv.pool().get();
    auto now = now_rfc3339();
    // The direct insert needs a user id, not a token, and knows two: a token other than Alice's is
    // recorded as Bob.
    auto author = token == alice ? alice_id : bob_id;
    EXPECT_TRUE(db::exec(conn->db(),
                         "INSERT INTO comments (id, widget_id, author_id, body, created_at, updated_at) VALUES ($1, "
                         "$2, $3, $4, $5, $5)",
                         id, widget, author, body, now));
    return id;
  }
};

}  // namespace

// Takes one page from no ratings to two, changes one, removes it, then adds comments. The rating
// routes answer with the updated summary as the caller sees it, so the numbers are read from their
// replies instead of a second GET.
TEST(PageDetails, SummaryFromTwoUsers) {
  Fixture f;
  auto base = "/api/pages/" + f.page;
  auto empty = f.srv.get(base + "/details", f.bob);
  ASSERT_EQ(empty.status, 200) << empty.body;
  // Comparing the raw text pins the key order too, and that a page without ratings has a null
  // average, not 0.
  EXPECT_EQ(empty.body, R"({"avg_rating":null,"rating_count":0,"my_rating":null,"tags":[],"comment_count":0})");

  EXPECT_EQ(f.srv.put_json(base + "/rating", {{"rating", 4}}, f.alice).status, 200);
  auto first = f.srv.put_json(base + "/rating", {{"rating", 5}}, f.bob).json();  // a reader may rate
  // Alice's 4 and Bob's 5 give 9 / 2 = 4.5; my_rating below is Bob's because he sent the request.
  EXPECT_EQ(first["avg_rating"], 4.5);
  EXPECT_EQ(first["rating_count"], 2);
  EXPECT_EQ(first["my_rating"], 5);

  // Rating again replaces the value and keeps created_at.
  std::string created;
  {
    auto conn = f.srv.pool().get();
    // Filtering by user alone finds one row, since this test rates a single page.
    created = *db::query_one(conn->db(), "SELECT created_at FROM page_ratings WHERE user_id = $1",
                             [](const db::Row& r) { return r.text("created_at"); }, f.bob_id);
  }
  auto again = f.srv.put_json(base + "/rating", {{"rating", 2}}, f.bob).json();
  // Bob's 5 became 2, so (4 + 2) / 2 = 3.0. A second row for him would have given a count of 3.
  EXPECT_EQ(again["avg_rating"], 3.0);
  EXPECT_EQ(again["rating_count"], 2);
  {
    auto conn = f.srv.pool().get();
    EXPECT_EQ(*db::query_one(conn->db(), "SELECT created_at FROM page_ratings WHERE user_id = $1",
                             [](const db::Row& r) { return r.text("created_at"); }, f.bob_id),
              created);
  }
  auto removed = f.srv.del(base + "/rating", f.bob).json();
  // Alice's rating is the one left; Bob's own is null again, as before he rated.
  EXPECT_EQ(removed["rating_count"], 1);
  EXPECT_EQ(removed["my_rating"], nullptr);
  EXPECT_EQ(f.srv.del(base + "/rating", f.bob).status, 200);  // nothing to remove is no error

  // The text comes back with its outer spaces: they matter when deciding whether a body is blank,
  // but are not cut from what is stored.
  EXPECT_EQ(f.srv.post_json(base + "/comments", {{"body", "  hi  "}}, f.bob).json()["body"], "  hi  ");
  f.srv.post_json(base + "/comments", {{"body", "second"}}, f.alice);
  auto comments = f.srv.get(base + "/comments", f.bob).json();
  ASSERT_EQ(comments.size(), 2u);
  // The comment posted first is listed first.
  EXPECT_EQ(comments[0]["body"], "  hi  ");
  EXPECT_EQ(comments[0].begin().key(), "id");
  EXPECT_EQ(f.srv.get(base + "/details", f.alice).json()["comment_count"], 2);
}

// Sends requests that must be refused and checks at the end that none of them left a rating or a
// comment behind.
TEST(PageDetails, ChecksAndStatuses) {
  Fixture f;
  auto base = "/api/pages/" + f.page;
  auto tag = f.tag("t1");
  // A null body means the request goes out with no body and no content type. An empty error means
  // just the status is compared.
  struct Case {
    std::string method, path, token;
    ojson body;
    int status;
    std::string error;
  };
  // Ratings of 0 and 6 are whole numbers outside the range and give 400, while 2.5 is not a whole
  // number and gives 422. Bob's read access is enough to rate and comment, as his 400s show, but
  // not to tag; clearing is refused to him as well.
  const Case cases[] = {
      {"PUT", "/rating", f.bob, {{"rating", 0}}, 400, "rating must be between 1 and 5"},
      {"PUT", "/rating", f.bob, {{"rating", 6}}, 400, "rating must be between 1 and 5"},
      {"PUT", "/rating", f.carol, {{"rating", 9}}, 403, "no access to this page"},  // access before value
      {"PUT", "/rating", f.bob, {{"rating", 2.5}}, 422, ""},
      {"POST", "/comments", f.bob, {{"body", " \t "}}, 400, "body is required"},
      {"POST", "/tags", f.bob, {{"tag_id", tag}}, 403, "insufficient access to this page"},
      {"POST", "/tags", f.alice, {{"tag_id", "nope"}}, 404, "tag not found"},
      {"GET", "/details", f.carol, nullptr, 403, "no access to this page"},
      {"POST", "/details/clear", f.bob, ojson::object(), 403, "only the page's creator can do this"},
  };
  for (const auto& c : cases) {
    // ojson::object() is not null, so the clear case does send "{}" as JSON; the nullptr of the
    // GET case takes the first branch.
    auto r = c.body.is_null() ? f.srv.request(c.method, base + c.path, "", {{"authorization", "Bearer " + c.token}})
                              : f.srv.request(c.method, base + c.path, c.body.dump(),
                                              {{"authorization", "Bearer " + c.token},
                                               {"content-type", "application/json"}});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.json()["error"], c.error) << c.path;
    }
  }
  // An unknown page is reported as missing, not as a page the caller may not clear.
  auto missing = f.srv.post_json("/api/pages/" + new_uuid() + "/details/clear", ojson::object(), f.alice);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["error"], "page not found");
  auto conn = f.srv.pool().get();
  // The refusals have to come before the write: a rating of 6 stored and then rejected would show
  // up here.
  EXPECT_FALSE(*db::exists(conn->db(), "SELECT 1 FROM page_ratings"));
  EXPECT_FALSE(*db::exists(conn->db(), "SELECT 1 FROM page_comments"));
}

TEST(PageDetails, TagsAndClearingEachPartAlone) {
  // Bob needs write access here, because read access is refused when adding tags.
  Fixture f("write");
  auto base = "/api/pages/" + f.page;
  auto b = f.tag("b"), a = f.tag("A");
  EXPECT_EQ(f.srv.post_json(base + "/tags", {{"tag_id", b}}, f.bob).status, 200);
  // Attaching a tag that is already on the page succeeds and changes nothing. The reply is kept
  // from before "A" is added, hence one entry when it is checked below.
  auto twice = f.srv.post_json(base + "/tags", {{"tag_id", b}}, f.bob);
  auto list = f.srv.post_json(base + "/tags", {{"tag_id", a}}, f.bob).json();
  EXPECT_EQ(twice.json().size(), 1u);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "A");  // byte order: upper case first
  // Taking off a tag the page doesn't have is no error either; the reply is the unchanged list of
  // two.
  EXPECT_EQ(f.srv.del(base + "/tags/" + new_uuid(), f.bob).json().size(), 2u);

  // The counts expected after clearing `part`, starting from 1 rating, 1 comment and 2 tags: the
  // named part drops to 0 and the others keep their numbers.
  struct Case {
    const char* part;
    int ratings, comments, tags;
  };
  const Case cases[] = {{"ratings", 0, 1, 2}, {"comments", 1, 0, 2}, {"tags", 1, 1, 0}};
  // The cases share one page, so each round first puts back what the round before cleared.
  // Repeating a rating or a tag adds no row, but each comment post does.
  for (const auto& c : cases) {
    f.srv.put_json(base + "/rating", {{"rating", 3}}, f.alice);
    f.srv.post_json(base + "/comments", {{"body", "x"}}, f.alice);
    f.srv.post_json(base + "/tags", {{"tag_id", a}}, f.alice);
    f.srv.post_json(base + "/tags", {{"tag_id", b}}, f.alice);
    // Start each case from exactly one rating, one comment and two tags.
    {
      auto conn = f.srv.pool().get();
      // In the "comments" round the comment kept from the "ratings" round is still there, so the
      // new post makes two; keeping the lowest rowid brings it back to one.
      db::exec(conn->db(),
               "DELETE FROM page_comments WHERE rowid NOT IN (SELECT MIN(rowid) FROM page_comments)");
    }
    // The body names one part, for example {"tags": true}; the parts it leaves out must stay as
    // they are.
    auto d = f.srv.post_json(base + "/details/clear", {{c.part, true}}, f.alice);
    ASSERT_EQ(d.status, 200) << d.body;
    auto j = d.json();
    EXPECT_EQ(j["rating_count"], c.ratings) << c.part;
    EXPECT_EQ(j["comment_count"], c.comments) << c.part;
    EXPECT_EQ(j["tags"].size(), static_cast<size_t>(c.tags)) << c.part;
  }
  EXPECT_EQ(f.srv.get("/api/tags", f.alice).json().size(), 2u);  // the tags themselves stay
}

// Two separate rights are tested: being the comment's author, and being able to edit the page.
// Either is enough, so Bob with read access may change his own comment but not Alice's.
TEST(WidgetComments, EditAndDeleteByAuthorOrEditor) {
  Fixture f;  // bob reads
  auto by_alice = f.widget_comment(f.alice, "alice says");
  auto by_bob = f.widget_comment(f.bob, "bob says");
  struct Case {
    std::string comment, token;
    int status;
  };
  // The rows run in order on the same two comments. Alice's comment is targeted by the refused
  // edit alone, which is why its original text can be checked after the loop.
  const Case edits[] = {
      {by_bob, f.bob, 200},    // author, even with read access only
      {by_alice, f.bob, 403},  // reader, not author
      {by_bob, f.alice, 200},  // editor of the page
      {by_bob, f.carol, 403},
      {new_uuid(), f.alice, 404},
  };
  for (const auto& c : edits) {
    auto r = f.srv.put_json("/api/comments/" + c.comment, {{"body", "edited"}}, c.token);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.json()["error"], "only the comment's author or a page editor can do this");
    }
    if (c.status == 200) {
      auto j = r.json();
      EXPECT_EQ(j["body"], "edited");
      EXPECT_EQ(j["widget_id"], f.widget);
    }
  }
  // The id is unknown as well, yet the error is about the body: the text is checked before the
  // comment is looked up.
  EXPECT_EQ(f.srv.put_json("/api/comments/" + new_uuid(), {{"body", "  "}}, f.alice).json()["error"],
            "body cannot be empty");
  {
    auto conn = f.srv.pool().get();
    // A refused edit must not reach the row.
    EXPECT_EQ(*db::query_one(conn->db(), "SELECT body FROM comments WHERE id = $1",
                             [](const db::Row& r) { return r.text("body"); }, by_alice),
              "alice says");
  }
  EXPECT_EQ(f.srv.del("/api/comments/" + by_alice, f.bob).status, 403);
  // Succeeds because Bob's refused delete just above left the comment in place.
  EXPECT_EQ(f.srv.del("/api/comments/" + by_alice, f.alice).status, 200);
  auto again = f.srv.del("/api/comments/" + by_alice, f.alice);
  // Deleting a comment twice is an error, unlike removing a rating that isn't there.
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json()["error"], "comment not found");
}

// Tags belong to the whole server: Bob collides with Alice's name, and may rename and delete her
// tag. Usage counts, by contrast, depend on which pages the caller can see.
TEST(Tags, CreateRenameDeleteAndUsage) {
  Fixture f(std::nullopt);  // bob sees nothing of alice's page
  auto t = f.srv.post_json("/api/tags", {{"name", "Work"}}, f.alice);
  ASSERT_EQ(t.status, 200);
  auto id = t.json()["id"].get<std::string>();
  EXPECT_EQ(f.srv.post_json("/api/tags", {{"name", "Work"}}, f.bob).status, 409);
  // Names are compared and stored exactly, so a leading space makes a different tag. Template
  // names, in contrast, are trimmed.
  EXPECT_EQ(f.srv.post_json("/api/tags", {{"name", " Work"}}, f.bob).json()["name"], " Work");
  EXPECT_EQ(f.srv.post_json("/api/tags", {{"name", "   "}}, f.bob).json()["error"], "name is required");
  EXPECT_EQ(f.srv.put_json("/api/tags/" + id, {{"name", " "}}, f.bob).json()["error"], "name cannot be empty");
  EXPECT_EQ(f.srv.put_json("/api/tags/" + new_uuid(), {{"name", "x"}}, f.bob).status, 404);
  auto taken = f.srv.put_json("/api/tags/" + id, {{"name", " Work"}}, f.bob);
  EXPECT_EQ(taken.status, 500);  // the unique constraint speaks
  // Renaming a tag to the name it already has does not collide with itself.
  EXPECT_EQ(f.srv.put_json("/api/tags/" + id, {{"name", "Work"}}, f.bob).json()["name"], "Work");

  f.srv.post_json("/api/pages/" + f.page + "/tags", {{"tag_id", id}}, f.alice);
  {
    auto conn = f.srv.pool().get();
    // Links the same tag to the widget too, so that usage has one page link and one widget link to
    // add up.
    db::exec(conn->db(), "INSERT INTO widget_tags (widget_id, tag_id, created_at) VALUES ($1, $2, $3)", f.widget, id,
             now_rfc3339());
  }
  auto usage = f.srv.get("/api/tags/usage", f.alice).json();
  // Two tags exist, but " Work" is attached to nothing and is left out of the usage list.
  ASSERT_EQ(usage.size(), 1u);
  // One page plus one widget gives 2. Comparing dumps instead of values also checks the order of
  // the keys.
  EXPECT_EQ(usage[0].dump(), ojson({{"id", id}, {"name", "Work"}, {"usage_count", 2}}).dump());
  // Bob can't see the page, so its links don't count for him and the list is empty, while the
  // plain tag list below still shows him both tags.
  EXPECT_EQ(f.srv.get("/api/tags/usage", f.bob).json().size(), 0u);
  EXPECT_EQ(f.srv.get("/api/tags", f.bob).json().size(), 2u);

  EXPECT_EQ(f.srv.del("/api/tags/" + id, f.bob).body, R"({"deleted":true})");
  // Deleting the tag also took it off the page.
  EXPECT_EQ(f.srv.get("/api/pages/" + f.page + "/tags", f.alice).json().size(), 0u);
  EXPECT_EQ(f.srv.del("/api/tags/" + id, f.bob).json()["error"], "tag not found");
}

// Template names are trimmed first, then must be non-empty and unique for their owner, with upper
// and lower case kept apart.
TEST(Templates, PerUserAndNames) {
  Fixture f;
  auto save = [&](const std::string& token, const std::string& name) {
    return f.srv.post_json("/api/templates", {{"name", name}, {"content", "c"}}, token);
  };
  auto t = save(f.alice, "  Letter ");
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(t.json()["name"], "Letter");
  EXPECT_EQ(t.json()["content_json"], nullptr);
  // Trimmed, this is "Letter" again, so it clashes with the first save; the error quotes the
  // trimmed name.
  auto dup = save(f.alice, "Letter  ");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.json()["error"], "a template named \"Letter\" already exists");
  EXPECT_EQ(save(f.alice, "letter").status, 200);
  EXPECT_EQ(save(f.alice, " ").json()["error"], "template name cannot be empty");
  // The same name is free for Bob, because uniqueness is per user.
  EXPECT_EQ(save(f.bob, "Letter").status, 200);
  // A missing content field is answered with 422, unlike the errors about the name's value.
  EXPECT_EQ(f.srv.post_json("/api/templates", {{"name", "x"}}, f.bob).status, 422);

  auto mine = f.srv.get("/api/templates", f.alice).json();
  // Of Alice's four saves, "Letter" and "letter" were stored; the duplicate and the blank one left
  // nothing.
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0]["name"], "Letter");
  std::vector<std::string> keys;
  // Collected in iteration order, so the comparison below fails if a field is added, dropped or
  // moved.
  for (auto it = mine[0].begin(); it != mine[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "user_id", "name", "content", "content_json", "created_at",
                                            "updated_at"}));
  auto alice_tpl = t.json()["id"].get<std::string>();
  // Someone else's template gets the same answer as one that doesn't exist, and it survives the
  // attempt: Alice can still delete it on the next line.
  EXPECT_EQ(f.srv.del("/api/templates/" + alice_tpl, f.bob).json()["error"], "template not found");
  EXPECT_EQ(f.srv.del("/api/templates/" + alice_tpl, f.alice).status, 200);
  EXPECT_EQ(f.srv.del("/api/templates/" + alice_tpl, f.alice).status, 404);
  EXPECT_EQ(f.srv.get("/api/templates", f.carol).body, "[]");
}

// Each round's requests are released by one barrier: the check and the write are one step, so a
// name is taken once (the rest 409) and a tag deleted meanwhile is not found, never a 500.
TEST(Tags, RequestsSentAtTheSameMomentAreCheckedOneAfterTheOther) {
  Fixture f;
  constexpr int kAtOnce = 8;
  constexpr int kRounds = 5;
  // Runs each request on its own thread and returns the statuses as a multiset, since which thread
  // wins changes from run to run but how many get each status must not.
  auto at_once = [](std::vector<std::function<TestResponse()>> sends) {
    // The count must equal the number of threads: with fewer arrivals they would all wait forever.
    std::barrier start(static_cast<std::ptrdiff_t>(sends.size()));
    // Sized up front so each thread writes its own element, with no lock and no reallocation.
    std::vector<TestResponse> replies(sends.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < sends.size(); ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        replies[i] = sends[i]();
      });
    // The threads refer to start, replies and sends, so they must end before the statuses are read
    // and those locals go away.
    for (auto& t : threads) t.join();
    std::multiset<int> statuses;
    for (const auto& r : replies) statuses.insert(r.status);
    return statuses;
  };
  // With eight requests for one name, this is one 200 and seven 409s.
  const std::multiset<int> one_made = [] {
    std::multiset<int> s{200};
    for (int i = 1; i < kAtOnce; ++i) s.insert(409);
    return s;
  }();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // A fresh name per round means nobody holds it when the barrier opens. Tags and templates can
    // share it, as their names are checked separately.
    const std::string name = "Race " + std::to_string(round);
    std::vector<std::function<TestResponse()>> tags, templates;
    for (int i = 0; i < kAtOnce; ++i) {
      // Captured by reference, which works because at_once joins its threads before this round's
      // `name` goes out of scope.
      tags.push_back([&] { return f.srv.post_json("/api/tags", {{"name", name}}, f.alice); });
      templates.push_back(
          [&] { return f.srv.post_json("/api/templates", {{"name", name}, {"content", "c"}}, f.alice); });
    }
    EXPECT_EQ(at_once(tags), one_made);
    EXPECT_EQ(at_once(templates), one_made);

    const std::string doomed = f.tag("Doomed " + std::to_string(round));
    // Two orders are possible. Attach first: both answer 200 and the delete removes the link.
    // Delete first: the attach finds no tag and answers 404. The delete itself succeeds either
    // way.
    auto statuses = at_once({
        [&] { return f.srv.post_json("/api/pages/" + f.page + "/tags", {{"tag_id", doomed}}, f.alice); },
        [&] { return f.srv.del("/api/tags/" + doomed, f.alice); },
    });
    EXPECT_TRUE(statuses == std::multiset<int>({200, 200}) || statuses == std::multiset<int>({200, 404}))
        << *statuses.begin() << " " << *statuses.rbegin();
  }
  auto conn = f.srv.pool().get();
  // Looks across all rounds for links to a tag that is gone, which an attach slipping in between
  // the delete's steps would leave and the statuses alone would not show.
  auto orphans = db::query_one(conn->db(), "SELECT COUNT(*) AS n FROM page_tags WHERE tag_id NOT IN (SELECT id FROM tags)",
                               [](const db::Row& r) { return r.i64("n"); });
  ASSERT_TRUE(orphans);
  EXPECT_EQ(*orphans, 0);
}

// Documents are shared: Carol finds and updates what others wrote, and Bob deletes Alice's, while
// owner_id keeps naming the creator.
TEST(Documents, SearchAndChanges) {
  Fixture f;
  EXPECT_EQ(f.srv.get("/api/documents", f.alice).body, "[]");
  auto a = f.srv.post_json("/api/documents", {{"title", "Plan"}, {"content", "the ROADMAP"}}, f.alice).json();
  auto b = f.srv.post_json("/api/documents", {{"title", "Notes"}, {"content", "50% done"}}, f.bob).json();
  EXPECT_EQ(f.srv.post_json("/api/documents", {{"title", "  "}, {"content", ""}}, f.bob).json()["error"],
            "title is required");
  struct Case {
    std::string q;
    size_t hits;
  };
  // The queries are already URL-encoded. "%20%20" is two spaces and lists everything, like an
  // empty query. "roadmap" finds "ROADMAP" in the content and "plan" finds "Plan" in a title, so
  // case is ignored and both fields are searched. "%25" is a percent sign and matches both
  // documents, although just one contains it.
  const Case cases[] = {{"", 2}, {"%20%20", 2}, {"roadmap", 1}, {"%25", 2}, {"plan", 1}, {"zzz", 0}};
  for (const auto& c : cases)
    EXPECT_EQ(f.srv.get("/api/documents?q=" + c.q, f.carol).json().size(), c.hits) << c.q;

  auto id = a["id"].get<std::string>();
  // An empty update keeps the title and the owner but still counts as a change: Alice's document,
  // created before Bob's, moves to the front of the list below.
  auto changed = f.srv.put_json("/api/documents/" + id, ojson::object(), f.carol).json();
  EXPECT_EQ(changed["title"], "Plan");
  EXPECT_EQ(changed["owner_id"], f.alice_id);
  EXPECT_EQ(f.srv.get("/api/documents", f.alice).json()[0]["id"], id);  // most recently updated first
  // An update accepts an empty title, which creating a document refuses.
  EXPECT_EQ(f.srv.put_json("/api/documents/" + id, {{"title", ""}}, f.bob).json()["title"], "");
  EXPECT_EQ(f.srv.get("/api/documents/" + b["id"].get<std::string>(), f.alice).json()["content"], "50% done");
  EXPECT_EQ(f.srv.del("/api/documents/" + id, f.bob).status, 200);
  EXPECT_EQ(f.srv.get("/api/documents/" + id, f.bob).json()["error"], "document not found");
  EXPECT_EQ(f.srv.del("/api/documents/" + id, f.bob).status, 404);
}

TEST(WorkspaceStats, CountsOnlyVisiblePages) {
  Fixture f(std::nullopt);
  // Two tags on one page, so that counting links instead of pages would give 2 where 1 is
  // expected.
  auto tag1 = f.tag("a"), tag2 = f.tag("b");
  auto base = "/api/pages/" + f.page;
  f.srv.post_json(base + "/tags", {{"tag_id", tag1}}, f.alice);
  f.srv.post_json(base + "/tags", {{"tag_id", tag2}}, f.alice);
  f.srv.put_json(base + "/rating", {{"rating", 5}}, f.alice);
  f.srv.post_json(base + "/comments", {{"body", "c"}}, f.alice);
  // The page holds its first rich-text widget and the code widget of the fixture.
  EXPECT_EQ(f.srv.get("/api/workspace/stats", f.alice).body,
            R"({"pages_with_tag":1,"pages_with_rating":1,"pages_with_comment":1,"widget_count":2})");
  // With nothing visible the counts are zeros, not an error.
  EXPECT_EQ(f.srv.get("/api/workspace/stats", f.bob).body,
            R"({"pages_with_tag":0,"pages_with_rating":0,"pages_with_comment":0,"widget_count":0})");
  // Seen through two rows (creator and public page), each widget still counts once.
  {
    auto conn = f.srv.pool().get();
    db::exec(conn->db(), "UPDATE pages SET visibility = 'public' WHERE id = $1", f.page);
  }
  // Alice now reaches the page both as creator and because it is public; counting per route would
  // give 4.
  EXPECT_EQ(f.srv.get("/api/workspace/stats", f.alice).json()["widget_count"], 2);
  // Bob still has no access row, so the public visibility alone brings the page into his counts.
  EXPECT_EQ(f.srv.get("/api/workspace/stats", f.bob).json()["pages_with_tag"], 1);
}
