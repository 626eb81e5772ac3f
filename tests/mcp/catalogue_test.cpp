/*
 * Checks the tool list that tool_definitions() builds, as JSON whose member order counts as much
 * as its content. One test walks the whole list for names, order and schema shape, one sorts the
 * tools into reading, editing and adding to check their hints, and one pins exact texts and
 * schemas of chosen tools. Each test builds its own list and keeps it in a local, because lookups
 * by name hand back references into that list. Comparing dump() strings or key lists means that
 * moving a member fails a test even when its value is unchanged.
 */
#include "mcp/catalogue.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace drelva::mcp {
namespace {

// The result points into `tools`, so the list must outlive it; passing the result of
// tool_definitions() directly would leave a dangling reference.
const ojson& find_tool(const ojson& tools, std::string_view name) {
  for (const auto& t : tools)
    if (t["name"] == name) return t;
  // Static, so the reference returned after a miss stays valid. ADD_FAILURE records the failure
  // without leaving the test, which goes on with this null value.
  static const ojson none;
  ADD_FAILURE() << "no tool " << name;
  return none;
}

// Gives member names in stored order, so a comparison with a vector checks order as well as
// presence.
std::vector<std::string> keys(const ojson& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(Catalogue, ToolsInOrderWithFixedMemberOrder) {
  ojson tools = tool_definitions();
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t["name"]);
    EXPECT_EQ(keys(t), (std::vector<std::string>{"name", "title", "description", "inputSchema", "annotations"}));
    const auto& s = t["inputSchema"];
    EXPECT_EQ(keys(s)[0], "type");
    EXPECT_EQ(s["type"], "object");
    EXPECT_EQ(keys(s)[1], "properties");
    if (t["name"] == "list_pages") {
      EXPECT_EQ(s.size(), 2u);
      EXPECT_TRUE(s["properties"].empty());
      // empty() also holds for null and [], so this check is what pins the value to {}.
      EXPECT_TRUE(s["properties"].is_object());
    } else {
      // Fatal on purpose: with no third member, keys(s)[2] below would read past the end of the
      // vector.
      ASSERT_TRUE(s.contains("required")) << t["name"];
      EXPECT_EQ(keys(s)[2], "required");
      // every required name is a property
      for (const auto& r : s["required"]) EXPECT_TRUE(s["properties"].contains(r.get<std::string>()));
    }
    // each property schema starts with its type
    for (auto it = s["properties"].begin(); it != s["properties"].end(); ++it)
      EXPECT_EQ(keys(*it)[0], "type") << t["name"] << "." << it.key();
  }
  // Compared as one list, so a missing, extra, repeated or moved tool fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"search", "list_pages", "get_page", "read_widget", "create_folder",
                                             "create_page", "add_text_widget", "update_text_widget", "add_diagram",
                                             "update_diagram", "add_code_widget", "add_table_widget",
                                             "add_website_widget", "add_calendar", "add_calendar_events",
                                             "add_scrum_board", "add_scrum_tasks", "update_scrum_task"}));
  // A second call must give the same bytes, so the list may not depend on anything that changes
  // between calls.
  EXPECT_EQ(tools.dump(), tool_definitions().dump());
  // The quotes matter: the schema keyword is barred, while a default told in words, such as
  // "(default 20)" for search's limit, is allowed.
  EXPECT_EQ(tools.dump().find("\"default\""), std::string::npos);
}

TEST(Catalogue, HintSets) {
  ojson tools = tool_definitions();
  const std::set<std::string> reading = {"search", "list_pages", "get_page", "read_widget"};
  // A tool in neither set is held to the last branch below, so a new reading or editing tool has
  // to be listed here.
  const std::set<std::string> editing = {"update_text_widget", "update_diagram", "update_scrum_task"};
  for (const auto& t : tools) {
    std::string n = t["name"];
    std::string a = t["annotations"].dump();
    // The whole annotations object is compared, so a reading tool must leave out destructiveHint
    // and idempotentHint, not merely set them to false.
    if (reading.count(n)) EXPECT_EQ(a, R"({"readOnlyHint":true,"openWorldHint":false})") << n;
    else if (editing.count(n))
      EXPECT_EQ(a, R"({"readOnlyHint":false,"destructiveHint":true,"idempotentHint":true,"openWorldHint":false})") << n;
    else EXPECT_EQ(a, R"({"readOnlyHint":false,"destructiveHint":false,"openWorldHint":false})") << n;
  }
}

TEST(Catalogue, ExactTextsAndSchemas) {
  ojson tools = tool_definitions();
  // Pins the length in bytes, so an edit that makes the guide longer or shorter has to be matched
  // here.
  EXPECT_EQ(kDrawioXmlGuide.size(), 584u);
  for (auto name : {"add_diagram", "update_diagram"}) {
    std::string d = find_tool(tools, name)["description"];
    // The description needs words of its own ahead of the guide, which the next check wants at the
    // very end.
    ASSERT_GT(d.size(), kDrawioXmlGuide.size());
    EXPECT_TRUE(d.ends_with(std::string("`xml` is ") + std::string(kDrawioXmlGuide))) << name;
  }
  EXPECT_EQ(find_tool(tools, "search")["inputSchema"].dump(),
            R"({"type":"object","properties":{"query":{"type":"string","description":"Words or a phrase to look for."},)"
            R"("limit":{"type":"integer","minimum":1,"maximum":100,"description":"Most results to return (default 20)."}},)"
            R"("required":["query"]})");
  EXPECT_EQ(find_tool(tools, "add_table_widget")["inputSchema"]["properties"]["rows"].dump(),
            R"({"type":"array","description":"Rows of cells, the first usually the column headings.",)"
            R"("items":{"type":"array","items":{"type":["string","number","boolean","null"]}}})");
  // Only the number of languages is pinned, not their names.
  EXPECT_EQ(find_tool(tools, "add_code_widget")["inputSchema"]["properties"]["language"]["enum"].size(), 14u);
  EXPECT_EQ(find_tool(tools, "update_text_widget")["inputSchema"]["properties"]["mode"].dump(),
            R"({"type":"string","enum":["replace","append"],"description":"Default replace."})");
  EXPECT_EQ(find_tool(tools, "create_page")["description"],
            "Creates a page in a folder. A new page starts with one Rich Text widget; `content` (Markdown) fills it.");

  // scrum tasks: titles required when adding, nothing required when editing
  const auto& board_task = find_tool(tools, "add_scrum_board")["inputSchema"]["properties"]["tasks"]["items"];
  EXPECT_EQ(board_task["required"].dump(), R"(["title"])");
  EXPECT_EQ(keys(board_task).back(), "required");
  // Creating a board and adding to one must accept the same task shape.
  EXPECT_EQ(find_tool(tools, "add_scrum_tasks")["inputSchema"]["properties"]["tasks"]["items"], board_task);
  const auto& edit_task = find_tool(tools, "update_scrum_task")["inputSchema"]["properties"]["task"];
  EXPECT_FALSE(edit_task.contains("required"));
  // null is an accepted value for points beside a number.
  EXPECT_EQ(edit_task["properties"]["points"].dump(), R"({"type":["number","null"],"description":"Story points."})");
  EXPECT_EQ(edit_task["properties"]["color"].dump(),
            R"({"type":"string","enum":["blue","teal","purple","pink","amber"]})");

  const auto& events = find_tool(tools, "add_calendar")["inputSchema"]["properties"]["events"];
  // Compared with the shared builder's own result, so the tool can't drift from
  // event_list_schema().
  EXPECT_EQ(events, event_list_schema());
  EXPECT_EQ(events["items"]["required"].dump(), R"(["title","start"])");
  EXPECT_EQ(keys(events["items"]["properties"]),
            (std::vector<std::string>{"title", "description", "all_day", "start", "end", "duration_minutes"}));
  EXPECT_FALSE(events["items"]["properties"]["title"].contains("description"));
}

}  // namespace
}  // namespace drelva::mcp
