#include "routes/pages.h"

#include <optional>
#include <string>
#include <utility>

#include "db/pool.h"
#include "db/query.h"
#include "duplicate.h"
#include "pages.h"
#include "permissions.h"
#include "records.h"
#include "responses.h"
#include "state.h"
#include "util/text.h"
#include "util/time.h"

namespace drelva::routes {

namespace {

const db::Pool& pool_of(const http::Ctx& ctx) { return *ctx.st().db; }

http::Response answer(const db::Pool& pool, const Page& page, const std::string& user) {
  auto r = page_response(pool, page, user);
  if (!r) return http::Response::error(r.error());
  return http::Response::json(to_json(*r));
}

Result<bool> folder_exists(const db::Pool& pool, const std::string& folder_id) {
  auto conn = pool.get();
  if (!conn) return fail(conn.error());
  return db::exists(conn->db(), "SELECT id FROM folders WHERE id = $1", folder_id);
}

template <typename... A>
Status run(const db::Pool& pool, std::string_view sql, const A&... args) {
  auto conn = pool.get();
  if (!conn) return fail(conn.error());
  auto r = db::exec(conn->db(), sql, args...);
  if (!r) return fail(r.error());
  return {};
}

// The page, for a caller who holds at least `level` on it: "page not found" before any access
// check.
Result<Page> page_for(const db::Pool& pool, const std::string& page_id, const std::string& user, AccessLevel level) {
  auto page = fetch_page(pool, page_id);
  if (!page) return fail(page.error());
  auto a = require_page_access(pool, page_id, user, level);
  if (!a) return fail(a.error());
  return page;
}

}  // namespace

http::Response list_folder_pages(http::Ctx& ctx) {
  const auto& pool = pool_of(ctx);
  const std::string& user = ctx.user().sub;
  std::vector<Page> pages;
  {
    auto conn = pool.get();
    if (!conn) return http::Response::error(conn.error());
    auto rows = db::query_all(conn->db(), "SELECT * FROM pages WHERE folder_id = $1 ORDER BY name", read_page,
                              ctx.param("id"));
    if (!rows) return http::Response::error(rows.error());
    pages = std::move(*rows);
  }
  ojson out = ojson::array();
  for (const auto& p : pages) {
    if (p.creator_id != user) {
      auto level = effective_page_access(pool, p.id, user);
      if (!level) return http::Response::error(level.error());
      if (!*level) continue;
    }
    auto r = page_response(pool, p, user);
    if (!r) return http::Response::error(r.error());
    out.push_back(to_json(*r));
  }
  return http::Response::json(out);
}

http::Response create_page(http::Ctx& ctx) {
  struct Body {
    std::string name;
    std::optional<std::string> color, icon;
  };
  auto body = http::read_body<Body>(ctx.req, [](http::BodyReader& r) {
    Body b;
    b.name = r.req_string("name");
    b.color = r.opt_string("color");
    b.icon = r.opt_string("icon");
    return b;
  });
  if (!body) return body.error();
  auto page =
      create_page_with_text(pool_of(ctx), ctx.param("id"), ctx.user().sub, body->name, body->color, body->icon);
  if (!page) return http::Response::error(page.error());
  return http::Response::json(to_json(*page));
}

http::Response get_page(http::Ctx& ctx) {
  auto page = load_page(pool_of(ctx), ctx.param("id"), ctx.user().sub);
  if (!page) return http::Response::error(page.error());
  return http::Response::json(to_json(*page));
}

http::Response rename_page(http::Ctx& ctx) {
  auto name = http::read_body<std::string>(ctx.req, [](http::BodyReader& r) { return r.req_string("name"); });
  if (!name) return name.error();
  if (is_blank(*name)) return http::Response::error(AppError::bad_request("name cannot be empty"));
  const auto& pool = pool_of(ctx);
  const std::string& user = ctx.user().sub;
  auto page = page_for(pool, ctx.param("id"), user, AccessLevel::Write);
  if (!page) return http::Response::error(page.error());
  page->name = *name;
  page->updated_at = now_rfc3339();
  if (auto s = run(pool, "UPDATE pages SET name = $1, updated_at = $2 WHERE id = $3", page->name, page->updated_at,
                   page->id);
      !s)
    return http::Response::error(s.error());
  return answer(pool, *page, user);
}

http::Response delete_page(http::Ctx& ctx) {
  const auto& pool = pool_of(ctx);
  const std::string& id = ctx.param("id");
  if (auto c = require_page_creator(pool, id, ctx.user().sub); !c) return http::Response::error(c.error());
  auto conn = pool.get();
  if (!conn) return http::Response::error(conn.error());
  auto n = db::exec(conn->db(), "DELETE FROM pages WHERE id = $1", id);
  if (!n) return http::Response::error(n.error());
  if (*n == 0) return http::Response::error(AppError::not_found("page not found"));
  return http::Response::deleted();
}

http::Response move_page(http::Ctx& ctx) {
  auto folder_id =
      http::read_body<std::string>(ctx.req, [](http::BodyReader& r) { return r.req_string("folder_id"); });
  if (!folder_id) return folder_id.error();
  const auto& pool = pool_of(ctx);
  const std::string& user = ctx.user().sub;
  auto page = page_for(pool, ctx.param("id"), user, AccessLevel::Write);
  if (!page) return http::Response::error(page.error());
  auto found = folder_exists(pool, *folder_id);
  if (!found) return http::Response::error(found.error());
  if (!*found) return http::Response::error(AppError::not_found("folder not found"));
  page->folder_id = *folder_id;
  page->updated_at = now_rfc3339();
  if (auto s = run(pool, "UPDATE pages SET folder_id = $1, updated_at = $2 WHERE id = $3", page->folder_id,
                   page->updated_at, page->id);
      !s)
    return http::Response::error(s.error());
  return answer(pool, *page, user);
}

http::Response duplicate_page_route(http::Ctx& ctx) {
  auto folder_id =
      http::read_body<std::string>(ctx.req, [](http::BodyReader& r) { return r.req_string("folder_id"); });
  if (!folder_id) return folder_id.error();
  const auto& pool = pool_of(ctx);
  const std::string& user = ctx.user().sub;
  const std::string& id = ctx.param("id");
  if (auto a = require_page_access(pool, id, user, AccessLevel::Read); !a) return http::Response::error(a.error());
  auto found = folder_exists(pool, *folder_id);
  if (!found) return http::Response::error(found.error());
  if (!*found) return http::Response::error(AppError::not_found("folder not found"));
  Page copy;
  {
    auto conn = pool.get();
    if (!conn) return http::Response::error(conn.error());
    auto tx = db::Tx::begin(*conn);
    if (!tx) return http::Response::error(tx.error());
    auto p = duplicate_page(*tx, id, *folder_id, user);
    if (!p) return http::Response::error(p.error());
    if (auto c = tx->commit(); !c) return http::Response::error(c.error());
    copy = std::move(*p);
  }
  return answer(pool, copy, user);
}

http::Response set_page_visibility(http::Ctx& ctx) {
  auto visibility =
      http::read_body<std::string>(ctx.req, [](http::BodyReader& r) { return r.req_string("visibility"); });
  if (!visibility) return visibility.error();
  const auto& pool = pool_of(ctx);
  const std::string& user = ctx.user().sub;
  const std::string& id = ctx.param("id");
  if (auto c = require_page_creator(pool, id, user); !c) return http::Response::error(c.error());
  if (*visibility != "private" && *visibility != "public")
    return http::Response::error(AppError::bad_request("visibility must be 'private' or 'public'"));
  auto page = fetch_page(pool, id);
  if (!page) return http::Response::error(page.error());
  page->visibility = *visibility;
  page->updated_at = now_rfc3339();
  if (auto s = run(pool, "UPDATE pages SET visibility = $1, updated_at = $2 WHERE id = $3", page->visibility,
                   page->updated_at, page->id);
      !s)
    return http::Response::error(s.error());
  return answer(pool, *page, user);
}

http::Response set_page_read_only(http::Ctx& ctx) {
  auto read_only = http::read_body<bool>(ctx.req, [](http::BodyReader& r) { return r.req_bool("read_only"); });
  if (!read_only) return read_only.error();
  const auto& pool = pool_of(ctx);
  const std::string& user = ctx.user().sub;
  auto page = page_for(pool, ctx.param("id"), user, AccessLevel::Write);
  if (!page) return http::Response::error(page.error());
  page->read_only = *read_only ? 1 : 0;
  page->updated_at = now_rfc3339();
  if (auto s = run(pool, "UPDATE pages SET read_only = $1, updated_at = $2 WHERE id = $3", *read_only,
                   page->updated_at, page->id);
      !s)
    return http::Response::error(s.error());
  return answer(pool, *page, user);
}

http::Response set_page_appearance(http::Ctx& ctx) {
  struct Body {
    std::optional<std::string> color, icon;
  };
  auto body = http::read_body<Body>(
      ctx.req, [](http::BodyReader& r) { return Body{r.opt_string("color"), r.opt_string("icon")}; });
  if (!body) return body.error();
  const auto& pool = pool_of(ctx);
  const std::string& user = ctx.user().sub;
  auto page = page_for(pool, ctx.param("id"), user, AccessLevel::Write);
  if (!page) return http::Response::error(page.error());
  page->color = body->color;
  page->icon = body->icon;
  page->updated_at = now_rfc3339();
  if (auto s = run(pool, "UPDATE pages SET color = $1, icon = $2, updated_at = $3 WHERE id = $4", page->color,
                   page->icon, page->updated_at, page->id);
      !s)
    return http::Response::error(s.error());
  return answer(pool, *page, user);
}

}  // namespace drelva::routes
