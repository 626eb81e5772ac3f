#pragma once
// Scrum board widgets: the stored board JSON, the task descriptions agents send, where a task
// goes in its column, the three board tools and the listing the reading tool shows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "util/json.h"

namespace drelva {
struct AppState;
}

namespace drelva::mcp {

// "critical" 0, "high" 1, "medium" 2, "low" 3; anything else 2.
int parse_priority(std::string_view priority);

// Columns named by `names` ("col-" ids), or the default To Do / In Progress / Done; no tasks.
ojson new_board_data(const std::vector<std::string>& names);
// Stored board data repaired: a non-empty `columns` array and a `tasks` array.
ojson normalize_board(const std::optional<std::string>& data);

struct TaskArgs {
  ojson members = ojson::object();    // what to set on the task, in the order first set
  std::optional<std::string> column;  // the column text given, if any
};
// The members a task description sets; `is_new` adds the defaults and requires a title.
Result<TaskArgs> task_from_args(const AppState& state, const ojson& task, bool is_new);

// The id of the column named (ASCII case ignored) or identified (exactly) by `text`; the first
// column without a text.
Result<std::string> resolve_column(const ojson& board, const std::optional<std::string>& text);

// The most tasks a board holds when the tools add to it: each new task is stored with every
// field filled in (~200 bytes for a title of one letter), so a megabyte of short titles made
// 15 MB of data.
inline constexpr std::size_t kMaxBoardTasks = 20'000;

// Appends the tasks of the arguments' `tasks`, each placed in its column; their number.
Result<std::size_t> add_tasks_to_board(const AppState& state, ojson& board, const ojson& args);

// Puts the task below the tasks of the same or higher priority at the top of the column and
// renumbers the column from 0.
void place_task(ojson& board, std::string_view task_id, std::string_view column_id);
// The column's tasks numbered from 0 in their order (after a task left it).
void renumber_column(ojson& board, std::string_view column_id);

// The board's columns with their tasks as lines; fails only on a database failure.
Result<std::string> board_listing(const AppState& state, const std::optional<std::string>& data);

Result<std::string> tool_add_scrum_board(const AppState& state, const std::string& user_id, const ojson& args);
Result<std::string> tool_add_scrum_tasks(const AppState& state, const std::string& user_id, const ojson& args);
Result<std::string> tool_update_scrum_task(const AppState& state, const std::string& user_id, const ojson& args);

}  // namespace drelva::mcp
