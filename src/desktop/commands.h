#pragma once
#include <string>

#include "platform/shell.h"

namespace drelva {

// The desktop command dispatcher: a command by name with a JSON object of camelCase arguments;
// the reply is JSON or one error text.
platform::CommandReply invoke_command(platform::Shell& shell, const std::string& name, const json& args);

}  // namespace drelva
