#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace drelva::mcp {

// The local API's port when nothing names another.
inline constexpr unsigned short kDefaultLocalPort = 4000;

// The port a DRELVA_PORT value names ("0" included: any free one), nullopt when it is not a
// whole number from 0 to 65535 as written (no sign, no blanks, no leading zero). The application serves on it and
// the bridge reaches it, so both read it here.
std::optional<unsigned short> parse_local_port(std::string_view text);

// The DRELVA_PORT setting: 4000 when unset or empty, else the port it names. A value that is not
// a port is refused, never replaced by 4000 (a start on 4000 would reach or block another
// Drelva): the error is the line to print, naming the variable and its value.
std::expected<unsigned short, std::string> local_port_setting();

// "http://127.0.0.1:" and the port; 0 (not known) stands for the default 4000.
std::string local_api_base_url(unsigned short port);
// The base the bridge's usage shows as its default: the port DRELVA_PORT names, or 4000 when it
// is unset, not a port or 0 (the bridge itself refuses those two without an address).
std::string local_api_base_url();

// `drelva mcp-bridge [URL]`: the words after "mcp-bridge". `--help` or `-h` prints the usage,
// another leading "-" is refused (status 2), and so is no URL with a DRELVA_PORT that is not a
// port or is 0 (the port the application picked is known only to it); otherwise the bridge runs
// until input ends (0).
int bridge_main(int argc, char** argv);

// Reads JSON-RPC lines from standard input, forwards each to `endpoint`, writes the replies to
// standard output; returns when input has ended and every request has been answered.
void bridge_run(const std::string& endpoint);

inline constexpr int kBridgeErrorCode = -32000;
// JSON-RPC's "internal error": the application answered with something that is not JSON.
inline constexpr int kInternalErrorCode = -32603;

// The error reply for a message with this id, or nullopt for a message without one.
std::optional<std::string> bridge_error_reply(const std::optional<json>& id, std::string_view message,
                                              int code = kBridgeErrorCode);

}  // namespace drelva::mcp
