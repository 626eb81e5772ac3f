// Stored JSON nested far deeper than the tools read (100,000 levels, after a repeated member so
// that the lenient reading is taken), put straight into the database, then used through the
// real MCP endpoint: every tool answers, with a bounded result or a clear error, and the stored
// value is left as it was.
#include <gtest/gtest.h>

#include <string>

#include "support/mcp_tools_fixture.h"

namespace drelva::mcp {
namespace {

using test::McpToolsFixture;

std::string deep_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// `{"KEY": [], "KEY": [[[...]]]}`: the member given twice, its last value 100,000 levels deep.
std::string repeated_then_deep(const std::string& key) {
  return "{\"" + key + "\":[],\"" + key + "\":" + deep_arrays(100000) + "}";
}

const std::string kNote = "(the stored data is nested deeper than 127 levels, more than the tools read)";
const std::string kRefused = "the widget's data is nested deeper than 127 levels, more than the tools read - nothing was changed";

class DeepStoredData : public McpToolsFixture {
 protected:
  std::string page;
  void SetUp() override {
    McpToolsFixture::SetUp();
    page = add_page("Deep");
  }
  std::string widget_with_data(const std::string& kind, const std::string& data) {
    std::string id = add_widget(page, kind);
    sql("UPDATE widgets SET data = $1 WHERE id = $2", data, id);
    return id;
  }
  std::optional<std::string> document(const std::string& widget_id) {
    auto conn = srv.pool().get();
    auto r = db::query_one(
        conn->db(), "SELECT content_json FROM texts WHERE widget_id = $1",
        [](const db::Row& row) { return row.opt_text("content_json"); }, widget_id);
    return r ? *r : std::nullopt;
  }
};

TEST_F(DeepStoredData, ReadingAndChangingToolsAnswerAndLeaveTheValueAsStored) {
  struct Case {
    const char* kind;
    const char* key;
    const char* change_tool;  // a tool that would rewrite the data, or none
    ojson change_args;
  };
  const Case cases[] = {
      {"calendar", "events", "add_calendar_events",
       {{"events", ojson::array({{{"title", "Launch"}, {"start", "2026-10-08T14:00:00+02:00"}}})}}},
      {"scrum", "tasks", "add_scrum_tasks", {{"tasks", ojson::array({{{"title", "Ship"}}})}}},
      {"scrum", "columns", "update_scrum_task", {{"task_id", "task-1"}, {"task", {{"title", "Renamed"}}}}},
      {"drawio", "xml", nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.key);
    const std::string data = repeated_then_deep(c.key);
    const std::string id = widget_with_data(c.kind, data);
    std::string read = ok("read_widget", {{"widget_id", id}});
    EXPECT_TRUE(read.ends_with("\n\n" + kNote)) << read.substr(0, 300);
    if (c.change_tool) {
      ojson args = c.change_args;
      args["widget_id"] = id;
      auto changed = call(c.change_tool, args);
      EXPECT_TRUE(changed.is_error);
      EXPECT_EQ(changed.text, kRefused);
    }
    EXPECT_EQ(widget_data(id), data);
  }
  // The page lists every widget and reads none of their data.
  std::string listed = ok("get_page", {{"page_id", page}});
  EXPECT_NE(listed.find("(data: 200"), std::string::npos) << listed.substr(0, 500);
}

// The deepest data a save accepts is read whole: the save and the tools draw the line at the
// same level.
TEST_F(DeepStoredData, DataAsDeepAsASaveAcceptsIsReadByTheTools) {
  // The board is 3 levels (board, tasks, task); the task's own member holds the rest.
  auto board = [](int levels) {
    return R"({"columns":[{"id":"todo","name":"To Do"}],"tasks":[{"id":"task-1","title":"Deepest kept","columnId":"todo",)"
           R"("extra":)" + deep_arrays(levels - 3) + "}]}";
  };
  const std::string id = add_widget(page, "scrum");
  const std::string deepest = board(kMaxStoredJsonDepth);
  auto saved = srv.put_json("/api/widgets/" + id + "/data", {{"data", deepest}}, owner);
  ASSERT_EQ(saved.status, 200) << saved.body.substr(0, 300);
  const std::string read = ok("read_widget", {{"widget_id", id}});
  EXPECT_NE(read.find("- Deepest kept (medium) task_id: task-1"), std::string::npos) << read.substr(0, 500);
  EXPECT_EQ(read.find(kNote), std::string::npos) << read.substr(0, 500);
  EXPECT_EQ(widget_data(id), deepest);
  // One level more is refused by the save and left as it was.
  EXPECT_EQ(srv.put_json("/api/widgets/" + id + "/data", {{"data", board(kMaxStoredJsonDepth + 1)}}, owner).status, 400);
  EXPECT_EQ(widget_data(id), deepest);
}

// Numbers of any size are kept when saved; a DOM can't hold 1e400, so a reading tool would list
// nothing and a changing one that started from an empty value would write the rest away.
TEST_F(DeepStoredData, DataHoldingANumberPastADoublesRangeIsNotWrittenOver) {
  struct Case {
    const char* kind;
    const char* data;
    const char* tool;
    ojson args;
  };
  const Case cases[] = {
      {"calendar", R"({"events":[{"title":"Keep","start":"2026-10-08T14:00:00+02:00","weight":1e400}]})",
       "add_calendar_events", {{"events", ojson::array({{{"title", "Launch"}, {"start", "2026-10-08T14:00:00+02:00"}}})}}},
      {"scrum", R"({"columns":[{"id":"c","name":"Todo"}],"tasks":[{"id":"task-1","title":"Keep","points":-1e400}]})",
       "update_scrum_task", {{"task_id", "task-1"}, {"task", {{"title", "Renamed"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string id = widget_with_data(c.kind, c.data);
    const std::string read = ok("read_widget", {{"widget_id", id}});
    EXPECT_NE(read.find("\n\n(the stored data holds a number the tools can't read: the number "), std::string::npos)
        << read;
    EXPECT_TRUE(read.ends_with(" is out of range)")) << read;
    ojson args = c.args;
    args["widget_id"] = id;
    auto changed = call(c.tool, args);
    EXPECT_TRUE(changed.is_error);
    EXPECT_TRUE(changed.text.starts_with("the widget's data holds a number the tools can't keep (the number "))
        << changed.text;
    EXPECT_TRUE(changed.text.ends_with("is out of range) - nothing was changed")) << changed.text;
    EXPECT_EQ(widget_data(id), c.data);
  }

  const std::string text = add_widget(page, "richtext");
  const std::string big =
      R"({"root":{"children":[{"type":"paragraph","children":[{"type":"text","text":"kept"}],"indent":1e400}]}})";
  sql("INSERT OR REPLACE INTO texts (widget_id, content, content_json, created_at, updated_at) "
      "VALUES ($1, 'kept', $2, $3, $3)",
      text, big, now_rfc3339());
  auto appended = call("update_text_widget", {{"widget_id", text}, {"content", "- more"}, {"mode", "append"}});
  EXPECT_TRUE(appended.is_error);
  EXPECT_TRUE(appended.text.ends_with("is out of range) - replace its content instead of appending")) << appended.text;
  EXPECT_EQ(document(text), big);
}

TEST_F(DeepStoredData, ATextWhoseDocumentIsTooDeepReadsAsItsWordsAndIsNotAppendedTo) {
  const std::string id = add_widget(page, "richtext");
  const std::string deep = "{\"root\":{\"children\":[]},\"root\":" + deep_arrays(100000) + "}";
  sql("INSERT OR REPLACE INTO texts (widget_id, content, content_json, created_at, updated_at) "
      "VALUES ($1, 'plain words', $2, $3, $3)",
      id, deep, now_rfc3339());

  EXPECT_TRUE(ok("read_widget", {{"widget_id", id}}).ends_with("\n\nplain words"));
  EXPECT_TRUE(ok("get_page", {{"page_id", page}}).ends_with("\n\nplain words"));
  auto appended = call("update_text_widget", {{"widget_id", id}, {"content", "- more"}, {"mode", "append"}});
  EXPECT_TRUE(appended.is_error);
  EXPECT_EQ(appended.text,
            "the widget's document is nested deeper than 127 levels, more than the tools read - replace its content "
            "instead of appending");
  EXPECT_EQ(document(id), deep);

  // Replacing it writes a document within the limit, which appends again.
  ok("update_text_widget", {{"widget_id", id}, {"content", "fresh"}});
  ok("update_text_widget", {{"widget_id", id}, {"content", "- more"}, {"mode", "append"}});
  EXPECT_TRUE(ok("read_widget", {{"widget_id", id}}).ends_with("\n\nfresh\n\n- more"));
}

}  // namespace
}  // namespace drelva::mcp
