// The board and calendar tools with long lists: add_scrum_board with N tasks, add_scrum_tasks of
// N more to that board, update_scrum_task moving one task on it, and add_calendar_events of N
// events, each a call of the tool on a real workspace (its arguments read from their text, the
// widget written to the database).
// Goal (printed beside the figures): 8,000 tasks within 2.5 times the time of 4,000, and under
// 1 s.
// Run: build-rel/bench_scrum_bench [N ...]   (4000 8000 by default)
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_backend.h"
#include "db/query.h"
#include "desktop/activation.h"
#include "domain/state.h"
#include "mcp/tools.h"
#include "util/ids.h"
#include "util/json.h"

using namespace drelva;
namespace fs = std::filesystem;

namespace {

// Time that grows in step with the list gives a ratio near 2.0 for twice the tasks, and quadratic
// growth one near 4.0, so 2.5 leaves room for noise but still catches the latter.
constexpr double kGoalRatio = 2.5;
constexpr double kGoalSeconds = 1.0;
constexpr const char* kPriorities[] = {"low", "medium", "high", "critical"};
constexpr const char* kColumns[] = {"To Do", "In Progress", "Done"};

// Only the titles and descriptions count from `first`; priority, points and column cycle from the
// start of each batch. For i = 5 the task gets "medium" (5 % 4 = 1), 5 points and "Done" (5 % 3 =
// 2).
std::string tasks_text(int count, int first) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i) out += ',';
    out += fmt::format(R"({{"title":"Task {} of the release","description":"What to do for item {}.",)"
                       R"("priority":"{}","points":{},"column":"{}"}})",
                       first + i, first + i, kPriorities[i % 4], i % 8, kColumns[i % 3]);
  }
  return out + "]";
}

std::string events_text(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i) out += ',';
    // Days stop at 28, so the date exists in every month, and hours run from 08 to 17. For i = 13
    // this gives 2026-02-14T11:00:00+02:00.
    out += fmt::format(R"({{"title":"Meeting {}","start":"2026-{:02}-{:02}T{:02}:00:00+02:00","duration_minutes":30}})",
                       i, 1 + i % 12, 1 + i % 28, 8 + i % 10);
  }
  return out + "]";
}

// The id after `marker` in a tool's answer ("... (widget_id: ID).").
std::string id_after(const std::string& text, std::string_view marker) {
  auto at = text.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  // The id runs up to the next closing bracket, so "(widget_id: ab1)" with the marker "widget_id:
  // " yields "ab1". An answer without the marker, such as an error, yields an empty id.
  return text.substr(at, text.find(')', at) - at);
}

struct Timed {
  double seconds;
  std::string text;
};

// The clock covers parsing the arguments and running the tool, but not building their text, which
// the caller has done before the call. A parse error becomes an error outcome, so it is reported
// like a tool's own failure.
Timed call(const AppState& state, const std::string& user, const char* tool, const std::string& args_text) {
  const auto start = std::chrono::steady_clock::now();
  auto args = parse_ojson_strict(args_text);
  auto outcome = args ? mcp::call_tool(state, user, tool, *args) : mcp::ToolOutcome{true, args.error().message};
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // main finds failed calls by this "ERROR " prefix.
  return {seconds, outcome.is_error ? "ERROR " + outcome.text : outcome.text};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {4000, 8000};

  const fs::path root = fs::temp_directory_path() / ("drelva-bench-" + new_uuid());
  auto backend = bench::bench_backend(root);
  std::jthread task([backend](std::stop_token stop) { (void)serve_backend(*backend, stop, 0); });
  while (backend->bound_port.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The state is fetched only after the wait above has seen a bound port.
  auto state = current_workspace_state(*backend);
  std::string user;
  {
    // The inner scope gives up this connection before the first tool call.
    auto conn = state->db->get();
    if (conn)
      user = db::query_one(conn->db(), "SELECT id FROM users WHERE username = 'guest'",
                           [](const db::Row& r) { return r.text("id"); })
                 .value_or("");
  }
  const std::string folder = id_after(call(*state, user, "create_folder", R"({"name":"Bench"})").text, "folder_id: ");
  const std::string page =
      id_after(call(*state, user, "create_page", fmt::format(R"({{"folder_id":"{}","name":"Board"}})", folder)).text,
               "page_id: ");

  std::printf("Board and calendar tools on long lists (goal: %.1fx the time for twice the tasks, under %.0f s)\n",
              kGoalRatio, kGoalSeconds);
  std::printf("  %8s %16s %16s %18s %20s\n", "items", "add_scrum_board", "add_scrum_tasks", "update_scrum_task",
              "add_calendar_events");
  // Keyed by size, so the closing comparison can look up twice a given size whatever order the
  // arguments came in.
  std::map<int, double> board_seconds;
  for (int n : sizes) {
    auto board = call(*state, user, "add_scrum_board",
                      fmt::format(R"({{"page_id":"{}","name":"Board {}","tasks":{}}})", page, n, tasks_text(n, 0)));
    const std::string widget = id_after(board.text, "widget_id: ");
    // Numbering goes on from n, so titles don't repeat those of the first batch. If both calls
    // succeed the board holds 2n tasks, and the update below is timed on that longer list.
    auto more = call(*state, user, "add_scrum_tasks",
                     fmt::format(R"({{"widget_id":"{}","tasks":{}}})", widget, tasks_text(n, n)));
    // The first task of the board, moved to the last column.
    auto stored = [&] {
      auto conn = state->db->get();
      return conn ? db::query_one(conn->db(), "SELECT data FROM widgets WHERE id = $1",
                                  [](const db::Row& r) { return r.text("data"); }, widget)
                        .value_or("")
                  : std::string();
    }();
    std::string task_id;
    // The task's id is read from the stored widget data; if that can't be read or has no tasks,
    // the id stays empty.
    if (auto data = parse_stored_json(stored); data && data->contains("tasks") && !(*data)["tasks"].empty())
      task_id = (*data)["tasks"][0].value("id", "");
    auto update = call(*state, user, "update_scrum_task",
                       fmt::format(R"({{"widget_id":"{}","task_id":"{}","task":{{"column":"Done"}}}})", widget, task_id));
    // Each size gets a fresh calendar, whose creation is left out of the printed times.
    auto calendar =
        call(*state, user, "add_calendar", fmt::format(R"({{"page_id":"{}","name":"Calendar {}"}})", page, n));
    auto events =
        call(*state, user, "add_calendar_events",
             fmt::format(R"({{"widget_id":"{}","events":{}}})", id_after(calendar.text, "widget_id: "), events_text(n)));
    board_seconds[n] = board.seconds;
    std::printf("  %8d %14.3f s %14.3f s %16.3f s %18.3f s\n", n, board.seconds, more.seconds, update.seconds,
                events.seconds);
    for (const Timed* t : {&board, &more, &update, &events})
      if (t->text.starts_with("ERROR")) std::printf("    %s\n", t->text.substr(0, 200).c_str());
  }
  // Only sizes whose double was also run are compared: by default 4000 finds 8000, while 8000
  // finds no 16000 and prints nothing.
  for (auto [n, seconds] : board_seconds)
    if (auto twice = board_seconds.find(2 * n); twice != board_seconds.end()) {
      const double ratio = twice->second / seconds;
      // Both limits must hold: 0.30 s for n and 0.66 s for 2n give 2.2 and pass, while 0.50 s and
      // 1.10 s give the same ratio but miss the one-second limit.
      const bool met = ratio <= kGoalRatio && twice->second < kGoalSeconds;
      std::printf("  add_scrum_board: %d tasks take %.2fx the time of %d (%.3f s)  %s\n", 2 * n, ratio, n,
                  twice->second, met ? "met" : "MISSED");
    }

  // The server thread is stopped and joined first, then the state and backend are let go, and only
  // then is their directory deleted.
  task.request_stop();
  task.join();
  state.reset();
  backend.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
