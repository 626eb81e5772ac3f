/*
 * Maps the tag requests onto database operations and turns their results into JSON. The routes
 * that take a name read it from the body before touching the database, so a malformed body changes
 * nothing. Only the usage route passes the user's id; the others work on the list without regard
 * to who asks.
 */
#include "routes/tags.h"

#include "domain/details.h"
#include "domain/responses.h"
#include "domain/state.h"

namespace drelva::routes {

using http::Ctx;
using http::Response;

namespace {

// Shared by create and rename, so both demand the same `name` member and report its absence alike.
Result<std::string> read_name(const http::Request& request) {
  return http::body<std::string>(request, [](http::BodyReader& reader) { return reader.req_string("name"); });
}

}  // namespace

Result<Response> list_tags(Ctx& ctx) { return Response::json(to_json_array(TRY(list_all_tags(*ctx.st().db)))); }

Result<Response> create_tag(Ctx& ctx) {
  auto name = TRY(read_name(ctx.req));
  return Response::json(to_json(TRY(insert_tag(*ctx.st().db, name))));
}

Result<Response> tag_usage(Ctx& ctx) {
  return Response::json(to_json_array(TRY(tag_usage_of(*ctx.st().db, ctx.user().sub))));
}

Result<Response> rename_tag(Ctx& ctx) {
  auto name = TRY(read_name(ctx.req));
  return Response::json(to_json(TRY(rename_tag_to(*ctx.st().db, ctx.param("id"), name))));
}

Result<Response> delete_tag(Ctx& ctx) {
  // A failed delete returns its error here, so the deleted reply is sent only on success.
  TRY(delete_tag_row(*ctx.st().db, ctx.param("id")));
  return Response::deleted();
}

}  // namespace drelva::routes
