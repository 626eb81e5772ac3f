/*
 * Turns the five document requests into calls on the workspace database and their results into
 * JSON replies. A handler parses its query or body first, so malformed input returns through TRY
 * before the database is touched, and an error from the database call leaves the same way. Only
 * creation passes the caller on; the other calls take no user.
 */
#include "routes/documents.h"

#include "domain/responses.h"
#include "domain/state.h"
#include "domain/texts.h"

namespace drelva::routes {

using http::Ctx;
using http::Response;

Result<Response> list_documents(Ctx& ctx) {
  std::optional<std::string> filter;
  for (const auto& [key, value] : TRY(http::query_pairs(ctx.req.query, "invalid query string")))
    if (key == "q") filter = value;
  return Response::json(to_json_array(TRY(list_documents_matching(*ctx.st().db, filter))));
}

Result<Response> create_document(Ctx& ctx) {
  auto [title, content] = TRY(http::body<std::pair<std::string, std::string>>(ctx.req, [](http::BodyReader& reader) {
    return std::pair(reader.req_string("title"), reader.req_string("content"));
  }));
  return Response::json(to_json(TRY(insert_document(*ctx.st().db, ctx.user().sub, title, content))));
}

Result<Response> get_document(Ctx& ctx) {
  return Response::json(to_json(TRY(load_document(*ctx.st().db, ctx.param("id")))));
}

Result<Response> update_document(Ctx& ctx) {
  auto [title, content] = TRY(http::body<std::pair<std::optional<std::string>, std::optional<std::string>>>(
      ctx.req,
      [](http::BodyReader& reader) { return std::pair(reader.opt_string("title"), reader.opt_string("content")); }));
  // A member left out arrives as an empty optional, so change_document can tell it from an empty
  // text.
  return Response::json(to_json(TRY(change_document(*ctx.st().db, ctx.param("id"), title, content))));
}

Result<Response> delete_document(Ctx& ctx) {
  TRY(delete_document_row(*ctx.st().db, ctx.param("id")));
  return Response::deleted();
}

}  // namespace drelva::routes
