#pragma once
// A running Drelva backend for HTTP tests: a temporary data folder with the default workspace,
// fixed secrets, the real server on an ephemeral loopback port, and a tiny synchronous client.
//
//   drelva::test::TestServer srv;                       // started, default workspace active
//   auto token = srv.guest_token();                      // valid session of "guest"
//   auto r = srv.post_json("/api/folders", {{"name", "A"}}, token);
//   EXPECT_EQ(r.status, 200);
//   auto body = r.json();                                // parsed (nlohmann ordered_json)
//   auto alice = srv.make_user("alice", "pw12345678");   // inserts the row, returns a token
//   auto conn = srv.pool().get();                        // SQL fixtures on the workspace database
//   db::exec(conn->db(), "UPDATE ...", ...);
//
// request() sends the method, path and body as given, with Host 127.0.0.1:<port> unless the
// headers name another; one connection per request. Routes of features still being built can be
// installed for a test through routes::set_extra_routes before constructing the server (call
// set_extra_routes({}) afterwards).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/backend.h"
#include "db/pool.h"
#include "domain/state.h"
#include "util/json.h"

namespace drelva::test {

inline constexpr const char* kTestTokenSecret = "test-token-secret-0123456789";
// Base64 of 32 bytes.
inline constexpr const char* kTestApiKeySecret = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

using Headers = std::vector<std::pair<std::string, std::string>>;

struct TestResponse {
  int status = 0;
  Headers headers;  // names lower-cased, in order
  std::string body;

  std::optional<std::string> header(std::string_view lower_name) const;
  // The body parsed as JSON (a parse failure fails the calling test and gives null).
  ojson json() const;
};

struct TestServerOptions {
  // Written to workspaces.json before start; the default registry when absent.
  std::optional<Registry> registry;
  // Start the backend in the constructor.
  bool start = true;
  // A sync.toml cloud address.
  std::optional<std::string> cloud_base_url;
};

class TestServer {
 public:
  TestServer();
  explicit TestServer(TestServerOptions opts);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Starts the backend task and waits until it listens (or fails the test).
  void start();
  void stop();

  Backend& backend() { return *backend_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  unsigned short port() const;
  std::string base_url() const;
  // The active workspace's state and pool.
  std::shared_ptr<const AppState> state() const;
  db::Pool& pool() const;

  TestResponse request(const std::string& method, const std::string& path, const std::string& body = "",
                       const Headers& headers = {});
  TestResponse get(const std::string& path, const std::string& token = "");
  TestResponse del(const std::string& path, const std::string& token = "");
  TestResponse post_json(const std::string& path, const ojson& body, const std::string& token = "");
  TestResponse put_json(const std::string& path, const ojson& body, const std::string& token = "");
  TestResponse patch_json(const std::string& path, const ojson& body, const std::string& token = "");

  // A valid session token for the built-in guest user.
  std::string guest_token();
  // Inserts a user with an Argon2id hash of `password` and returns a session token for it.
  std::string make_user(const std::string& username, const std::string& password = "password123");
  std::string user_id(const std::string& username);
  std::string token_for(const std::string& user_id, const std::string& username);

  // The backend task's failure, once it stopped with one.
  std::optional<std::string> failure() const;

 private:
  TestResponse send_json(const std::string& method, const std::string& path, const ojson& body,
                         const std::string& token);

  std::filesystem::path root_, data_dir_, config_dir_;
  std::shared_ptr<Backend> backend_;
  std::optional<std::jthread> task_;
  std::shared_ptr<std::optional<std::string>> failure_;
  std::shared_ptr<std::mutex> failure_mutex_;
};

// One HTTP/1.1 request to 127.0.0.1:port (Host header added unless given). Reads the whole
// reply; a HEAD reply has no body.
TestResponse http_request(unsigned short port, const std::string& method, const std::string& target,
                          const std::string& body = "", const Headers& headers = {});
// The same where the server may close with no answer (a stopping one): status 0 then, and what
// went wrong in `failure`, instead of a test failure.
TestResponse http_attempt(unsigned short port, const std::string& method, const std::string& target,
                          const std::string& body, const Headers& headers, std::string* failure);
// The status of the reply to the same request, or 0 when the connection closes with none (an
// application that ends while it handles the request).
int status_unless_dropped(unsigned short port, const std::string& method, const std::string& target,
                          const std::string& body = "", const Headers& headers = {});

}  // namespace drelva::test
