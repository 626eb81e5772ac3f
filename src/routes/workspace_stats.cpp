/*
 * Answers with the signed-in user's workspace statistics as JSON; a failure in `workspace_stats`
 * becomes the handler's error.
 */
#include "routes/workspace_stats.h"

#include "domain/details.h"
#include "domain/responses.h"
#include "domain/state.h"

namespace drelva::routes {

Result<http::Response> workspace_stats_route(http::Ctx& ctx) {
  return http::Response::json(TRY(workspace_stats(*ctx.st().db, ctx.user().sub)));
}

}  // namespace drelva::routes
