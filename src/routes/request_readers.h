#pragma once
// Request readers shared by several routes: the bodies of the rating and clear-details requests
// (pages and widgets alike) and the single-valued query keys. Each answers as the framework's own
// readers do (http::body keeps their status and text), so these replies match every other route's.
//
//   auto body = TRY(http::body<RatingRequest>(ctx.req, read_rating_request));
//   auto after = TRY(read_after_query(ctx.req));
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "domain/details.h"

namespace drelva {

namespace http {
class BodyReader;
struct Request;
}  // namespace http

// Body of PUT .../rating: `rating` required, a JSON integer (range checked by the handler).
struct RatingRequest {
  std::int64_t rating = 0;
};

// Readers for http::body.
RatingRequest read_rating_request(http::BodyReader& r);
ClearDetailsRequest read_clear_details_request(http::BodyReader& r);

// Query of GET /api/dictation/session: `after`, unsigned decimal, 0 when absent.
// Query of GET /api/search/web: `q`, optional. A repeated key or a bad value answers 400.
Result<std::uint64_t> read_after_query(const http::Request& req);
Result<std::optional<std::string>> read_q_query(const http::Request& req);

}  // namespace drelva
