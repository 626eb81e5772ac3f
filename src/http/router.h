#pragma once
// One workspace's router: (method, path pattern) -> handler, plus the layers every request
// passes. From the outside in: the demo write guard (demo workspaces only), the request log, the
// cross-origin layer, the Host check, then the route itself (with the authentication step on
// signed-in routes). The body counts only after all of that: a request whose body passed the
// size limit gets 413 there, and one waiting for `100 Continue` gets a 100 that tells the server
// to read the body and come back (see Request::body_state).
//
// Matching: patterns are split on "/"; a segment ":name" matches one non-empty segment and
// reaches the handler percent-decoded. Static segments are tried before parameters, with
// backtracking, so "/api/users/me/api-keys" and "/api/users/:id" coexist. A trailing slash is
// significant. No match: 404 with an empty body. A path that matches with another method: 405
// with an empty body and `Allow` (HEAD is added for GET routes, and HEAD runs the GET route).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"

namespace drelva {
struct AppState;
}

namespace drelva::http {

enum class Access { Public, SignedIn };

inline constexpr const char* kDemoReadOnlyMessage =
    "This demo is read only - copy what you need to one of your own workspaces (Copy, then Paste there).";
inline constexpr const char* kForeignOriginMessage = "this origin may not use the local API";

// The demo write guard: 403 with the demo message for a changing method on a content path, else
// nothing (the request passes).
std::optional<Response> reject_demo_writes(const Request& req);

// Origins of the application's own web view.
inline constexpr std::string_view kWebViewOrigins[] = {"drelva://localhost", "http://drelva.localhost",
                                                       "https://drelva.localhost"};
// Further allowed origins from the setting DRELVA_ALLOWED_ORIGINS (comma separated).
std::vector<std::string> allowed_origins_from_env();

class Router {
 public:
  explicit Router(std::shared_ptr<const AppState> state = nullptr);
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Registers a route. `pattern` is the full path ("/api/pages/:id").
  void add(std::string_view method, std::string_view pattern, Access access, Handler handler);

  void enable_demo_guard(bool on = true) { demo_guard_ = on; }
  bool demo_guard() const { return demo_guard_; }
  void set_extra_origins(std::vector<std::string> origins) { extra_origins_ = std::move(origins); }
  const std::shared_ptr<const AppState>& state() const { return state_; }
  size_t route_count() const { return route_count_; }

  // Runs the request through the layers and the matched route. `port` is the port the server
  // listens on; the cross-origin layer and the Host check accept only that port.
  Response handle(Request req, unsigned short port) const;

  struct Node;

 private:
  Response route(Request& req) const;
  Response with_cors(Request& req, unsigned short port) const;
  bool origin_allowed(std::string_view origin, unsigned short port) const;

  std::shared_ptr<const AppState> state_;
  std::unique_ptr<Node> root_;
  size_t route_count_ = 0;
  bool demo_guard_ = false;
  std::vector<std::string> extra_origins_;
};

}  // namespace drelva::http
