#pragma once
#include <array>
#include <string_view>

#include "util/json.h"

namespace drelva::mcp {

inline constexpr std::array<std::string_view, 14> kCodeLanguages = {
    "javascript", "typescript", "python", "rust", "java", "go", "csharp",
    "cpp",        "php",        "yaml",   "json", "sql",  "shell", "plaintext"};
inline constexpr std::array<std::string_view, 4> kTaskPriorities = {"critical", "high", "medium", "low"};
inline constexpr std::array<std::string_view, 5> kTaskColorNames = {"blue", "teal", "purple", "pink", "amber"};

// How to write draw.io XML; ends both diagram tools' descriptions.
extern const std::string_view kDrawioXmlGuide;

// The 18 tools offered by tools/list, in their fixed order. Rebuilt on each call; identical for
// every user and workspace.
ojson tool_definitions();
ojson event_list_schema();
ojson task_schema(bool require_title);

}  // namespace drelva::mcp
