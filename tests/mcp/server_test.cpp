// The JSON-RPC endpoint and the token routes through the real server.
#include "mcp/server.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/log.h"
#include "db/open.h"
#include "db/query.h"
#include "mcp/catalogue.h"
#include "mcp/token_index.h"
#include "mcp/tokens.h"
#include "mcp/tools.h"
#include "support/test_server.h"
#include "util/ids.h"
#include "desktop/workspaces.h"

namespace drelva::mcp {
namespace {

using test::Headers;
using test::TestResponse;
using test::TestServer;

// A fresh instance is built for each test, so tokens, settings and users made in one never reach
// the next. Two kinds of credential are in play: the session token opens the /api routes, and the
// access token made there opens /mcp.
class McpEndpoint : public ::testing::Test {
 protected:
  // Must be declared before `session`, because members are initialised in that order and the
  // session comes from the running server.
  TestServer srv;
  std::string session = srv.guest_token();

  // Returns the access token itself, which has to be kept from this reply because the connection
  // list does not repeat it. EXPECT is used because a fatal assertion cannot be placed in a
  // function that returns a value.
  std::string new_token(const std::string& session_token, const std::string& name = "laptop") {
    auto r = srv.post_json("/api/mcp/tokens", ojson{{"name", name}}, session_token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["token"].get<std::string>();
  }
  // Sends the header value exactly as given, so tests can try malformed forms; an empty optional
  // leaves the header out altogether.
  TestResponse post(const std::string& body, std::optional<std::string> authorization) {
    Headers h = {{"Content-Type", "application/json"}};
    if (authorization) h.push_back({"Authorization", *authorization});
    return srv.request("POST", "/mcp", body, h);
  }
  TestResponse rpc(const std::string& body, const std::string& token) { return post(body, "Bearer " + token); }
};

TEST_F(McpEndpoint, Unauthorized) {
  std::string token = new_token(session);
  struct Case {
    std::optional<std::string> auth;
    bool invalid_token;
  };
  // The challenge tells two situations apart. Without a readable bearer credential it names only
  // the realm; with one that is well formed but unknown it adds invalid_token. A different scheme,
  // lowercase "bearer", a tab as separator or a non-ASCII byte count as no credential, even though
  // the token inside is valid.
  const Case cases[] = {
      {std::nullopt, false},
      {"bearer " + token, false},
      {"Basic " + token, false},
      {"Bearer\t" + token, false},
      {"Bearer " + token + "\xc3\xa9", false},  // not visible ASCII
      {"Bearer drl_nope", true},
      {"Bearer ", false},  // the trailing blank is not part of the header value
      {"Bearer  ", false},
      {"Bearer x", true},
  };
  for (const auto& c : cases) {
    auto r = post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", c.auth);
    EXPECT_EQ(r.status, 401) << c.auth.value_or("(none)");
    EXPECT_EQ(r.body, R"({"error":"a Drelva access token is required"})");
    EXPECT_EQ(r.header("www-authenticate").value_or(""),
              c.invalid_token ? R"(Bearer realm="Drelva", error="invalid_token")" : R"(Bearer realm="Drelva")")
        << c.auth.value_or("(none)");
  }
  // blanks around the token are ignored
  auto r = post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "Bearer   " + token + "  ");
  // Guards the other side of the table: the same token is accepted here, so the refusals above
  // come from the header's form and not from a bad token.
  EXPECT_EQ(r.status, 200);
  // a notification still needs a token
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt).status, 401);
}

TEST_F(McpEndpoint, RepliesAndErrors) {
  std::string token = new_token(session);
  struct Case {
    const char* body;
    const char* reply;
  };
  // The id is echoed as it came, whether string, null, fraction or object, and a missing `jsonrpc`
  // member is accepted. An explicit null id still makes a request that gets an answer; only a body
  // without an id is a notification. Failures fall into two groups: a missing tool name is a
  // protocol error, while an unknown tool or a missing argument is a normal result with isError
  // set. A repeated key counts as a parse error, so neither 9 nor 10 is echoed.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"id":"s","method":"ping","params":{"x":1}})", R"({"jsonrpc":"2.0","id":"s","result":{}})"},
      {R"({"id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"id":{"b":1,"a":[2]},"method":"ping"})", R"({"jsonrpc":"2.0","id":{"b":1,"a":[2]},"result":{}})"},
      {R"({"id":1.5,"method":"ping"})", R"({"jsonrpc":"2.0","id":1.5,"result":{}})"},
      {R"({"id":3,"method":"prompts/list"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: prompts/list"}})"},
      {R"({"id":3,"method":"tools/call","params":{"name":5}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"missing tool name"}})"},
      {R"({"id":3,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"missing tool name"}})"},
      {R"({"id":4,"method":"tools/call","params":{"name":"Search","arguments":{"query":"x"}}})",
       R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"unknown tool: Search"}],"isError":true}})"},
      {R"({"id":4,"method":"tools/call","params":{"name":"search"}})",
       R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"`query` is required"}],"isError":true}})"},
      // parse errors and method-less bodies answer with id null, whatever id they had
      {R"({"id":9,"method":)", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {R"({"id":9,"method":"ping","id":10})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {R"([{"id":1,"method":"ping"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"expected one JSON-RPC request"}})"},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"expected one JSON-RPC request"}})"},
      {R"({"id":1,"method":5})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"expected one JSON-RPC request"}})"},
      {"42", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"expected one JSON-RPC request"}})"},
  };
  for (const auto& c : cases) {
    auto r = rpc(c.body, token);
    // Protocol errors also travel with status 200; the failure is told by the body alone.
    EXPECT_EQ(r.status, 200) << c.body;
    // Compares raw text, so member order and the absence of spaces are part of what is checked.
    EXPECT_EQ(r.body, c.reply) << c.body;
    EXPECT_EQ(r.header("content-type").value_or(""), "application/json") << c.body;
  }
  // notifications answer 202 with nothing, whatever the method
  for (auto body : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                    R"({"method":"tools/call","params":{"name":"create_folder","arguments":{"name":"x"}}})",
                    R"({"method":"nonsense"})"}) {
    // The second body is a tool call that would return a result if it had an id; without one,
    // nothing is sent back.
    auto r = rpc(body, token);
    EXPECT_EQ(r.status, 202) << body;
    EXPECT_EQ(r.body, "") << body;
  }
}

TEST_F(McpEndpoint, InitializeAndToolList) {
  std::string token = new_token(session);
  struct Case {
    const char* params;
    const char* version;
  };
  // A protocol version the server knows is echoed back. An unknown one, a number in place of a
  // string or no params at all gets the server's own default, so the client can decide whether to
  // go on instead of receiving an error.
  const Case cases[] = {
      {R"(,"params":{"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"(,"params":{"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"(,"params":{"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"(,"params":{"protocolVersion":"2099-01-01"})", "2025-06-18"},
      {R"(,"params":{"protocolVersion":20250326})", "2025-06-18"},
      {"", "2025-06-18"},
  };
  for (const auto& c : cases) {
    // The literal leaves the object open. Each non-empty `params` brings its own leading comma,
    // and the brace added last closes the request, so the empty case is valid JSON too.
    auto r = rpc(std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize")") + c.params + "}", token);
    ASSERT_EQ(r.status, 200);
    // MCP over stdio separates messages with newlines, so a reply on a single line can be passed
    // on without being reformatted.
    EXPECT_EQ(r.body.find('\n'), std::string::npos);
    ojson res = r.json()["result"];
    EXPECT_EQ(res["protocolVersion"], c.version) << c.params;
    // The parsed object keeps the order in which members arrived, so comparing this list checks
    // their order as well as their presence.
    std::vector<std::string> keys;
    for (auto it = res.begin(); it != res.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"protocolVersion", "capabilities", "serverInfo", "instructions"}));
    EXPECT_EQ(res["capabilities"].dump(), R"({"tools":{"listChanged":false}})");
    EXPECT_EQ(res["serverInfo"].dump(), R"({"name":"drelva","title":"Drelva","version":"1.0.0"})");
    // The SDK test expects the same length, so a change to the instructions text has to be made in
    // both places.
    EXPECT_EQ(res["instructions"].get<std::string>().size(), 825u);
  }
  auto list = rpc(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", token);
  ASSERT_EQ(list.status, 200);
  ojson tools = list.json()["result"]["tools"];
  // The count is fixed apart from the comparison below, which would still hold if a tool were lost
  // from the definitions themselves.
  EXPECT_EQ(tools.size(), 18u);
  EXPECT_EQ(tools, tool_definitions());
  // Two requests must give identical bytes, so the order of tools and of their members cannot vary
  // between calls.
  EXPECT_EQ(list.body, rpc(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", token).body);
}

TEST_F(McpEndpoint, MethodNotAllowedAndSwitch) {
  // These requests carry no token and still get 405 with the Allow header, so the method is judged
  // before the credentials.
  for (auto m : {"GET", "DELETE"}) {
    auto r = srv.request(m, "/mcp");
    EXPECT_EQ(r.status, 405) << m;
    EXPECT_EQ(r.header("allow").value_or(""), "POST");
    EXPECT_EQ(r.body, "");
  }
  std::string token = new_token(session);
  auto get = srv.get("/api/mcp/settings", session);
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(get.json()["enabled"], true);
  // Checks that `enabled` is written first in the object.
  EXPECT_EQ(get.json().begin().key(), "enabled");
  EXPECT_TRUE(get.json()["bridge_command"].is_string());

  auto off = srv.put_json("/api/mcp/settings", ojson{{"enabled", false}}, session);
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(off.json()["enabled"], false);
  // Reads the setting back with a separate request, since the reply to the PUT could merely repeat
  // what was sent.
  EXPECT_EQ(srv.get("/api/mcp/settings", session).json()["enabled"], false);
  // switched off: 503 before anything else, even without a token; the user asked for it, so the
  // log notes it at info rather than as a failure
  log::init("info", true);
  // Capturing begins after logging is set to info level and ends before it is set back, so the
  // refusal line is written while both are in force. At a stricter level the line would be missing
  // and the search below would fail.
  testing::internal::CaptureStdout();
  // With and without a token the answer is the same 503, which shows that the switch is tested
  // before the credentials.
  for (auto auth : {std::optional<std::string>("Bearer " + token), std::optional<std::string>()}) {
    auto r = post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", auth);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body,
              "{\"error\":\"the Claude connector is turned off in Drelva (account menu \u2192 Connect Claude)\"}");
  }
  auto logged = testing::internal::GetCapturedStdout();
  log::init("", true);
  EXPECT_NE(logged.find(" INFO ts_drelva_lib::server: refused as asked method=POST path=/mcp status=503"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("ERROR"), std::string::npos) << logged;
  // A string in place of a boolean is refused as 422, not read as true or false.
  EXPECT_EQ(srv.put_json("/api/mcp/settings", ojson{{"enabled", "no"}}, session).status, 422);
  EXPECT_EQ(srv.put_json("/api/mcp/settings", ojson{{"enabled", true}}, session).status, 200);
  // The token was made before the connector was switched off and works again afterwards, so
  // switching off suspends tokens without revoking them.
  EXPECT_EQ(rpc(R"({"id":1,"method":"ping"})", token).status, 200);
  // Even reading the settings needs a session.
  EXPECT_EQ(srv.get("/api/mcp/settings").status, 401);
}

TEST_F(McpEndpoint, TokensAndConnections) {
  auto empty = srv.get("/api/mcp/connections", session);
  ASSERT_EQ(empty.status, 200);
  // Doubled braces are how fmt writes literal ones; the single pair takes the port, which is known
  // only once the server is running.
  EXPECT_EQ(empty.body, fmt::format(R"({{"mcp_url":"http://127.0.0.1:{}/mcp","connections":[]}})", srv.port()));

  // A name that is blank after trimming is well-formed input with a bad value, hence 400. The next
  // cases differ: a body without the `name` field does not fit the expected shape and gives 422,
  // and a request without a session gives 401.
  EXPECT_EQ(srv.post_json("/api/mcp/tokens", ojson{{"name", " \t "}}, session).status, 400);
  EXPECT_EQ(srv.post_json("/api/mcp/tokens", ojson{{"name", " \t "}}, session).body, R"({"error":"name is required"})");
  EXPECT_EQ(srv.post_json("/api/mcp/tokens", ojson{{"label", "x"}}, session).status, 422);
  EXPECT_EQ(srv.post_json("/api/mcp/tokens", ojson{{"name", "x"}}).status, 401);

  auto first = srv.post_json("/api/mcp/tokens", ojson{{"name", "  Laptop  "}}, session);
  ASSERT_EQ(first.status, 200);
  ojson f = first.json();
  EXPECT_EQ(f.begin().key(), "id");
  std::string token = f["token"];
  EXPECT_EQ(token.size(), 47u);
  // Reuses the name the first token has after trimming. Both are kept, so names are labels and not
  // unique; later steps rely on this to show that revoking goes by id.
  std::string second_token = new_token(session, "Laptop");

  auto list = srv.get("/api/mcp/connections", session).json();
  ASSERT_EQ(list["connections"].size(), 2u);
  // The first token made is at index 1 from here on, because the second was added in front of it.
  EXPECT_EQ(list["connections"][1]["id"], f["id"]);  // newest first
  EXPECT_EQ(list["connections"][1]["name"], "Laptop");
  EXPECT_EQ(list["connections"][1]["kind"], "personal");
  EXPECT_TRUE(list["connections"][1]["last_used_at"].is_null());
  std::vector<std::string> keys;
  for (auto it = list["connections"][0].begin(); it != list["connections"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "name", "created_at", "last_used_at"}));
  // The list must reveal neither the token nor its stored hash; the token is shown once, in the
  // reply that creates it.
  EXPECT_EQ(list.dump().find(token), std::string::npos);
  EXPECT_EQ(list.dump().find(hash_token(token)), std::string::npos);

  // use records the time; only the hash is stored
  ASSERT_EQ(rpc(R"({"id":1,"method":"ping"})", token).status, 200);
  list = srv.get("/api/mcp/connections", session).json();
  // Using one token stamps that token alone, although both belong to the same user and share a
  // name.
  EXPECT_TRUE(list["connections"][1]["last_used_at"].is_string());
  EXPECT_TRUE(list["connections"][0]["last_used_at"].is_null());
  {
    // The braces give the borrowed connection back before the next request reaches the server.
    auto conn = srv.pool().get();
    auto stored = db::query_one<std::string>(conn->db(), "SELECT token_hash FROM mcp_tokens WHERE id = $1",
                                             [](const db::Row& r) { return r.text("token_hash"); },
                                             f["id"].get<std::string>());
    // Reads the row directly and compares it with the hash of the token, since no route returns
    // that column.
    EXPECT_EQ(stored.value(), hash_token(token));
  }

  // another user sees none of them and cannot revoke them
  std::string alice = srv.make_user("alice");
  EXPECT_EQ(srv.get("/api/mcp/connections", alice).json()["connections"].size(), 0u);
  auto other = srv.del("/api/mcp/connections/" + f["id"].get<std::string>(), alice);
  // The answer is the same 404 as for an id that does not exist, so it does not tell another user
  // that the connection is there. The ping below confirms that the attempt left the token working.
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, R"({"error":"connection not found"})");
  EXPECT_EQ(rpc(R"({"id":1,"method":"ping"})", token).status, 200);

  auto gone = srv.del("/api/mcp/connections/" + f["id"].get<std::string>(), session);
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, R"({"deleted":true})");
  // Revoking takes effect on the very next request, and the other token of the same name keeps
  // working.
  EXPECT_EQ(rpc(R"({"id":1,"method":"ping"})", token).status, 401);
  EXPECT_EQ(rpc(R"({"id":1,"method":"ping"})", second_token).status, 200);
  // Deleting a second time reports 404, so the call is not silently repeatable.
  EXPECT_EQ(srv.del("/api/mcp/connections/" + f["id"].get<std::string>(), session).status, 404);
}

TEST_F(McpEndpoint, ForeignHostAndOrigin) {
  std::string token = new_token(session);
  const std::string body = R"({"id":1,"method":"ping"})";
  Headers base = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
  // Each copy differs from the accepted request in a single header. The token is valid in both, so
  // the 403 comes from the host or the origin alone.
  Headers host = base, origin = base;
  host.push_back({"Host", "attacker.example:" + std::to_string(srv.port())});
  origin.push_back({"Origin", "http://attacker.example"});
  for (const auto& h : {host, origin}) {
    auto r = srv.request("POST", "/mcp", body, h);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"error":"this origin may not use the local API"})");
  }
  Headers local = base;
  // The control case: localhost with the right port is accepted, so an explicit Host header is not
  // refused as such.
  local.push_back({"Host", "localhost:" + std::to_string(srv.port())});
  EXPECT_EQ(srv.request("POST", "/mcp", body, local).status, 200);
}

TEST_F(McpEndpoint, Expiry) {
  std::string token = new_token(session);
  struct Case {
    std::optional<std::string> expires_at;
    int status;
  };
  // An expiry that cannot be read as a time counts as expired, so damaged data refuses access
  // instead of granting it forever. Only a null expiry means that the token has no end.
  const Case cases[] = {
      {"2000-01-01T00:00:00+00:00", 401},
      {"yesterday", 401},
      {"2999-01-01T00:00:00Z", 200},
      {std::nullopt, 200},
  };
  for (const auto& c : cases) {
    {
      auto conn = srv.pool().get();
      // Without a WHERE clause this changes every row, which is fine here because the test made
      // just one token. An empty optional is stored as NULL, which is what clears the expiry in
      // the last case.
      ASSERT_TRUE(db::exec(conn->db(), "UPDATE mcp_tokens SET expires_at = $1", c.expires_at));
    }
    auto r = rpc(R"({"id":1,"method":"ping"})", token);
    EXPECT_EQ(r.status, c.status) << c.expires_at.value_or("(none)");
  }
  // Calls the check directly, adding the empty string, which counts as expired like other
  // unreadable text.
  EXPECT_TRUE(token_expired(std::string("2000-01-01T00:00:00Z")));
  EXPECT_TRUE(token_expired(std::string("")));
  EXPECT_FALSE(token_expired(std::nullopt));
}

// Maps the user id behind a token to the identity that tools act as. A token can outlast its
// account, so a well-formed id without a user has to give an unauthorized error and not an
// identity without a name.
TEST_F(McpEndpoint, ToolUserIsTheTokensAccount) {
  auto st = srv.state();
  auto guest = tool_user(*st, srv.user_id("guest"));
  ASSERT_TRUE(guest);
  EXPECT_EQ(guest->sub, srv.user_id("guest"));
  EXPECT_EQ(guest->username, "guest");
  auto gone = tool_user(*st, "3f1c2a9e-0000-4000-8000-000000000000");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), AppError::unauthorized("the token's account no longer exists"));
}

// A token made in another workspace works here, as the local user of the same name or as guest.
TEST(McpEndpointWorkspaces, TokenFromAnotherWorkspace) {
  // Kept in a variable because the id is needed twice: in the registry handed to the server and in
  // the path of the database opened below.
  std::string other_id = new_uuid();
  Registry reg = default_registry();
  reg.workspaces.push_back(WorkspaceEntry{other_id, "Other", "2026-01-01T00:00:00+00:00", std::nullopt});
  TestServer srv(test::TestServerOptions{reg, true, std::nullopt});

  auto path = workspace_db_path(srv.data_dir(), other_id).value();
  // Opened through the program's own function, so the users and token tables exist before the
  // inserts. This pool is separate from the server's.
  auto other = db::open_workspace_db(path);
  ASSERT_TRUE(other) << other.error().message();
  // Adds a user and one token straight into the other database, storing the hash and returning the
  // token itself, as the caller needs it for the header. The connection is released when the
  // lambda returns, so the next call can borrow one again.
  auto add = [&](const std::string& username, std::optional<std::string> expires) {
    auto conn = (*other)->get();
    std::string uid = new_uuid();
    EXPECT_TRUE(db::exec(conn->db(),
                         "INSERT INTO users (id, username, password_hash, created_at) VALUES ($1, $2, 'x', $3)", uid,
                         username, std::string("2026-01-01T00:00:00+00:00")));
    std::string token = generate_mcp_token();
    EXPECT_TRUE(db::exec(conn->db(),
                         "INSERT INTO mcp_tokens (id, user_id, kind, name, token_hash, expires_at, created_at) "
                         "VALUES ($1, $2, 'personal', 'n', $3, $4, $5)",
                         new_uuid(), uid, hash_token(token), expires, std::string("2026-01-01T00:00:00+00:00")));
    return token;
  };
  std::string bob_token = add("bob", std::nullopt);
  std::string carol_token = add("carol", std::nullopt);
  std::string dave_token = add("dave", "2001-01-01T00:00:00+00:00");
  // Only bob gets a local account. The three tokens therefore cover a matching name, a name
  // unknown here and an expired token.
  srv.make_user("bob");

  auto st = srv.state();
  // The result is the local bob's id, not the one stored beside the token. Carol has no account
  // here and becomes guest. Dave's lookup succeeds but holds no user, so an expired token is an
  // ordinary answer and not a failure of the search.
  EXPECT_EQ(resolve_token_user(*st, bob_token).value(), srv.user_id("bob"));
  EXPECT_EQ(resolve_token_user(*st, carol_token).value(), srv.user_id("guest"));
  EXPECT_EQ(resolve_token_user(*st, dave_token).value(), std::nullopt);

  Headers h = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + carol_token}};
  EXPECT_EQ(srv.request("POST", "/mcp", R"({"id":1,"method":"ping"})", h).status, 200);
  // Index 1 is the Authorization header, by its position in the list above.
  h[1].second = "Bearer " + dave_token;
  EXPECT_EQ(srv.request("POST", "/mcp", R"({"id":1,"method":"ping"})", h).status, 401);

  // nothing is written to the other workspace
  auto conn = (*other)->get();
  // Carol's token was accepted over HTTP just before, so a missing timestamp here shows that using
  // a token leaves its home database untouched. In the token's own workspace the same request
  // would have recorded the time.
  EXPECT_FALSE(db::exists(conn->db(), "SELECT 1 FROM mcp_tokens WHERE last_used_at IS NOT NULL").value());
}

// An unknown token is not looked up by opening every other workspace: each workspace's tokens
// are read once and again only when its file changed, with the same answers as a full search.
TEST(McpEndpointWorkspaces, AnUnknownTokenReadsOnlyWorkspacesThatChanged) {
  Registry reg = default_registry();
  for (int i = 0; i < 8; ++i)
    reg.workspaces.push_back(WorkspaceEntry{new_uuid(), fmt::format("W{}", i), "2026-01-01T00:00:00+00:00", std::nullopt});
  TestServer srv(test::TestServerOptions{reg, true, std::nullopt});
  std::vector<std::shared_ptr<db::Pool>> others;
  // Skips the first entry and the last. If the default registry holds one workspace, there are
  // nine in all and i runs from 1 to 7. Writing i + 1 < size avoids subtracting from an unsigned
  // size. The last workspace stays without a file until the end of the test.
  for (size_t i = 1; i + 1 < reg.workspaces.size(); ++i) {
    auto opened = db::open_workspace_db(workspace_db_path(srv.data_dir(), reg.workspaces[i].id).value());
    ASSERT_TRUE(opened) << opened.error().message();
    // Keeps the pools open, so later steps can change a workspace's file while the server is
    // running.
    others.push_back(*opened);
  }
  auto ping = [&](const std::string& token) {
    Headers h = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
    return srv.request("POST", "/mcp", R"({"id":1,"method":"ping"})", h).status;
  };
  const std::string unknown = generate_mcp_token();
  EXPECT_EQ(ping(unknown), 401);
  // Taken after the first refusal, which may have had to read every workspace once. From here on,
  // any growth means that a file was read again.
  const auto after_first = token_index_reads();
  // Each round uses a new token, so remembering a refused token would not be enough to pass; the
  // index itself has to answer.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ping(generate_mcp_token()), 401);
  EXPECT_EQ(token_index_reads(), after_first) << "unchanged workspaces were read again";

  // A token added in one workspace afterwards is found, and only that workspace is read again.
  const std::string token = generate_mcp_token();
  const std::string token_id = new_uuid();
  {
    // Writes through the test's own pool, so the server is not told and has to notice the change
    // from the file.
    auto conn = others[4]->get();
    ASSERT_TRUE(db::exec(conn->db(),
                         "INSERT INTO users (id, username, password_hash, created_at) VALUES ('u1', 'erin', 'x', $1)",
                         std::string("2026-01-01T00:00:00+00:00")));
    ASSERT_TRUE(db::exec(conn->db(),
                         "INSERT INTO mcp_tokens (id, user_id, kind, name, token_hash, created_at) "
                         "VALUES ($1, 'u1', 'personal', 'n', $2, $3)",
                         token_id, hash_token(token), std::string("2026-01-01T00:00:00+00:00")));
  }
  EXPECT_EQ(ping(token), 200);
  // The bound of 2 allows one read beyond the changed workspace, yet fails if all of them were
  // read again. The counter only needs to be compared with its earlier value, as it may not start
  // at zero.
  EXPECT_LE(token_index_reads() - after_first, 2u);
  // After the index has been refreshed, the token refused at the start must still be refused.
  EXPECT_EQ(ping(unknown), 401);

  // Revoked there: refused again.
  {
    auto conn = others[4]->get();
    // Removing the row changes the file again. The index still holds this token from the accepted
    // ping, so without another read it would go on being accepted.
    ASSERT_TRUE(db::exec(conn->db(), "DELETE FROM mcp_tokens WHERE id = $1", token_id));
  }
  EXPECT_EQ(ping(token), 401);

  // The last one not opened since before tokens came in: its file has no token table, which
  // holds no token rather than failing every check.
  {
    const auto old = workspace_db_path(srv.data_dir(), reg.workspaces.back().id).value();
    // The workspace was never opened in this test, so its directory may not exist, and SQLite
    // creates a file but not the folders above it.
    std::filesystem::create_directories(old.parent_path());
    // The database is a temporary object, closed at the end of this statement, so the file is
    // complete before the next request looks at it.
    SQLite::Database(old.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE).exec("CREATE TABLE pages (id TEXT)");
  }
  // Asks with a new token and then with the earlier one. Both must get a plain 401, showing that a
  // workspace that cannot be searched for tokens does not turn the check into a server error.
  EXPECT_EQ(ping(generate_mcp_token()), 401);
  EXPECT_EQ(ping(unknown), 401);
}

}  // namespace
}  // namespace drelva::mcp
