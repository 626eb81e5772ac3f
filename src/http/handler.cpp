/*
 * Turns the raw parts of a request into typed values, and results and errors into replies. A body
 * goes through request_json, which settles its content type and syntax, and then through a
 * BodyReader, whose reads give a default on failure and keep the first failure for later. The
 * caller must therefore ask error_text before it uses the values. Query strings take the shorter
 * way through parse_query. The refusals made for bad input are framework errors, which
 * Response::error sends as plain text rather than JSON.
 */
#include "http/handler.h"

#include "domain/state.h"

#include <string>

#include <fmt/format.h>

#include "util/text.h"

namespace drelva::http {

namespace {
// Request::param returns a reference, so an absent parameter needs a string that outlives the
// call.
const std::string kEmpty;

// Fills the "invalid type: X, expected Y" messages. Signed and unsigned integers are separate
// types in the JSON library and share the default branch.
std::string type_name(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "a sequence";
    case json::value_t::object: return "a map";
    case json::value_t::number_float: return "a floating point number";
    default: return "an integer";
  }
}

std::optional<std::string> form_decode(std::string_view s) { return percent_decode(s, true, true); }

// What went wrong with a body that is not JSON, and where, in plain words: a body cut short
// says what was expected there ("expected a value at line 1, column 20"); everything else reads
// as the parser's plain text ("unexpected ',' at line 1, column 8").
std::string body_syntax_words(const JsonParseError& error) {
  constexpr std::string_view kEnded = "unexpected end of input; expected ";
  std::string_view library = error.message;
  auto ended = library.find(kEnded);
  // The last " at line " is the position; searching from the end keeps an earlier occurrence in
  // the message from being taken for it.
  auto at = error.plain.rfind(" at line ");
  if (ended == std::string_view::npos || at == std::string::npos) return error.plain;
  std::string_view expected = library.substr(ended + kEnded.size());
  // Keeps what stands before the next semicolon. With none, find gives npos and the whole rest
  // stays.
  expected = expected.substr(0, expected.find(';'));
  if (expected == "'[', '{', or a literal") expected = "a value";
  else if (expected == "string literal") expected = "a member name";
  return fmt::format("expected {}{}", expected, error.plain.substr(at));
}
}  // namespace

// Names are compared exactly, so a name with capitals finds nothing. The view points into this
// request's headers and is good only while they are unchanged.
std::optional<std::string_view> Request::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return std::string_view(v);
  return std::nullopt;
}

const std::string& Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return kEmpty;
}

Response Response::json(const ojson& body, int status) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/json");
  r.body = dump_json(body);
  return r;
}

Response Response::json(const drelva::json& body, int status) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/json");
  r.body = dump_json(body);
  return r;
}

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::error(const AppError& e) {
  if (e.is_framework()) return text(e.status(), e.message());
  Response r = json(e.body(), e.status());
  if (e.kind() == AppError::Kind::Busy) r.set_header("retry-after", std::to_string(AppError::kBusyRetrySeconds));
  return r;
}

Response Response::deleted() {
  ojson o = ojson::object();
  o["deleted"] = true;
  return json(o);
}

// Replaces the first header of that name in place, so setting one twice leaves the later value and
// no duplicate. Names are compared with their case, so keep them lower-case as here.
Response& Response::set_header(std::string name, std::string value) {
  for (auto& [k, v] : headers)
    if (k == name) {
      v = std::move(value);
      return *this;
    }
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// A failed borrow leaves db_conn empty, so a later call tries again. The reference handed out is
// dead after release_db, and the next call may borrow anew.
Result<std::reference_wrapper<SQLite::Database>> Ctx::db() {
  if (!db_conn) {
    if (!state || !state->db) return fail(AppError::internal("database pool closed"));
    db_conn.emplace(TRY(state->db->get()));
  }
  return std::ref(db_conn->db());
}

Result<json> request_json(const Request& req) {
  auto ct = req.header("content-type");
  bool is_json = false;
  if (ct) {
    // "application/json", optionally with parameters, or any "+json" subtype.
    std::string_view v = *ct;
    auto semi = v.find(';');
    // Without a semicolon the whole value is taken. "Application/JSON ; charset=utf-8" is cut to
    // "application/json " here and loses its trailing space in the loop below.
    std::string mime = ascii_lower(v.substr(0, semi));
    while (!mime.empty() && mime.back() == ' ') mime.pop_back();
    is_json = mime == "application/json" || (mime.starts_with("application/") && mime.ends_with("+json"));
  }
  if (!is_json) return fail(AppError::framework(415, "Expected request with `Content-Type: application/json`"));
  auto parsed = parse_json_strict(req.body);
  if (!parsed) return fail(body_json_refusal(parsed.error()));
  // *parsed is an lvalue, so without the move the whole body would be copied.
  return std::move(*parsed);
}

// The last return takes the kinds not named above it, so a kind added to JsonParseError answers
// 422 until it gets a branch of its own.
AppError body_json_refusal(const JsonParseError& error) {
  if (error.kind == JsonParseError::Kind::Syntax || error.kind == JsonParseError::Kind::NumberOutOfRange)
    return AppError::framework(400, "Failed to parse the request body as JSON: " + body_syntax_words(error));
  if (error.kind == JsonParseError::Kind::TooManyValues)
    return AppError::framework(413, "Failed to read the request body: " + error.message);
  return AppError::framework(422, "Failed to deserialize the JSON body into the target type: " + error.message);
}

// Only a reference to the body is kept, so the body must outlive the reader. A body that isn't an
// object is recorded here, before any read, and so is the failure that gets reported.
BodyReader::BodyReader(const json& body) : body_(body) {
  if (!body_.is_object()) fail(fmt::format("invalid type: {}, expected a map", type_name(body_)));
}

// A null pointer means absent, or that the body is no object; a member that is present but null
// gives a pointer to a null value. The required and optional reads rely on that difference.
const json* BodyReader::raw(const char* name) const {
  if (!body_.is_object()) return nullptr;
  auto it = body_.find(name);
  return it == body_.end() ? nullptr : &*it;
}

// Later failures are dropped. This lets a caller read all its members in a row without checking
// each, and still report the first problem met.
void BodyReader::fail(std::string detail) {
  if (!error_) error_ = std::move(detail);
}

std::optional<std::string> BodyReader::error_text() const {
  if (!error_) return std::nullopt;
  return "Failed to deserialize the JSON body into the target type: " + *error_;
}

// A member that is present but null is a wrong type here, where opt_string takes it as absent.
std::string BodyReader::req_string(const char* name) {
  const json* v = raw(name);
  if (!v) {
    if (body_.is_object()) fail(fmt::format("missing field `{}`", name));
    return {};
  }
  if (!v->is_string()) {
    fail(fmt::format("{}: invalid type: {}, expected a string", name, type_name(*v)));
    return {};
  }
  return v->get<std::string>();
}

std::optional<std::string> BodyReader::opt_string(const char* name) {
  const json* v = raw(name);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    fail(fmt::format("{}: invalid type: {}, expected a string", name, type_name(*v)));
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::int64_t BodyReader::req_i64(const char* name) {
  const json* v = raw(name);
  if (!v) {
    if (body_.is_object()) fail(fmt::format("missing field `{}`", name));
    return 0;
  }
  // opt_i64 gives nullopt both for null, without recording anything, and for a bad value, which it
  // records. So nullopt with ok() still true means null, which a required member may not be. After
  // an earlier failure ok() is false and nothing is added, as the first failure is the one
  // reported anyway.
  auto o = opt_i64(name);
  if (!o && ok()) fail(fmt::format("{}: invalid type: null, expected i64", name));
  return o.value_or(0);
}

std::optional<std::int64_t> BodyReader::opt_i64(const char* name) {
  const json* v = raw(name);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_number_integer()) {
    // The library stores large positive numbers as unsigned. Read as signed, 9223372036854775808
    // would come out negative, so values above INT64_MAX are refused first. A number written 1.0
    // is floating point and is refused further down.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      fail(fmt::format("{}: invalid value: integer `{}`, expected i64", name, v->get<std::uint64_t>()));
      return std::nullopt;
    }
    return v->get<std::int64_t>();
  }
  fail(fmt::format("{}: invalid type: {}, expected i64", name, type_name(*v)));
  return std::nullopt;
}

std::optional<double> BodyReader::opt_f64(const char* name) {
  const json* v = raw(name);
  if (!v || v->is_null()) return std::nullopt;
  // Integers are taken too: 3 reads as 3.0. Beyond 2^53 a double can't hold every integer, so
  // large ones may be rounded.
  if (v->is_number()) return v->get<double>();
  fail(fmt::format("{}: invalid type: {}, expected f64", name, type_name(*v)));
  return std::nullopt;
}

bool BodyReader::req_bool(const char* name) {
  const json* v = raw(name);
  if (!v) {
    if (body_.is_object()) fail(fmt::format("missing field `{}`", name));
    return false;
  }
  if (!v->is_boolean()) {
    fail(fmt::format("{}: invalid type: {}, expected a boolean", name, type_name(*v)));
    return false;
  }
  return v->get<bool>();
}

std::optional<bool> BodyReader::opt_bool(const char* name) {
  const json* v = raw(name);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) {
    fail(fmt::format("{}: invalid type: {}, expected a boolean", name, type_name(*v)));
    return std::nullopt;
  }
  return v->get<bool>();
}

std::vector<std::string> BodyReader::req_string_array(const char* name) {
  const json* v = raw(name);
  if (!v) {
    if (body_.is_object()) fail(fmt::format("missing field `{}`", name));
    return {};
  }
  // Same pattern as req_i64: nullopt with no failure recorded can only mean null.
  auto o = opt_string_array(name);
  if (!o && ok()) fail(fmt::format("{}: invalid type: null, expected a sequence", name));
  return o.value_or(std::vector<std::string>{});
}

// One element that isn't a string refuses the whole array, and the message names the member, not
// the position. An empty array gives an empty vector, which is distinct from nullopt.
std::optional<std::vector<std::string>> BodyReader::opt_string_array(const char* name) {
  const json* v = raw(name);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_array()) {
    fail(fmt::format("{}: invalid type: {}, expected a sequence", name, type_name(*v)));
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) {
      fail(fmt::format("{}: invalid type: {}, expected a string", name, type_name(e)));
      return std::nullopt;
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<json> BodyReader::opt_any(const char* name) {
  const json* v = raw(name);
  if (!v || v->is_null()) return std::nullopt;
  // Returns a copy, so unlike the pointer from raw it stays good after the body is gone.
  return *v;
}

// Splits first and decodes after, so an encoded '&' or '=' stays inside its key or value.
// "a=1&&b&c=x=y" gives a with "1", b with an empty value and c with "x=y": empty pieces are
// skipped and only the first '=' separates. Repeated keys are kept, in order. One piece that
// doesn't decode refuses the whole string.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos < q.size()) {
    size_t amp = q.find('&', pos);
    if (amp == std::string_view::npos) amp = q.size();
    auto piece = q.substr(pos, amp - pos);
    pos = amp + 1;
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    auto k = form_decode(piece.substr(0, eq));
    auto v = form_decode(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    if (!k || !v) return std::nullopt;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

Response query_error(std::string_view detail) { return Response::error(query_failure(detail)); }

AppError query_failure(std::string_view detail) {
  return AppError::framework(400, fmt::format("Failed to deserialize query string: {}", detail));
}

// parse_query doesn't say which piece was malformed, so the caller supplies the detail for the
// message.
Result<std::vector<std::pair<std::string, std::string>>> query_pairs(std::string_view query, std::string_view detail) {
  auto pairs = parse_query(query);
  if (!pairs) return fail(query_failure(detail));
  return std::move(*pairs);
}

}  // namespace drelva::http
