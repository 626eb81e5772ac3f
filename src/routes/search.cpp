/*
 * Answers the text search and the advanced search from query string parameters. Each route names
 * its known keys to a QueryReader, copies the typed values into a query record, and then asks the
 * reader for its status. Bad input is recorded during the reads rather than returned by them, so
 * the status check has to stand after the last read and before the search. Both routes send their
 * hits through hits_reply.
 */
#include "routes/search.h"

#include <charconv>
#include <map>
#include <set>

#include <fmt/format.h>

#include "domain/search.h"
#include "domain/state.h"

namespace drelva::routes {

using http::Ctx;
using http::Response;

namespace {

// The query string as a record: known keys only, each at most once. Anything that does not fit
// is the framework's 400, answered before any search runs.
class QueryReader {
 public:
  QueryReader(const http::Request& req, std::set<std::string> keys) {
    auto pairs = http::parse_query(req.query);
    if (!pairs) {
      error_ = "invalid query string";
      return;
    }
    for (auto& [k, v] : *pairs) {
      // Unknown keys are ignored, even when repeated.
      if (!keys.contains(k)) continue;
      if (values_.contains(k)) {
        // The first value stays in the map, but the recorded error makes status() fail anyway.
        if (!error_) error_ = fmt::format("duplicate field `{}`", k);
        continue;
      }
      values_.emplace(k, v);
    }
  }

  std::optional<std::string> text(const std::string& key) {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

  // nullopt means either absent or malformed; only status() tells the two apart. `limit=20` gives
  // 20, while `limit=` and `limit=20x` each record an error.
  std::optional<std::int64_t> i64(const std::string& key) {
    auto s = text(key);
    if (!s) return std::nullopt;
    std::int64_t n = 0;
    const char* b = s->data();
    const char* e = b + s->size();
    // from_chars does not accept a leading plus, so it is stepped over: `+5` reads as 5.
    if (b != e && *b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, n);
    // Tested before ec because from_chars reports empty input as merely invalid, which would give
    // the less exact digit message.
    if (s->empty()) set_error(key, "cannot parse integer from empty string");
    else if (ec == std::errc::result_out_of_range) set_error(key, "number too large to fit in target type");
    else if (ec != std::errc() || p != e) set_error(key, "invalid digit found in string");
    else return n;
    return std::nullopt;
  }

  std::optional<double> f64(const std::string& key) {
    auto s = text(key);
    if (!s) return std::nullopt;
    double d = 0;
    const char* b = s->data();
    const char* e = b + s->size();
    if (b != e && *b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, d);
    // The end check refuses trailing text: `4.5x` parses as 4.5 but leaves p on the `x`.
    if (s->empty() || ec != std::errc() || p != e) {
      set_error(key, "invalid float literal");
      return std::nullopt;
    }
    return d;
  }

  // The first bad value as the framework's 400 answer.
  Status status() const {
    if (error_) return fail(http::query_failure(*error_));
    return {};
  }

 private:
  void set_error(const std::string& key, std::string_view what) {
    // The first error wins. Duplicates are found in the constructor, so they come before any
    // conversion error, and among conversions the order of the reads decides: `limit=x&offset=y`
    // reports limit.
    if (!error_) error_ = fmt::format("{}: {}", key, what);
  }
  std::map<std::string, std::string> values_;
  std::optional<std::string> error_;
};

Response hits_reply(const std::vector<SearchResult>& hits) {
  // Starting from an explicit array makes an empty result `[]` rather than null.
  ojson list = ojson::array();
  for (const auto& hit : hits) list.push_back(to_json(hit));
  return Response::json(list);
}

}  // namespace

Result<Response> search_texts_route(Ctx& ctx) {
  QueryReader qr(ctx.req, {"q", "tag_id", "limit", "offset"});
  SearchTextsQuery q;
  q.q = qr.text("q");
  q.tag_id = qr.text("tag_id");
  q.limit = qr.i64("limit");
  q.offset = qr.i64("offset");
  // Must follow every read above, since a malformed number has so far only left its field empty.
  TRY(qr.status());
  return hits_reply(TRY(search_texts(ctx.st(), ctx.user(), q)));
}

Result<Response> search_advanced_route(Ctx& ctx) {
  QueryReader qr(ctx.req,
                 {"q", "tag_ids", "min_rating", "widget_types", "date_from", "date_to", "limit", "offset"});
  AdvancedSearchQuery q;
  q.q = qr.text("q");
  q.tag_ids = qr.text("tag_ids");
  q.min_rating = qr.f64("min_rating");
  q.widget_types = qr.text("widget_types");
  q.date_from = qr.text("date_from");
  q.date_to = qr.text("date_to");
  q.limit = qr.i64("limit");
  q.offset = qr.i64("offset");
  TRY(qr.status());
  return hits_reply(TRY(advanced_search(ctx.st(), ctx.user(), q)));
}

}  // namespace drelva::routes
