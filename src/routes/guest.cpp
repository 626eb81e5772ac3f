#include "routes/guest.h"

#include "db/query.h"
#include "state.h"

namespace drelva::routes {

namespace {

Result<ojson> guest_content(const AppState& st, const Claims& claims) {
  TRY(refuse_guest_session(claims.username));
  auto conn = TRY(st.db->get());
  auto& db = conn.db();
  auto flag = TRY(db::query_opt(db, "SELECT show_guest_pages FROM users WHERE id = $1",
                                [](const db::Row& r) { return r.opt_i64("show_guest_pages"); }, claims.sub));
  bool show = flag && *flag && **flag == 1;

  auto guest_id = TRY(db::query_opt(db, "SELECT id FROM users WHERE username = $1",
                                    [](const db::Row& r) { return r.text("id"); }, "guest"));
  std::int64_t pages = 0;
  if (guest_id)
    pages = TRY(db::query_one(db, "SELECT COUNT(*) FROM pages WHERE creator_id = $1",
                              [](const db::Row& r) { return r.i64("COUNT(*)"); }, *guest_id));
  ojson o = ojson::object();
  o["pages"] = pages;
  o["show"] = show;
  return o;
}

Result<ojson> store_show(const AppState& st, const Claims& claims, bool show) {
  TRY(refuse_guest_session(claims.username));
  auto conn = TRY(st.db->get());
  TRY(db::exec(conn.db(), "UPDATE users SET show_guest_pages = $1 WHERE id = $2", show, claims.sub));
  ojson o = ojson::object();
  o["show"] = show;
  return o;
}

}  // namespace

Status refuse_guest_session(std::string_view username) {
  if (username == "guest") return fail(AppError::bad_request("sign in first"));
  return {};
}

Result<http::Response> get_guest_content(http::Ctx& ctx) {
  return http::Response::json(TRY(guest_content(ctx.st(), ctx.user())));
}

Result<http::Response> set_show_guest_pages(http::Ctx& ctx) {
  auto show = TRY(http::body<bool>(ctx.req, [](http::BodyReader& r) { return r.req_bool("show"); }));
  return http::Response::json(TRY(store_show(ctx.st(), ctx.user(), show)));
}

}  // namespace drelva::routes
