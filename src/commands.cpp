#include "commands.h"

#include <fmt/format.h>

namespace drelva {

platform::CommandReply invoke_command(platform::Shell& shell, const std::string& name, const json& args) {
  (void)shell;
  (void)args;
  return std::unexpected(fmt::format("unknown command {}", name));
}

}  // namespace drelva
