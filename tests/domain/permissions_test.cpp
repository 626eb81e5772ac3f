/*
 * Checks how a page's access level follows from its creator, user and team grants and public
 * visibility, and which error a refusal gives. The fixture fills a new workspace database for each
 * test, so one test can delete or change rows unseen by the others. Expected levels and errors
 * rest on those inserted rows, so a changed grant there changes the answers here.
 */
#include "domain/permissions.h"

#include <gtest/gtest.h>

#include "db/open.h"
#include "db/query.h"
#include "support/process.h"

namespace drelva {
namespace {

class Permissions : public ::testing::Test {
 protected:
  // A failed ASSERT returns from here and GoogleTest then skips the test body, so no test runs on
  // half-filled tables. Rows go in after the ones they refer to: users and folders, then pages,
  // then widgets and grants.
  void SetUp() override {
    auto p = db::open_workspace_db(dir.path() / "data.db");
    ASSERT_TRUE(p) << p.error().message();
    pool = *p;
    auto c = pool->get();
    ASSERT_TRUE(c);
    const char* t = "2025-01-01T00:00:00+00:00";
    auto& d = c->db();
    // $1 fills both id and username, so these names serve directly as user ids in the grants and
    // checks.
    for (const char* u : {"creator", "reader", "writer", "teamy", "stranger"})
      ASSERT_TRUE(db::exec(d, "INSERT INTO users (id, username, password_hash, created_at) VALUES ($1, $1, 'x', $2)",
                           u, t));
    ASSERT_TRUE(db::exec(d, "INSERT INTO folders (id, name, created_at, updated_at) VALUES ('f', 'F', $1, $1)", t));
    ASSERT_TRUE(db::exec(d,
                         "INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at) VALUES "
                         "('p', 'f', 'P', 'creator', $1, $1), ('pub', 'f', 'Pub', 'creator', $1, $1)",
                         t));
    ASSERT_TRUE(db::exec(d, "UPDATE pages SET visibility = 'public' WHERE id = 'pub'"));
    ASSERT_TRUE(db::exec(d,
                         "INSERT INTO widgets (id, page_id, name, widget_type, created_at, updated_at) VALUES "
                         "('w', 'p', 'W', 'text', $1, $1)",
                         t));
    // teamy gets write here but read through team 't' below, so a lookup that let the team row win
    // would report Read. stranger gets no row at all.
    ASSERT_TRUE(db::exec(d,
                         "INSERT INTO page_user_access (page_id, user_id, access_level, created_at, updated_at) VALUES "
                         "('p', 'creator', 'read', $1, $1), ('p', 'reader', 'read', $1, $1), "
                         "('p', 'teamy', 'write', $1, $1)",
                         t));
    ASSERT_TRUE(db::exec(d, "INSERT INTO teams (id, name, created_at, updated_at) VALUES ('t', 'T', $1, $1)", t));
    ASSERT_TRUE(db::exec(d, "INSERT INTO team_members (team_id, user_id, created_at) VALUES ('t', 'teamy', $1)", t));
    ASSERT_TRUE(db::exec(d,
                         "INSERT INTO page_team_access (page_id, team_id, access_level, created_at, updated_at) VALUES "
                         "('p', 't', 'read', $1, $1)",
                         t));
  }

  // Declared before pool, so it is destroyed after it: the fixture lets go of the database before
  // the directory.
  test::TempDir dir;
  std::shared_ptr<db::Pool> pool;
};

TEST_F(Permissions, EffectiveLevelTakesTheHighestRow) {
  struct Case {
    const char* page;
    const char* user;
    std::optional<AccessLevel> level;
  } cases[] = {
      {"p", "creator", AccessLevel::Write},  // creator row beats its own read grant
      {"p", "reader", AccessLevel::Read},
      {"p", "teamy", AccessLevel::Write},  // read team grant, write user grant
      {"p", "stranger", std::nullopt},
      {"pub", "stranger", AccessLevel::Read},
      {"missing", "creator", std::nullopt},
  };
  for (const auto& c : cases) {
    // The outer result tells whether the lookup worked, the inner optional whether there is any
    // access. A missing page is a successful lookup with no level.
    auto r = effective_page_access(*pool, c.page, c.user);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.level) << c.page << " " << c.user;
  }
}

TEST_F(Permissions, RequiredLevelErrors) {
  EXPECT_EQ(*require_page_access(*pool, "p", "reader", AccessLevel::Read), AccessLevel::Read);
  EXPECT_EQ(*require_page_access(*pool, "p", "creator", AccessLevel::Read), AccessLevel::Write);
  EXPECT_EQ(require_page_access(*pool, "p", "reader", AccessLevel::Write).error(),
            AppError::forbidden("insufficient access to this page"));
  EXPECT_EQ(require_page_access(*pool, "pub", "stranger", AccessLevel::Write).error(),
            AppError::forbidden("insufficient access to this page"));
  // Having no level gives a different message from having too low a one. A missing page gets this
  // same message, so the caller cannot tell it from a private page.
  EXPECT_EQ(require_page_access(*pool, "p", "stranger", AccessLevel::Read).error(),
            AppError::forbidden("no access to this page"));
  EXPECT_EQ(require_page_access(*pool, "missing", "creator", AccessLevel::Read).error(),
            AppError::forbidden("no access to this page"));
}

TEST_F(Permissions, WidgetPageAndCreatorChecks) {
  EXPECT_EQ(*widget_page_id(*pool, "w"), "p");
  {
    auto c = pool->get();
    ASSERT_TRUE(db::exec(c->db(), "DELETE FROM widgets WHERE id = 'w'"));
    ASSERT_TRUE(db::exec(c->db(), "UPDATE pages SET read_only = 1 WHERE id = 'p'"));
  }
  EXPECT_EQ(widget_page_id(*pool, "w").error(), AppError::not_found("widget not found"));
  EXPECT_TRUE(require_page_creator(*pool, "p", "creator"));  // read-only is the handlers' own test
  // Write access is not enough: teamy can write to 'p' but did not create it. Unlike the level
  // check, this one reports an unknown page as not found.
  EXPECT_EQ(require_page_creator(*pool, "p", "teamy").error(),
            AppError::forbidden("only the page's creator can do this"));
  EXPECT_EQ(require_page_creator(*pool, "nope", "creator").error(), AppError::not_found("page not found"));
  EXPECT_STREQ(access_level_text(AccessLevel::Read), "read");
  EXPECT_STREQ(access_level_text(AccessLevel::Write), "write");
}

}  // namespace
}  // namespace drelva
