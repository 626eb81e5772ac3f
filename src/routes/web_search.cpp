#include "routes/web_search.h"

#include "ai/wait_pool.h"
#include "ai/web_search.h"
#include "http/deferred.h"

namespace drelva::routes {

using http::Response;

Result<Response> web_search_route(http::Ctx& ctx) {
  auto pairs = TRY(http::query_pairs(ctx.req.query, "invalid query string"));
  std::optional<std::string> q;
  for (auto& [k, v] : pairs) {
    if (k != "q") continue;
    if (q) return fail(http::query_failure("duplicate field `q`"));
    q = v;
  }
  auto [reply, later] = http::defer();
  TRY(ai::wait_pool().submit([later, q = q.value_or("")](std::stop_token stop) {
    auto found = ai::web_search(q, stop);
    later.reply(found ? Response::json(*found) : Response::error(found.error()));
  }));
  return std::move(reply);
}

}  // namespace drelva::routes
