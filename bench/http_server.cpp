// A backend for the HTTP load comparison (run by bench/http_wrk.sh): a temporary data folder,
// the real server on an ephemeral port, and two probe routes next to the route table:
//   GET /api/bench/noop   public, does no work
//   GET /api/bench/auth   signed in: the authentication step (token check and user look-up)
//   GET /api/bench/static/BYTES   public, a JSON reply of BYTES spaces made without work
// The guest owns 1,000 pages in 100 folders; the first page holds 20 widgets (half of them texts).
// Prints "port=<port>", "token=<guest token>", "user=<guest id>" and "page=<page with widgets>"
// on standard output, then serves until killed or until standard input closes.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "bench_backend.h"
#include "desktop/activation.h"
#include "auth/tokens.h"
#include "desktop/backend.h"
#include "db/query.h"
#include "routes/mod.h"
#include "desktop/secrets.h"
#include "domain/state.h"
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
    // A floor for a route's throughput that is not the connection handling alone: a reply of the
    // route's own size, made without any work (bench/http_routes.sh).
    r.add("GET", "/api/bench/static/:bytes", http::Access::Public, [](http::Ctx& ctx) {
      http::Response reply;
      reply.status = 200;
      reply.headers.emplace_back("content-type", "application/json");
      reply.body.assign(static_cast<size_t>(std::max(0, std::atoi(ctx.param("bytes").c_str()))), ' ');
      return reply;
    });
  });

  auto b = bench::bench_backend(root);

  std::jthread task([b](std::stop_token st) {
    auto r = serve_backend(*b, st, 0);
    if (!r) std::cerr << r.error().message() << std::endl;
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
  {
    auto state = current_workspace_state(*b);
    auto conn = state->db->get();
    auto tx = db::Tx::begin(*conn);
    auto& dbh = tx->db();
    const std::string t = "2024-01-01T00:00:00+00:00";
    for (int i = 0; i < 100; ++i)
      (void)db::exec(dbh, "INSERT INTO folders (id, name, parent_id, created_at, updated_at) VALUES ($1, $2, NULL, $3, $3)",
                     fmt::format("f{}", i), fmt::format("Folder {}", i), t);
    for (int i = 0; i < 1000; ++i)
      (void)db::exec(dbh,
                     "INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at) VALUES ($1, $2, $3, $4, "
                     "$5, $5)",
                     fmt::format("p{}", i), fmt::format("f{}", i % 100), fmt::format("Page {}", i), guest_id, t);
    for (int i = 0; i < 20; ++i) {
      std::string id = fmt::format("w{}", i);
      bool text = i % 2 == 0;
      (void)db::exec(dbh,
                     "INSERT INTO widgets (id, page_id, name, widget_type, order_index, data, created_at, updated_at) "
                     "VALUES ($1, 'p0', $2, $3, $4, $5, $6, $6)",
                     id, fmt::format("Widget {}", i), text ? "text" : "code", i,
                     text ? std::optional<std::string>() : std::optional<std::string>("{\"language\":\"cpp\"}"), t);
      if (text)
        (void)db::exec(dbh, "INSERT INTO texts (widget_id, content, created_at, updated_at) VALUES ($1, $2, $3, $3)", id,
                       fmt::format("Some words of widget {}", i), t);
    }
    if (!tx->commit()) std::cerr << "seeding failed" << std::endl;
  }
  auto token = create_token("bench-secret", guest_id, "guest", std::nullopt);
  std::cout << "port=" << b->bound_port.load() << "\ntoken=" << token.value_or("") << "\nuser=" << guest_id
            << "\npage=p0" << std::endl;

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
