// The route framework's own answers (wrong content type, JSON that does not parse, a body of the
// wrong shape, a malformed query) through the real server, byte for byte: handlers forward them
// as errors, and each must still reach the client with its status, content type and text.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_server.h"

namespace drelva {
namespace {

using test::Headers;

// Each row is one request with the whole answer it must get. The checks are EXPECT, not ASSERT, so
// a wrong row does not hide the rows after it.
TEST(FrameworkAnswers, KeepTheirStatusAndBytesThroughTheRoutes) {
  test::TestServer srv;
  auto token = srv.guest_token();
  // The ids go into the paths below, so the folder and the page must exist before the table is
  // built. Every row expects a refusal, so no row should change what a later one finds.
  auto folder = srv.post_json("/api/folders", {{"name", "F"}}, token).json()["id"].get<std::string>();
  auto page = srv.post_json("/api/folders/" + folder + "/pages", {{"name", "P"}}, token).json()["id"].get<std::string>();
  // Carries no Content-Type: the first row sends valid JSON with these headers, so its 415 can
  // only come from the missing type. The DELETE and GET rows have no body and need just the token.
  Headers bearer{{"Authorization", "Bearer " + token}};
  Headers json_bearer{{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};

  struct Case {
    std::string method, path, body;
    Headers headers;
    int status;
    std::string text;
  };
  // Columns count from 1: `{"name":"A",` is 12 characters long, so the member name that never
  // comes is reported at column 13, and the empty body at column 1. A fault inside a value has its
  // path in front, as in `widgets[0]: `. The read-only row names a widget that was never made and
  // still expects 422, so the shape of the body is judged before the widget is looked for.
  const std::vector<Case> cases = {
      {"POST", "/api/folders", R"({"name":"A"})", bearer, 415,
       "Expected request with `Content-Type: application/json`"},
      {"POST", "/api/folders", R"({"name":"A",)", json_bearer, 400, "Failed to parse the request body as JSON: expected a member name at line 1, column 13"},
      {"POST", "/api/folders", "", json_bearer, 400, "Failed to parse the request body as JSON: expected a value at line 1, column 1"},
      {"POST", "/api/folders", R"({"color":"red"})", json_bearer, 422, R"(Failed to deserialize the JSON body into the target type: missing field `name`)"},
      {"POST", "/api/folders", R"({"name":"A","name":"B"})", json_bearer, 422, R"(Failed to deserialize the JSON body into the target type: duplicate field `name`)"},
      {"POST", "/api/folders", "[1]", json_bearer, 422, R"(Failed to deserialize the JSON body into the target type: invalid type: a sequence, expected a map)"},
      {"PUT", "/api/widgets/none/read-only", R"({"read_only":"yes"})", json_bearer, 422, R"(Failed to deserialize the JSON body into the target type: read_only: invalid type: a string, expected a boolean)"},
      {"PUT", "/api/pages/" + page + "/widgets/layout", R"({"widgets":[{"id":"w"}]})", json_bearer, 422, R"(Failed to deserialize the JSON body into the target type: widgets[0]: missing field `order_index`)"},
      {"PUT", "/api/pages/" + page + "/widgets/layout", R"({"widgets":null})", json_bearer, 422, R"(Failed to deserialize the JSON body into the target type: widgets: invalid type: null, expected a sequence)"},
      {"DELETE", "/api/folders/" + folder + "?force=yes", "", bearer, 400, R"(Failed to deserialize query string: force: provided string was not `true` or `false`)"},
      {"DELETE", "/api/folders/" + folder + "?force=true&force=true", "", bearer, 400, R"(Failed to deserialize query string: duplicate field `force`)"},
      {"GET", "/api/search/texts?q=x&limit=ten", "", bearer, 400, R"(Failed to deserialize query string: limit: invalid digit found in string)"},
      {"GET", "/api/documents?%zz", "", bearer, 400, R"(Failed to deserialize query string: invalid query string)"},
  };
  for (const auto& c : cases) {
    auto r = srv.request(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.text) << c.method << " " << c.path << " " << c.body;
    // Plain text even where the request was JSON.
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace drelva
