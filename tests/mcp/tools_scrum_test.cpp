// Scrum boards: task descriptions, placement by priority, the three board tools and the listing.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mcp/scrum.h"
#include "support/mcp_tools_fixture.h"

namespace drelva::mcp {
namespace {

using test::McpToolsFixture;

ojson task(const char* id, const char* column, const char* priority, int order) {
  return {{"id", id}, {"columnId", column}, {"priority", priority}, {"order", order}};
}

TEST(ScrumPlacement, NewTaskGoesBelowSameOrHigherPriority) {
  ojson board = new_board_data({});
  board["tasks"] = ojson::array({task("c", "todo", "critical", 0), task("m", "todo", "medium", 1),
                                 task("h", "todo", "high", 2), task("x", "done", "low", 0)});
  board["tasks"].push_back(ojson{{"id", "new"}, {"columnId", "todo"}, {"priority", "high"}});
  place_task(board, "new", "todo");
  std::map<std::string, std::int64_t> order;
  for (const auto& t : board["tasks"]) order[t["id"]] = t["order"];
  EXPECT_EQ(order, (std::map<std::string, std::int64_t>{{"c", 0}, {"new", 1}, {"m", 2}, {"h", 3}, {"x", 0}}));

  // renumbering without a moved task closes gaps, stable on equal orders
  board["tasks"] =
      ojson::array({task("a", "todo", "low", 5), task("b", "todo", "low", 5), task("c", "todo", "low", 1)});
  renumber_column(board, "todo");
  EXPECT_EQ(board["tasks"][0]["order"], 1);
  EXPECT_EQ(board["tasks"][1]["order"], 2);
  EXPECT_EQ(board["tasks"][2]["order"], 0);
}

// In a column already in priority order with two tasks of each, a new task goes after the last
// task of its own priority and before the first lower one.
TEST(ScrumPlacement, NewTaskGoesAfterItsOwnPriorityAndBeforeTheFirstLowerOne) {
  const std::vector<std::string> column = {"c1", "c2", "h1", "h2", "m1", "m2", "l1", "l2"};
  const struct {
    const char* priority;
    std::vector<std::string> order;
  } cases[] = {
      {"critical", {"c1", "c2", "new", "h1", "h2", "m1", "m2", "l1", "l2"}},
      {"high", {"c1", "c2", "h1", "h2", "new", "m1", "m2", "l1", "l2"}},
      {"medium", {"c1", "c2", "h1", "h2", "m1", "m2", "new", "l1", "l2"}},
      {"low", {"c1", "c2", "h1", "h2", "m1", "m2", "l1", "l2", "new"}},
  };
  const char* priority_of[] = {"critical", "high", "medium", "low"};
  for (const auto& c : cases) {
    ojson board = new_board_data({});
    board["tasks"] = ojson::array();
    for (std::size_t i = 0; i < column.size(); ++i)
      board["tasks"].push_back(task(column[i].c_str(), "todo", priority_of[i / 2], static_cast<int>(i)));
    board["tasks"].push_back(ojson{{"id", "new"}, {"columnId", "todo"}, {"priority", c.priority}});
    place_task(board, "new", "todo");
    std::vector<std::string> order(board["tasks"].size());
    for (const auto& t : board["tasks"]) order.at(t["order"].get<std::size_t>()) = t["id"].get<std::string>();
    EXPECT_EQ(order, c.order) << c.priority;
  }
}

TEST(ScrumBoard, NormalizeAndColumns) {
  EXPECT_EQ(
      normalize_board("[]").dump(),
      R"({"columns":[{"id":"todo","name":"To Do"},{"id":"in-progress","name":"In Progress"},{"id":"done","name":"Done"}],"tasks":[]})");
  EXPECT_EQ(normalize_board(R"({"columns":[],"tasks":5,"keep":1})")["keep"], 1);
  ojson board = normalize_board(std::nullopt);
  EXPECT_EQ(resolve_column(board, std::nullopt).value(), "todo");
  EXPECT_EQ(resolve_column(board, "in progress").value(), "in-progress");
  EXPECT_EQ(resolve_column(board, "in-progress").value(), "in-progress");
  EXPECT_EQ(resolve_column(board, "Later").error().message(),
            "the board has no column \"Later\" - its columns are To Do, In Progress, Done");
  EXPECT_FALSE(resolve_column(board, "IN-PROGRESS"));  // ids compare exactly
}

class ScrumTools : public McpToolsFixture {
 protected:
  std::string page;
  void SetUp() override {
    McpToolsFixture::SetUp();
    page = add_page();
    sql("UPDATE users SET email = 'Writer@Example.org' WHERE id = $1", writer_id);
  }
  std::string board(const ojson& extra = ojson::object()) {
    ojson args = {{"page_id", page}, {"name", "Sprint"}};
    args.update(extra);
    return id_in(ok("add_scrum_board", args));
  }
  ojson find_task(const std::string& wid, const std::string& title) {
    ojson data = widget_data_json(wid);
    for (const auto& t : data["tasks"])
      if (t["title"] == title) return t;
    return nullptr;
  }
};

TEST_F(ScrumTools, AddBoardWithTasks) {
  std::string a = ok("add_scrum_board", {{"page_id", page},
                                         {"name", "Sprint"},
                                         {"tasks", ojson::array({ojson{{"title", " Write "},
                                                                       {"points", 3},
                                                                       {"priority", "HIGH"},
                                                                       {"start_date", "2026-10-01"},
                                                                       {"end_date", "2026-10-03"},
                                                                       {"color", "Teal"},
                                                                       {"assignee", "writer@example.ORG"},
                                                                       {"column", "in progress"},
                                                                       {"description", "line one\nline two"}},
                                                                 ojson{{"title", "Plain"}}})}});
  std::string wid = id_in(a);
  EXPECT_EQ(a, "Added Scrum board widget \"Sprint\" (widget_id: " + wid + "). It has 2 task(s).");
  EXPECT_EQ(count("SELECT column_span * 10 + row_span AS n FROM widgets WHERE id = $1", wid), 65);
  ojson data = widget_data_json(wid);
  EXPECT_EQ(data["columns"].size(), 3u);
  ojson w = find_task(wid, "Write");
  std::string dumped = w.dump();
  EXPECT_TRUE(dumped.starts_with(
      R"({"title":"Write","description":"line one\nline two","points":3.0,"priority":"high","startDate":"2026-10-01","endDate":"2026-10-03","color":"#1b8270","assigneeId":")"))
      << dumped;
  EXPECT_TRUE(w["id"].get<std::string>().starts_with("task-"));
  EXPECT_EQ(w["columnId"], "in-progress");
  EXPECT_EQ(w["order"], 0);
  ojson p = find_task(wid, "Plain");
  p.erase("id");
  EXPECT_EQ(
      p.dump(),
      R"({"title":"Plain","description":"","points":null,"priority":"medium","startDate":"","endDate":"","color":null,"assigneeId":null,"columnId":"todo","order":0})");

  std::string listing = ok("read_widget", {{"widget_id", wid}});
  EXPECT_TRUE(
      listing.ends_with("## To Do (1 task(s))\n"
                        "- Plain (medium) task_id: " +
                        find_task(wid, "Plain")["id"].get<std::string>() +
                        "\n"
                        "## In Progress (1 task(s))\n"
                        "- Write (high, 3 pts, 2026-10-01 \u2192 2026-10-03, assignee: writer, color: teal) task_id: " +
                        w["id"].get<std::string>() + "\n  line one\n  line two\n## Done (0 task(s))"))
      << listing;

  // named columns: strings trimmed, blanks and non-strings skipped
  std::string named = board({{"columns", ojson::array({"Backlog", " ", 7})}});
  ojson cols = widget_data_json(named)["columns"];
  ASSERT_EQ(cols.size(), 1u);
  EXPECT_EQ(cols[0]["name"], "Backlog");
  EXPECT_TRUE(cols[0]["id"].get<std::string>().starts_with("col-"));
}

TEST_F(ScrumTools, AddAndUpdateTasks) {
  std::string wid = board();
  EXPECT_EQ(ok("add_scrum_tasks",
               {{"widget_id", wid},
                {"tasks", ojson::array({ojson{{"title", "C"}, {"priority", "critical"}}, ojson{{"title", "M"}},
                                        ojson{{"title", "H"}, {"priority", "high"}}})}}),
            "Added 3 task(s) to the board.");
  // C, H, M by priority
  EXPECT_EQ(find_task(wid, "C")["order"], 0);
  EXPECT_EQ(find_task(wid, "H")["order"], 1);
  EXPECT_EQ(find_task(wid, "M")["order"], 2);
  std::string h = find_task(wid, "H")["id"];
  std::string m = find_task(wid, "M")["id"];

  EXPECT_EQ(
      ok("update_scrum_task", {{"widget_id", wid}, {"task_id", h}, {"task", {{"column", "done"}, {"points", 2.5}}}}),
      "Updated the task.");
  EXPECT_EQ(find_task(wid, "H")["columnId"], "done");
  EXPECT_EQ(find_task(wid, "H")["order"], 0);
  EXPECT_EQ(find_task(wid, "M")["order"], 1);  // the old column is renumbered without a gap
  EXPECT_NE(ok("read_widget", {{"widget_id", wid}}).find("- H (high, 2.5 pts) task_id: "), std::string::npos);

  // an empty title changes nothing; an empty description and colour clear them
  ok("update_scrum_task", {{"widget_id", wid}, {"task_id", m}, {"task", {{"description", "d"}, {"color", "pink"}}}});
  ok("update_scrum_task",
     {{"widget_id", wid}, {"task_id", m}, {"task", {{"title", ""}, {"description", ""}, {"color", ""}}}});
  ojson mt = find_task(wid, "M");
  EXPECT_EQ(mt["description"], "");
  EXPECT_TRUE(mt["color"].is_null());
  // changing only the priority does not reorder
  ok("update_scrum_task", {{"widget_id", wid}, {"task_id", m}, {"task", {{"priority", "critical"}}}});
  EXPECT_EQ(find_task(wid, "M")["order"], 1);
}

TEST_F(ScrumTools, Errors) {
  std::string wid = board();
  std::string cal = id_in(ok("add_calendar", {{"page_id", page}, {"name", "Cal"}}));
  ok("add_scrum_tasks", {{"widget_id", wid}, {"tasks", ojson::array({ojson{{"title", "T"}}})}});
  std::string tid = find_task(wid, "T")["id"];
  std::string stored = *widget_data(wid);
  auto before = widget_count(page);
  const std::string cols = "To Do, In Progress, Done";
  struct Case {
    const char* tool;
    ojson args;
    std::string text;
    const std::string* token = nullptr;
  };
  auto tasks = [&](ojson t) { return ojson{{"widget_id", wid}, {"tasks", ojson::array({ojson{{"title", "ok"}}, t})}}; };
  // Counted before they are built, with the tasks the board holds (one, "T").
  auto titles = [](std::size_t count) {
    ojson out = ojson::array();
    for (std::size_t i = 0; i < count; ++i) out.push_back({{"title", "a"}});
    return out;
  };
  const std::string too_many = "that board would have 20,001 tasks; at most 20,000";
  const Case cases[] = {
      {"add_scrum_tasks", tasks({{"column", "Later"}}), "task 2: `title` is required"},
      {"add_scrum_tasks", tasks({{"title", "x"}, {"column", "Later"}}),
       "task 2: the board has no column \"Later\" - its columns are " + cols},
      {"add_scrum_tasks", tasks({{"title", "x"}, {"priority", "urgent"}}),
       "task 2: priority must be one of critical, high, medium, low"},
      {"add_scrum_tasks", tasks({{"title", "x"}, {"points", "3"}}), "task 2: `points` must be a number"},
      {"add_scrum_tasks", tasks({{"title", "x"}, {"color", "red"}}),
       "task 2: color must be one of blue, teal, purple, pink, amber"},
      {"add_scrum_tasks", tasks({{"title", "x"}, {"start_date", "soon"}}), "task 2: `soon` isn't a YYYY-MM-DD date"},
      {"add_scrum_tasks", tasks({{"title", "x"}, {"assignee", "nobody"}}), "task 2: no Drelva user is called nobody"},
      {"add_scrum_tasks", {{"widget_id", wid}, {"tasks", "x"}}, "`tasks` must be an array"},
      {"add_scrum_tasks", {{"widget_id", wid}, {"tasks", titles(kMaxBoardTasks)}}, too_many},
      {"add_scrum_board", {{"page_id", page}, {"name", "B"}, {"tasks", titles(kMaxBoardTasks + 1)}}, too_many},
      {"add_scrum_tasks",
       {{"widget_id", cal}},
       "this is a Calendar widget - add_scrum_tasks works on Scrum board widgets"},
      {"add_scrum_board",
       {{"page_id", page}, {"name", "B"}, {"columns", "a,b"}},
       "`columns` must be an array of names"},
      {"add_scrum_board",
       {{"page_id", page}, {"name", "B"}, {"tasks", ojson::array({1})}},
       "task 1: `title` is required"},
      {"update_scrum_task", {{"widget_id", wid}, {"task_id", tid}}, "`task` is required"},
      {"update_scrum_task", {{"widget_id", wid}, {"task", ojson::object()}}, "`task_id` is required"},
      {"update_scrum_task",
       {{"widget_id", wid}, {"task_id", "task-x"}, {"task", ojson::object()}},
       "the board has no task task-x - read_widget lists the task ids"},
      {"update_scrum_task",
       {{"widget_id", wid}, {"task_id", tid}, {"task", {{"column", "Later"}}}},
       "the board has no column \"Later\" - its columns are " + cols},
      {"update_scrum_task",
       {{"widget_id", wid}, {"task_id", tid}, {"task", {{"points", true}}}},
       "`points` must be a number"},
      {"update_scrum_task",
       {{"widget_id", cal}, {"task_id", tid}, {"task", ojson::object()}},
       "this is a Calendar widget - update_scrum_task works on Scrum board widgets"},
      {"add_scrum_tasks", {{"widget_id", wid}}, "insufficient access to this page", &reader_mcp},
      {"update_scrum_task",
       {{"widget_id", wid}, {"task_id", tid}, {"task", ojson::object()}},
       "no access to this page",
       &stranger_mcp},
  };
  for (const auto& c : cases) {
    auto r = call_as(c.token ? *c.token : owner_mcp, c.tool, c.args);
    EXPECT_TRUE(r.is_error) << c.tool;
    EXPECT_EQ(r.text, c.text) << c.tool << " " << c.args.dump();
  }
  EXPECT_EQ(widget_count(page), before);
  EXPECT_EQ(*widget_data(wid), stored);
  // a reader may list the board
  EXPECT_NE(ok("read_widget", {{"widget_id", wid}}, reader_mcp).find("- T (medium) task_id: " + tid),
            std::string::npos);
}

TEST_F(ScrumTools, BrokenStoredBoardIsRepaired) {
  std::string wid = board();
  sql("UPDATE widgets SET data = '{\"columns\":[],\"note\":1}' WHERE id = $1", wid);
  EXPECT_TRUE(ok("read_widget", {{"widget_id", wid}})
                  .ends_with("## To Do (0 task(s))\n## In Progress (0 task(s))\n## Done (0 task(s))"));
  ok("add_scrum_tasks", {{"widget_id", wid}, {"tasks", ojson::array({ojson{{"title", "A"}}})}});
  ojson data = widget_data_json(wid);
  EXPECT_EQ(data["note"], 1);
  EXPECT_EQ(data["columns"].size(), 3u);
  EXPECT_EQ(data["tasks"].size(), 1u);
}

}  // namespace
}  // namespace drelva::mcp
