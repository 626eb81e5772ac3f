#include "routes/widget_details.h"

#include <sqlite3.h>

#include "db/pool.h"
#include "db/query.h"
#include "permissions.h"
#include "records.h"
#include "responses.h"
#include "state.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"

namespace drelva::routes {

namespace {

using http::BodyReader;
using http::Ctx;
using http::Response;

constexpr std::string_view kWidgetTagsSql =
    "SELECT t.* FROM tags t JOIN widget_tags wt ON wt.tag_id = t.id WHERE wt.widget_id = $1 ORDER BY t.name";

// Access to a widget is access to its page.
Status widget_access(const AppState& st, std::string_view widget_id, const Claims& user, AccessLevel level) {
  auto page_id = widget_page_id(*st.db, widget_id);
  if (!page_id) return fail(page_id.error());
  auto a = require_page_access(st, *page_id, user.sub, level);
  if (!a) return fail(a.error());
  return {};
}

Result<std::vector<Tag>> read_widget_tags(SQLite::Database& db, std::string_view widget_id) {
  return db::query_all(db, kWidgetTagsSql, read_tag, widget_id);
}

Result<DetailsResponse> load_widget_details(const AppState& st, std::string_view widget_id, std::string_view user_id) {
  auto conn = st.db->get();
  if (!conn) return fail(conn.error());
  auto& db = conn->db();
  DetailsResponse d;
  auto stats = db::query_one(
      db,
      "SELECT CAST(AVG(rating) AS DOUBLE PRECISION) AS avg_rating, COUNT(*) AS rating_count FROM widget_ratings "
      "WHERE widget_id = $1",
      [](const db::Row& r) { return std::pair(r.opt_f64("avg_rating"), r.i64("rating_count")); }, widget_id);
  if (!stats) return fail(stats.error());
  d.avg_rating = stats->first;
  d.rating_count = stats->second;
  auto mine = db::query_opt(
      db, "SELECT rating FROM widget_ratings WHERE widget_id = $1 AND user_id = $2",
      [](const db::Row& r) { return r.i64("rating"); }, widget_id, user_id);
  if (!mine) return fail(mine.error());
  d.my_rating = *mine;
  auto tags = read_widget_tags(db, widget_id);
  if (!tags) return fail(tags.error());
  d.tags = std::move(*tags);
  try {
    db::Stmt count(db, "SELECT COUNT(*) FROM comments WHERE widget_id = $1");
    count.bind_all(widget_id);
    if (!count.step()) return fail(AppError::no_row());
    d.comment_count = sqlite3_column_int64(count.raw(), 0);
  } catch (const std::exception& e) {
    return fail(db::error_from(e));
  }
  return d;
}

Result<std::vector<Tag>> list_widget_tags(const AppState& st, std::string_view widget_id, const Claims& user) {
  if (auto a = widget_access(st, widget_id, user, AccessLevel::Read); !a) return fail(a.error());
  auto conn = st.db->get();
  if (!conn) return fail(conn.error());
  return read_widget_tags(conn->db(), widget_id);
}

Response tags_reply(const Result<std::vector<Tag>>& tags) {
  if (!tags) return Response::error(tags.error());
  ojson a = ojson::array();
  for (const auto& t : *tags) a.push_back(to_json(t));
  return Response::json(a);
}

}  // namespace

Response get_widget_details(Ctx& ctx) {
  const auto& st = ctx.st();
  const std::string& id = ctx.param("id");
  if (auto a = widget_access(st, id, ctx.user(), AccessLevel::Read); !a) return respond_details(fail(a.error()));
  return respond_details(load_widget_details(st, id, ctx.user().sub));
}

Response clear_widget_details(Ctx& ctx) {
  auto body = http::read_body<ClearDetailsRequest>(ctx.req, read_clear_details_request);
  if (!body) return body.error();
  const auto& st = ctx.st();
  const std::string& id = ctx.param("id");
  auto page_id = widget_page_id(*st.db, id);
  if (!page_id) return Response::error(page_id.error());
  if (auto c = require_page_creator(*st.db, *page_id, ctx.user().sub); !c) return Response::error(c.error());

  {
    auto conn = st.db->get();
    if (!conn) return Response::error(conn.error());
    auto tx = db::Tx::begin(*conn);
    if (!tx) return Response::error(tx.error());
    if (body->ratings) {
      if (auto r = db::exec(tx->db(), "DELETE FROM widget_ratings WHERE widget_id = $1", id); !r)
        return Response::error(r.error());
    }
    if (body->comments) {
      if (auto r = db::exec(tx->db(), "DELETE FROM comments WHERE widget_id = $1", id); !r)
        return Response::error(r.error());
    }
    if (body->tags) {
      if (auto r = db::exec(tx->db(), "DELETE FROM widget_tags WHERE widget_id = $1", id); !r)
        return Response::error(r.error());
    }
    if (auto c = tx->commit(); !c) return Response::error(c.error());
  }
  return respond_details(load_widget_details(st, id, ctx.user().sub));
}

Response rate_widget(Ctx& ctx) {
  auto body = http::read_body<RatingRequest>(ctx.req, read_rating_request);
  if (!body) return body.error();
  const std::int64_t rating = body->rating;
  const auto& st = ctx.st();
  const std::string& id = ctx.param("id");
  const auto& user = ctx.user();
  if (auto a = widget_access(st, id, user, AccessLevel::Read); !a) return Response::error(a.error());
  if (rating < 1 || rating > 5) return Response::error(AppError::bad_request("rating must be between 1 and 5"));
  {
    auto conn = st.db->get();
    if (!conn) return Response::error(conn.error());
    std::string now = now_rfc3339();
    auto up = db::exec(conn->db(),
                       "INSERT INTO widget_ratings (widget_id, user_id, rating, created_at, updated_at) VALUES ($1, "
                       "$2, $3, $4, $5)\nON CONFLICT(widget_id, user_id) DO UPDATE SET rating = excluded.rating, "
                       "updated_at = excluded.updated_at",
                       id, user.sub, rating, now, now);
    if (!up) return Response::error(up.error());
  }
  return respond_details(load_widget_details(st, id, user.sub));
}

Response unrate_widget(Ctx& ctx) {
  const auto& st = ctx.st();
  const std::string& id = ctx.param("id");
  const auto& user = ctx.user();
  if (auto a = widget_access(st, id, user, AccessLevel::Read); !a) return Response::error(a.error());
  {
    auto conn = st.db->get();
    if (!conn) return Response::error(conn.error());
    auto del = db::exec(conn->db(), "DELETE FROM widget_ratings WHERE widget_id = $1 AND user_id = $2", id, user.sub);
    if (!del) return Response::error(del.error());
  }
  return respond_details(load_widget_details(st, id, user.sub));
}

Response list_widget_tags_route(Ctx& ctx) { return tags_reply(list_widget_tags(ctx.st(), ctx.param("id"), ctx.user())); }

Response attach_widget_tag(Ctx& ctx) {
  auto tag_id = http::read_body<std::string>(ctx.req, [](BodyReader& r) { return r.req_string("tag_id"); });
  if (!tag_id) return tag_id.error();
  const auto& st = ctx.st();
  const std::string& id = ctx.param("id");
  if (auto a = widget_access(st, id, ctx.user(), AccessLevel::Write); !a) return Response::error(a.error());
  {
    auto conn = st.db->get();
    if (!conn) return Response::error(conn.error());
    auto found = db::exists(conn->db(), "SELECT id FROM tags WHERE id = $1", *tag_id);
    if (!found) return Response::error(found.error());
    if (!*found) return Response::error(AppError::not_found("tag not found"));
    auto ins = db::exec(conn->db(),
                        "INSERT INTO widget_tags (widget_id, tag_id, created_at) VALUES ($1, $2, $3)\n"
                        "ON CONFLICT(widget_id, tag_id) DO NOTHING",
                        id, *tag_id, now_rfc3339());
    if (!ins) return Response::error(ins.error());
  }
  return tags_reply(list_widget_tags(st, id, ctx.user()));
}

Response detach_widget_tag(Ctx& ctx) {
  const auto& st = ctx.st();
  const std::string& id = ctx.param("id");
  if (auto a = widget_access(st, id, ctx.user(), AccessLevel::Write); !a) return Response::error(a.error());
  {
    auto conn = st.db->get();
    if (!conn) return Response::error(conn.error());
    auto del = db::exec(conn->db(), "DELETE FROM widget_tags WHERE widget_id = $1 AND tag_id = $2", id,
                        ctx.param("tag_id"));
    if (!del) return Response::error(del.error());
  }
  return tags_reply(list_widget_tags(st, id, ctx.user()));
}

Response list_widget_comments(Ctx& ctx) {
  const auto& st = ctx.st();
  const std::string& id = ctx.param("id");
  if (auto a = widget_access(st, id, ctx.user(), AccessLevel::Read); !a) return Response::error(a.error());
  auto conn = st.db->get();
  if (!conn) return Response::error(conn.error());
  auto rows = db::query_all(conn->db(), "SELECT * FROM comments WHERE widget_id = $1 ORDER BY created_at",
                            read_comment, id);
  if (!rows) return Response::error(rows.error());
  ojson a = ojson::array();
  for (const auto& c : *rows) a.push_back(to_json(c));
  return Response::json(a);
}

Response create_widget_comment(Ctx& ctx) {
  auto text = http::read_body<std::string>(ctx.req, [](BodyReader& r) { return r.req_string("body"); });
  if (!text) return text.error();
  const auto& st = ctx.st();
  const std::string& id = ctx.param("id");
  const auto& user = ctx.user();
  if (auto a = widget_access(st, id, user, AccessLevel::Read); !a) return Response::error(a.error());
  if (is_blank(*text)) return Response::error(AppError::bad_request("body is required"));
  Comment c;
  c.id = new_uuid();
  c.widget_id = id;
  c.author_id = user.sub;
  c.body = *text;
  c.created_at = now_rfc3339();
  c.updated_at = c.created_at;
  auto conn = st.db->get();
  if (!conn) return Response::error(conn.error());
  auto ins = db::exec(conn->db(),
                      "INSERT INTO comments (id, widget_id, author_id, body, created_at, updated_at) VALUES ($1, $2, "
                      "$3, $4, $5, $6)",
                      c.id, c.widget_id, c.author_id, c.body, c.created_at, c.updated_at);
  if (!ins) return Response::error(ins.error());
  return Response::json(to_json(c));
}

}  // namespace drelva::routes
