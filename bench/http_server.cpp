// A backend for the HTTP load comparison (run by bench/http_wrk.sh): a temporary data folder,
// the real server on an ephemeral port, and two probe routes next to the route table:
//   GET /api/bench/noop   public, does no work
//   GET /api/bench/auth   signed in: the authentication step (token check and user look-up)
// Prints "port=<port>" and "token=<guest token>" on standard output, then serves until killed
// or until standard input closes.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "activation.h"
#include "auth/tokens.h"
#include "backend.h"
#include "db/query.h"
#include "routes/mod.h"
#include "secrets.h"
#include "state.h"
#include "util/ids.h"

using namespace drelva;

int main() {
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("drelva-bench-" + new_uuid());
  fs::create_directories(root / "data");
  fs::create_directories(root / "config");

  routes::set_extra_routes([](http::Router& r, const std::shared_ptr<const AppState>&) {
    r.add("GET", "/api/bench/noop", http::Access::Public, [](http::Ctx&) { return http::Response::text(200, "ok"); });
    r.add("GET", "/api/bench/auth", http::Access::SignedIn,
          [](http::Ctx& ctx) { return http::Response::text(200, ctx.user().username); });
  });

  auto b = std::make_shared<Backend>();
  b->data_dir = root / "data";
  b->config_dir = root / "config";
  b->ollama_dir = b->data_dir / "ollama";
  b->ollama_process = std::make_shared<OllamaProcess>();
  b->dictation = std::make_shared<DictationState>();
  auto secrets = std::make_shared<Secrets>();
  secrets->jwt_secret = "bench-secret";
  secrets->api_key_secret = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
  b->secrets = secrets;
  b->registry = default_registry();
  (void)save_registry(b->registry, b->data_dir);

  std::jthread task([b](std::stop_token st) {
    auto r = serve_backend(*b, st, 0);
    if (!r) std::cerr << r.error() << std::endl;
  });
  while (b->bound_port.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::string guest_id;
  {
    auto state = current_workspace_state(*b);
    auto conn = state->db->get();
    if (conn) {
      auto id = db::query_one(conn->db(), "SELECT id FROM users WHERE username = 'guest'",
                              [](const db::Row& r) { return r.text("id"); });
      if (id) guest_id = *id;
    }
  }
  auto token = create_token("bench-secret", guest_id, "guest", std::nullopt);
  std::cout << "port=" << b->bound_port.load() << "\ntoken=" << token.value_or("") << std::endl;

  // Serve until standard input closes.
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  task.request_stop();
  task.join();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
