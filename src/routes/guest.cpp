/*
 * Passes the signed-in user to the accounts functions that report the guest's content and switch
 * its display, and returns their results as JSON.
 */
#include "routes/guest.h"

#include "accounts/users.h"

namespace drelva::routes {

Result<http::Response> get_guest_content(http::Ctx& ctx) {
  return http::Response::json(TRY(accounts::guest_content(ctx.st(), ctx.user())));
}

Result<http::Response> set_show_guest_pages(http::Ctx& ctx) {
  // A body without a usable "show" returns here, before the setting changes.
  auto show = TRY(http::body<bool>(ctx.req, [](http::BodyReader& reader) { return reader.req_bool("show"); }));
  return http::Response::json(TRY(accounts::set_show_guest_pages(ctx.st(), ctx.user(), show)));
}

}  // namespace drelva::routes
