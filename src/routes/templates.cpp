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

Result<Response> list_templates(Ctx& ctx) {
  auto conn = TRY(ctx.st().db->get());
  return Response::json(to_json_array(
      TRY(db::query_all(conn.db(), "SELECT * FROM text_templates WHERE user_id = $1 ORDER BY lower(name) ASC",
                        read_text_template, ctx.user().sub))));
}

Result<Response> create_template(Ctx& ctx) {
  auto request = TRY(http::body<CreateTemplateRequest>(ctx.req, [](http::BodyReader& r) {
    CreateTemplateRequest b;
    b.name = r.req_string("name");
    b.content = r.req_string("content");
    b.content_json = r.opt_string("content_json");
    return b;
  }));
  std::string name(trim_ws(request.name));
  if (name.empty()) return fail(AppError::bad_request("template name cannot be empty"));
  const auto& user_id = ctx.user().sub;
  auto conn = TRY(ctx.st().db->get());
  if (TRY(db::exists(conn.db(), "SELECT id FROM text_templates WHERE user_id = $1 AND name = $2", user_id, name)))
    return fail(AppError::conflict(fmt::format("a template named \"{}\" already exists", name)));
  auto now = now_rfc3339();
  TextTemplate text_template{new_uuid(), user_id, name, request.content, request.content_json, now, now};
  TRY(db::exec(conn.db(),
               "INSERT INTO text_templates (id, user_id, name, content, content_json, created_at, updated_at) "
               "VALUES ($1, $2, $3, $4, $5, $6, $7)",
               text_template.id, text_template.user_id, text_template.name, text_template.content,
               text_template.content_json, text_template.created_at, text_template.updated_at));
  return Response::json(to_json(text_template));
}

Result<Response> delete_template(Ctx& ctx) {
  auto conn = TRY(ctx.st().db->get());
  auto changed = TRY(db::exec(conn.db(), "DELETE FROM text_templates WHERE id = $1 AND user_id = $2",
                              ctx.param("id"), ctx.user().sub));
  if (changed == 0) return fail(AppError::not_found("template not found"));
  return Response::deleted();
}

}  // namespace drelva::routes
