#include "routes/guest.h"

#include "db/query.h"
#include "state.h"

namespace drelva::routes {

namespace {

Result<ojson> guest_content(const AppState& st, const Claims& claims) {
  if (auto ok = refuse_guest_session(claims.username); !ok) return fail(ok.error());
  auto conn = st.db->get();
  if (!conn) return fail(conn.error());
  auto& d = conn->db();
  auto flag = db::query_opt(d, "SELECT show_guest_pages FROM users WHERE id = $1",
                            [](const db::Row& r) { return r.opt_i64("show_guest_pages"); }, claims.sub);
  if (!flag) return fail(flag.error());
  bool show = *flag && **flag && ***flag == 1;

  auto guest_id = db::query_opt(d, "SELECT id FROM users WHERE username = $1",
                                [](const db::Row& r) { return r.text("id"); }, "guest");
  if (!guest_id) return fail(guest_id.error());
  std::int64_t pages = 0;
  if (*guest_id) {
    auto n = db::query_one(d, "SELECT COUNT(*) FROM pages WHERE creator_id = $1",
                           [](const db::Row& r) { return r.i64("COUNT(*)"); }, **guest_id);
    if (!n) return fail(n.error());
    pages = *n;
  }
  ojson o = ojson::object();
  o["pages"] = pages;
  o["show"] = show;
  return o;
}

Result<ojson> store_show(const AppState& st, const Claims& claims, bool show) {
  if (auto ok = refuse_guest_session(claims.username); !ok) return fail(ok.error());
  auto conn = st.db->get();
  if (!conn) return fail(conn.error());
  auto r = db::exec(conn->db(), "UPDATE users SET show_guest_pages = $1 WHERE id = $2", show, claims.sub);
  if (!r) return fail(r.error());
  ojson o = ojson::object();
  o["show"] = show;
  return o;
}

}  // namespace

Status refuse_guest_session(std::string_view username) {
  if (username == "guest") return fail(AppError::bad_request("sign in first"));
  return {};
}

http::Response get_guest_content(http::Ctx& ctx) { return http::reply(guest_content(ctx.st(), ctx.user())); }

http::Response set_show_guest_pages(http::Ctx& ctx) {
  auto show = http::read_body<bool>(ctx.req, [](http::BodyReader& r) { return r.req_bool("show"); });
  if (!show) return show.error();
  return http::reply(store_show(ctx.st(), ctx.user(), *show));
}

}  // namespace drelva::routes
