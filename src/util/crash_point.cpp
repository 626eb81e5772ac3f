/*
 * Lets a test kill the process or hold a thread at a named step, chosen by environment variables.
 * Each variable is read once, at the first call of its function, so later changes to it have no
 * effect.
 */
#include "util/crash_point.h"

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <chrono>
#include <filesystem>
#include <fstream>

namespace drelva {

void crash_point(std::string_view name) {
  static const std::string wanted = [] {
    const char* value = std::getenv("DRELVA_TEST_CRASH_AT");
    return std::string(value ? value : "");
  }();
  if (!wanted.empty() && wanted == name) std::raise(SIGKILL);
}

void hold_point(std::string_view name) {
  static const std::pair<std::string, std::string> wanted = [] {
    const char* value = std::getenv("DRELVA_TEST_HOLD_AT");
    std::string text = value ? value : "";
    // The first colon splits, so the path may contain colons. With no colon the name stays empty
    // and no point matches.
    auto colon = text.find(':');
    if (colon == std::string::npos) return std::pair<std::string, std::string>{};
    return std::pair{text.substr(0, colon), text.substr(colon + 1)};
  }();
  if (wanted.first.empty() || wanted.first != name) return;
  // Tells the test the thread is here.
  std::ofstream(wanted.second + ".held").close();
  std::error_code ec;
  while (!std::filesystem::exists(wanted.second, ec))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace drelva
