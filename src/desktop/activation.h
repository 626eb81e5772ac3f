#pragma once
// The backend task and workspace activation: the task opens the registry's active workspace
// (falling back to "default"), binds 127.0.0.1:4000 once, and forwards every request to the
// router of whichever workspace is active. Activation swaps router and state without
// rebinding; a request finishes on the router it started with.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "desktop/backend.h"

namespace drelva {

inline constexpr unsigned short kBackendPort = 4000;

// 4000, or the port named by DRELVA_PORT (0 picks a free one); the error is the line that ends
// the start when the setting is not a port.
std::expected<unsigned short, std::string> backend_port_from_env();

// Opens the workspace's database, loads its stored cloud sessions (dropping expired ones and
// ones that do not decrypt) and assembles the state from the process's folders, settings,
// secrets and shared handles. The error is the refused id's or the database open's.
Result<std::shared_ptr<AppState>> build_workspace_state(const Backend& backend, std::string_view workspace_id,
                                                        bool demo);

// Opens the workspace, installs its router and state, restarts the sync loop and marks it
// active in the registry (saved only when it changed). Failures: "That workspace no longer
// exists." (BadRequest), the state builder's error, or the registry save's (the workspace is then
// live).
Status activate_workspace(Backend& backend, std::string_view id);

// How a failed bind and a start that could open no workspace start their texts, so the start-up
// line can name the port or the file instead.
inline constexpr std::string_view kBindFailure = "failed to bind backend port";
inline constexpr std::string_view kDefaultFailure = "failed to open the default workspace";

// What the application's backend task is told. Without `on_unavailable` a start that cannot
// serve ends the task with its failure (tests, benchmarks).
struct ServeHooks {
  // Runs once with the bound port when the server listens.
  std::function<void(unsigned short)> on_listening;
  // When set, a start that cannot serve does not end the task: this runs with the failure and
  // the task keeps the command channel open until the token is stopped, as the desktop commands
  // need no served API. A start that opened no workspace binds the port when a later activation
  // succeeds (before that activation's command answers); a taken port is not tried again.
  std::function<void(const std::string& failure)> on_unavailable;
  // The active workspace (not "default") could not be opened at the start: runs with its id and
  // the failure before "default" is tried, and `on_opened_instead` with that id once "default"
  // opened in its place.
  std::function<void(const std::string& id, const std::string& failure)> on_workspace_failed;
  std::function<void(const std::string& id)> on_opened_instead;
  // Test-only: the server's hook that holds a stop at its drain (http::ServerOptions::on_drain).
  std::function<void()> on_drain;
};

// The backend task: opens the command channel (when the Backend runs commands), activates with
// fallback, binds, serves until the token is stopped. Returns the failure that stopped it
// ("failed to open the default workspace: ..." or "failed to bind backend port: ...").
Status serve_backend(Backend& backend, std::stop_token st, unsigned short port, const ServeHooks& hooks = {});

// The cloud sync loop of one workspace: ticks every `interval` (the sync period setting, read by
// the caller) until stopped. Without a cloud address a tick does nothing.
void run_sync_loop(std::shared_ptr<const AppState> state, std::chrono::milliseconds interval, std::stop_token st);

}  // namespace drelva
