#pragma once
// The endpoint switch of a workspace.
#include <string>
#include <string_view>

#include "http/handler.h"
#include "util/utf8.h"

namespace drelva::mcp {

// The running executable's path as display text (invalid UTF-8 replaced); "" when unknown.
std::string current_exe_path();

// GET /api/mcp/settings
Result<http::Response> get_settings_handler(http::Ctx& ctx);
// PUT /api/mcp/settings
Result<http::Response> put_settings_handler(http::Ctx& ctx);

}  // namespace drelva::mcp
