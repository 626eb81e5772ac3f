#include "routes/page_details.h"

#include "db/query.h"
#include "permissions.h"
#include "state.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"

namespace drelva::routes {

using http::Ctx;
using http::Response;

namespace {

constexpr std::string_view kPageTagsSql =
    "SELECT t.* FROM tags t JOIN page_tags pt ON pt.tag_id = t.id WHERE pt.page_id = $1 ORDER BY t.name";

Response details_reply(const AppState& st, std::string_view page_id, std::string_view user_id) {
  return respond_details(load_page_details(st, page_id, user_id));
}

Response tags_reply(const Result<std::vector<Tag>>& tags) {
  if (!tags) return Response::error(tags.error());
  ojson a = ojson::array();
  for (const auto& t : *tags) a.push_back(to_json(t));
  return Response::json(a);
}

}  // namespace

Result<DetailsResponse> load_page_details(const AppState& st, std::string_view page_id, std::string_view user_id) {
  auto conn = st.db->get();
  if (!conn) return fail(conn.error());
  auto& db = conn->db();
  DetailsResponse d;
  auto stats = db::query_one(db,
                             "SELECT CAST(AVG(rating) AS DOUBLE PRECISION) AS avg_rating, COUNT(*) AS rating_count "
                             "FROM page_ratings WHERE page_id = $1",
                             read_rating_stats, page_id);
  if (!stats) return fail(stats.error());
  d.avg_rating = stats->avg_rating;
  d.rating_count = stats->rating_count;
  auto mine = db::query_opt(
      db, "SELECT rating FROM page_ratings WHERE page_id = $1 AND user_id = $2",
      [](const db::Row& r) { return r.i64("rating"); }, page_id, user_id);
  if (!mine) return fail(mine.error());
  d.my_rating = *mine;
  auto tags = db::query_all(db, kPageTagsSql, read_tag, page_id);
  if (!tags) return fail(tags.error());
  d.tags = std::move(*tags);
  auto count = db::query_one(
      db, "SELECT COUNT(*) AS n FROM page_comments WHERE page_id = $1", [](const db::Row& r) { return r.i64("n"); },
      page_id);
  if (!count) return fail(count.error());
  d.comment_count = *count;
  return d;
}

Result<std::vector<Tag>> list_page_tags(const AppState& st, std::string_view page_id, const Claims& user) {
  if (auto a = require_page_access(st, page_id, user.sub, AccessLevel::Read); !a) return fail(a.error());
  auto conn = st.db->get();
  if (!conn) return fail(conn.error());
  return db::query_all(conn->db(), kPageTagsSql, read_tag, page_id);
}

Response get_page_details(Ctx& ctx) {
  const auto& st = ctx.st();
  const auto& id = ctx.param("id");
  if (auto a = require_page_access(st, id, ctx.user().sub, AccessLevel::Read); !a) return Response::error(a.error());
  return details_reply(st, id, ctx.user().sub);
}

Response rate_page(Ctx& ctx) {
  auto body = http::read_body<RatingRequest>(ctx.req, read_rating_request);
  if (!body) return body.error();
  const auto& st = ctx.st();
  const auto& id = ctx.param("id");
  if (auto a = require_page_access(st, id, ctx.user().sub, AccessLevel::Read); !a) return Response::error(a.error());
  if (body->rating < 1 || body->rating > 5)
    return Response::error(AppError::bad_request("rating must be between 1 and 5"));
  {
  auto conn = st.db->get();
  if (!conn) return Response::error(conn.error());
  auto now = now_rfc3339();
  auto r = db::exec(conn->db(),
                    "INSERT INTO page_ratings (page_id, user_id, rating, created_at, updated_at) VALUES ($1, $2, $3, "
                    "$4, $5) ON CONFLICT(page_id, user_id) DO UPDATE SET rating = excluded.rating, updated_at = "
                    "excluded.updated_at",
                    id, ctx.user().sub, body->rating, now, now);
  if (!r) return Response::error(r.error());
  }
  return details_reply(st, id, ctx.user().sub);
}

Response unrate_page(Ctx& ctx) {
  const auto& st = ctx.st();
  const auto& id = ctx.param("id");
  if (auto a = require_page_access(st, id, ctx.user().sub, AccessLevel::Read); !a) return Response::error(a.error());
  {
    auto conn = st.db->get();
    if (!conn) return Response::error(conn.error());
    auto r = db::exec(conn->db(), "DELETE FROM page_ratings WHERE page_id = $1 AND user_id = $2", id, ctx.user().sub);
    if (!r) return Response::error(r.error());
  }
  return details_reply(st, id, ctx.user().sub);
}

Response clear_page_details(Ctx& ctx) {
  auto body = http::read_body<ClearDetailsRequest>(ctx.req, read_clear_details_request);
  if (!body) return body.error();
  const auto& st = ctx.st();
  const auto& id = ctx.param("id");
  if (auto c = require_page_creator(st, id, ctx.user().sub); !c) return Response::error(c.error());
  {
    auto conn = st.db->get();
    if (!conn) return Response::error(conn.error());
    auto tx = db::Tx::begin(*conn);
    if (!tx) return Response::error(tx.error());
    if (body->ratings)
      if (auto r = db::exec(tx->db(), "DELETE FROM page_ratings WHERE page_id = $1", id); !r)
        return Response::error(r.error());
    if (body->comments)
      if (auto r = db::exec(tx->db(), "DELETE FROM page_comments WHERE page_id = $1", id); !r)
        return Response::error(r.error());
    if (body->tags)
      if (auto r = db::exec(tx->db(), "DELETE FROM page_tags WHERE page_id = $1", id); !r)
        return Response::error(r.error());
    if (auto c = tx->commit(); !c) return Response::error(c.error());
  }
  return details_reply(st, id, ctx.user().sub);
}

Response get_page_tags(Ctx& ctx) { return tags_reply(list_page_tags(ctx.st(), ctx.param("id"), ctx.user())); }

Response attach_page_tag(Ctx& ctx) {
  auto body = http::read_body<std::string>(ctx.req, [](http::BodyReader& r) { return r.req_string("tag_id"); });
  if (!body) return body.error();
  const auto& st = ctx.st();
  const auto& id = ctx.param("id");
  if (auto a = require_page_access(st, id, ctx.user().sub, AccessLevel::Write); !a) return Response::error(a.error());
  {
    auto conn = st.db->get();
    if (!conn) return Response::error(conn.error());
    auto found = db::exists(conn->db(), "SELECT id FROM tags WHERE id = $1", *body);
    if (!found) return Response::error(found.error());
    if (!*found) return Response::error(AppError::not_found("tag not found"));
    auto r = db::exec(conn->db(),
                      "INSERT INTO page_tags (page_id, tag_id, created_at) VALUES ($1, $2, $3) ON CONFLICT(page_id, "
                      "tag_id) DO NOTHING",
                      id, *body, now_rfc3339());
    if (!r) return Response::error(r.error());
  }
  return tags_reply(list_page_tags(st, id, ctx.user()));
}

Response detach_page_tag(Ctx& ctx) {
  const auto& st = ctx.st();
  const auto& id = ctx.param("id");
  if (auto a = require_page_access(st, id, ctx.user().sub, AccessLevel::Write); !a) return Response::error(a.error());
  {
    auto conn = st.db->get();
    if (!conn) return Response::error(conn.error());
    auto r = db::exec(conn->db(), "DELETE FROM page_tags WHERE page_id = $1 AND tag_id = $2", id, ctx.param("tag_id"));
    if (!r) return Response::error(r.error());
  }
  return tags_reply(list_page_tags(st, id, ctx.user()));
}

Response list_page_comments(Ctx& ctx) {
  const auto& st = ctx.st();
  const auto& id = ctx.param("id");
  if (auto a = require_page_access(st, id, ctx.user().sub, AccessLevel::Read); !a) return Response::error(a.error());
  auto conn = st.db->get();
  if (!conn) return Response::error(conn.error());
  auto rows = db::query_all(conn->db(), "SELECT * FROM page_comments WHERE page_id = $1 ORDER BY created_at",
                            read_page_comment, id);
  if (!rows) return Response::error(rows.error());
  ojson a = ojson::array();
  for (const auto& c : *rows) a.push_back(to_json(c));
  return Response::json(a);
}

Response add_page_comment(Ctx& ctx) {
  auto body = http::read_body<std::string>(ctx.req, [](http::BodyReader& r) { return r.req_string("body"); });
  if (!body) return body.error();
  const auto& st = ctx.st();
  const auto& id = ctx.param("id");
  if (auto a = require_page_access(st, id, ctx.user().sub, AccessLevel::Read); !a) return Response::error(a.error());
  if (is_blank(*body)) return Response::error(AppError::bad_request("body is required"));
  PageComment c{new_uuid(), id, ctx.user().sub, *body, now_rfc3339(), ""};
  c.updated_at = c.created_at;
  auto conn = st.db->get();
  if (!conn) return Response::error(conn.error());
  auto r = db::exec(conn->db(),
                    "INSERT INTO page_comments (id, page_id, author_id, body, created_at, updated_at) VALUES ($1, $2, "
                    "$3, $4, $5, $6)",
                    c.id, c.page_id, c.author_id, c.body, c.created_at, c.updated_at);
  if (!r) return Response::error(r.error());
  return Response::json(to_json(c));
}

}  // namespace drelva::routes
