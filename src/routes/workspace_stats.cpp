#include "routes/workspace_stats.h"

#include "db/query.h"
#include "state.h"

namespace drelva::routes {

Result<http::Response> workspace_stats_route(http::Ctx& ctx) {
  auto conn = TRY(ctx.st().db->get());
  const auto& uid = ctx.user().sub;
  auto stats = TRY(db::query_one(
      conn.db(),
      "SELECT "
      "(SELECT COUNT(DISTINCT pt.page_id) FROM page_tags pt JOIN page_effective_access pea "
      "ON pea.page_id = pt.page_id AND pea.user_id = $1) AS pages_with_tag, "
      "(SELECT COUNT(DISTINCT pr.page_id) FROM page_ratings pr JOIN page_effective_access pea "
      "ON pea.page_id = pr.page_id AND pea.user_id = $2) AS pages_with_rating, "
      "(SELECT COUNT(DISTINCT pc.page_id) FROM page_comments pc JOIN page_effective_access pea "
      "ON pea.page_id = pc.page_id AND pea.user_id = $3) AS pages_with_comment, "
      "(SELECT COUNT(DISTINCT w.id) FROM widgets w JOIN page_effective_access pea "
      "ON pea.page_id = w.page_id AND pea.user_id = $4) AS widget_count",
      [](const db::Row& r) {
        ojson o = ojson::object();
        for (const char* k : {"pages_with_tag", "pages_with_rating", "pages_with_comment", "widget_count"})
          o[k] = r.i64(k);
        return o;
      },
      uid, uid, uid, uid));
  return http::Response::json(stats);
}

}  // namespace drelva::routes
