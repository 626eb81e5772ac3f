/*
 * Finds a tool by name, runs it and turns its answer or error into one text with an error flag.
 * call_tool is the way in: it looks the function up in a fixed table and cuts long answers, and
 * tool_error_text words the failures. The tools call back into the argument readers and tool_user
 * defined here. Running out of memory is the one failure handled apart, as it leaves call_tool as
 * std::bad_alloc.
 */
#include "mcp/tools.h"

#include <array>
#include <new>

#include <fmt/format.h>

#include "db/query.h"
#include "mcp/calendar.h"
#include "mcp/scrum.h"
#include "mcp/tools_read.h"
#include "mcp/tools_write.h"
#include "net/http_status.h"
#include "domain/state.h"
#include "util/text.h"

namespace drelva::mcp {

namespace {

// A nullptr row behaves like a name that matches no tool.
constexpr std::array<ToolRow, 18> kTools = {{
    {"search", tool_search},
    {"list_pages", tool_list_pages},
    {"get_page", tool_get_page},
    {"read_widget", tool_read_widget},
    {"create_folder", tool_create_folder},
    {"create_page", tool_create_page},
    {"add_text_widget", tool_add_text_widget},
    {"update_text_widget", tool_update_text_widget},
    {"add_diagram", tool_add_diagram},
    {"update_diagram", tool_update_diagram},
    {"add_code_widget", tool_add_code_widget},
    {"add_table_widget", tool_add_table_widget},
    {"add_website_widget", tool_add_website_widget},
    {"add_calendar", tool_add_calendar},
    {"add_calendar_events", tool_add_calendar_events},
    {"add_scrum_board", tool_add_scrum_board},
    {"add_scrum_tasks", tool_add_scrum_tasks},
    {"update_scrum_task", tool_update_scrum_task},
}};

std::string status_line(int status) {
  std::string_view phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

}  // namespace

std::span<const ToolRow> tool_table() { return kTools; }

ToolOutcome call_tool(const AppState& state, const std::string& user_id, std::string_view name, const ojson& args) {
  ToolFn run = nullptr;
  // The loop runs on past a match, which is harmless while names are unique; a second row of the
  // same name would replace the first.
  for (const auto& row : kTools)
    if (row.name == name) run = row.run;
  if (!run) return {true, fmt::format("unknown tool: {}", name)};
  // The lambda brings returned errors and thrown exceptions together in one Result, so both are
  // worded in the same place below.
  Result<std::string> text = [&]() -> Result<std::string> {
    try {
      return run(state, user_id, args);
    } catch (const std::bad_alloc&) {
      throw;  // answered by the endpoint's frame, once the tool's values are gone
    } catch (const std::exception& e) {
      // The database's own form of this failure is rethrown as std::bad_alloc, so that it takes
      // the same way out as the case above.
      if (db::is_out_of_memory(e)) throw std::bad_alloc();
      return fail(AppError::internal(e.what()));
    }
  }();
  // The one place a tool's error becomes its text.
  if (!text) return {true, tool_error_text(text.error())};
  // Only a successful answer is cut; error texts go out whole.
  return {false, truncate_output(std::move(*text), kToolOutputLimit)};
}

Result<std::string> required_arg(const ojson& args, std::string_view key) {
  // A missing key, a number and a blank string all end in the same message, because optional_arg
  // answers nothing for each.
  if (auto value = optional_arg(args, key)) return *value;
  return fail(AppError::bad_request(fmt::format("`{}` is required", key)));
}

std::optional<std::string> optional_arg(const ojson& args, std::string_view key) {
  const ojson* value = json_member(args, key);
  if (!value || !value->is_string()) return std::nullopt;
  // The view points into args, hence the copy into a new string on return.
  std::string_view trimmed = trim_ws(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string string_or_empty(const ojson& args, std::string_view key) {
  const ojson* value = json_member(args, key);
  if (!value || !value->is_string()) return {};
  return value->get<std::string>();
}

Result<Claims> tool_user(const AppState& state, const std::string& user_id) {
  auto conn = TRY(state.db->get());
  // Read from the table on each call, so a user whose row is gone is refused at once.
  auto name = TRY(db::query_opt<std::string>(conn.db(), "SELECT username FROM users WHERE id = $1",
                                             [](const db::Row& row) { return row.text("username"); }, user_id));
  if (!name) return fail(AppError::unauthorized("the token's account no longer exists"));
  return Claims{user_id, std::move(*name), 0};
}

std::string tool_error_text(const AppError& e) {
  switch (e.kind()) {
    case AppError::Kind::Internal:
      return fmt::format("server error: {}", e.message());
    case AppError::Kind::Relayed:
      return fmt::format("{}: {}", status_line(e.status()), dump_json(e.body()));
    default:
      return e.message();
  }
}

std::string widget_kind_label(std::string_view widget_type) {
  if (widget_type == "drawio") return "Diagram";
  if (widget_type == "code") return "Code";
  if (widget_type == "table") return "Table";
  if (widget_type == "website") return "Website";
  if (widget_type == "calendar") return "Calendar";
  if (widget_type == "scrum") return "Scrum board";
  return std::string(widget_type);
}

std::string truncate_output(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  // Bytes of the form 10xxxxxx continue a character, so the cut steps back to where that character
  // starts. With limit 4, "abc€" (6 bytes) has such a byte at 4 and the first byte of the sign at
  // 3: "abc" is kept and 3 bytes are dropped.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // Counted before the resize, after which the difference would be zero.
  size_t dropped = text.size() - cut;
  text.resize(cut);
  // The note comes on top of the kept text, so the result can be longer than the limit.
  return fmt::format("{}\n\n[\u2026 cut off - {} more characters]", text, dropped);
}

}  // namespace drelva::mcp
