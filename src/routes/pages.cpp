/*
 * Handles the page requests: each handler reads its body if it has one, calls one domain function
 * with the pool, the id from the path and the caller's id, and returns the resulting page or list
 * as JSON. Deletion alone answers without a page. Input is read before the call, so a malformed
 * body changes nothing.
 */
#include "routes/pages.h"

#include <optional>
#include <string>

#include "domain/duplicate.h"
#include "domain/pages.h"
#include "domain/responses.h"
#include "domain/state.h"

namespace drelva::routes {

namespace {

using http::BodyReader;
using http::Ctx;
using http::Response;

const db::Pool& pool_of(const Ctx& ctx) { return *ctx.st().db; }

// Shared by move and duplicate, which both require a target folder.
Result<std::string> read_folder_id(const http::Request& req) {
  return http::body<std::string>(req, [](BodyReader& r) { return r.req_string("folder_id"); });
}

}  // namespace

Result<Response> list_folder_pages(Ctx& ctx) {
  // The drelva:: prefix is needed: this handler has the same name, and an unqualified call would
  // find the handler first.
  return Response::json(to_json_array(TRY(drelva::list_folder_pages(pool_of(ctx), ctx.param("id"), ctx.user().sub))));
}

Result<Response> create_page(Ctx& ctx) {
  struct Body {
    std::string name;
    std::optional<std::string> color, icon;
  };
  auto body = TRY(http::body<Body>(ctx.req, [](BodyReader& r) {
    Body b;
    b.name = r.req_string("name");
    b.color = r.opt_string("color");
    b.icon = r.opt_string("icon");
    return b;
  }));
  // The path's id is the folder that receives the page, not a page id.
  return Response::json(to_json(
      TRY(create_page_with_text(pool_of(ctx), ctx.param("id"), ctx.user().sub, body.name, body.color, body.icon))));
}

Result<Response> get_page(Ctx& ctx) {
  return Response::json(to_json(TRY(load_page(pool_of(ctx), ctx.param("id"), ctx.user().sub))));
}

Result<Response> rename_page(Ctx& ctx) {
  auto name = TRY(http::body<std::string>(ctx.req, [](BodyReader& r) { return r.req_string("name"); }));
  return Response::json(to_json(TRY(rename_page_to(pool_of(ctx), ctx.param("id"), ctx.user().sub, name))));
}

Result<Response> delete_page(Ctx& ctx) {
  TRY(delete_page_row(pool_of(ctx), ctx.param("id"), ctx.user().sub));
  return Response::deleted();
}

Result<Response> move_page(Ctx& ctx) {
  auto folder_id = TRY(read_folder_id(ctx.req));
  // The caller's id comes before the folder here, but after it in duplicate_page_to_folder. Both
  // are strings, so the compiler may not notice a swap.
  return Response::json(to_json(TRY(move_page_to_folder(pool_of(ctx), ctx.param("id"), ctx.user().sub, folder_id))));
}

Result<Response> duplicate_page_route(Ctx& ctx) {
  auto folder_id = TRY(read_folder_id(ctx.req));
  return Response::json(
      to_json(TRY(duplicate_page_to_folder(pool_of(ctx), ctx.param("id"), folder_id, ctx.user().sub))));
}

Result<Response> set_page_visibility(Ctx& ctx) {
  // Passed on as text; the accepted values are decided in set_page_visibility_to.
  auto visibility = TRY(http::body<std::string>(ctx.req, [](BodyReader& r) { return r.req_string("visibility"); }));
  return Response::json(
      to_json(TRY(set_page_visibility_to(pool_of(ctx), ctx.param("id"), ctx.user().sub, visibility))));
}

Result<Response> set_page_read_only(Ctx& ctx) {
  auto read_only = TRY(http::body<bool>(ctx.req, [](BodyReader& r) { return r.req_bool("read_only"); }));
  return Response::json(to_json(TRY(set_page_read_only_to(pool_of(ctx), ctx.param("id"), ctx.user().sub, read_only))));
}

Result<Response> set_page_appearance(Ctx& ctx) {
  struct Body {
    std::optional<std::string> color, icon;
  };
  // Braces fill the members in order, so color must stay declared before icon. Both may be absent
  // and then arrive as empty optionals.
  auto body = TRY(
      http::body<Body>(ctx.req, [](BodyReader& r) { return Body{r.opt_string("color"), r.opt_string("icon")}; }));
  return Response::json(
      to_json(TRY(set_page_appearance_to(pool_of(ctx), ctx.param("id"), ctx.user().sub, body.color, body.icon))));
}

}  // namespace drelva::routes
