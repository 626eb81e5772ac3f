#include "desktop/app.h"

#include <cstring>
#include <string>
#include <thread>

#include "ai/ollama_models.h"
#include "ai/ollama_process.h"
#include "desktop/commands.h"
#include "desktop/legacy_identifier.h"
#include "base/log.h"
#include "mcp/bridge.h"
#include "platform/command_channel.h"
#include "platform/shell.h"
#include "platform/webview.h"
#include "desktop/setup.h"

namespace drelva {
namespace {

void on_run_event(platform::Shell& shell, platform::RunEvent ev) {
  if (ev != platform::RunEvent::Exit) return;
  ai::stop_ollama_pulls();
  if (auto ollama = shell.state<OllamaProcess>()) kill_ollama_child(*ollama);
  // Stop serving before the process ends so open connections close cleanly.
  if (auto task = shell.state<BackendTask>()) {
    task->thread.request_stop();
    if (task->thread.joinable()) task->thread.join();
  }
}

int run() {
  platform::block_quit_signals();
  log::init_from_env();
  move_legacy_data();
  platform::Shell shell;
  shell.manage<OllamaProcess>(std::make_shared<OllamaProcess>());
  shell.manage<platform::WebView>(std::make_shared<platform::WebView>());
  shell.invoke_handler(invoke_command).setup(setup_app).on_run_event(on_run_event);
  return shell.run();
}

}  // namespace

int entry(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "invoke") == 0) return platform::invoke_main(argc - 2, argv + 2);
  if (argc > 1 && std::strcmp(argv[1], "mcp-bridge") == 0) {
    std::string url = argc > 2 ? std::string(argv[2]) : mcp::local_api_base_url() + "/mcp";
    mcp::bridge_run(url);
    return 0;
  }
  return run();
}

}  // namespace drelva
