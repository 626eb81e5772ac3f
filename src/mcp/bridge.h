#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace drelva::mcp {

// The local API's port when nothing names another.
inline constexpr unsigned short kDefaultLocalPort = 4000;

// The port a DRELVA_PORT value names ("0" included: any free one), nullopt when it is not a
// port number. The application serves on it and the bridge reaches it, so both read it here.
std::optional<unsigned short> parse_local_port(std::string_view text);

// "http://127.0.0.1:" and the port; 0 (not known) stands for the default 4000.
std::string local_api_base_url(unsigned short port);
// The base of the application a bridge started without an address reaches: the port DRELVA_PORT
// names, or 4000 when it is unset, not a port or 0 (the port the application picked is known
// only to it and to the addresses it hands out).
std::string local_api_base_url();

// `drelva mcp-bridge [URL]`: the words after "mcp-bridge". `--help` or `-h` prints the usage,
// another leading "-" is refused (status 2); otherwise the bridge runs until input ends (0).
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
