/*
 * Carries out the writing tools: a tool body turns its JSON arguments into a checked change and
 * returns a sentence naming what was made or altered. Each body refuses a demo workspace first and
 * checks its input before it creates anything, so a bad argument leaves no half-made page or
 * widget. Text then goes through write_text_content and other widget data through
 * write_widget_data, often by way of add_data_widget. Both steps fetch the widget afresh and test
 * the page's lock, then the widget's. Failures travel back through TRY, which ends the function at
 * the first error.
 */
#include "mcp/tools_write.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

#include "http/router.h"
#include "http/server.h"
#include "mcp/diagram.h"
#include "mcp/markdown.h"
#include "mcp/tools.h"
#include "mcp/tools_read.h"
#include "domain/pages.h"
#include "domain/permissions.h"
#include "domain/records.h"
#include "domain/responses.h"
#include "domain/state.h"
#include "domain/texts.h"
#include "util/text.h"

namespace drelva::mcp {

namespace {

// Matched exactly, so "Python" is refused, and listed in the refusal itself. Keep the count in
// step with the entries: a larger one would leave empty names at the end, and "" would then pass
// as a language.
constexpr std::array<std::string_view, 14> kCodeLanguages = {"javascript", "typescript", "python", "rust",     "java",
                                                             "go",         "csharp",     "cpp",    "php",      "yaml",
                                                             "json",       "sql",        "shell",  "plaintext"};

// Judges the widget as the caller fetched it, without a query of its own, so callers fetch just
// before the check.
Status check_widget_unlocked(const Widget& widget) {
  if (widget.read_only) return fail(AppError::forbidden("the widget is locked read-only in Drelva"));
  return {};
}

std::string added_text(std::string_view kind, std::string_view name, std::string_view id) {
  return fmt::format("Added {} widget \"{}\" (widget_id: {}).", widget_kind_label(kind), name, id);
}

// A table cell as text: null is "", a string its text, anything else its compact JSON.
std::string cell_text(const ojson& v) {
  // The string case comes before the JSON one so that text stays free of quotes: "a" is stored as
  // a, while 12 becomes "12" and true becomes "true".
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  return dump_json(v);
}

}  // namespace

// The test of `!parsed` must come first, since error() may not be called on an expected that holds
// a value.
bool is_too_deep(const std::expected<ojson, JsonParseError>& parsed) {
  return !parsed && parsed.error().kind == JsonParseError::Kind::TooDeep;
}

std::string too_deep_note() {
  return fmt::format("(the stored data is nested deeper than {} levels, more than the tools read)",
                     kMaxStoredJsonDepth);
}

namespace {

// Told apart from ordinary syntax errors because such data is well-formed JSON that would be lost
// if it were treated as empty.
bool out_of_range(const std::expected<ojson, JsonParseError>& parsed) {
  return !parsed && parsed.error().kind == JsonParseError::Kind::NumberOutOfRange;
}

}  // namespace

// Covers just the two kinds of data that are sound but unreadable here. Plain broken JSON gives no
// note, so an empty result doesn't prove that `parsed` holds a value.
std::optional<std::string> unread_note(const std::expected<ojson, JsonParseError>& parsed) {
  if (is_too_deep(parsed)) return too_deep_note();
  if (out_of_range(parsed))
    return fmt::format("(the stored data holds a number the tools can't read: {})", parsed.error().plain);
  return std::nullopt;
}

// Absent data gives no note either. The text is parsed for this check alone and the result thrown
// away.
std::optional<std::string> unread_note(const std::optional<std::string>& data) {
  return data ? unread_note(parse_stored_json(*data)) : std::nullopt;
}

// Starting afresh from data the tools can't hold would drop the rest of it.
Status check_data_readable(const std::optional<std::string>& data) {
  // No data and data that isn't valid JSON both pass: success means there is nothing to preserve
  // that the tools can't hold, not that the data parsed.
  if (!data) return {};
  auto parsed = parse_stored_json(*data);
  if (is_too_deep(parsed))
    return fail(AppError::bad_request(fmt::format(
        "the widget's data is nested deeper than {} levels, more than the tools read - nothing was changed",
        kMaxStoredJsonDepth)));
  if (out_of_range(parsed))
    return fail(AppError::bad_request(
        fmt::format("the widget's data holds a number the tools can't keep ({}) - nothing was changed",
                    parsed.error().plain)));
  return {};
}

Status ensure_not_demo_workspace(const AppState& state) {
  if (state.demo) return fail(AppError::forbidden(http::kDemoReadOnlyMessage));
  return {};
}

Status check_page_unlocked(const AppState& state, std::string_view page_id) {
  auto page = fetch_page(*state.db, page_id);
  // A missing page passes: the step that needs the page reports it.
  if (!page && page.error().kind() == AppError::Kind::NotFound) return {};
  // Errors other than a missing page leave through this TRY, so a failed lookup is never taken for
  // an unlocked page.
  if (TRY(std::move(page)).read_only) return fail(AppError::forbidden("the page is locked read-only in Drelva"));
  return {};
}

Status write_text_content(const AppState& state, const std::string& user_id, std::string_view widget_id,
                          std::string_view content, std::string_view content_json) {
  auto widget = TRY(fetch_widget(*state.db, widget_id));
  // Access comes before the locks, so a user without write access gets that refusal and not word
  // of a lock.
  TRY(require_page_access(state, widget.page_id, user_id, AccessLevel::Write));
  TRY(check_page_unlocked(state, widget.page_id));
  TRY(check_widget_unlocked(widget));
  // Drops the collaborative state, creates a missing row, and records a version when kept.
  TRY(rewrite_text(*state.db, widget_id, user_id, content, std::string(content_json)));
  return {};
}

Result<Widget> write_widget_data(const AppState& state, const std::string& user_id, std::string_view widget_id,
                                 const ojson& data) {
  // Fetched for its page id and lock flag; the write below goes by widget id and hands over the
  // complete new value, not a merge with the old one.
  auto widget = TRY(fetch_widget(*state.db, widget_id));
  TRY(check_page_unlocked(state, widget.page_id));
  TRY(check_widget_unlocked(widget));
  auto user = TRY(tool_user(state, user_id));
  return update_widget_data(state, user, widget_id, dump_json(data));
}

// `data` must be complete and checked by the caller, because the widget is created before its data
// is written. The spans are columns, then rows.
Result<std::string> add_data_widget(const AppState& state, const std::string& user_id, const ojson& args,
                                    std::string_view kind, std::int64_t column_span, std::int64_t row_span,
                                    const ojson& data) {
  auto page_id = TRY(required_arg(args, "page_id"));
  // Tested before the insert, so a locked page gains no empty widget; write_widget_data repeats
  // the test when it stores the data.
  TRY(check_page_unlocked(state, page_id));
  auto user = TRY(tool_user(state, user_id));
  auto name = TRY(required_arg(args, "name"));
  CreateWidgetRequest request{name, std::string(kind), column_span, row_span, std::nullopt, std::nullopt};
  auto widget = TRY(insert_widget(state, user, page_id, request));
  TRY(write_widget_data(state, user_id, widget.id, data));
  return added_text(kind, widget.name, widget.id);
}

Result<Widget> load_widget_of_kind(const AppState& state, const std::string& user_id, std::string_view widget_id,
                                   std::string_view kind, std::string_view tool_name) {
  auto user = TRY(tool_user(state, user_id));
  auto widget = TRY(load_widget(state, user, widget_id));
  // Runs after load_widget, so a missing or inaccessible widget is reported as such and its kind
  // isn't mentioned. `tool_name` only serves the message.
  if (widget.widget_type != kind)
    return fail(
        AppError::bad_request(fmt::format("this is a {} widget - {} works on {} widgets",
                                          widget_kind_label(widget.widget_type), tool_name, widget_kind_label(kind))));
  return widget;
}

Result<std::string> tool_create_folder(const AppState& state, const std::string& user_id, const ojson& args) {
  TRY(ensure_not_demo_workspace(state));
  auto user = TRY(tool_user(state, user_id));
  auto name = TRY(required_arg(args, "name"));
  // Optional: without it insert_folder receives an empty parent.
  auto parent = optional_arg(args, "parent_id");
  auto folder = TRY(insert_folder(state, user, name, parent, std::nullopt));
  return fmt::format("Created folder \"{}\" (folder_id: {}).", folder.name, folder.id);
}

Result<std::string> tool_create_page(const AppState& state, const std::string& user_id, const ojson& args) {
  TRY(ensure_not_demo_workspace(state));
  auto folder_id = TRY(required_arg(args, "folder_id"));
  auto user = TRY(tool_user(state, user_id));
  auto name = TRY(required_arg(args, "name"));
  auto content = optional_arg(args, "content");
  // Has to precede create_page_with_text, or content over the limit would be refused with the page
  // already made.
  if (content) TRY(check_markdown_size(*content));
  auto page = TRY(create_page_with_text(state, user, folder_id, name));
  if (content) {
    // The page arrives with its widgets already made, so they are looked up here and the first one
    // takes the content. Without `content` the page stays as it was created.
    auto widgets = TRY(load_page_widgets(state, user, page.id));
    if (!widgets.empty()) {
      LexicalDocument document = markdown_to_lexical(*content, true);
      TRY(write_text_content(state, user_id, widgets.front().id, document.content, document.content_json));
    }
  }
  return fmt::format("Created page \"{}\" (page_id: {}).", page.name, page.id);
}

Result<std::string> tool_add_text_widget(const AppState& state, const std::string& user_id, const ojson& args) {
  TRY(ensure_not_demo_workspace(state));
  auto page_id = TRY(required_arg(args, "page_id"));
  // Missing content counts as "", and the empty document is still written below, which gives the
  // new widget its text row.
  std::string content = string_or_empty(args, "content");
  TRY(check_markdown_size(content));
  // write_text_content tests this lock too, but only after the widget exists; here it stops the
  // insert.
  TRY(check_page_unlocked(state, page_id));
  auto user = TRY(tool_user(state, user_id));
  auto name = TRY(required_arg(args, "name"));
  CreateWidgetRequest request{name, "richtext", 4, 3, std::nullopt, std::nullopt};
  auto widget = TRY(insert_widget(state, user, page_id, request));
  LexicalDocument document = markdown_to_lexical(content, true);
  TRY(write_text_content(state, user_id, widget.id, document.content, document.content_json));
  return fmt::format("Added Rich Text widget \"{}\" (widget_id: {}).", widget.name, widget.id);
}

namespace {

// The blocks of the stored text: its document's, else those of its plain content read as
// Markdown. An empty document's lone empty paragraph is no block, so what is appended to it
// reads back as itself.
Result<Json> stored_blocks(const AppState& state, std::string_view widget_id) {
  Json blocks = Json::array();
  auto text = TRY(stored_text(state, widget_id));
  if (!text) return blocks;
  bool from_json = false;
  // A document that is plain broken JSON, or has no "root", falls through to the plain content
  // below; only the two unreadable kinds refuse the append.
  if (text->content_json) {
    auto parsed = parse_stored_json(*text->content_json);
    // Its words would be lost to a document made from the plain text alone.
    if (is_too_deep(parsed))
      return fail(AppError::bad_request(
          fmt::format("the widget's document is nested deeper than {} levels, more than the tools read - replace "
                      "its content instead of appending",
                      kMaxStoredJsonDepth)));
    if (out_of_range(parsed))
      return fail(AppError::bad_request(
          fmt::format("the widget's document holds a number the tools can't keep ({}) - replace its content "
                      "instead of appending",
                      parsed.error().plain)));
    if (parsed && parsed->is_object() && parsed->contains("root")) {
      const Json& root = (*parsed)["root"];
      if (const Json* children = json_member(root, "children"); children && children->is_array()) blocks = *children;
      // Set even when the root has no children array: such a document counts as empty, and the
      // plain content isn't read in its place.
      from_json = true;
    }
  }
  if (!from_json) blocks = parse_markdown_blocks(text->content, false);
  if (is_empty_document(blocks)) blocks = Json::array();
  return blocks;
}

}  // namespace

Result<std::string> tool_update_text_widget(const AppState& state, const std::string& user_id, const ojson& args) {
  TRY(ensure_not_demo_workspace(state));
  auto widget_id = TRY(required_arg(args, "widget_id"));
  std::string content = string_or_empty(args, "content");
  auto mode = optional_arg(args, "mode");
  // Without a mode the content is replaced; a value other than the two known ones is refused
  // before the widget is looked up.
  bool append = false;
  if (mode && *mode == "append")
    append = true;
  else if (mode && *mode != "replace")
    return fail(AppError::bad_request(fmt::format("mode must be replace or append, not {}", *mode)));
  TRY(check_markdown_size(content));

  auto widget = TRY(fetch_widget(*state.db, widget_id));
  if (!is_text_kind(widget.widget_type))
    return fail(AppError::bad_request(
        fmt::format("this is a {} widget - only Text and Rich Text widgets can be edited", widget.widget_type)));
  // write_text_content checks this again, but appending reads the stored text first, and its
  // errors should reach only those who may write.
  TRY(require_page_access(state, widget.page_id, user_id, AccessLevel::Write));
  bool rich = widget.widget_type == "richtext";

  LexicalDocument document;
  if (!append) {
    // `rich` is false for the other text kinds, and the same flag is used for appended content, so
    // both modes read Markdown alike for one widget.
    document = markdown_to_lexical(content, rich);
  } else {
    Json blocks = TRY(stored_blocks(state, widget_id));
    for (auto& block : parse_markdown_blocks(content, rich)) blocks.push_back(std::move(block));
    // The whole document is rebuilt from old and new blocks together, so its plain content and its
    // JSON come from the same list and agree.
    document = build_lexical_document(blocks);
  }
  TRY(write_text_content(state, user_id, widget_id, document.content, document.content_json));
  return fmt::format("{} the widget's content.", append ? "Appended to" : "Replaced");
}

Result<std::string> tool_add_diagram(const AppState& state, const std::string& user_id, const ojson& args) {
  TRY(ensure_not_demo_workspace(state));
  // The inner TRY reports a missing argument, the outer one XML that fails validation, both before
  // a widget is made. What is stored is the validator's result, not the argument.
  auto cleaned = TRY(validate_drawio_xml(TRY(required_arg(args, "xml"))));
  return add_data_widget(state, user_id, args, "drawio", 6, 4, ojson{{"xml", cleaned}});
}

Result<std::string> tool_update_diagram(const AppState& state, const std::string& user_id, const ojson& args) {
  TRY(ensure_not_demo_workspace(state));
  auto widget_id = TRY(required_arg(args, "widget_id"));
  auto cleaned = TRY(validate_drawio_xml(TRY(required_arg(args, "xml"))));
  auto user = TRY(tool_user(state, user_id));
  auto widget = TRY(load_widget(state, user, widget_id));
  if (widget.widget_type != "drawio")
    return fail(AppError::bad_request(fmt::format(
        "this is a {} widget - only Diagram (drawio) widgets can be edited with update_diagram", widget.widget_type)));
  // The new object holds just `xml` and takes the place of all the earlier data.
  TRY(write_widget_data(state, user_id, widget.id, ojson{{"xml", cleaned}}));
  return std::string("Replaced the diagram.");
}

Result<std::string> tool_add_code_widget(const AppState& state, const std::string& user_id, const ojson& args) {
  TRY(ensure_not_demo_workspace(state));
  std::string code = string_or_empty(args, "code");
  std::string language = optional_arg(args, "language").value_or("plaintext");
  // Checked before add_data_widget, so an unknown language creates nothing; a missing one has
  // already become "plaintext".
  if (std::find(kCodeLanguages.begin(), kCodeLanguages.end(), language) == kCodeLanguages.end())
    return fail(AppError::bad_request(fmt::format("language must be one of {}", fmt::join(kCodeLanguages, ", "))));
  return add_data_widget(state, user_id, args, "code", 4, 3, ojson{{"code", code}, {"language", language}});
}

// Two cells make `["",""]` and a comma, 8 bytes, or 3 * 2 + 2. The last row has no comma, hence 10
// bytes for the wrapper of 11. The division rounds down to whole rows, and kMaxTableCells caps the
// product.
std::size_t max_table_cells(std::size_t width) {
  // {"data":[...]} of rows of empty cells: 10 bytes, and 3 per cell plus 2 per row.
  const std::size_t rows = (http::kBodyLimit - 10) / (3 * width + 2);
  return std::min(kMaxTableCells, rows * width);
}

Result<std::string> tool_add_table_widget(const AppState& state, const std::string& user_id, const ojson& args) {
  TRY(ensure_not_demo_workspace(state));
  const ojson* rows = json_member(args, "rows");
  if (!rows || !rows->is_array() || rows->empty())
    return fail(AppError::bad_request("`rows` must be a non-empty array of rows"));
  // Starts at 1 so that rows which are all empty still make one column. A row that isn't an array
  // counts as a single cell: [["a","b","c"],["d"],5] has width 3 and comes to 9 cells.
  std::size_t width = 1;
  for (const auto& row : *rows) width = std::max(width, row.is_array() ? row.size() : std::size_t{1});
  // Counted before anything is built: a header of many cells over many short rows is padded out.
  if (const std::size_t cells = rows->size() * width; cells > max_table_cells(width))
    return fail(AppError::bad_request(fmt::format("that table would have {} cells once its rows are evened out; at most {}",
                                                  with_thousands(cells), with_thousands(max_table_cells(width)))));
  // Built straight into the stored value: a sheet of many small cells is held once more, not twice.
  ojson stored = ojson::object();
  const DismantledOnUnwind stored_guard(stored);
  // A reference to the array inside `stored`, so rows pushed below land in the final value; it
  // holds only while "data" isn't assigned again.
  auto& table = (stored["data"] = ojson::array()).get_ref<ojson::array_t&>();
  table.reserve(rows->size());
  for (const auto& row : *rows) {
    ojson line = ojson::array();
    const DismantledOnUnwind line_guard(line);
    auto& cells = line.get_ref<ojson::array_t&>();
    cells.reserve(width);
    if (row.is_array())
      for (const auto& c : row) cells.emplace_back(cell_text(c));
    else
      cells.emplace_back(cell_text(row));
    // Only ever pads, as `width` is the longest row: ["d"] becomes ["d","",""]. The explicit ""
    // matters, since a bare resize would fill up with nulls.
    cells.resize(width, ojson(""));
    table.push_back(std::move(line));
  }
  // Wider tables get a wider widget within 4 to 6 columns: width 2 gives 4, 5 gives 5 and 20 gives
  // 6.
  auto span = static_cast<std::int64_t>(std::clamp<std::size_t>(width, 4, 6));
  return add_data_widget(state, user_id, args, "table", span, 3, stored);
}

Result<std::string> tool_add_website_widget(const AppState& state, const std::string& user_id, const ojson& args) {
  TRY(ensure_not_demo_workspace(state));
  auto url = TRY(required_arg(args, "url"));
  // The comparison is case-sensitive, so the scheme must be written in lower case.
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return fail(AppError::bad_request("`url` must start with http:// or https://"));
  return add_data_widget(state, user_id, args, "website", 3, 3, ojson{{"url", url}});
}

}  // namespace drelva::mcp
