/*
 * Switches cloud sync of one page on or off. The request is checked first, then the new state is
 * written in one UPDATE, and only then is a push started; the reply is built from the same page
 * record that was changed in memory.
 */
#include "routes/page_sharing.h"

#include "db/pool.h"
#include "db/query.h"
#include "routes/pages.h"
#include "domain/permissions.h"
#include "domain/records.h"
#include "domain/responses.h"
#include "domain/state.h"
#include "sync/sync.h"
#include "util/time.h"

namespace drelva::routes {

Result<http::Response> set_page_shared(http::Ctx& ctx) {
  bool shared = TRY(http::body<bool>(ctx.req, [](http::BodyReader& r) { return r.req_bool("shared"); }));
  const auto& pool = *ctx.st().db;
  const Claims& user = ctx.user();
  Page page = TRY(fetch_page(pool, ctx.param("id")));
  TRY(require_page_access(pool, page.id, user.sub, AccessLevel::Write));
  // Only switching on has these conditions. Switching off works for the guest and without a cloud
  // address.
  if (shared) {
    if (user.username == "guest")
      return fail(AppError::bad_request("sign in to sync this page with other devices and people"));
    if (!ctx.st().cloud_base_url)
      return fail(AppError::bad_request("cloud sync isn't configured - set cloud_base_url in this app's sync.toml"));
  }
  auto conn = TRY(pool.get());
  page.updated_at = now_rfc3339();
  page.shared = shared;
  // Switching on keeps an earlier error; switching off clears it.
  if (!shared) page.sync_error.reset();
  page.synced_by.reset();
  if (shared) {
    // A page of the guest account syncs under the account of whoever shares it.
    auto creator = TRY(db::query_opt(conn.db(), "SELECT username FROM users WHERE id = ?1",
                                     [](const db::Row& r) { return r.text("username"); }, page.creator_id));
    // If the guest created the page and user u7 shares it, synced_by becomes u7; for any other
    // creator it stays empty.
    if (creator && *creator == "guest") page.synced_by = user.sub;
  }
  TRY(db::exec(conn.db(), "UPDATE pages SET shared = ?1, updated_at = ?2, sync_error = ?3, synced_by = ?4 WHERE id = ?5",
               shared, page.updated_at, page.sync_error, page.synced_by, page.id));
  // Comes after the UPDATE, so a failed write starts no push.
  if (shared) sync::start_initial_push(ctx.state, page.id, user.sub);
  return http::Response::json(to_json(TRY(page_response(pool, page, user.sub))));
}

}  // namespace drelva::routes
