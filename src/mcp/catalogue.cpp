/*
 * Builds the JSON that tells an MCP client which tools exist and what arguments each takes. Small
 * helpers make schema fragments, object_schema() joins them into an argument object, tool() adds
 * the texts and behaviour hints, and tool_definitions() pushes the finished entries in listing
 * order. The calendar event and scrum task schemas have functions of their own because more than
 * one tool uses them. Nothing is kept between calls and no argument is checked here: schemas and
 * descriptions only advertise, so a limit or default stated here has to agree with the code that
 * reads the arguments.
 */
#include "mcp/catalogue.h"

#include <initializer_list>
#include <string>
#include <utility>

namespace drelva::mcp {

// A const at namespace scope would normally be private to this translation unit; the extern
// declaration in the included header is what gives it external linkage. Both diagram tools put
// this text straight after "`xml` is ", so it has to keep starting as a noun phrase.
const std::string_view kDrawioXmlGuide =
    "draw.io (diagrams.net) XML: an <mxGraphModel> (or a whole <mxfile>) whose <root> starts with "
    "<mxCell id=\"0\"/> and <mxCell id=\"1\" parent=\"0\"/>, then shapes as <mxCell vertex=\"1\" "
    "parent=\"1\" value=\"\u2026\" style=\"\u2026\"> with an <mxGeometry x y width height as=\"geometry\"/>, "
    "and connectors as <mxCell edge=\"1\" parent=\"1\" source=\"\u2026\" target=\"\u2026\" "
    "style=\"edgeStyle=orthogonalEdgeStyle;\u2026\"> with <mxGeometry relative=\"1\" as=\"geometry\"/>. "
    "Any draw.io style works (rounded=1, swimlane, shape=cylinder3, fillColor, html=1, \u2026). "
    "Lay shapes out on a grid without overlaps; the widget zooms to fit.";

namespace {

// The kind of effect a tool has, from which hints() derives its annotations. Adding marks tools
// that put something new in place, Editing the three update_ tools, which can overwrite what a
// user already has. A new tool has to pick one.
enum class Hints { Reading, Adding, Editing };

// Starts from an empty object so that each case writes just the hints it needs. All three set
// openWorldHint to false, because MCP clients take a missing one as true.
ojson hints(Hints h) {
  ojson a = ojson::object();
  switch (h) {
    // The destructive and idempotent hints are left out: they only carry meaning for a tool that
    // writes.
    case Hints::Reading:
      a["readOnlyHint"] = true;
      a["openWorldHint"] = false;
      break;
    // destructiveHint has to be spelled out, since a client reads its absence on a writing tool as
    // true and would treat adding a page like overwriting one.
    case Hints::Adding:
      a["readOnlyHint"] = false;
      a["destructiveHint"] = false;
      a["openWorldHint"] = false;
      break;
    case Hints::Editing:
      a["readOnlyHint"] = false;
      a["destructiveHint"] = true;
      a["idempotentHint"] = true;
      a["openWorldHint"] = false;
      break;
  }
  return a;
}

// A schema with `type` first and an optional description last.
ojson typed(std::string_view type, std::string_view description = {}) {
  // Members keep the order they are assigned in, so typed("string", "Markdown.") gives
  // {"type":"string","description":"Markdown."}. With no description the member is left out
  // altogether, not written as an empty string.
  ojson s = ojson::object();
  s["type"] = type;
  if (!description.empty()) s["description"] = description;
  return s;
}

// Templated on the length so that the header's arrays of 14, 4 and 5 names all fit. Schemas built
// from them follow the header: a language added to kCodeLanguages is offered by add_code_widget
// with no change here.
template <size_t N>
ojson enum_of(const std::array<std::string_view, N>& values) {
  ojson a = ojson::array();
  for (auto v : values) a.push_back(v);
  return a;
}

// Takes the finished array by value and moves it in, so it works alike with enum_of() for lists
// shared through the header and strings() for lists written out at the call, such as month, week,
// day and year.
ojson enum_string(ojson values, std::string_view description = {}) {
  ojson s = ojson::object();
  s["type"] = "string";
  s["enum"] = std::move(values);
  if (!description.empty()) s["description"] = description;
  return s;
}

// Makes a JSON array from literal names. It serves for `required` lists, for enum values, and for
// `type` when a value may have several types, as in ["number","null"].
ojson strings(std::initializer_list<std::string_view> names) {
  ojson a = ojson::array();
  for (auto n : names) a.push_back(n);
  return a;
}

using Props = std::initializer_list<std::pair<std::string_view, ojson>>;

// Joins named property schemas into an object schema. Nothing compares `required` with `props`, so
// a name misspelt in either list would be advertised as it stands. Passing with_required as false
// omits the `required` member entirely, where an empty list alone would still write "required":[].
ojson object_schema(Props props, std::initializer_list<std::string_view> required, bool with_required = true) {
  ojson s = ojson::object();
  s["type"] = "object";
  ojson p = ojson::object();
  // Elements of an initializer_list are const, so each schema is copied, not moved. A name given
  // twice would keep its first position but take the later schema.
  for (const auto& [k, v] : props) p[std::string(k)] = v;
  s["properties"] = std::move(p);
  if (with_required) s["required"] = strings(required);
  return s;
}

// Copies the three texts into the JSON, so callers may pass views of temporaries. The member names
// are those MCP defines for a tool, hence the camel case of inputSchema.
ojson tool(std::string_view name, std::string_view title, std::string_view description, ojson schema, Hints h) {
  ojson t = ojson::object();
  t["name"] = name;
  t["title"] = title;
  t["description"] = description;
  t["inputSchema"] = std::move(schema);
  t["annotations"] = hints(h);
  return t;
}

// One wording for the `name` property of the add_ tools that create a widget; create_page and
// create_folder leave their own `name` undescribed.
const char* kWidgetTitle = "The widget's title.";
// The short text for the `xml` property itself. The long guide goes into the tool's description
// instead, so it appears once per diagram tool.
const char* kDrawioXml = "draw.io XML (<mxGraphModel> or <mxfile>).";

}  // namespace

// An array of events, used by both calendar tools. Only title and start are required. That end and
// duration_minutes are alternatives, and that the date format depends on all_day, is said in the
// descriptions alone; the schema would accept an event carrying both. The sample start, 14:00 at
// +02:00, is the instant 12:00 UTC, which is why the offset matters.
ojson event_list_schema() {
  ojson items = object_schema(
      {{"title", typed("string")},
       {"description", typed("string")},
       {"all_day", typed("boolean", "An all-day (or multi-day) event: start and end are YYYY-MM-DD dates, end inclusive.")},
       {"start", typed("string",
                       "A timed event's start with its UTC offset (2026-10-08T14:00:00+02:00), or an all-day event's date.")},
       {"end", typed("string", "Optional: same format as start.")},
       {"duration_minutes", typed("integer", "A timed event's length, instead of end (default 60).")}},
      {"title", "start"});
  ojson s = ojson::object();
  s["type"] = "array";
  s["items"] = std::move(items);
  return s;
}

// One task's fields, for creating and for editing. With require_title true the schema ends in
// "required":["title"]; with false it has no `required` at all, so an edit such as
// {"column":"Done"} fits it.
ojson task_schema(bool require_title) {
  ojson points = ojson::object();
  // With two types in the array, 3, 2.5 and null all fit, while the string "3" does not.
  points["type"] = strings({"number", "null"});
  points["description"] = "Story points.";
  ojson color = ojson::object();
  color["type"] = "string";
  color["enum"] = enum_of(kTaskColorNames);
  return object_schema({{"title", typed("string")},
                        {"column", typed("string", "The column's name (default the first column).")},
                        {"description", typed("string")},
                        {"priority", enum_string(enum_of(kTaskPriorities), "Default medium.")},
                        {"points", points},
                        {"start_date", typed("string", "YYYY-MM-DD.")},
                        {"end_date", typed("string", "YYYY-MM-DD.")},
                        {"assignee", typed("string", "A Drelva user's username or email.")},
                        {"color", color}},
                       {"title"}, require_title);
}

// The position of a push_back is the tool's position in the list, so a new tool moves those after
// it, and the count in the header's comment has to follow.
ojson tool_definitions() {
  ojson tools = ojson::array();

  // Written out by hand because typed() has no place for bounds. Both ends are inclusive: 1 and
  // 100 fit, 0 and 101 do not.
  ojson limit = ojson::object();
  limit["type"] = "integer";
  limit["minimum"] = 1;
  limit["maximum"] = 100;
  limit["description"] = "Most results to return (default 20).";
  tools.push_back(tool("search", "Search Drelva",
                       "Full-text search across the pages you can open: text in Text and Rich Text widgets, widget and "
                       "page names, tags and website URLs. Returns matching pages and widgets with their ids.",
                       object_schema({{"query", typed("string", "Words or a phrase to look for.")}, {"limit", limit}},
                                     {"query"}),
                       Hints::Reading));

  // No arguments, so the schema is just {"type":"object","properties":{}}.
  tools.push_back(tool("list_pages", "List folders and pages",
                       "The workspace's folder tree with every page you can open, with folder and page ids and your "
                       "access (read or write) to each page.",
                       object_schema({}, {}, false), Hints::Reading));

  // Defaults such as true for include_content, or 20 for the search limit, are prose in a
  // description. No schema here uses the `default` keyword, so changing a default means editing
  // its sentence too.
  tools.push_back(tool("get_page", "Read a page",
                       "A page's details and its widgets in order. Text and Rich Text widgets come with their content "
                       "as Markdown; other widget types (diagram, table, calendar, \u2026) are listed with a short "
                       "summary - use read_widget for their data.",
                       object_schema({{"page_id", typed("string")},
                                      {"include_content", typed("boolean", "Include text widget content (default true).")}},
                                     {"page_id"}),
                       Hints::Reading));

  tools.push_back(tool("read_widget", "Read a widget",
                       "One widget's full content: Markdown for Text and Rich Text widgets, the stored data (JSON) for "
                       "other types.",
                       object_schema({{"widget_id", typed("string")}}, {"widget_id"}), Hints::Reading));

  // Leaving parent_id out is what asks for the top level; its type is string only, so null does
  // not fit the schema.
  tools.push_back(tool("create_folder", "Create a folder", "Creates a folder, at the top level or inside another folder.",
                       object_schema({{"name", typed("string")},
                                      {"parent_id", typed("string", "Folder to create it in (omit for the top level).")}},
                                     {"name"}),
                       Hints::Adding));

  tools.push_back(tool("create_page", "Create a page",
                       "Creates a page in a folder. A new page starts with one Rich Text widget; `content` (Markdown) "
                       "fills it.",
                       object_schema({{"folder_id", typed("string")},
                                      {"name", typed("string")},
                                      {"content", typed("string", "Markdown for the page's Rich Text widget.")}},
                                     {"folder_id", "name"}),
                       Hints::Adding));

  tools.push_back(tool(
      "add_text_widget", "Add a text widget",
      "Adds a Rich Text widget at the end of a page, with Markdown content. Supports headings, lists (bullet, numbered, "
      "- [ ] checklists), quotes, code blocks, --- rules, links, **bold**, *italic*, ~~strikethrough~~, `code` and LaTeX "
      "equations ($inline$, or $$display$$ on its own line). Link to another Drelva page with a relative URL: "
      "/workspace/<page_id>, or /workspace/<page_id>?widget=<widget_id> for one widget.",
      object_schema({{"page_id", typed("string")},
                     {"name", typed("string", kWidgetTitle)},
                     {"content", typed("string", "Markdown.")}},
                    {"page_id", "name", "content"}),
      Hints::Adding));

  // Refers to add_text_widget for the supported Markdown instead of listing it again, so an edit
  // to that list has to hold for this tool as well. `mode` is absent from the required names,
  // which is why its description states what leaving it out means.
  tools.push_back(tool(
      "update_text_widget", "Edit a text widget",
      "Replaces a Text or Rich Text widget's content with Markdown, or appends Markdown after it. Same Markdown support "
      "as add_text_widget (a plain Text widget keeps headings, quotes and lists only). Replacing loses formatting "
      "Markdown can't express (colours, fonts, images, tables) - read the widget first and prefer append when adding "
      "to it.",
      object_schema({{"widget_id", typed("string")},
                     {"content", typed("string", "Markdown.")},
                     {"mode", enum_string(strings({"replace", "append"}), "Default replace.")}},
                    {"widget_id", "content"}),
      Hints::Editing));

  // The joined description is a temporary string that tool() sees only as a view. It lives until
  // the whole push_back statement ends, and tool() has copied it into the JSON by then; storing
  // the view in a variable first would leave it dangling.
  tools.push_back(tool("add_diagram", "Add a diagram",
                       std::string("Adds a Diagram widget (the draw.io editor, embedded in Drelva) at the end of a page "
                                   "- flowcharts, architecture, sequence, org charts, ER diagrams, mind maps and so on. "
                                   "People can keep editing it in Drelva. `xml` is ") +
                           std::string(kDrawioXmlGuide),
                       object_schema({{"page_id", typed("string")},
                                      {"name", typed("string", kWidgetTitle)},
                                      {"xml", typed("string", kDrawioXml)}},
                                     {"page_id", "name", "xml"}),
                       Hints::Adding));

  // Takes the whole drawing, not a change to it, so the description sends the agent to read_widget
  // first; otherwise cells it did not resend would be lost.
  tools.push_back(tool("update_diagram", "Edit a diagram",
                       std::string("Replaces a Diagram (draw.io) widget's drawing. To change part of it, read_widget "
                                   "first - it returns the current XML - and send back the whole edited XML, keeping the "
                                   "ids of cells you don't change. `xml` is ") +
                           std::string(kDrawioXmlGuide),
                       object_schema({{"widget_id", typed("string")}, {"xml", typed("string", kDrawioXml)}},
                                     {"widget_id", "xml"}),
                       Hints::Editing));

  // The default named in the text, plaintext, has to stay a member of kCodeLanguages, or the
  // description would promise a value that the enum refuses.
  tools.push_back(tool("add_code_widget", "Add a code widget",
                       "Adds a Code widget (a syntax-highlighted editor) at the end of a page.",
                       object_schema({{"page_id", typed("string")},
                                      {"name", typed("string", kWidgetTitle)},
                                      {"code", typed("string")},
                                      {"language", enum_string(enum_of(kCodeLanguages), "Default plaintext.")}},
                                     {"page_id", "name", "code"}),
                       Hints::Adding));

  // Built from the inside out, as each assignment copies: a change to `cell` after it went into
  // `row` would not show. The result accepts [["Item","Cost"],["Pens",3]] but no object or array
  // inside a cell. Row lengths are not constrained, so uneven rows fit too.
  ojson cell = ojson::object();
  cell["type"] = strings({"string", "number", "boolean", "null"});
  ojson row = ojson::object();
  row["type"] = "array";
  row["items"] = cell;
  ojson rows = ojson::object();
  rows["type"] = "array";
  rows["description"] = "Rows of cells, the first usually the column headings.";
  rows["items"] = row;
  tools.push_back(tool("add_table_widget", "Add a table widget",
                       "Adds a Table widget (a spreadsheet grid) at the end of a page. Cells are plain values; a cell "
                       "starting with = is a spreadsheet formula (=SUM(B1:B4)).",
                       object_schema({{"page_id", typed("string")}, {"name", typed("string", kWidgetTitle)}, {"rows", rows}},
                                     {"page_id", "name", "rows"}),
                       Hints::Adding));

  tools.push_back(tool("add_website_widget", "Add a website widget",
                       "Adds a Website widget showing a web page (by its address) at the end of a page.",
                       object_schema({{"page_id", typed("string")},
                                      {"name", typed("string", kWidgetTitle)},
                                      {"url", typed("string", "An http(s) address.")}},
                                     {"page_id", "name", "url"}),
                       Hints::Adding));

  // `events` is optional here, so a calendar can start empty; add_calendar_events requires it,
  // having nothing to do without it.
  tools.push_back(tool("add_calendar", "Add a calendar", "Adds a Calendar widget at the end of a page, with events.",
                       object_schema({{"page_id", typed("string")},
                                      {"name", typed("string", kWidgetTitle)},
                                      {"events", event_list_schema()},
                                      {"view", enum_string(strings({"month", "week", "day", "year"}),
                                                           "What it shows first (default month).")}},
                                     {"page_id", "name"}),
                       Hints::Adding));

  tools.push_back(tool("add_calendar_events", "Add calendar events",
                       "Adds events to a Calendar widget. read_widget lists a calendar's events.",
                       object_schema({{"widget_id", typed("string")}, {"events", event_list_schema()}},
                                     {"widget_id", "events"}),
                       Hints::Adding));

  ojson column_items = ojson::object();
  column_items["type"] = "string";
  ojson columns = ojson::object();
  columns["type"] = "array";
  columns["items"] = column_items;
  columns["description"] = "Column names, left to right (default To Do, In Progress, Done).";
  // Used by both the board and the add-tasks tool. Each use copies it, so it must not be moved
  // into the first one, or the second would advertise an empty schema.
  ojson tasks = ojson::object();
  tasks["type"] = "array";
  tasks["items"] = task_schema(true);
  tools.push_back(tool("add_scrum_board", "Add a scrum board",
                       "Adds a Scrum board widget (columns of task cards) at the end of a page, optionally with tasks.",
                       object_schema({{"page_id", typed("string")},
                                      {"name", typed("string", kWidgetTitle)},
                                      {"columns", columns},
                                      {"tasks", tasks}},
                                     {"page_id", "name"}),
                       Hints::Adding));

  tools.push_back(tool("add_scrum_tasks", "Add scrum board tasks",
                       "Adds tasks to a Scrum board widget. read_widget shows the board's columns and tasks.",
                       object_schema({{"widget_id", typed("string")}, {"tasks", tasks}}, {"widget_id", "tasks"}),
                       Hints::Adding));

  // The one use of task_schema(false): requiring a title would force an agent to resend it just to
  // move a card.
  tools.push_back(tool("update_scrum_task", "Edit a scrum board task",
                       "Changes a task on a Scrum board widget - move it to another column, or change its fields. Only "
                       "the fields given change; an empty string clears one. Task ids come from read_widget.",
                       object_schema({{"widget_id", typed("string")},
                                      {"task_id", typed("string")},
                                      {"task", task_schema(false)}},
                                     {"widget_id", "task_id", "task"}),
                       Hints::Editing));
  return tools;
}

}  // namespace drelva::mcp
