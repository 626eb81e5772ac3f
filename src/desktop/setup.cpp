#include "desktop/setup.h"

#include <cstdio>
#include <sys/stat.h>
#include <system_error>

#include <fmt/format.h>

#include "desktop/activation.h"
#include "desktop/instance_lock.h"
#include "domain/state.h"
#include "platform/command_channel.h"
#include "base/error.h"
#include "base/log.h"
#include "desktop/secrets.h"
#include "util/descriptors.h"
#include "util/memory.h"

namespace drelva {
namespace fs = std::filesystem;

std::expected<std::shared_ptr<Backend>, std::string> build_backend(const fs::path& data_dir, const fs::path& config_dir,
                                                                   OllamaProcessHandle ollama,
                                                                   RegistryStartup* startup) {
  auto b = std::make_shared<Backend>();
  b->data_dir = data_dir;
  b->config_dir = config_dir;
  b->ollama_dir = data_dir / "ollama";
  b->sync_config = load_sync_config(config_dir);
  RegistryStartup told;
  b->registry = load_registry_at_startup(data_dir, &told);
  // Not in the start that rebuilt the registry: nothing under workspaces/ goes while what the
  // user had is being put back.
  if (!told.recovery) remove_import_leftovers(data_dir, b->registry);
  if (startup) *startup = std::move(told);
  b->ollama_process = ollama ? ollama : std::make_shared<OllamaProcess>();
  b->dictation = std::make_shared<DictationState>();
  b->dictation->models_dir = data_dir / "whisper";
  b->secrets = std::make_shared<const Secrets>(TRY(load_or_create_secrets(config_dir)));
  return b;
}

namespace {

// Owner-only: group and other bits off, the folder itself rwx for the owner.
void tighten(const fs::path& p, bool folder) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec || fs::is_symlink(st)) return;
  if (folder ? !fs::is_directory(st) : !fs::is_regular_file(st)) return;
  auto want = folder ? fs::perms::owner_all : st.permissions() & fs::perms::owner_all;
  if (st.permissions() == want) return;
  fs::permissions(p, want, fs::perm_options::replace, ec);
  if (ec) log::warn(log::kRoot, "couldn't make {} private: {}", p.string(), ec.message());
}

// The folders and the files directly in them (never deeper: downloaded programs keep their
// own modes apart from the group and other bits).
void tighten_tree(const fs::path& folder) {
  tighten(folder, true);
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    tighten(it->path(), false);
}

// An earlier install made its folders 0755 and files 0644; the data (a database with password
// hashes and tokens, the secrets) is the owner's alone.
void tighten_install(const fs::path& data_dir, const fs::path& config_dir) {
  tighten_tree(data_dir);
  tighten_tree(config_dir);
  auto workspaces = data_dir / "workspaces";
  std::error_code ec;
  if (!fs::is_directory(workspaces, ec)) return;
  tighten(workspaces, true);
  for (auto it = fs::directory_iterator(workspaces, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) tighten_tree(it->path());
}

// The open workspace's name and folder (else the registry's active one), for the start-up lines.
std::pair<std::string, std::string> active_workspace(Backend& b) {
  auto state = current_workspace_state(b);
  std::lock_guard lock(b.registry_mutex);
  std::string id = state ? state->workspace_id : b.registry.active;
  const auto* entry = b.registry.find(id);
  std::string name = entry ? entry->name : id;
  auto dir = workspace_dir(b.data_dir, id);
  return {name, dir ? dir->string() : b.data_dir.string()};
}

// The headless stand-in for the window: these lines show whatever the log filter says.
void notice(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// A taken port is not the workspace's fault: the reason names the address and the way out.
std::string bind_failure_reason(unsigned short port, const std::string& failure) {
  auto reason = fmt::format("couldn't listen on 127.0.0.1:{}: {}", port, failure);
  if (failure.ends_with(std::make_error_code(std::errc::address_in_use).message()))
    reason += " - another program uses the port; set DRELVA_PORT to use another";
  return reason;
}

std::string workspace_name(Backend& b, const std::string& id) {
  std::lock_guard lock(b.registry_mutex);
  const auto* entry = b.registry.find(id);
  return entry ? entry->name : id;
}

// A workspace the start could not open: the reason names it, its file and the way back to a
// good copy.
std::string workspace_failure_reason(Backend& b, const std::string& id, std::string_view failure) {
  const std::string prefix = fmt::format("{}: ", kDefaultFailure);
  if (failure.starts_with(prefix)) failure.remove_prefix(prefix.size());
  auto file = workspace_db_path(b.data_dir, id);
  return fmt::format(
      "couldn't open the workspace \"{}\": {}: {} - if the file is damaged, restore it from a backup (README.md, "
      "\"Backing up and restoring\")",
      workspace_name(b, id), file ? file->string() : b.data_dir.string(), failure);
}

// The active workspace couldn't be opened and the default one is served in its place.
std::string served_instead_line(Backend& b, const std::string& failed_id) {
  return fmt::format(
      "Drelva opened the workspace \"{}\" instead; once the file is restored, switch back with: drelva invoke "
      "switch_workspace '{{\"id\":\"{}\"}}'",
      workspace_name(b, "default"), failed_id);
}

std::string quoted_names(const std::vector<WorkspaceEntry>& entries) {
  std::string names;
  for (const auto& entry : entries) names += fmt::format("{}\"{}\"", names.empty() ? "" : ", ", entry.name);
  return names;
}

// A workspaces.json that didn't read: where it went and which workspaces are listed again.
std::string recovery_line(const fs::path& data_dir, const RegistryRecovery& r) {
  std::string kept = r.kept ? fmt::format("it is kept as {}", r.kept->string())
                            : fmt::format("it couldn't be kept aside ({})", r.keep_failure);
  std::string folder = (data_dir / "workspaces").string();
  std::string found =
      r.recovered.empty()
          ? fmt::format("no other workspace was found in {}", folder)
          : fmt::format("the workspaces found in {} are listed again: {}", folder, quoted_names(r.recovered));
  return fmt::format("Drelva couldn't read {}: it {}; {}; {}", (data_dir / "workspaces.json").string(), r.problem,
                     kept, found);
}

// An entry of a workspaces.json that read, left out of the registry the start saved.
std::string dropped_line(const fs::path& data_dir, const DroppedRegistryEntry& d) {
  const std::string file = (data_dir / "workspaces.json").string();
  if (d.first)
    return fmt::format(
        "Drelva dropped the entry \"{}\" from {}: it names the workspace \"{}\" ({}) again; the first entry stays",
        d.entry.name, file, d.first->name, d.first->id);
  return fmt::format("Drelva dropped the entry \"{}\" from {}: its id \"{}\" is no workspace id", d.entry.name, file,
                     d.entry.id);
}

void run_backend_task(Backend& b, std::stop_token st) {
  // Checked before the start went this far (app.cpp): a bad value never reaches here.
  auto port = backend_port_from_env().value_or(kBackendPort);
  ServeHooks hooks;
  hooks.on_listening = [&b](unsigned short bound) {
    platform::clear_api_status(b.data_dir);
    if (b.instance_lock) b.instance_lock->note_port(bound);
    auto [name, dir] = active_workspace(b);
    notice(fmt::format("Drelva is serving http://127.0.0.1:{} (workspace \"{}\", data in {})", bound, name, dir));
  };
  hooks.on_unavailable = [&b, port](const std::string& failure) {
    log::error(log::kServer, "{}", failure);
    std::string reason = fmt::format("couldn't go on serving: {}", failure);
    if (failure.starts_with(kBindFailure)) reason = bind_failure_reason(port, failure);
    if (failure.starts_with(kDefaultFailure)) reason = workspace_failure_reason(b, "default", failure);
    platform::note_api_unavailable(b.data_dir, reason);
    // Only this line says it: `drelva invoke` shows the reason in another terminal.
    if (failure.starts_with(kBindFailure))
      reason += ". It stays in the foreground with the desktop commands (drelva invoke) running; Ctrl-C ends it";
    notice("Drelva " + reason);
  };
  hooks.on_workspace_failed = [&b](const std::string& id, const std::string& failure) {
    notice("Drelva " + workspace_failure_reason(b, id, failure));
  };
  hooks.on_opened_instead = [&b](const std::string& failed_id) { notice(served_instead_line(b, failed_id)); };
  auto served = serve_backend(b, st, port, hooks);
  platform::clear_api_status(b.data_dir);
  if (!served) log::error(log::kServer, "{}", served.error().message());
}

}  // namespace

std::expected<void, std::string> setup_app(platform::Shell& shell) {
  // Everything the application creates (folders, the database and its -wal and -shm files,
  // settings) is private to the owner.
  ::umask(077);
  // Before any socket or database opens: the caps of the channel and the server follow it.
  raise_descriptor_limit();
  tune_allocator();
  auto data_dir = platform::app_data_dir();
  if (!data_dir) return std::unexpected(std::string("failed to resolve app data dir"));
  std::error_code ec;
  fs::create_directories(*data_dir, ec);
  if (ec) return std::unexpected(std::string("failed to create app data dir"));
  auto config_dir = platform::app_config_dir();
  if (!config_dir) return std::unexpected(std::string("failed to resolve app config dir"));
  fs::create_directories(*config_dir, ec);
  if (ec) return std::unexpected(std::string("failed to create app config dir"));

  // Before anything in the folder is read or repaired: another process may be writing it.
  auto instance = TRY(InstanceLock::take(*data_dir));

  RegistryStartup registry;
  auto backend = TRY(build_backend(*data_dir, *config_dir, shell.state<OllamaProcess>(), &registry));
  if (registry.recovery) notice(recovery_line(*data_dir, *registry.recovery));
  for (const auto& dropped : registry.dropped) notice(dropped_line(*data_dir, dropped));
  backend->instance_lock = std::move(instance);
  tighten_install(*data_dir, *config_dir);
  shell.manage<Backend>(backend);
  // The shell outlives the backend task, which exit stops and joins.
  backend->run_command = [&shell](const std::string& name, const json& args, platform::TextOutput* output) {
    return shell.invoke(name, args, output);
  };

  // The backend task opens the workspace and serves; nothing waits for it. A quit signal from
  // here on is the stop's, which ends the task first.
  shell.setup_starts_work();
  auto task = std::make_shared<BackendTask>();
  task->thread = std::jthread([b = backend](std::stop_token st) {
    try {
      run_backend_task(*b, st);
    } catch (const std::exception& e) {
      log::error(log::kRoot, "backend task failed: {}", e.what());
    } catch (...) {
      log::error(log::kRoot, "backend task failed");
    }
  });
  shell.manage<BackendTask>(task);
  return {};
}

}  // namespace drelva
