// Ratings, tags and comments of widgets through the real server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/widget_fixture.h"

namespace drelva::test {
namespace {

class WidgetDetails : public WidgetFixture {
 protected:
  std::string page, widget;
  // gtest calls the most derived SetUp and no other, so the base version has to be called by hand,
  // and first, since the page and the widget are made with the fixture's helpers.
  void SetUp() override {
    WidgetFixture::SetUp();
    page = add_page();
    widget = add_widget(page, "code");
  }

  std::string url(const std::string& tail) { return "/api/widgets/" + widget + tail; }

  std::string add_tag(const std::string& name) {
    std::string id = new_uuid();
    // The creation time is fixed so that tag_json can predict the whole tag object; a tag stamped
    // by the clock would not compare equal.
    sql("INSERT INTO tags (id, name, created_at) VALUES ($1, $2, '2024-01-01T00:00:00+00:00')", id, name);
    return id;
  }

  // Builds the expected summary with its keys in the order of the reply. avg and mine are JSON
  // values and not numbers, because both are null when there is no rating to show.
  static ojson details(ojson avg, int count, ojson mine, ojson tags, int comments) {
    ojson d = ojson::object();
    d["avg_rating"] = avg;
    d["rating_count"] = count;
    d["my_rating"] = mine;
    d["tags"] = tags;
    d["comment_count"] = comments;
    return d;
  }
  static ojson tag_json(const std::string& id, const std::string& name) {
    ojson t = ojson::object();
    t["id"] = id;
    t["name"] = name;
    t["created_at"] = "2024-01-01T00:00:00+00:00";
    return t;
  }
};

TEST_F(WidgetDetails, SummaryOfAnUntouchedWidget) {
  auto r = srv.get(url("/details"), reader);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  // Compared as raw text, which pins the key order and shows that an average without ratings is
  // null and not 0.
  EXPECT_EQ(r.body, R"({"avg_rating":null,"rating_count":0,"my_rating":null,"tags":[],"comment_count":0})");
  EXPECT_EQ(srv.get(url("/details"), stranger).json()["error"], "no access to this page");
  auto missing = srv.get("/api/widgets/" + new_uuid() + "/details", owner);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["error"], "widget not found");
}

TEST_F(WidgetDetails, RatingsOfTwoUsers) {
  auto first = srv.put_json(url("/rating"), {{"rating", 3}}, reader);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json(), details(3.0, 1, 3, ojson::array(), 0));
  // A second rating by the same user replaces the first and keeps its creation time.
  auto created = count("SELECT COUNT(*) AS n FROM widget_ratings WHERE created_at = updated_at");
  EXPECT_EQ(created, 1);
  // Moving the creation time back gives the next check its meaning: the row must still carry 2020
  // after the second rating, which a delete followed by a fresh insert would lose.
  sql("UPDATE widget_ratings SET created_at = '2020-01-01T00:00:00+00:00'");
  auto again = srv.put_json(url("/rating"), {{"rating", 4}}, reader);
  EXPECT_EQ(again.json(), details(4.0, 1, 4, ojson::array(), 0));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM widget_ratings WHERE created_at = '2020-01-01T00:00:00+00:00' "
                  "AND rating = 4"),
            1);

  auto second = srv.put_json(url("/rating"), {{"rating", 5}}, writer);
  // The reader's 4 and the writer's 5 give 9 / 2 = 4.5. The owner has not rated, so the owner's
  // summary below has the same average with my_rating null.
  EXPECT_EQ(second.body, R"({"avg_rating":4.5,"rating_count":2,"my_rating":5,"tags":[],"comment_count":0})");
  EXPECT_EQ(srv.get(url("/details"), reader).json(), details(4.5, 2, 4, ojson::array(), 0));
  EXPECT_EQ(srv.get(url("/details"), owner).json(), details(4.5, 2, nullptr, ojson::array(), 0));

  // Removing leaves the other user's rating; removing again (none left) is no error.
  auto removed = srv.del(url("/rating"), reader);
  EXPECT_EQ(removed.json(), details(5.0, 1, nullptr, ojson::array(), 0));
  auto none = srv.del(url("/rating"), reader);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.json(), removed.json());
}

TEST_F(WidgetDetails, RatingIsCheckedAfterAccessAndWithinOneToFive) {
  for (int bad : {0, 6, -1}) {
    auto r = srv.put_json(url("/rating"), {{"rating", bad}}, reader);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["error"], "rating must be between 1 and 5");
  }
  // 9 is out of range as well, but the stranger gets 403 and not 400, so access is decided before
  // the value is looked at.
  auto stranger_bad = srv.put_json(url("/rating"), {{"rating", 9}}, stranger);
  EXPECT_EQ(stranger_bad.status, 403);
  // A fraction or a missing field does not fit the shape of the body and ends in 422, apart from
  // the range check's 400.
  EXPECT_EQ(srv.put_json(url("/rating"), {{"rating", 4.5}}, reader).status, 422);
  EXPECT_EQ(srv.put_json(url("/rating"), ojson::object(), reader).status, 422);
  EXPECT_EQ(srv.del(url("/rating"), stranger).status, 403);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM widget_ratings"), 0);
}

TEST_F(WidgetDetails, TagsNeedWriteAccessAndListByName) {
  // They are attached as zeta, beta, Alpha, the reverse of the expected list, so the order of
  // attaching cannot pass for sorting.
  std::string zeta = add_tag("zeta"), alpha = add_tag("Alpha"), beta = add_tag("beta");
  auto r = srv.post_json(url("/tags"), {{"tag_id", zeta}}, writer);
  ASSERT_EQ(r.status, 200) << r.body;
  srv.post_json(url("/tags"), {{"tag_id", beta}}, writer);
  srv.post_json(url("/tags"), {{"tag_id", alpha}}, writer);
  // Attaching a tag that is already there succeeds and adds no second entry.
  auto twice = srv.post_json(url("/tags"), {{"tag_id", zeta}}, writer);
  ASSERT_EQ(twice.status, 200);
  // Byte order: upper case first.
  ojson expected = ojson::array({tag_json(alpha, "Alpha"), tag_json(beta, "beta"), tag_json(zeta, "zeta")});
  EXPECT_EQ(twice.json(), expected);
  EXPECT_EQ(srv.get(url("/tags"), reader).json(), expected);
  EXPECT_EQ(srv.get(url("/details"), reader).json()["tags"], expected);

  auto unknown = srv.post_json(url("/tags"), {{"tag_id", new_uuid()}}, writer);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json()["error"], "tag not found");

  // A reader may list the tags but neither attach nor detach. The refused detach must leave beta
  // in place, as the writer removes it further down.
  for (const auto& refused : {srv.post_json(url("/tags"), {{"tag_id", beta}}, reader), srv.del(url("/tags/" + beta), reader)}) {
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.json()["error"], "insufficient access to this page");
  }
  EXPECT_EQ(srv.get(url("/tags"), stranger).status, 403);

  auto detached = srv.del(url("/tags/" + beta), writer);
  EXPECT_EQ(detached.json(), ojson::array({tag_json(alpha, "Alpha"), tag_json(zeta, "zeta")}));
  // Detaching an unknown tag is accepted with the list unchanged, whereas attaching one gives 404.
  auto absent = srv.del(url("/tags/" + new_uuid()), writer);
  EXPECT_EQ(absent.status, 200);
  EXPECT_EQ(absent.json(), detached.json());
}

TEST_F(WidgetDetails, ReadersCommentAndBodiesAreStoredAsSent) {
  auto r = srv.post_json(url("/comments"), {{"body", "  first  "}}, reader);
  ASSERT_EQ(r.status, 200) << r.body;
  auto c = r.json();
  std::vector<std::string> keys;
  for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "widget_id", "author_id", "body", "created_at", "updated_at"}));
  EXPECT_EQ(c["widget_id"], widget);
  EXPECT_EQ(c["author_id"], reader_id);
  EXPECT_EQ(c["body"], "  first  ");
  EXPECT_EQ(c["created_at"], c["updated_at"]);
  // Two comments written in quick succession could share a time; setting the first back to 2020
  // makes the order of the list certain.
  sql("UPDATE comments SET created_at = '2020-01-01T00:00:00+00:00'");
  srv.post_json(url("/comments"), {{"body", "second"}}, writer);

  auto blank = srv.post_json(url("/comments"), {{"body", " \n\t"}}, reader);
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.json()["error"], "body is required");
  // An empty body from a stranger gives 403, so access is checked before the body.
  EXPECT_EQ(srv.post_json(url("/comments"), {{"body", ""}}, stranger).status, 403);

  auto list = srv.get(url("/comments"), reader).json();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], c["id"]);
  EXPECT_EQ(list[1]["body"], "second");
  // Two and not more: the refused comments left no row.
  EXPECT_EQ(srv.get(url("/details"), reader).json()["comment_count"], 2);
}

TEST_F(WidgetDetails, OnlyThePageCreatorClearsAndOnlyWhatIsAsked) {
  std::string tag = add_tag("t");
  srv.put_json(url("/rating"), {{"rating", 2}}, reader);
  srv.post_json(url("/comments"), {{"body", "c"}}, reader);
  srv.post_json(url("/tags"), {{"tag_id", tag}}, writer);
  // The summary as the owner sees it: the 2 was given by the reader, so my_rating is null although
  // the average is 2.0.
  const ojson full = details(2.0, 1, nullptr, ojson::array({tag_json(tag, "t")}), 1);

  auto refused = srv.post_json(url("/details/clear"), {{"ratings", true}, {"comments", true}, {"tags", true}}, writer);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json()["error"], "only the page's creator can do this");
  EXPECT_EQ(srv.post_json("/api/widgets/" + new_uuid() + "/details/clear", ojson::object(), owner).status, 404);

  auto nothing = srv.post_json(url("/details/clear"), ojson::object(), owner);
  ASSERT_EQ(nothing.status, 200) << nothing.body;
  EXPECT_EQ(nothing.json(), full);

  // A flag set to false counts like one left out, so the ratings remain.
  auto comments = srv.post_json(url("/details/clear"), {{"comments", true}, {"ratings", false}}, owner);
  EXPECT_EQ(comments.json(), details(2.0, 1, nullptr, ojson::array({tag_json(tag, "t")}), 0));
  auto rest = srv.post_json(url("/details/clear"), {{"ratings", true}, {"tags", true}}, owner);
  EXPECT_EQ(rest.json(), details(nullptr, 0, nullptr, ojson::array(), 0));
  // Clearing detaches the tag from the widget but keeps the tag itself, which other widgets may
  // use.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM tags"), 1);
  EXPECT_EQ(srv.post_json(url("/details/clear"), {{"tags", "yes"}}, owner).status, 422);
}

}  // namespace
}  // namespace drelva::test
