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
Result<Document> find_document(SQLite::Database& db, std::string_view id) {
  auto document = TRY(db::query_opt(db, "SELECT * FROM documents WHERE id = $1", read_document, id));
  if (!document) return fail(AppError::not_found("document not found"));
  return std::move(*document);
}
}  // namespace

Result<Response> list_documents(Ctx& ctx) {
  std::optional<std::string> q;
  for (const auto& [key, value] : TRY(http::query_pairs(ctx.req.query, "invalid query string")))
    if (key == "q") q = value;
  auto conn = TRY(ctx.st().db->get());
  std::vector<Document> documents;
  if (q && !is_blank(*q)) {
    std::string pattern = "%" + *q + "%";
    documents = TRY(db::query_all(conn.db(),
                                  "SELECT * FROM documents WHERE title LIKE $1 OR content LIKE $2 ORDER BY updated_at "
                                  "DESC",
                                  read_document, pattern, pattern));
  } else {
    documents = TRY(db::query_all(conn.db(), "SELECT * FROM documents ORDER BY updated_at DESC", read_document));
  }
  return Response::json(to_json_array(documents));
}

Result<Response> create_document(Ctx& ctx) {
  auto [title, content] = TRY(http::body<std::pair<std::string, std::string>>(
      ctx.req, [](http::BodyReader& r) { return std::pair(r.req_string("title"), r.req_string("content")); }));
  if (is_blank(title)) return fail(AppError::bad_request("title is required"));
  auto now = now_rfc3339();
  Document document{new_uuid(), title, content, ctx.user().sub, now, now};
  auto conn = TRY(ctx.st().db->get());
  TRY(db::exec(conn.db(),
               "INSERT INTO documents (id, title, content, owner_id, created_at, updated_at) VALUES ($1, $2, $3, "
               "$4, $5, $6)",
               document.id, document.title, document.content, document.owner_id, document.created_at,
               document.updated_at));
  return Response::json(to_json(document));
}

Result<Response> get_document(Ctx& ctx) {
  auto conn = TRY(ctx.st().db->get());
  return Response::json(to_json(TRY(find_document(conn.db(), ctx.param("id")))));
}

Result<Response> update_document(Ctx& ctx) {
  auto [title, content] = TRY(http::body<std::pair<std::optional<std::string>, std::optional<std::string>>>(
      ctx.req, [](http::BodyReader& r) { return std::pair(r.opt_string("title"), r.opt_string("content")); }));
  auto conn = TRY(ctx.st().db->get());
  auto document = TRY(find_document(conn.db(), ctx.param("id")));
  if (title) document.title = *title;
  if (content) document.content = *content;
  document.updated_at = now_rfc3339();
  TRY(db::exec(conn.db(), "UPDATE documents SET title = $1, content = $2, updated_at = $3 WHERE id = $4",
               document.title, document.content, document.updated_at, document.id));
  return Response::json(to_json(document));
}

Result<Response> delete_document(Ctx& ctx) {
  auto conn = TRY(ctx.st().db->get());
  auto changed = TRY(db::exec(conn.db(), "DELETE FROM documents WHERE id = $1", ctx.param("id")));
  if (changed == 0) return fail(AppError::not_found("document not found"));
  return Response::deleted();
}

}  // namespace drelva::routes
