#pragma once
// The MCP writing tools for folders, pages and widgets, and the write steps the calendar and
// scrum tools share with them. Every step acts as the token's user through the same operations
// as the HTTP routes; the tools alone also honour the pages' and widgets' read-only flags.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "util/json.h"
#include "domain/widgets.h"

namespace drelva {
struct AppState;
}

namespace drelva::mcp {

// Stored JSON is read with parse_stored_json (util/json.h). What the tools say of a value nested
// deeper than it reads, in a reading tool's answer, and in the refusal of a tool that would have
// rewritten the value (an empty one must not take its place):
// "(the stored data is nested deeper than 127 levels, more than the tools read)" and
// "the widget's data is nested deeper than 127 levels, more than the tools read - nothing was changed".
// A value holding a number past a double's range (1e400) is neither read nor rewritten either:
// "(the stored data holds a number the tools can't read: the number 1e400 at … is out of range)".
bool is_too_deep(const std::expected<ojson, JsonParseError>& parsed);
std::string too_deep_note();
// What a reading tool says in place of a value it can't read this way, if it is one.
std::optional<std::string> unread_note(const std::expected<ojson, JsonParseError>& parsed);
std::optional<std::string> unread_note(const std::optional<std::string>& data);
Status check_data_readable(const std::optional<std::string>& data);

// Forbidden with the demo message in a demo workspace (writing tools only).
Status ensure_not_demo_workspace(const AppState& state);

// Forbidden "the page is locked read-only in Drelva" when the page's flag is set; a missing page
// passes (later steps report it).
Status check_page_unlocked(const AppState& state, std::string_view page_id);

// Writes a text widget's content and document (dropping its collaborative state, creating the
// row when missing) after the write-access and lock checks; then a version when it keeps history.
Status write_text_content(const AppState& state, const std::string& user_id, std::string_view widget_id,
                          std::string_view content, std::string_view content_json);

// Replaces the widget's data by `data` (compact JSON) after the lock checks; the updated widget.
Result<Widget> write_widget_data(const AppState& state, const std::string& user_id, std::string_view widget_id,
                                 const ojson& data);

// Reads `page_id` and `name` from the arguments, creates a widget of `kind` and writes its data.
// "Added {label} widget "{name}" (widget_id: {id})."
Result<std::string> add_data_widget(const AppState& state, const std::string& user_id, const ojson& args,
                                    std::string_view kind, std::int64_t column_span, std::int64_t row_span,
                                    const ojson& data);

// The widget with read access, refused with the kind message unless it is of `kind`.
Result<Widget> load_widget_of_kind(const AppState& state, const std::string& user_id, std::string_view widget_id,
                                   std::string_view kind, std::string_view tool_name);

// The most cells a table tool builds, counted as rows times the widest row (every row is
// padded to it); the 1.5 MB sheets assistants send (23,500 rows of 20) fit. A table of one
// column may have fewer: padded with empty cells, every table within the bound is stored in
// at most one request body's size (kBodyLimit), what the widget data route accepts.
inline constexpr std::size_t kMaxTableCells = 500'000;
std::size_t max_table_cells(std::size_t width);

// Tool bodies.
Result<std::string> tool_create_folder(const AppState& state, const std::string& user_id, const ojson& args);
Result<std::string> tool_create_page(const AppState& state, const std::string& user_id, const ojson& args);
Result<std::string> tool_add_text_widget(const AppState& state, const std::string& user_id, const ojson& args);
Result<std::string> tool_update_text_widget(const AppState& state, const std::string& user_id, const ojson& args);
Result<std::string> tool_add_diagram(const AppState& state, const std::string& user_id, const ojson& args);
Result<std::string> tool_update_diagram(const AppState& state, const std::string& user_id, const ojson& args);
Result<std::string> tool_add_code_widget(const AppState& state, const std::string& user_id, const ojson& args);
Result<std::string> tool_add_table_widget(const AppState& state, const std::string& user_id, const ojson& args);
Result<std::string> tool_add_website_widget(const AppState& state, const std::string& user_id, const ojson& args);

}  // namespace drelva::mcp
