/*
 * Two parts: a plain HTTP client that opens a new connection for every request, and a server that
 * runs the backend on a thread of this process over a throw-away folder. The http_ functions and
 * status_unless_dropped share exchange() and differ in what they make of a failed connection. The
 * TestServer request helpers go through http_request to the bound port, while user_id and
 * make_user work on the open workspace's database directly and need a started server.
 */
#include "support/test_server.h"

#include <chrono>
#include <fstream>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "desktop/activation.h"
#include "auth/password.h"
#include "auth/tokens.h"
#include "db/query.h"
#include "desktop/secrets.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"

namespace drelva::test {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Compares exactly, which works because exchange() stores names in lower case. Of a repeated
// header the first value is returned.
std::optional<std::string> TestResponse::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return v;
  return std::nullopt;
}

// A body that doesn't parse fails the test and gives a null value, so the caller carries on.
ojson TestResponse::json() const {
  try {
    return ojson::parse(body);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "response body is not JSON (" << e.what() << "): " << body;
    return nullptr;
  }
}

namespace {
// Throws what the connection meets.
TestResponse exchange(unsigned short port, const std::string& method, const std::string& target,
                      const std::string& body, const Headers& headers) {
  TestResponse out;
  net::io_context ioc;
  net::ip::tcp::socket sock(ioc);
  sock.connect({net::ip::make_address("127.0.0.1"), port});
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  bool has_host = false;
  for (const auto& [k, v] : headers) {
    if (ascii_lower(k) == "host") has_host = true;
    // insert keeps repeated headers, where set would replace the earlier one.
    req.insert(k, v);
  }
  // A test may send its own Host, in any letter case; the default is added only when it didn't.
  if (!has_host) req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  // Replaces any Connection header the test gave: the socket serves this one exchange.
  req.set(bhttp::field::connection, "close");
  req.body() = body;
  // prepare_payload sets Content-Length from the body, so an empty POST still announces 0. A GET
  // without a body skips the call and announces nothing.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") req.prepare_payload();
  bhttp::write(sock, req);
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  // Beast's default body limit would make a large download fail.
  parser.body_limit(boost::none);
  // A HEAD answer may announce a length with no body behind it; without this the read would wait
  // for those bytes.
  if (method == "HEAD") parser.skip(true);
  bhttp::read(sock, buf, parser);
  auto& res = parser.get();
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) out.headers.emplace_back(ascii_lower(f.name_string()), std::string(f.value()));
  out.body = std::move(res.body());
  // The answer is complete by now, so an error from a peer that closed first is ignored.
  beast::error_code ec;
  sock.shutdown(net::ip::tcp::socket::shutdown_both, ec);
  return out;
}
}  // namespace

// With `failure` given, the error text goes there and the test decides; with null, a failed
// exchange fails the test. Both return a default response.
TestResponse http_attempt(unsigned short port, const std::string& method, const std::string& target,
                          const std::string& body, const Headers& headers, std::string* failure) {
  try {
    return exchange(port, method, target, body, headers);
  } catch (const std::exception& e) {
    if (failure) *failure = e.what();
    else ADD_FAILURE() << method << " " << target << " failed: " << e.what();
  }
  return {};
}

// 0, which is no HTTP status, stands for any failed exchange, a refused connection included, and
// the test doesn't fail for it.
int status_unless_dropped(unsigned short port, const std::string& method, const std::string& target,
                          const std::string& body, const Headers& headers) {
  try {
    return exchange(port, method, target, body, headers).status;
  } catch (const std::exception&) {
    return 0;
  }
}

TestResponse http_request(unsigned short port, const std::string& method, const std::string& target,
                          const std::string& body, const Headers& headers) {
  return http_attempt(port, method, target, body, headers, nullptr);
}

TestServer::TestServer() : TestServer(TestServerOptions{}) {}

// Prepares folders, secrets and registry before anything runs; with `opts.start` off, a test can
// still change the backend before it calls start(). The failure text and its mutex are held by
// shared pointers because the server thread uses them too.
TestServer::TestServer(TestServerOptions opts)
    : failure_(std::make_shared<std::optional<std::string>>()), failure_mutex_(std::make_shared<std::mutex>()) {
  root_ = fs::temp_directory_path() / ("drelva-test-" + new_uuid());
  data_dir_ = root_ / "data";
  config_dir_ = root_ / "config";
  fs::create_directories(data_dir_);
  fs::create_directories(config_dir_);

  backend_ = std::make_shared<Backend>();
  backend_->data_dir = data_dir_;
  backend_->config_dir = config_dir_;
  backend_->ollama_dir = data_dir_ / "ollama";
  backend_->sync_config.cloud_base_url = opts.cloud_base_url;
  backend_->ollama_process = std::make_shared<OllamaProcess>();
  backend_->dictation = std::make_shared<DictationState>();
  backend_->dictation->models_dir = data_dir_ / "whisper";
  auto secrets = std::make_shared<Secrets>();
  // token_for signs with the same constant, so its tokens match this server's secret.
  secrets->jwt_secret = kTestTokenSecret;
  secrets->api_key_secret = kTestApiKeySecret;
  backend_->secrets = secrets;
  backend_->registry = opts.registry ? *opts.registry : default_registry();
  if (auto saved = save_registry(backend_->registry, data_dir_); !saved)
    ADD_FAILURE() << "could not write workspaces.json: " << saved.error().message();
  if (opts.start) start();
}

// The thread is joined and the backend reference released before the folder is removed, so the
// server thread no longer uses the files.
TestServer::~TestServer() {
  stop();
  backend_->sync_task.reset();
  backend_.reset();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// Returns once the backend has published its port, has reported a failure, or 30 seconds have
// passed; the last two fail the test. Does nothing when a task exists.
void TestServer::start() {
  if (task_) return;
  // The thread captures its own shared references instead of `this`.
  auto b = backend_;
  auto failure = failure_;
  auto mu = failure_mutex_;
  task_.emplace([b, failure, mu](std::stop_token st) {
    auto r = serve_backend(*b, st, 0);
    if (!r) {
      std::lock_guard lock(*mu);
      *failure = r.error().message();
    }
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (backend_->bound_port.load() == 0) {
    // Checked on every pass so that a failed start is reported within milliseconds, not at the
    // deadline.
    if (this->failure()) {
      ADD_FAILURE() << "backend failed to start: " << *this->failure();
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "backend did not start listening";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Harmless when nothing runs, so a test may stop the server before the destructor does. Clearing
// `task_` lets start() launch a new thread.
void TestServer::stop() {
  if (!task_) return;
  task_->request_stop();
  task_->join();
  task_.reset();
}

std::optional<std::string> TestServer::failure() const {
  std::lock_guard lock(*failure_mutex_);
  return *failure_;
}

unsigned short TestServer::port() const { return backend_->bound_port.load(); }

std::string TestServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::shared_ptr<const AppState> TestServer::state() const { return current_workspace_state(*backend_); }

// Throws because there is no reference to return without an open workspace.
db::Pool& TestServer::pool() const {
  auto s = state();
  if (!s || !s->db) throw std::runtime_error("no workspace open");
  // The state keeps its pool alive while it is active; tests do not switch under a held ref.
  return *s->db;
}

TestResponse TestServer::request(const std::string& method, const std::string& path, const std::string& body,
                                 const Headers& headers) {
  return http_request(port(), method, path, body, headers);
}

namespace {
// An empty token leaves the header out altogether, which makes the request an anonymous one.
Headers auth_headers(const std::string& token) {
  Headers h;
  if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
  return h;
}
}  // namespace

TestResponse TestServer::get(const std::string& path, const std::string& token) {
  return request("GET", path, "", auth_headers(token));
}

TestResponse TestServer::del(const std::string& path, const std::string& token) {
  return request("DELETE", path, "", auth_headers(token));
}

// The body is always sent as JSON text: a null value goes out as the four characters "null".
TestResponse TestServer::send_json(const std::string& method, const std::string& path, const ojson& body,
                                   const std::string& token) {
  Headers h = auth_headers(token);
  h.emplace_back("Content-Type", "application/json");
  return request(method, path, body.dump(), h);
}

TestResponse TestServer::post_json(const std::string& path, const ojson& body, const std::string& token) {
  return send_json("POST", path, body, token);
}

TestResponse TestServer::put_json(const std::string& path, const ojson& body, const std::string& token) {
  return send_json("PUT", path, body, token);
}

TestResponse TestServer::patch_json(const std::string& path, const ojson& body, const std::string& token) {
  return send_json("PATCH", path, body, token);
}

// Fails the test and returns an empty id when the lookup fails.
std::string TestServer::user_id(const std::string& username) {
  auto conn = pool().get();
  if (!conn) {
    ADD_FAILURE() << conn.error().message();
    return {};
  }
  auto id = db::query_one(conn->db(), "SELECT id FROM users WHERE username = $1",
                          [](const db::Row& r) { return r.text("id"); }, username);
  if (!id) {
    ADD_FAILURE() << "no user " << username << ": " << id.error().message();
    return {};
  }
  return *id;
}

// Signs a token directly, without a login request and without checking that the user exists.
std::string TestServer::token_for(const std::string& uid, const std::string& username) {
  auto t = create_token(kTestTokenSecret, uid, username, std::nullopt);
  return t ? *t : std::string();
}

std::string TestServer::guest_token() { return token_for(user_id("guest"), "guest"); }

// Inserts the user straight into the database instead of going through the API, and returns a
// token, not the id; user_id(username) gives that. The password is hashed first, so a failure
// there leaves the database untouched. Any failure fails the test and returns an empty string.
std::string TestServer::make_user(const std::string& username, const std::string& password) {
  auto hash = hash_password(password);
  if (!hash) {
    ADD_FAILURE() << hash.error().message();
    return {};
  }
  std::string id = new_uuid();
  auto conn = pool().get();
  if (!conn) {
    ADD_FAILURE() << conn.error().message();
    return {};
  }
  auto ins = db::exec(conn->db(), "INSERT INTO users (id, username, password_hash, created_at) VALUES ($1, $2, $3, $4)",
                      id, username, *hash, now_rfc3339());
  if (!ins) {
    ADD_FAILURE() << "could not insert user " << username << ": " << ins.error().message();
    return {};
  }
  return token_for(id, username);
}

}  // namespace drelva::test
