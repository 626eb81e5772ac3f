/*
 * Turns the arguments of three board tools into changes to a scrum board held as JSON, and renders
 * such a board as text lines. A writing tool builds or loads the whole board in memory, checks
 * each task description, resolves its column to an id, places the task by priority, and saves the
 * board only when all of that has succeeded. Tasks sit in one flat array and belong to a column
 * through `columnId` and `order`, so a change of place rewrites orders and never moves array
 * elements. The board must have its `columns` and `tasks` arrays before tasks are resolved or
 * placed, which new_board_data and normalize_board ensure.
 */
#include "mcp/scrum.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <list>
#include <map>
#include <utility>

#include "db/query.h"
#include "mcp/calendar.h"
#include "mcp/tools.h"
#include "mcp/tools_write.h"
#include "domain/state.h"
#include "util/ids.h"
#include "util/text.h"
#include "domain/widgets.h"

namespace drelva::mcp {

namespace {

// The position in this array is the priority's level, 0 being the most urgent. ColumnOrder sizes
// its arrays by it and parse_priority falls back to index 2, so a reordering or insertion must
// keep both in step.
constexpr std::array<std::string_view, 4> kPriorities = {"critical", "high", "medium", "low"};
// Agents give the name and the board stores the hex value. The listing maps the value back by
// exact text, so changing a hex here makes tasks stored with the old one show it raw.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kColors = {{
    {"blue", "#0972d3"},
    {"teal", "#1b8270"},
    {"purple", "#7145d6"},
    {"pink", "#d6389a"},
    {"amber", "#b7791f"},
}};

// The ids are fixed, not random: a repaired board is not saved by the listing, and its columns
// must have the same ids on the next read.
ojson default_columns() {
  return ojson::array({ojson{{"id", "todo"}, {"name", "To Do"}}, ojson{{"id", "in-progress"}, {"name", "In Progress"}},
                       ojson{{"id", "done"}, {"name", "Done"}}});
}

// A member of another type, null included, counts as missing and gives the fallback.
std::string string_or(const ojson& obj, std::string_view key, std::string fallback = {}) {
  const ojson* m = json_member(obj, key);
  return m && m->is_string() ? m->get<std::string>() : fallback;
}

// A task without a numeric `order` reads as 0 and so sorts among the first of its column.
double number_or_zero(const ojson& obj, std::string_view key) {
  const ojson* m = json_member(obj, key);
  return m && m->is_number() ? m->get<double>() : 0.0;
}

// Stable sort of task pointers by their `order`, numbers in total order (NaN cannot occur in JSON).
template <typename T>
void sort_by_order(std::vector<T>& items, auto order_of) {
  // Equal orders keep their array order, so several tasks without an `order` stay as they were
  // stored.
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return order_of(a) < order_of(b); });
}

// Both the user name and the email are compared without regard to case. No match is a bad request
// that repeats the text given; a database failure is passed on as it is.
Result<std::string> find_assignee(const AppState& state, std::string_view text) {
  auto conn = TRY(state.db->get());
  auto id = TRY(db::query_opt<std::string>(
      conn.db(), "SELECT id FROM users WHERE lower(username) = lower($1) OR lower(email) = lower($1)",
      [](const db::Row& row) { return row.text("id"); }, text));
  if (!id) return fail(AppError::bad_request(fmt::format("no Drelva user is called {}", text)));
  return std::move(*id);
}

// Points are stored as doubles, which JSON prints with a decimal part: 3 would read "3.0" and
// becomes "3" here, while 2.5 stays "2.5".
std::string shortest_number(double v) {
  ojson j = v;
  std::string s = j.dump();
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

}  // namespace

int parse_priority(std::string_view priority) {
  for (std::size_t i = 0; i < kPriorities.size(); ++i)
    if (kPriorities[i] == priority) return static_cast<int>(i);
  // Index 2 is "medium". The match above is exact, so "High" also ends here; task_from_args lowers
  // the case before it stores a priority.
  return 2;
}

ojson new_board_data(const std::vector<std::string>& names) {
  ojson columns = ojson::array();
  for (const auto& n : names) columns.push_back(ojson{{"id", "col-" + new_uuid()}, {"name", n}});
  // Defaults apply only when no name was given; a single name gives a board of that one column.
  if (columns.empty()) columns = default_columns();
  return ojson{{"columns", std::move(columns)}, {"tasks", ojson::array()}};
}

// Each array is repaired on its own, so tasks survive a missing `columns` and other members are
// kept. Text that does not parse to an object becomes an empty default board, which is why the
// writing tools call check_data_readable first: saving the result would replace what was stored.
ojson normalize_board(const std::optional<std::string>& data) {
  ojson board = ojson::object();
  if (data)
    if (auto parsed = parse_stored_json(*data); parsed && parsed->is_object()) board = std::move(*parsed);
  // `contains` comes first because `[]` on a missing key would insert a null member.
  if (!board.contains("columns") || !board["columns"].is_array() || board["columns"].empty())
    board["columns"] = default_columns();
  if (!board.contains("tasks") || !board["tasks"].is_array()) board["tasks"] = ojson::array();
  return board;
}

// Only members that were given end up in the result, so an update leaves the others alone. A text
// field of the wrong type is skipped as if absent, while `points` of the wrong type is refused.
Result<TaskArgs> task_from_args(const AppState& state, const ojson& task, bool is_new) {
  TaskArgs out;
  ojson& m = out.members;
  auto bad = [](std::string msg) { return fail(AppError::bad_request(std::move(msg))); };

  if (const ojson* v = json_member(task, "title"); v && v->is_string()) {
    std::string_view t = trim_ws(v->get_ref<const std::string&>());
    // A blank title is not set: an update keeps the old title, and a new task fails the check
    // below.
    if (!t.empty()) m["title"] = std::string(t);
  }
  if (is_new && !m.contains("title")) return bad("`title` is required");
  if (const ojson* v = json_member(task, "description"); v && v->is_string())
    m["description"] = std::string(trim_ws(v->get_ref<const std::string&>()));
  // Null clears the points, unlike a missing key, which leaves them. A number in quotes is
  // refused.
  if (const ojson* v = json_member(task, "points")) {
    if (v->is_null())
      m["points"] = nullptr;
    else if (v->is_number())
      m["points"] = v->get<double>();
    else
      return bad("`points` must be a number");
  }
  if (const ojson* v = json_member(task, "priority"); v && v->is_string() && !is_blank(v->get_ref<const std::string&>())) {
    // The lowered form is stored, so "HIGH" becomes "high" and parse_priority's exact match finds
    // it.
    std::string p = ascii_lower(v->get_ref<const std::string&>());
    if (std::find(kPriorities.begin(), kPriorities.end(), p) == kPriorities.end())
      return bad(fmt::format("priority must be one of {}", fmt::join(kPriorities, ", ")));
    m["priority"] = p;
  }
  for (auto [arg, key] : {std::pair{"start_date", "startDate"}, std::pair{"end_date", "endDate"}}) {
    const ojson* v = json_member(task, arg);
    if (!v || !v->is_string()) continue;
    std::string d(trim_ws(v->get_ref<const std::string&>()));
    // Parsing only checks the date; the trimmed text itself is stored. An empty string skips the
    // check and clears the date.
    if (!d.empty()) TRY(parse_event_date(d));
    m[key] = d;
  }
  if (const ojson* v = json_member(task, "color"); v && v->is_string()) {
    std::string c(trim_ws(v->get_ref<const std::string&>()));
    if (c.empty()) {
      // An empty string removes the color, stored as null as in a new task without one.
      m["color"] = nullptr;
    } else {
      std::string lower = ascii_lower(c);
      auto it = std::find_if(kColors.begin(), kColors.end(), [&](const auto& p) { return p.first == lower; });
      if (it == kColors.end()) {
        std::vector<std::string_view> names;
        for (const auto& p : kColors) names.push_back(p.first);
        return bad(fmt::format("color must be one of {}", fmt::join(names, ", ")));
      }
      m["color"] = std::string(it->second);
    }
  }
  // A new task carries every field, so defaults fill in what the arguments left out. Values set
  // above are not overwritten.
  if (is_new) {
    if (!m.contains("description")) m["description"] = "";
    if (!m.contains("points")) m["points"] = nullptr;
    if (!m.contains("priority")) m["priority"] = "medium";
    if (!m.contains("startDate")) m["startDate"] = "";
    if (!m.contains("endDate")) m["endDate"] = "";
    if (!m.contains("color")) m["color"] = nullptr;
  }
  // The column stays out of the members because its text has to be resolved to an id against the
  // board, which this function does not have.
  if (const ojson* v = json_member(task, "column"); v && v->is_string() && !is_blank(v->get_ref<const std::string&>()))
    out.column = v->get<std::string>();
  // The lookup needs the database, so it comes after the other checks have had their chance to
  // refuse the task. An empty string unassigns.
  if (const ojson* v = json_member(task, "assignee"); v && v->is_string()) {
    std::string a(trim_ws(v->get_ref<const std::string&>()));
    if (a.empty()) {
      m["assigneeId"] = nullptr;
    } else {
      m["assigneeId"] = TRY(find_assignee(state, a));
    }
  }
  if (is_new && !m.contains("assigneeId")) m["assigneeId"] = nullptr;
  return out;
}

// The board needs a `columns` member, since `[]` on a const object does not add a missing one.
Result<std::string> resolve_column(const ojson& board, const std::optional<std::string>& text) {
  const ojson& columns = board["columns"];
  // A column whose id is not a string has nothing a task could refer to, so it cannot be chosen,
  // even by name.
  auto id_of = [](const ojson& c) -> std::optional<std::string> {
    const ojson* id = json_member(c, "id");
    if (id && id->is_string()) return id->get<std::string>();
    return std::nullopt;
  };
  auto no_column = [&] {
    std::vector<std::string> names;
    for (const auto& c : columns) names.push_back(string_or(c, "name"));
    return fail(AppError::bad_request(
        fmt::format("the board has no column \"{}\" - its columns are {}", text.value_or(""), fmt::join(names, ", "))));
  };
  if (!text) {
    if (columns.empty()) return no_column();
    if (auto id = id_of(columns[0])) return *id;
    return no_column();
  }
  std::string lower = ascii_lower(*text);
  // The first column that matches either way wins, so an earlier name beats a later id. With
  // columns "a" named "Done" and "done" named "Old", the text "done" gives "a".
  for (const auto& c : columns) {
    const ojson* name = json_member(c, "name");
    bool by_name = name && name->is_string() && ascii_lower(name->get_ref<const std::string&>()) == lower;
    auto id = id_of(c);
    bool by_id = id && *id == *text;
    if (by_name || by_id) {
      if (id) return *id;
      return no_column();
    }
  }
  return no_column();
}

namespace {

// A column's tasks in their order (by index into the board's `tasks`), into which tasks are
// placed one after another and which is written back as orders 0, 1, ... once: placing N tasks
// costs about N steps, not N times the column.
class ColumnOrder {
 public:
  // The column's tasks, stable by their stored order, without the one at `skip`.
  ColumnOrder(const ojson& tasks, std::string_view column_id, std::optional<std::size_t> skip = std::nullopt) {
    struct Entry {
      std::size_t task;
      double order;
      int level;
    };
    std::vector<Entry> entries;
    for (std::size_t index = 0; index < tasks.size(); ++index) {
      const ojson& task = tasks[index];
      // An empty `skip` equals no index, so then no task of the column is left out.
      if (index == skip || string_or(task, "columnId") != column_id) continue;
      entries.push_back({index, number_or_zero(task, "order"), parse_priority(string_or(task, "priority", "medium"))});
    }
    sort_by_order(entries, [](const Entry& e) { return e.order; });
    // The array starts as zeros, and 0 is a real position, so absent priorities must be marked
    // before the first note.
    first_.fill(kNone);
    for (const Entry& entry : entries) {
      // Entries come in rising position, so note_first keeps the first one of each level.
      auto placed = order_.insert(order_.end(), {entry.task, entry.level});
      note_first(entry.level, order_.size() - 1, placed);
    }
  }

  // Puts the task below the tasks of the same or higher priority at the top of the column: before
  // the first task of a lower priority.
  void place(std::size_t task, int level) {
    // The lowest position among all lower priorities is taken, as a column ordered by hand need
    // not be sorted by priority. Levels 0, 1, 2, 2, 3 with a new 1: level 2 starts at 2 and level
    // 3 at 4, so it goes in at 2, giving 0, 1, 1, 2, 2, 3. With no lower priority present it goes
    // to the end.
    std::size_t position = order_.size();
    auto before = order_.end();
    for (std::size_t lower = static_cast<std::size_t>(level) + 1; lower < first_.size(); ++lower)
      if (first_[lower] < position) {
        position = first_[lower];
        before = first_at_[lower];
      }
    auto placed = order_.insert(before, {task, level});
    // Entries from the insertion point on have moved down by one. kNone is skipped because adding
    // one to it would wrap to 0, a real position.
    for (auto& first : first_)
      if (first != kNone && first >= position) ++first;
    // Noted after the shift, or the new entry's own position would be raised too. In a column of
    // levels 3, 0 a new 0 goes in at 0, ahead of the old first 0, and replaces it here.
    note_first(level, position, placed);
  }

  // The entries are indices, so `tasks` must be the array the column was read from, with nothing
  // done to it since but appending.
  void write(ojson& tasks) const {
    std::int64_t order = 0;
    for (const auto& [task, level] : order_) tasks[task]["order"] = order++;
  }

 private:
  // The largest value, so the comparison in `place` passes over an absent priority without a
  // separate test.
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  using Order = std::list<std::pair<std::size_t, int>>;

  void note_first(int level, std::size_t position, Order::iterator at) {
    auto& first = first_[static_cast<std::size_t>(level)];
    if (first != kNone && first < position) return;
    first = position;
    first_at_[static_cast<std::size_t>(level)] = at;
  }

  Order order_;
  // Where the first task of each priority stands (kNone: the column has none).
  std::array<std::size_t, kPriorities.size()> first_{};
  // List iterators stay valid while other entries are inserted and when the list is moved. A
  // copied ColumnOrder would still point into the original's list, so objects of this class may be
  // moved but not copied.
  std::array<Order::iterator, kPriorities.size()> first_at_{};
};

// The first match wins, and a task without a string id matches only an empty `task_id`.
std::optional<std::size_t> task_index(const ojson& tasks, std::string_view task_id) {
  for (std::size_t index = 0; index < tasks.size(); ++index)
    if (string_or(tasks[index], "id") == task_id) return index;
  return std::nullopt;
}

}  // namespace

void renumber_column(ojson& board, std::string_view column_id) {
  ojson& tasks = board["tasks"];
  // Gaps and ties disappear: orders 0, 2, 2, 5 become 0, 1, 2, 3, the tied tasks in array order.
  ColumnOrder(tasks, column_id).write(tasks);
}

void place_task(ojson& board, std::string_view task_id, std::string_view column_id) {
  ojson& tasks = board["tasks"];
  const auto index = task_index(tasks, task_id);
  // The task itself is left out, so its order from before the move has no effect. `columnId` is
  // not set here; the caller does that. An unknown id leaves only the renumbering.
  ColumnOrder column(tasks, column_id, index);
  if (index) column.place(*index, parse_priority(string_or(tasks[*index], "priority", "medium")));
  column.write(tasks);
}

// On failure the board may already hold the tasks before the failing one, with no `order` yet, so
// a caller must drop it and not save it.
Result<std::size_t> add_tasks_to_board(const AppState& state, ojson& board, const ojson& args) {
  const ojson* tasks = json_member(args, "tasks");
  if (is_absent_or_null(tasks)) return std::size_t{0};
  if (!tasks->is_array()) return fail(AppError::bad_request("`tasks` must be an array"));
  ojson& stored = board["tasks"];
  // Counted before any task is built.
  if (const std::size_t total = (stored.is_array() ? stored.size() : 0) + tasks->size(); total > kMaxBoardTasks)
    return fail(AppError::bad_request(fmt::format("that board would have {} tasks; at most {}", with_thousands(total),
                                                  with_thousands(kMaxBoardTasks))));
  // Each column is read once, takes its new tasks in turn and is renumbered at the end.
  std::map<std::string, ColumnOrder, std::less<>> columns;
  std::size_t position = 0;
  for (const auto& element : *tasks) {
    ++position;
    // A failing task's error names its place in the list.
    Status added = [&]() -> Status {
      // Whatever can refuse the task runs before `stored` is touched, so a refused task is never
      // appended itself.
      auto parsed = TRY(task_from_args(state, element, true));
      auto column = TRY(resolve_column(board, parsed.column));
      ojson task = std::move(parsed.members);
      const int level = parse_priority(string_or(task, "priority", "medium"));
      task["id"] = "task-" + new_uuid();
      task["columnId"] = column;
      auto order = columns.find(column);
      // The column is read before the task is appended; read afterwards, it would already contain
      // the task and `place` would add it a second time. Later tasks for the same column reuse the
      // entry.
      if (order == columns.end()) order = columns.emplace(column, ColumnOrder(stored, column)).first;
      stored.push_back(std::move(task));
      // The index of the element just appended. Indices stay right when the array grows and moves
      // its elements, which pointers would not.
      order->second.place(stored.size() - 1, level);
      return {};
    }();
    if (!added) return fail(AppError::bad_request(fmt::format("task {}: {}", position, tool_error_text(added.error()))));
  }
  // Orders are written only now, so the cost of renumbering does not grow with each added task.
  for (const auto& [id, order] : columns) order.write(stored);
  return tasks->size();
}

Result<std::string> board_listing(const AppState& state, const std::optional<std::string>& data) {
  // The note is returned as an ordinary result, so the caller shows it in place of the listing.
  if (auto note = unread_note(data)) return *note;
  ojson board = normalize_board(data);
  std::map<std::string, std::string> names;
  {
    // The inner block gives the connection back before the text is built. Each distinct assignee
    // is queried once.
    auto conn = TRY(state.db->get());
    for (const auto& task : board["tasks"]) {
      const ojson* assignee = json_member(task, "assigneeId");
      if (!assignee || !assignee->is_string() || names.contains(assignee->get<std::string>())) continue;
      auto name = TRY(db::query_opt<std::string>(
          conn.db(), "SELECT username FROM users WHERE id = $1",
          [](const db::Row& row) { return row.text("username"); }, assignee->get<std::string>()));
      // A user that no longer exists is entered under the id itself, which the listing then shows
      // and which saves a second query.
      names[assignee->get<std::string>()] = name.value_or(assignee->get<std::string>());
    }
  }
  std::vector<std::string> lines;
  for (const auto& column : board["columns"]) {
    std::string column_id = string_or(column, "id");
    std::vector<const ojson*> tasks;
    for (const auto& t : board["tasks"]) {
      const ojson* c = json_member(t, "columnId");
      const ojson* id = json_member(column, "id");
      // A task whose `columnId` matches no column appears nowhere in the listing.
      if (c && id && *c == *id) tasks.push_back(&t);
    }
    // The pointers lead into `board`, which must not change while they are in use.
    sort_by_order(tasks, [](const ojson* t) { return number_or_zero(*t, "order"); });
    lines.push_back(fmt::format("## {} ({} task(s))", string_or(column, "name", "Untitled"), tasks.size()));
    for (const ojson* t : tasks) {
      std::vector<std::string> details;
      details.push_back(string_or(*t, "priority", "medium"));
      if (const ojson* p = json_member(*t, "points"); p && p->is_number())
        details.push_back(fmt::format("{} pts", shortest_number(p->get<double>())));
      // Different start and end dates show as a range. Equal ones fall through to the second
      // branch and show once, and an end alone reads "due".
      std::string start = string_or(*t, "startDate"), end = string_or(*t, "endDate");
      if (!start.empty() && !end.empty() && start != end)
        details.push_back(fmt::format("{} \u2192 {}", start, end));
      else if (!start.empty())
        details.push_back(start);
      else if (!end.empty())
        details.push_back(fmt::format("due {}", end));
      if (const ojson* a = json_member(*t, "assigneeId"); a && a->is_string()) {
        auto it = names.find(a->get<std::string>());
        details.push_back(fmt::format("assignee: {}", it != names.end() ? it->second : a->get<std::string>()));
      }
      if (const ojson* c = json_member(*t, "color"); c && c->is_string()) {
        std::string value = c->get<std::string>();
        // A value outside the palette is shown as stored.
        auto it = std::find_if(kColors.begin(), kColors.end(), [&](const auto& p) { return p.second == value; });
        details.push_back(fmt::format("color: {}", it != kColors.end() ? std::string(it->first) : value));
      }
      lines.push_back(
          fmt::format("- {} ({}) task_id: {}", string_or(*t, "title"), fmt::join(details, ", "), string_or(*t, "id")));
      std::string description = string_or(*t, "description");
      // A view into `description`, which has to outlive it.
      std::string_view desc = trim_ws(description);
      if (!desc.empty()) {
        // Each line of the description is indented under its task: "a", newline, "b" becomes "
        // a", newline, "  b".
        std::string indented = "  ";
        for (char ch : desc) {
          indented.push_back(ch);
          if (ch == '\n') indented += "  ";
        }
        lines.push_back(std::move(indented));
      }
    }
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

Result<std::string> tool_add_scrum_board(const AppState& state, const std::string& user_id, const ojson& args) {
  TRY(ensure_not_demo_workspace(state));
  std::vector<std::string> names;
  if (const ojson* columns = json_member(args, "columns"); !is_absent_or_null(columns)) {
    if (!columns->is_array()) return fail(AppError::bad_request("`columns` must be an array of names"));
    for (const auto& column : *columns) {
      // Entries that are not text or are blank are dropped without an error; if none remain, the
      // board gets the default columns.
      if (!column.is_string()) continue;
      std::string_view name = trim_ws(column.get_ref<const std::string&>());
      if (!name.empty()) names.emplace_back(name);
    }
  }
  ojson board = new_board_data(names);
  // Tasks are added before the widget exists, so a refused task leaves no half-filled board
  // behind.
  auto count = TRY(add_tasks_to_board(state, board, args));
  auto added = TRY(add_data_widget(state, user_id, args, "scrum", 6, 5, board));
  return fmt::format("{} It has {} task(s).", added, count);
}

Result<std::string> tool_add_scrum_tasks(const AppState& state, const std::string& user_id, const ojson& args) {
  TRY(ensure_not_demo_workspace(state));
  auto widget_id = TRY(required_arg(args, "widget_id"));
  auto widget = TRY(load_widget_of_kind(state, user_id, widget_id, "scrum", "add_scrum_tasks"));
  TRY(check_data_readable(widget.data));
  ojson board = normalize_board(widget.data);
  auto count = TRY(add_tasks_to_board(state, board, args));
  // One write after the last task: either all the tasks are stored or none.
  TRY(write_widget_data(state, user_id, widget.id, board));
  return fmt::format("Added {} task(s) to the board.", count);
}

Result<std::string> tool_update_scrum_task(const AppState& state, const std::string& user_id, const ojson& args) {
  TRY(ensure_not_demo_workspace(state));
  auto widget_id = TRY(required_arg(args, "widget_id"));
  auto task_id = TRY(required_arg(args, "task_id"));
  const ojson* task_arg = json_member(args, "task");
  if (!task_arg) return fail(AppError::bad_request("`task` is required"));
  auto widget = TRY(load_widget_of_kind(state, user_id, widget_id, "scrum", "update_scrum_task"));
  TRY(check_data_readable(widget.data));
  ojson board = normalize_board(widget.data);
  auto parsed = TRY(task_from_args(state, *task_arg, false));
  std::optional<std::string> column;
  // Resolved only when a column was given, because resolve_column without a text answers the first
  // column and every plain edit would move the task there.
  if (parsed.column) column = TRY(resolve_column(board, parsed.column));
  // Points into the board's array, so nothing may be added to that array before its last use
  // below.
  ojson* task = nullptr;
  for (auto& candidate : board["tasks"])
    if (const ojson* id = json_member(candidate, "id");
        id && id->is_string() && id->get_ref<const std::string&>() == task_id) {
      task = &candidate;
      break;
    }
  if (!task)
    return fail(
        AppError::bad_request(fmt::format("the board has no task {} - read_widget lists the task ids", task_id)));
  // Read before `columnId` changes, as the column left behind has to be renumbered too.
  std::string old_column = string_or(*task, "columnId");
  // Nulls are copied as well; that is how points, color and assignee are cleared.
  for (auto& [key, value] : parsed.members.items()) (*task)[key] = value;
  // Without a change of column the task keeps its place, even when its priority changed.
  if (column && *column != old_column) {
    (*task)["columnId"] = *column;
    place_task(board, task_id, *column);
    // This relies on the new `columnId` being set already, or the task would still count here.
    // Orders 0, 1, 2 that lose the middle task become 0, 1.
    renumber_column(board, old_column);
  }
  TRY(write_widget_data(state, user_id, widget.id, board));
  return std::string("Updated the task.");
}

}  // namespace drelva::mcp
