#pragma once
// The MCP reading tools: search, the folder tree, a page with its widgets, one widget in full.
// Texts are shown as Markdown, calendars and boards as listings, diagrams expanded.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/pages.h"
#include "domain/records.h"
#include "util/json.h"

namespace drelva {
struct AppState;
}

namespace drelva::mcp {

inline constexpr std::size_t kDiagramOutputLimit = 90'000;
inline constexpr std::size_t kDataOutputLimit = 20'000;

// The widget's stored text, or nothing when it has no `texts` row yet.
Result<std::optional<Text>> stored_text(const AppState& state, std::string_view widget_id);

// A text widget's text as Markdown: the stored document's blocks, else the plain content, "" without a row.
Result<std::string> text_widget_markdown(const AppState& state, std::string_view widget_id);

// The tree as indented lines, depth first.
void folder_tree_lines(const std::vector<FolderNode>& folders, std::size_t depth, std::vector<std::string>& out);

Result<std::string> tool_search(const AppState& state, const std::string& user_id, const ojson& args);
Result<std::string> tool_list_pages(const AppState& state, const std::string& user_id, const ojson& args);
Result<std::string> tool_get_page(const AppState& state, const std::string& user_id, const ojson& args);
Result<std::string> tool_read_widget(const AppState& state, const std::string& user_id, const ojson& args);

}  // namespace drelva::mcp
