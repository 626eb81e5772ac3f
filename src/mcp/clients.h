#pragma once
// One-step set-up of the MCP clients: writes or removes the "drelva" entry of the client's JSON
// configuration file, with a fresh token of the caller's.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/handler.h"
#include "util/json.h"

namespace drelva {
struct AppState;
}

namespace drelva::mcp {

enum class ClientKind { ClaudeCode, ClaudeApp };
inline constexpr ClientKind kClientKinds[] = {ClientKind::ClaudeCode, ClientKind::ClaudeApp};

std::string_view client_id(ClientKind k);
std::string_view client_name(ClientKind k);
std::string_view client_after_saving(ClientKind k);
// NotFound "unknown client: {id}" unless the id is exactly one of the two.
Result<ClientKind> parse_client_id(std::string_view id);

// $HOME, else %USERPROFILE%; Internal "couldn't find the home folder".
Result<std::filesystem::path> home_folder();
std::filesystem::path client_config_path(ClientKind k, const std::filesystem::path& home);

// A missing or blank file is an empty object; anything but one JSON object is refused.
Result<ojson> read_client_config(const std::filesystem::path& path);
// mcpServers.drelva, when mcpServers is an object holding it.
const ojson* server_entry(const ojson& config);
// Sets (keeping its place) or removes mcpServers.drelva; everything else keeps value and order.
void merge_mcp_server_entry(ojson& config, const std::optional<ojson>& entry);
// Backs the old file up to "<path>.drelva-backup", writes through "<path>.drelva-tmp" and renames.
// A symbolic link is resolved once and its target written the same way, so the link stays.
// Answers the backup's path when one was made.
Result<std::optional<std::filesystem::path>> write_config_atomically(const std::filesystem::path& path,
                                                                     const ojson& config);

ojson client_config_entry(ClientKind k, const std::string& mcp_url, const std::string& token);
std::string client_token_name(ClientKind k);
Status delete_client_token(const AppState& state, const std::string& user_id, ClientKind k);

// GET /api/mcp/clients
Result<http::Response> list_clients_handler(http::Ctx& ctx);
// POST /api/mcp/clients/:id
Result<http::Response> setup_client_handler(http::Ctx& ctx);
// DELETE /api/mcp/clients/:id
Result<http::Response> remove_client_handler(http::Ctx& ctx);

}  // namespace drelva::mcp
