/*
 * Handles the folder requests: each handler reads its input, calls one domain function with the
 * pool and the path's id where there is one, and wraps the result as a reply. The two helpers
 * cover input that needs more than a plain read, namely members that can be cleared and the force
 * switch. Input is read before the domain call, so a malformed request changes nothing.
 */
#include "routes/folders.h"

#include <optional>
#include <string>

#include "domain/duplicate.h"
#include "domain/pages.h"
#include "domain/records.h"
#include "domain/state.h"

namespace drelva::routes {

namespace {

using http::BodyReader;
using http::Ctx;
using http::Response;

// The reference points into the workspace state, so db must be set and the result must not outlive
// that state.
const db::Pool& pool_of(const Ctx& ctx) { return *ctx.st().db; }

// A member that may be absent (leave as is), null (clear) or a text (set).
std::optional<std::optional<std::string>> read_nullable(BodyReader& r, const char* name) {
  const json* value = r.raw(name);
  if (!value) return std::nullopt;
  // The explicit inner optional matters: std::nullopt here would empty the outer one and mean
  // "leave as is". So {} gives an empty outer value, {"color": null} a set outer with an empty
  // inner, and {"color": "red"} sets both.
  if (value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) {
    r.opt_string(name);  // records the framework's type error
    // The recorded error reports the wrong type, for example {"color": 5}; this value only ends
    // the read.
    return std::nullopt;
  }
  return std::optional<std::string>(value->get<std::string>());
}


// `force` of DELETE /api/folders/:id: "true" or "false", given at most once; false when absent.
Result<bool> read_force(const http::Request& req) {
  bool force = false;
  bool seen = false;
  for (const auto& [key, value] : TRY(http::query_pairs(req.query, "invalid query string"))) {
    if (key != "force") continue;
    // Checked before the value, so force=true&force=true fails although both agree.
    if (seen) return fail(http::query_failure("duplicate field `force`"));
    seen = true;
    // The match is exact: "True", "1" and an empty value all fail.
    if (value == "true") force = true;
    else if (value == "false") force = false;
    else return fail(http::query_failure("force: provided string was not `true` or `false`"));
  }
  return force;
}

}  // namespace

Result<Response> get_folder_tree(Ctx& ctx) {
  // The tree is written as JSON text directly: a DOM of every page cost more than the reads.
  Response r;
  r.status = 200;
  r.headers.emplace_back("content-type", "application/json");
  // The tree is requested for the caller, since the text can differ between users. It is already
  // serialised, so Response::json is bypassed and the status and content type are set by hand
  // above.
  r.body = *TRY(ctx.st().tree_cache.folder_tree_json(pool_of(ctx), ctx.user().sub));
  return r;
}

Result<Response> create_folder(Ctx& ctx) {
  struct Body {
    std::string name;
    std::optional<std::string> parent_id, color;
  };
  auto body = TRY(http::body<Body>(ctx.req, [](BodyReader& r) {
    Body b;
    b.name = r.req_string("name");
    b.parent_id = r.opt_string("parent_id");
    b.color = r.opt_string("color");
    return b;
  }));
  return Response::json(folder_json(TRY(insert_folder(pool_of(ctx), body.name, body.parent_id, body.color))));
}

Result<Response> get_folder(Ctx& ctx) { return Response::json(folder_json(TRY(load_folder(pool_of(ctx), ctx.param("id"))))); }

Result<Response> update_folder(Ctx& ctx) {
  auto change = TRY(http::body<FolderChange>(ctx.req, [](BodyReader& r) {
    FolderChange c;
    c.name = r.opt_string("name");
    // Parent and colour can be cleared, so they need three states; the name has only set or not
    // set.
    c.parent_id = read_nullable(r, "parent_id");
    c.color = read_nullable(r, "color");
    return c;
  }));
  return Response::json(folder_json(TRY(update_folder_fields(pool_of(ctx), ctx.param("id"), change))));
}

Result<Response> delete_folder(Ctx& ctx) {
  // Read first, so that a bad query returns before anything is deleted.
  bool force = TRY(read_force(ctx.req));
  TRY(delete_folder_tree(pool_of(ctx), ctx.param("id"), ctx.user().sub, force));
  return Response::deleted();
}

Result<Response> duplicate_folder(Ctx& ctx) {
  auto parent_id = TRY(
      http::body<std::optional<std::string>>(ctx.req, [](BodyReader& r) { return r.opt_string("parent_id"); }));
  return Response::json(folder_json(TRY(duplicate_folder_tree(pool_of(ctx), ctx.param("id"), parent_id, ctx.user().sub))));
}

}  // namespace drelva::routes
