#pragma once
// The endpoint switch of a workspace.
#include <string>
#include <string_view>

#include "http/handler.h"

namespace drelva::mcp {

// The running executable's path as display text (invalid UTF-8 replaced); "" when unknown.
std::string current_exe_path();
// Replaces every byte sequence that is not UTF-8 with U+FFFD.
std::string utf8_lossy(std::string_view s);

// GET /api/mcp/settings
http::Response get_settings_handler(http::Ctx& ctx);
// PUT /api/mcp/settings
http::Response put_settings_handler(http::Ctx& ctx);

}  // namespace drelva::mcp
