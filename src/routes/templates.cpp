#include "routes/templates.h"

#include <fmt/format.h>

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
struct CreateTemplateRequest {
  std::string name;
  std::string content;
  std::optional<std::string> content_json;
};
}  // namespace

Response list_templates(Ctx& ctx) {
  auto conn = ctx.st().db->get();
  if (!conn) return Response::error(conn.error());
  auto rows = db::query_all(conn->db(), "SELECT * FROM text_templates WHERE user_id = $1 ORDER BY lower(name) ASC",
                            read_text_template, ctx.user().sub);
  if (!rows) return Response::error(rows.error());
  ojson a = ojson::array();
  for (const auto& t : *rows) a.push_back(to_json(t));
  return Response::json(a);
}

Response create_template(Ctx& ctx) {
  auto body = http::read_body<CreateTemplateRequest>(ctx.req, [](http::BodyReader& r) {
    CreateTemplateRequest b;
    b.name = r.req_string("name");
    b.content = r.req_string("content");
    b.content_json = r.opt_string("content_json");
    return b;
  });
  if (!body) return body.error();
  std::string name(trim_ws(body->name));
  if (name.empty()) return Response::error(AppError::bad_request("template name cannot be empty"));
  const auto& uid = ctx.user().sub;
  auto conn = ctx.st().db->get();
  if (!conn) return Response::error(conn.error());
  auto taken = db::exists(conn->db(), "SELECT id FROM text_templates WHERE user_id = $1 AND name = $2", uid, name);
  if (!taken) return Response::error(taken.error());
  if (*taken) return Response::error(AppError::conflict(fmt::format("a template named \"{}\" already exists", name)));
  auto now = now_rfc3339();
  TextTemplate t{new_uuid(), uid, name, body->content, body->content_json, now, now};
  auto r = db::exec(conn->db(),
                    "INSERT INTO text_templates (id, user_id, name, content, content_json, created_at, updated_at) "
                    "VALUES ($1, $2, $3, $4, $5, $6, $7)",
                    t.id, t.user_id, t.name, t.content, t.content_json, t.created_at, t.updated_at);
  if (!r) return Response::error(r.error());
  return Response::json(to_json(t));
}

Response delete_template(Ctx& ctx) {
  auto conn = ctx.st().db->get();
  if (!conn) return Response::error(conn.error());
  auto r = db::exec(conn->db(), "DELETE FROM text_templates WHERE id = $1 AND user_id = $2", ctx.param("id"),
                    ctx.user().sub);
  if (!r) return Response::error(r.error());
  if (*r == 0) return Response::error(AppError::not_found("template not found"));
  return Response::deleted();
}

}  // namespace drelva::routes
