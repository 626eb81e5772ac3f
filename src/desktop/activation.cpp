#include "desktop/activation.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>

#include "desktop/commands.h"
#include "http/router.h"
#include "http/server.h"
#include "base/log.h"
#include "db/open.h"
#include "db/query.h"
#include "mcp/bridge.h"
#include "desktop/secrets.h"
#include "platform/command_channel.h"
#include "routes/mod.h"
#include "domain/state.h"
#include "sync/sync.h"
#include "util/time.h"

namespace drelva {

unsigned short backend_port_from_env() {
  const char* v = std::getenv("DRELVA_PORT");
  if (!v || !*v) return kBackendPort;
  auto port = mcp::parse_local_port(v);
  if (!port) {
    log::warn(log::kServer, "DRELVA_PORT is not a port number; using {}", kBackendPort);
    return kBackendPort;
  }
  return *port;
}

void run_sync_loop(std::shared_ptr<const AppState> state, std::stop_token st) {
  try {
    std::mutex m;
    std::condition_variable_any cv;
    while (!st.stop_requested()) {
      if (state->cloud_base_url) sync::sync_tick(*state);  // the first tick is due at once
      std::unique_lock lock(m);
      if (cv.wait_for(lock, st, sync::sync_interval(), [] { return false; })) break;
    }
  } catch (const std::exception& e) {
    log::error(log::kSync, "sync loop failed: {}", e.what());
  } catch (...) {
    log::error(log::kSync, "sync loop failed");
  }
}

Result<std::shared_ptr<AppState>> build_workspace_state(const Backend& backend, std::string_view workspace_id,
                                                        bool demo) {
  auto path = TRY(workspace_db_path(backend.data_dir, workspace_id));
  auto pool = TRY(db::open_workspace_db(path));

  auto state = std::make_shared<AppState>();
  state->workspace_id = std::string(workspace_id);
  state->demo = demo;
  state->data_dir = backend.data_dir;
  state->ollama_dir = backend.ollama_dir;
  state->db = pool;
  state->cloud_base_url = backend.sync_config.cloud_base_url;
  if (state->cloud_base_url)
    log::info(log::kState, "cloud sync enabled ({})", *state->cloud_base_url);
  else
    log::info(log::kState, "cloud sync disabled (no cloud_base_url configured in sync.toml)");
  if (backend.secrets) {
    state->jwt_secret = backend.secrets->jwt_secret;
    state->api_key_secret = backend.secrets->api_key_secret;
  }
  state->ollama_process = backend.ollama_process;
  state->dictation = backend.dictation;
  state->port = backend.bound_port.load();

  if (auto conn = state->db->get()) {
    (void)db::exec(conn->db(), "DELETE FROM cloud_sessions WHERE expires_at <= $1", now_rfc3339());
    state->cloud_tokens = load_cloud_sessions(conn->db(), state->api_key_secret);
  } else {
    log::warn(log::kState, "could not load cloud sessions: {}", conn.error().message());
  }
  return state;
}

Status activate_workspace(Backend& backend, std::string_view id) {
  std::lock_guard serial(backend.activation_mutex);
  bool demo = false;
  {
    std::lock_guard lock(backend.registry_mutex);
    const WorkspaceEntry* e = backend.registry.find(id);
    if (!e) return fail(AppError::bad_request(kWorkspaceGoneMessage));
    demo = e->demo.has_value();
  }

  std::shared_ptr<const AppState> new_state = TRY(build_workspace_state(backend, id, demo));

  auto router = build_router(new_state);
  if (demo) router->enable_demo_guard();

  {
    std::unique_lock lock(backend.router_mutex);
    backend.router = std::move(router);
  }
  std::shared_ptr<const AppState> old_state;
  {
    std::unique_lock lock(backend.state_mutex);
    old_state = std::exchange(backend.state, new_state);
    // The state active before the switch stays open until the next activation.
    backend.previous_state = std::move(old_state);
  }
  {
    std::lock_guard lock(backend.sync_task_mutex);
    // Assigning a new jthread stops and joins the previous loop first.
    backend.sync_task.reset();
    backend.sync_task.emplace([s = new_state](std::stop_token st) { run_sync_loop(s, st); });
  }
  {
    std::lock_guard lock(backend.registry_mutex);
    if (backend.registry.active != id) {
      backend.registry.active = std::string(id);
      TRY(save_registry(backend.registry, backend.data_dir));
    }
  }
  log::info(log::kServer, "opened workspace {}", id);
  return {};
}

Status serve_backend(Backend& backend, std::stop_token st, unsigned short port,
                     const std::function<void(unsigned short)>& on_listening) {
  std::string active;
  {
    std::lock_guard lock(backend.registry_mutex);
    active = backend.registry.active;
  }
  if (auto ok = activate_workspace(backend, active); !ok) {
    log::error(log::kServer, "couldn't open workspace {}: {}; opening the default one", active, ok.error().message());
    TRY_MAP(activate_workspace(backend, "default"), context("failed to open the default workspace"));
  }

  // Open before the port accepts connections; closed (socket file removed) when serving ends.
  std::unique_ptr<platform::CommandChannel> channel;
  if (backend.run_command)
    channel = platform::CommandChannel::open(backend.data_dir, backend.run_command, {},
                                             [](const std::string& name) { return is_heavy_command(name); });

  Backend* b = &backend;
  auto server = TRY_MAP(http::Server::bind(
      "127.0.0.1", port,
      [b](http::Request&& req) {
        std::shared_ptr<const http::Router> router;
        {
          std::shared_lock lock(b->router_mutex);
          router = b->router;
        }
        if (!router) return http::Response::empty(503);
        return router->handle(std::move(req), b->bound_port.load());
      }), context(std::string(kBindFailure)));
  backend.bound_port.store(server->port());
  log::info(log::kServer, "ts-drelva backend listening on 127.0.0.1:{}", server->port());
  if (on_listening) on_listening(server->port());

  auto served = server->run(st);
  server.reset();
  if (!channel) platform::forget_command_status(backend.data_dir);
  if (st.stop_requested()) {
    std::lock_guard lock(backend.sync_task_mutex);
    backend.sync_task.reset();
  }
  TRY_MAP(std::move(served), context("backend server error"));
  return {};
}

void run_backend_server(Backend& backend, std::stop_token st) {
  auto r = serve_backend(backend, st, backend_port_from_env());
  if (!r) log::error(log::kServer, "{}", r.error().message());
}

}  // namespace drelva
