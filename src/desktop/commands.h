#pragma once
#include <span>
#include <string>
#include <string_view>

#include "platform/command_channel.h"
#include "platform/shell.h"

namespace drelva {

// The desktop command dispatcher: a command by name with a JSON object of camelCase arguments;
// the reply is JSON or one error text.
platform::CommandReply invoke_command(platform::Shell& shell, const std::string& name, const json& args,
                                      platform::TextOutput* output = nullptr);

// Every command name the dispatcher knows, in the order of its table.
std::span<const std::string_view> command_names();

// Every command with its one-line summary and its arguments, in the same order: what `drelva
// invoke` lists and checks a call against before sending it.
std::span<const platform::CommandSpec> command_specs();

// The commands that hold a whole workspace's file in memory while they run (export, import,
// copy between workspaces): the command channel runs a few at a time and queues the rest.
bool is_heavy_command(std::string_view name);

}  // namespace drelva
