#include "desktop/activation.h"

#include <chrono>
#include <condition_variable>

#include "desktop/commands.h"
#include "desktop/instance_lock.h"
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

std::expected<unsigned short, std::string> backend_port_from_env() { return mcp::local_port_setting(); }

void run_sync_loop(std::shared_ptr<const AppState> state, std::chrono::milliseconds interval, std::stop_token st) {
  try {
    std::mutex m;
    std::condition_variable_any cv;
    while (!st.stop_requested()) {
      if (state->cloud_base_url) sync::sync_tick(*state, st);  // the first tick is due at once
      std::unique_lock lock(m);
      if (cv.wait_for(lock, st, interval, [] { return false; })) break;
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
    // The period is read here, not on the loop's thread: a thread reading the environment
    // while another sets a variable can read a freed array.
    backend.sync_task.emplace(
        [s = new_state, interval = sync::sync_interval()](std::stop_token st) { run_sync_loop(s, interval, st); });
  }
  // The first workspace after a start that could open none: the port is bound before this
  // command answers, so its client finds the API serving (or told why not).
  std::function<void()> bind;
  {
    std::lock_guard lock(backend.pending_bind_mutex);
    bind = std::exchange(backend.pending_bind, nullptr);
  }
  if (bind) bind();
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

namespace {

using ServerPtr = std::unique_ptr<http::Server>;

Result<ServerPtr> bind_server(Backend& backend, unsigned short port, const ServeHooks& hooks) {
  Backend* b = &backend;
  http::ServerOptions options;
  options.on_drain = hooks.on_drain;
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
      }, std::move(options)), context(std::string(kBindFailure)));
  backend.bound_port.store(server->port());
  log::info(log::kServer, "ts-drelva backend listening on 127.0.0.1:{}", server->port());
  return server;
}

// The registry's active workspace, else "default" (tried once: not again when it was the
// active one).
Status open_start_workspace(Backend& backend, const ServeHooks& hooks) {
  std::string active;
  {
    std::lock_guard lock(backend.registry_mutex);
    active = backend.registry.active;
  }
  auto opened = activate_workspace(backend, active);
  if (!opened && active != "default") {
    log::error(log::kServer, "couldn't open workspace {}: {}; opening the default one", active,
               opened.error().message());
    if (hooks.on_workspace_failed) hooks.on_workspace_failed(active, opened.error().message());
    opened = activate_workspace(backend, "default");
    if (opened && hooks.on_opened_instead) hooks.on_opened_instead(active);
  }
  TRY_MAP(std::move(opened), context(std::string(kDefaultFailure)));
  return {};
}

// The bind a start that opened no workspace leaves to the first activation that succeeds.
struct PendingBind {
  std::mutex mutex;
  std::condition_variable_any changed;
  bool done = false;
  Result<ServerPtr> server;
};

void wait_for_stop(std::stop_token st) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait(lock, st, [] { return false; });
}

// A bound server, or null when the API can't serve and `hooks` keep the task up (it was told).
Result<ServerPtr> bind_when_a_workspace_opens(Backend& backend, std::stop_token st, unsigned short port,
                                              const ServeHooks& hooks) {
  if (auto opened = open_start_workspace(backend, hooks); !opened) {
    if (!hooks.on_unavailable) return std::unexpected(opened.error());
    hooks.on_unavailable(opened.error().message());
    auto pending = std::make_shared<PendingBind>();
    std::function<void()> bind = [&backend, pending, port, hooks] {
      auto bound = bind_server(backend, port, hooks);
      if (bound && hooks.on_listening) hooks.on_listening((*bound)->port());
      if (!bound) hooks.on_unavailable(bound.error().message());
      std::lock_guard lock(pending->mutex);
      pending->server = std::move(bound);
      pending->done = true;
      pending->changed.notify_all();
    };
    {
      std::lock_guard lock(backend.pending_bind_mutex);
      // A command may have opened a workspace since the failure: then bind here.
      if (!current_workspace_state(backend)) backend.pending_bind = std::exchange(bind, nullptr);
    }
    if (bind) bind();
    std::unique_lock lock(pending->mutex);
    pending->changed.wait(lock, st, [&] { return pending->done; });
    if (!pending->done) {
      std::lock_guard pending_lock(backend.pending_bind_mutex);
      backend.pending_bind = nullptr;
      return nullptr;
    }
    if (!pending->server) return nullptr;  // told by the bind
    return std::move(*pending->server);
  }
  auto bound = bind_server(backend, port, hooks);
  if (!bound) {
    if (!hooks.on_unavailable) return bound;
    hooks.on_unavailable(bound.error().message());
    return nullptr;
  }
  if (hooks.on_listening) hooks.on_listening((*bound)->port());
  return bound;
}

}  // namespace

Status serve_backend(Backend& backend, std::stop_token st, unsigned short port, const ServeHooks& hooks) {
  // Open whatever the API does: the desktop commands need no served API. Closed (socket file
  // removed) when serving ends.
  std::unique_ptr<platform::CommandChannel> channel;
  if (backend.run_command)
    channel = platform::CommandChannel::open(
        backend.data_dir,
        [&backend](const std::string& name, const json& args) { return backend.run_command(name, args, nullptr); },
        {}, [](const std::string& name) { return is_heavy_command(name); },
        [&backend](const std::string& name, const json& args, platform::TextOutput& output) {
          return backend.run_command(name, args, &output);
        });
  // From here a missing socket is no longer the start's own moment: `invoke` may tell it.
  if (backend.instance_lock) backend.instance_lock->mark_in_use();
  const bool channel_open = channel != nullptr;
  // A stop ends the server, the sync loop and the command channel side by side, so the stop
  // takes as long as the slowest of them, not their sum: the sync's call in flight is aborted,
  // the channel's running commands finish while the server drains.
  std::jthread channel_closing;
  Status served;
  {
    std::stop_callback stop_the_rest(st, [&backend, &channel, &channel_closing] {
      {
        std::lock_guard lock(backend.sync_task_mutex);
        if (backend.sync_task) backend.sync_task->request_stop();
      }
      if (backend.instance_lock) backend.instance_lock->unmark_in_use();
      if (channel) channel_closing = std::jthread([&channel] { channel.reset(); });
    });
    served = [&]() -> Status {
      auto server = TRY(bind_when_a_workspace_opens(backend, st, port, hooks));
      if (server) {
        server->run(st);
        if (server->left_requests_running()) backend.requests_left_running = true;
      } else {
        wait_for_stop(st);
      }
      return {};
    }();
  }
  if (channel_closing.joinable()) channel_closing.join();
  channel.reset();
  if (!channel_open) platform::forget_command_status(backend.data_dir);
  if (st.stop_requested()) {
    std::lock_guard lock(backend.sync_task_mutex);
    backend.sync_task.reset();
  }
  return served;
}

}  // namespace drelva
