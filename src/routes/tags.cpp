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

ojson tag_usage_json(const TagUsage& u) {
  ojson o = ojson::object();
  o["id"] = u.id;
  o["name"] = u.name;
  o["usage_count"] = u.usage_count;
  return o;
}

Result<std::string> name_body(const http::Request& req) {
  return http::body<std::string>(req, [](http::BodyReader& r) { return r.req_string("name"); });
}

}  // namespace

Result<Response> list_tags(Ctx& ctx) {
  auto conn = TRY(ctx.st().db->get());
  return Response::json(to_json_array(TRY(db::query_all(conn.db(), "SELECT * FROM tags ORDER BY name", read_tag))));
}

Result<Response> create_tag(Ctx& ctx) {
  auto name = TRY(name_body(ctx.req));
  if (is_blank(name)) return fail(AppError::bad_request("name is required"));
  auto conn = TRY(ctx.st().db->get());
  if (TRY(db::exists(conn.db(), "SELECT * FROM tags WHERE name = $1", name)))
    return fail(AppError::conflict("tag already exists"));
  Tag tag{new_uuid(), name, now_rfc3339()};
  TRY(db::exec(conn.db(), "INSERT INTO tags (id, name, created_at) VALUES ($1, $2, $3)", tag.id, tag.name,
               tag.created_at));
  return Response::json(to_json(tag));
}

Result<Response> tag_usage(Ctx& ctx) {
  auto conn = TRY(ctx.st().db->get());
  const auto& user_id = ctx.user().sub;
  auto usage = TRY(db::query_all(conn.db(),
                                 "SELECT * FROM (SELECT t.id, t.name, "
                                 "(SELECT COUNT(DISTINCT pt.page_id) FROM page_tags pt "
                                 "JOIN page_effective_access pea ON pea.page_id = pt.page_id AND pea.user_id = $1 "
                                 "WHERE pt.tag_id = t.id) + "
                                 "(SELECT COUNT(DISTINCT wt.widget_id) FROM widget_tags wt "
                                 "JOIN widgets w ON w.id = wt.widget_id "
                                 "JOIN page_effective_access pea ON pea.page_id = w.page_id AND pea.user_id = $2 "
                                 "WHERE wt.tag_id = t.id) AS usage_count FROM tags t) WHERE usage_count > 0 ORDER BY "
                                 "name",
                                 read_tag_usage, user_id, user_id));
  ojson list = ojson::array();
  for (const auto& u : usage) list.push_back(tag_usage_json(u));
  return Response::json(list);
}

Result<Response> rename_tag(Ctx& ctx) {
  auto name = TRY(name_body(ctx.req));
  if (is_blank(name)) return fail(AppError::bad_request("name cannot be empty"));
  auto conn = TRY(ctx.st().db->get());
  auto tag = TRY(db::query_opt(conn.db(), "SELECT * FROM tags WHERE id = $1", read_tag, ctx.param("id")));
  if (!tag) return fail(AppError::not_found("tag not found"));
  TRY(db::exec(conn.db(), "UPDATE tags SET name = $1 WHERE id = $2", name, ctx.param("id")));
  tag->name = name;
  return Response::json(to_json(*tag));
}

Result<Response> delete_tag(Ctx& ctx) {
  auto conn = TRY(ctx.st().db->get());
  auto changed = TRY(db::exec(conn.db(), "DELETE FROM tags WHERE id = $1", ctx.param("id")));
  if (changed == 0) return fail(AppError::not_found("tag not found"));
  return Response::deleted();
}

}  // namespace drelva::routes
