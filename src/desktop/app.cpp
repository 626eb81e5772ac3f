#include "desktop/app.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ai/ollama_models.h"
#include "ai/ollama_process.h"
#include "desktop/activation.h"
#include "desktop/commands.h"
#include "desktop/legacy_identifier.h"
#include "base/log.h"
#include "mcp/bridge.h"
#include "net/http_client.h"
#include "platform/command_channel.h"
#include "platform/shell.h"
#include "platform/webview.h"
#include "desktop/setup.h"

namespace drelva {
namespace {

// The exit status of a command line the program does not take (as `invoke` answers bad usage).
constexpr int kBadUsage = 2;

constexpr const char* kHelp = R"(Drelva {version}: a desktop workspace behind a local HTTP API.

usage:
  drelva                  start the application: the local API on
                          127.0.0.1:4000 and the desktop commands
                          (SIGINT or SIGTERM stops it)
  drelva invoke COMMAND [ARGS] [--arg-file NAME=PATH]... [--out PATH]
                          run a desktop command in the running application
                          (drelva invoke --help lists the commands)
  drelva mcp-bridge [URL] relay MCP JSON-RPC lines from standard input to
                          URL (default http://127.0.0.1:4000/mcp, or the
                          port DRELVA_PORT names; drelva mcp-bridge -h)
  drelva --help           this text
  drelva --version        the version

main settings (environment variables):
  DRELVA_PORT             the port of the local API (default 4000)
  RUST_LOG                the log filter, for example info (default: errors)
  XDG_DATA_HOME,          the data and the configuration folder are
  XDG_CONFIG_HOME         com.drelva.app in them (default ~/.local/share
                          and ~/.config)
  DRELVA_AUTH             the Authorization header mcp-bridge sends
                          ("Bearer " and an MCP token)

Every setting, command and limit: README.md in Drelva's source tree;
the HTTP API, the desktop commands and the MCP tools: docs/api.md there.
)";

void print_help() { std::fputs(fmt::format(kHelp, fmt::arg("version", DRELVA_VERSION)).c_str(), stdout); }

void on_run_event(platform::Shell& shell, platform::RunEvent ev) {
  if (ev != platform::RunEvent::Exit) return;
  // First: no outside service (a stalled cloud server, a provider, a download) holds the stop.
  net::abort_outside_calls();
  // Stop serving: the server answers the requests it is handling (a drain of 5 s from now, run
  // while the rest stops) and closes the other connections.
  auto task = shell.state<BackendTask>();
  if (task) task->thread.request_stop();
  ai::stop_ollama_pulls();
  if (auto ollama = shell.state<OllamaProcess>()) kill_ollama_child(*ollama);
  if (task && task->thread.joinable()) task->thread.join();
  log::info(log::kRoot, "Drelva stopped");
  if (auto backend = shell.state<Backend>(); backend && backend->requests_left_running) {
    // Handlers past the drain still run on the server's threads and use the process's state:
    // it is not destroyed under them. SQLite's journal keeps what they wrote consistent.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
}

int run(const std::vector<std::string_view>& ignored) {
  platform::block_quit_signals();
  log::init_from_env();
  if (!ignored.empty()) {
    std::string words;
    for (auto word : ignored) words += fmt::format("{}'{}'", words.empty() ? "" : " ", word);
    // On standard error like the serving line, whatever the log filter: the user typed them.
    std::fputs(fmt::format("Drelva ignores the arguments {} - see drelva --help\n", words).c_str(), stderr);
  }
  // A setting that is not a port ends the start before any folder is made or moved.
  if (auto port = backend_port_from_env(); !port) {
    std::fputs(fmt::format("Drelva can't start: {}\n", port.error()).c_str(), stderr);
    return kBadUsage;
  }
  move_legacy_data();
  platform::Shell shell;
  shell.manage<OllamaProcess>(std::make_shared<OllamaProcess>());
  shell.manage<platform::WebView>(std::make_shared<platform::WebView>());
  shell.invoke_handler(invoke_command).setup(setup_app).on_run_event(on_run_event);
  return shell.run();
}

// What macOS may pass to an application it launches ("-psn_0_123456"): not the user's word.
bool is_launch_serial(std::string_view word) { return word.starts_with("-psn_"); }

}  // namespace

int entry(int argc, char** argv) {
  // The first word alone decides, byte for byte; "MCP-BRIDGE" or "invokes" start the application.
  if (argc > 1 && std::strcmp(argv[1], "invoke") == 0)
    return platform::invoke_main(argc - 2, argv + 2, command_specs());
  if (argc > 1 && std::strcmp(argv[1], "mcp-bridge") == 0) return mcp::bridge_main(argc - 2, argv + 2);
  // Options are answered before anything else runs: no log, no folder, no port. They count
  // wherever they stand, so a mistyped option is never taken for a word to ignore; the first
  // one decides.
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    if (!word.starts_with('-') || is_launch_serial(word)) continue;
    if (word == "--help" || word == "-h") {
      print_help();
      return 0;
    }
    if (word == "--version") {
      std::printf("drelva %s\n", DRELVA_VERSION);
      return 0;
    }
    std::fputs(fmt::format("drelva: unknown option '{}' - see drelva --help\n", word).c_str(), stderr);
    return kBadUsage;
  }
  std::vector<std::string_view> ignored;
  for (int i = 1; i < argc; ++i)
    if (!is_launch_serial(argv[i])) ignored.emplace_back(argv[i]);
  return run(ignored);
}

}  // namespace drelva
