#include "routes/documents.h"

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
Result<std::optional<Document>> find_document(SQLite::Database& db, std::string_view id) {
  return db::query_opt(db, "SELECT * FROM documents WHERE id = $1", read_document, id);
}
}  // namespace

Response list_documents(Ctx& ctx) {
  auto query = http::parse_query(ctx.req.query);
  if (!query) return http::query_error("invalid query string");
  std::optional<std::string> q;
  for (const auto& [k, v] : *query)
    if (k == "q") q = v;
  auto conn = ctx.st().db->get();
  if (!conn) return Response::error(conn.error());
  Result<std::vector<Document>> rows;
  if (q && !is_blank(*q)) {
    std::string pattern = "%" + *q + "%";
    rows = db::query_all(conn->db(),
                         "SELECT * FROM documents WHERE title LIKE $1 OR content LIKE $2 ORDER BY updated_at DESC",
                         read_document, pattern, pattern);
  } else {
    rows = db::query_all(conn->db(), "SELECT * FROM documents ORDER BY updated_at DESC", read_document);
  }
  if (!rows) return Response::error(rows.error());
  ojson a = ojson::array();
  for (const auto& d : *rows) a.push_back(to_json(d));
  return Response::json(a);
}

Response create_document(Ctx& ctx) {
  auto body = http::read_body<std::pair<std::string, std::string>>(
      ctx.req, [](http::BodyReader& r) { return std::pair(r.req_string("title"), r.req_string("content")); });
  if (!body) return body.error();
  if (is_blank(body->first)) return Response::error(AppError::bad_request("title is required"));
  auto now = now_rfc3339();
  Document d{new_uuid(), body->first, body->second, ctx.user().sub, now, now};
  auto conn = ctx.st().db->get();
  if (!conn) return Response::error(conn.error());
  auto r = db::exec(conn->db(),
                    "INSERT INTO documents (id, title, content, owner_id, created_at, updated_at) VALUES ($1, $2, $3, "
                    "$4, $5, $6)",
                    d.id, d.title, d.content, d.owner_id, d.created_at, d.updated_at);
  if (!r) return Response::error(r.error());
  return Response::json(to_json(d));
}

Response get_document(Ctx& ctx) {
  auto conn = ctx.st().db->get();
  if (!conn) return Response::error(conn.error());
  auto d = find_document(conn->db(), ctx.param("id"));
  if (!d) return Response::error(d.error());
  if (!*d) return Response::error(AppError::not_found("document not found"));
  return Response::json(to_json(**d));
}

Response update_document(Ctx& ctx) {
  auto body = http::read_body<std::pair<std::optional<std::string>, std::optional<std::string>>>(
      ctx.req, [](http::BodyReader& r) { return std::pair(r.opt_string("title"), r.opt_string("content")); });
  if (!body) return body.error();
  auto conn = ctx.st().db->get();
  if (!conn) return Response::error(conn.error());
  auto found = find_document(conn->db(), ctx.param("id"));
  if (!found) return Response::error(found.error());
  if (!*found) return Response::error(AppError::not_found("document not found"));
  Document d = **found;
  if (body->first) d.title = *body->first;
  if (body->second) d.content = *body->second;
  d.updated_at = now_rfc3339();
  auto r = db::exec(conn->db(), "UPDATE documents SET title = $1, content = $2, updated_at = $3 WHERE id = $4",
                    d.title, d.content, d.updated_at, d.id);
  if (!r) return Response::error(r.error());
  return Response::json(to_json(d));
}

Response delete_document(Ctx& ctx) {
  auto conn = ctx.st().db->get();
  if (!conn) return Response::error(conn.error());
  auto r = db::exec(conn->db(), "DELETE FROM documents WHERE id = $1", ctx.param("id"));
  if (!r) return Response::error(r.error());
  if (*r == 0) return Response::error(AppError::not_found("document not found"));
  return Response::deleted();
}

}  // namespace drelva::routes
