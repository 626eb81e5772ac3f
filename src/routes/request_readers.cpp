/*
 * Turns the request parts that several routes share into typed values. The body readers pull
 * fields through a BodyReader, which also records shape errors for http::body. Both query readers
 * go through single_query_value, so they treat repeated and absent keys alike.
 */
#include "routes/request_readers.h"

#include <charconv>

#include <fmt/format.h>

#include "http/handler.h"

namespace drelva {

RatingRequest read_rating_request(http::BodyReader& r) { return RatingRequest{r.req_i64("rating")}; }

ClearDetailsRequest read_clear_details_request(http::BodyReader& r) {
  ClearDetailsRequest c;
  // A section left out of the body reads as false, so a client must name each one it wants
  // cleared.
  c.ratings = r.opt_bool("ratings").value_or(false);
  c.comments = r.opt_bool("comments").value_or(false);
  c.tags = r.opt_bool("tags").value_or(false);
  return c;
}

namespace {
// The value of `key`, refusing a repeated key; nullopt when absent.
Result<std::optional<std::string>> single_query_value(const http::Request& req, std::string_view key) {
  std::optional<std::string> found;
  for (auto& [k, v] : TRY(http::query_pairs(req.query, "invalid query string"))) {
    if (k != key) continue;
    // `after=1&after=2` fails here instead of one value being picked; repeats of other keys were
    // skipped above.
    if (found) return fail(http::query_failure(fmt::format("duplicate field `{}`", key)));
    found = v;
  }
  return found;
}
}  // namespace

Result<std::uint64_t> read_after_query(const http::Request& req) {
  auto after = TRY(single_query_value(req, "after"));
  if (!after) return 0;
  const std::string& text = *after;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character it cannot use: `12x` gives 12 with p on the `x`, and
  // the end check refuses it. A leading sign or blank is refused too.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size())
    return fail(http::query_failure("after: invalid digit found in string"));
  return n;
}

Result<std::optional<std::string>> read_q_query(const http::Request& req) { return single_query_value(req, "q"); }

}  // namespace drelva
