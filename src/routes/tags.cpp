#include "routes/tags.h"

#include "db/query.h"
#include "records.h"
#include "responses.h"
#include "state.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"

namespace drelva::routes {

using http::Ctx;
using http::Response;

namespace {
Response respond_tag(const Result<Tag>& t) {
  if (!t) return Response::error(t.error());
  return Response::json(to_json(*t));
}

ojson tag_usage_json(const TagUsage& u) {
  ojson o = ojson::object();
  o["id"] = u.id;
  o["name"] = u.name;
  o["usage_count"] = u.usage_count;
  return o;
}

std::expected<std::string, Response> name_body(const http::Request& req) {
  return http::read_body<std::string>(req, [](http::BodyReader& r) { return r.req_string("name"); });
}
}  // namespace

Response list_tags(Ctx& ctx) {
  auto conn = ctx.st().db->get();
  if (!conn) return Response::error(conn.error());
  auto tags = db::query_all(conn->db(), "SELECT * FROM tags ORDER BY name", read_tag);
  if (!tags) return Response::error(tags.error());
  ojson a = ojson::array();
  for (const auto& t : *tags) a.push_back(to_json(t));
  return Response::json(a);
}

Response create_tag(Ctx& ctx) {
  auto name = name_body(ctx.req);
  if (!name) return name.error();
  auto run = [&]() -> Result<Tag> {
    if (is_blank(*name)) return fail(AppError::bad_request("name is required"));
    auto conn = ctx.st().db->get();
    if (!conn) return fail(conn.error());
    auto taken = db::exists(conn->db(), "SELECT * FROM tags WHERE name = $1", *name);
    if (!taken) return fail(taken.error());
    if (*taken) return fail(AppError::conflict("tag already exists"));
    Tag t{new_uuid(), *name, now_rfc3339()};
    auto r = db::exec(conn->db(), "INSERT INTO tags (id, name, created_at) VALUES ($1, $2, $3)", t.id, t.name,
                      t.created_at);
    if (!r) return fail(r.error());
    return t;
  };
  return respond_tag(run());
}

Response tag_usage(Ctx& ctx) {
  auto conn = ctx.st().db->get();
  if (!conn) return Response::error(conn.error());
  const auto& uid = ctx.user().sub;
  auto rows = db::query_all(conn->db(),
                            "SELECT * FROM (SELECT t.id, t.name, "
                            "(SELECT COUNT(DISTINCT pt.page_id) FROM page_tags pt "
                            "JOIN page_effective_access pea ON pea.page_id = pt.page_id AND pea.user_id = $1 "
                            "WHERE pt.tag_id = t.id) + "
                            "(SELECT COUNT(DISTINCT wt.widget_id) FROM widget_tags wt "
                            "JOIN widgets w ON w.id = wt.widget_id "
                            "JOIN page_effective_access pea ON pea.page_id = w.page_id AND pea.user_id = $2 "
                            "WHERE wt.tag_id = t.id) AS usage_count FROM tags t) WHERE usage_count > 0 ORDER BY name",
                            read_tag_usage, uid, uid);
  if (!rows) return Response::error(rows.error());
  ojson a = ojson::array();
  for (const auto& u : *rows) a.push_back(tag_usage_json(u));
  return Response::json(a);
}

Response rename_tag(Ctx& ctx) {
  auto name = name_body(ctx.req);
  if (!name) return name.error();
  auto run = [&]() -> Result<Tag> {
    if (is_blank(*name)) return fail(AppError::bad_request("name cannot be empty"));
    auto conn = ctx.st().db->get();
    if (!conn) return fail(conn.error());
    auto tag = db::query_opt(conn->db(), "SELECT * FROM tags WHERE id = $1", read_tag, ctx.param("id"));
    if (!tag) return fail(tag.error());
    if (!*tag) return fail(AppError::not_found("tag not found"));
    auto r = db::exec(conn->db(), "UPDATE tags SET name = $1 WHERE id = $2", *name, ctx.param("id"));
    if (!r) return fail(r.error());
    Tag t = **tag;
    t.name = *name;
    return t;
  };
  return respond_tag(run());
}

Response delete_tag(Ctx& ctx) {
  auto conn = ctx.st().db->get();
  if (!conn) return Response::error(conn.error());
  auto r = db::exec(conn->db(), "DELETE FROM tags WHERE id = $1", ctx.param("id"));
  if (!r) return Response::error(r.error());
  if (*r == 0) return Response::error(AppError::not_found("tag not found"));
  return Response::deleted();
}

}  // namespace drelva::routes
