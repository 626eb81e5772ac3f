/*
 * Runs a web search without holding the request thread: the route queues the work and returns a
 * deferred reply, which the pool thread completes later with links or an error.
 */
#include "routes/web_search.h"

#include "ai/wait_pool.h"
#include "ai/web_search.h"
#include "http/deferred.h"
#include "routes/request_readers.h"

namespace drelva::routes {

using http::Response;

Result<Response> web_search_route(http::Ctx& ctx) {
  auto q = TRY(read_q_query(ctx.req));
  auto [reply, later] = http::defer();
  // The query is captured by value because the task may run after this function has returned. If
  // the pool refuses the task, TRY answers with that error instead.
  TRY(ai::wait_pool().submit([later, q = q.value_or("")](std::stop_token stop) {
    auto found = ai::web_search(q, stop);
    later.reply(found ? Response::json(*found) : Response::error(found.error()));
  }));
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(reply);
}

}  // namespace drelva::routes
