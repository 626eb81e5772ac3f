// The request readers shared by several routes, and the error mapping, answered through the
// running server.
#include "routes/request_readers.h"

#include <gtest/gtest.h>

#include "db/query.h"
#include "routes/mod.h"
#include "support/test_server.h"

namespace drelva {
namespace {

using http::Access;
using http::Ctx;
using http::Response;

// Runs small handlers on a live server, so an AppError and a failed body read are checked as the
// status, headers and bytes a client receives.
class ErrorMapping : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook is filled before the server is constructed at the end of SetUp; routes set later
    // could miss the server under test.
    routes::set_extra_routes([](http::Router& r, const std::shared_ptr<const AppState>&) {
      r.add("GET", "/api/test/error/:kind", Access::Public, [](Ctx& ctx) {
        const std::string& k = ctx.param("kind");
        if (k == "notfound") return Response::error(AppError::not_found("page not found"));
        if (k == "email") return Response::error(AppError::email_not_verified("verify your e-mail first"));
        if (k == "relayed") {
          ojson b = ojson::object();
          b["error"] = "cloud down";
          b["code"] = "cloud_unreachable";
          return Response::error(AppError::relayed(503, b));
        }
        auto conn = ctx.st().db->get();
        if (!conn) return Response::error(conn.error());
        // No user has the id "nobody", so query_one yields an error instead of a row, and the test
        // expects it as a 404 with a generic message.
        if (k == "norow") {
          auto r = db::query_one(conn->db(), "SELECT id FROM users WHERE id = $1",
                                 [](const db::Row& row) { return row.text("id"); }, "nobody");
          if (!r) return Response::error(r.error());
          return Response::json(ojson(*r));
        }
        // The id 'dup' is new but the username is copied from the guest row, so the username is
        // what collides. This needs a guest user to exist: without one the SELECT gives no rows
        // and the insert succeeds without an error.
        auto r = db::exec(conn->db(), "INSERT INTO users (id, username, password_hash, created_at) "
                                      "SELECT 'dup', username, 'x', 't' FROM users WHERE username = 'guest'");
        if (!r) return Response::error(r.error());
        return Response::json(ojson(*r));
      });
      r.add("POST", "/api/test/rating", Access::Public, [](Ctx& ctx) {
        auto body = http::body<RatingRequest>(ctx.req, read_rating_request);
        if (!body) return Response::error(body.error());
        ojson o = ojson::object();
        o["rating"] = body->rating;
        return Response::json(o);
      });
      r.add("POST", "/api/test/clear", Access::Public, [](Ctx& ctx) {
        auto body = http::body<ClearDetailsRequest>(ctx.req, read_clear_details_request);
        if (!body) return Response::error(body.error());
        ojson o = ojson::object();
        o["ratings"] = body->ratings;
        o["comments"] = body->comments;
        o["tags"] = body->tags;
        return Response::json(o);
      });
    });
    srv = std::make_unique<test::TestServer>();
  }
  void TearDown() override {
    // The server goes first, while its routes are still set; then the hook is emptied so that the
    // next fixture does not inherit these routes.
    srv.reset();
    routes::set_extra_routes({});
  }
  std::unique_ptr<test::TestServer> srv;
};

TEST_F(ErrorMapping, StatusesAndBodies) {
  struct Case {
    const char* kind;
    int status;
    // Compared as a whole string, so member order and the absence of "code" in plain errors are
    // checked too.
    std::string body;
  } cases[] = {
      {"notfound", 404, R"({"error":"page not found"})"},
      {"email", 403, R"({"error":"verify your e-mail first","code":"email_not_verified"})"},
      {"relayed", 503, R"({"error":"cloud down","code":"cloud_unreachable"})"},
      {"norow", 404, R"({"error":"resource not found"})"},
  };
  for (const auto& c : cases) {
    auto r = srv->get(std::string("/api/test/error/") + c.kind);
    EXPECT_EQ(r.status, c.status) << c.kind;
    EXPECT_EQ(r.body, c.body) << c.kind;
    EXPECT_EQ(r.header("content-type"), "application/json") << c.kind;
  }
  auto constraint = srv->get("/api/test/error/constraint");
  EXPECT_EQ(constraint.status, 500);
  // A substring is enough here, since the rest of the message is the database's own wording.
  EXPECT_NE(constraint.json()["error"].get<std::string>().find("UNIQUE constraint failed"), std::string::npos)
      << constraint.body;
}

TEST_F(ErrorMapping, DetailsRequestBodies) {
  auto rating = srv->post_json("/api/test/rating", {{"rating", 9}});
  EXPECT_EQ(rating.body, R"({"rating":9})");  // range is the handler's test
  // A fraction, a number in quotes, a missing member and a null are all refused with 422. They are
  // sent as raw text so that the body arrives exactly as written.
  for (const char* bad : {R"({"rating":4.5})", R"({"rating":"4"})", R"({})", R"({"rating":null})"}) {
    auto r = srv->request("POST", "/api/test/rating", bad, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 422) << bad;
  }
  // Absent flags read as false and unknown members such as "other" are ignored.
  EXPECT_EQ(srv->post_json("/api/test/clear", ojson::object()).body,
            R"({"ratings":false,"comments":false,"tags":false})");
  EXPECT_EQ(srv->post_json("/api/test/clear", {{"tags", true}, {"other", 1}}).body,
            R"({"ratings":false,"comments":false,"tags":true})");
  // A string is not converted to a flag, so a present member of the wrong type is an error, unlike
  // an absent one.
  EXPECT_EQ(srv->post_json("/api/test/clear", {{"ratings", "yes"}}).status, 422);
}

}  // namespace
}  // namespace drelva
