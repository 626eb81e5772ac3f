/*
 * Answers the tools that look things up: a search, the folder tree, one page and one widget, each
 * as text with light Markdown. A tool checks its required argument first, then turns the user id
 * into claims with tool_user, and loads data on behalf of that user. The answers carry the ids
 * that the next call needs, so a caller can go from a search hit or the tree to a page, and from
 * there to a widget. Both get_page and read_widget take text content from text_widget_markdown and
 * so show it alike.
 */
#include "mcp/tools_read.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mcp/calendar.h"
#include "mcp/diagram.h"
#include "mcp/richtext.h"
#include "mcp/scrum.h"
#include "mcp/tools.h"
#include "mcp/tools_write.h"
#include "domain/records.h"
#include "domain/responses.h"
#include "domain/search.h"
#include "domain/state.h"
#include "domain/texts.h"
#include "util/text.h"
#include "domain/widgets.h"

namespace drelva::mcp {

namespace {

std::string diagram_body(const std::optional<std::string>& data) {
  constexpr const char* kEmpty = "(empty diagram)";
  if (!data) return kEmpty;
  auto parsed = parse_stored_json(*data);
  // Asked before the checks below, which would otherwise report data with such a note as an empty
  // diagram.
  if (auto note = unread_note(parsed)) return *note;
  if (!parsed || !parsed->is_object()) return kEmpty;
  auto it = parsed->find("xml");
  if (it == parsed->end() || !it->is_string()) return kEmpty;
  // This view points into parsed, which has to stay alive until the text is formatted.
  std::string_view xml = trim_ws(it->get_ref<const std::string&>());
  if (xml.empty()) return kEmpty;
  // Expanded first and cut second, so the limit applies to the XML as the reader sees it. The cut
  // happens inside the fence, which keeps the closing line in place.
  return fmt::format("draw.io XML (edit it and send it back whole with update_diagram):\n\n```xml\n{}\n```",
                     truncate_output(expand_compressed_diagrams(xml), kDiagramOutputLimit));
}

}  // namespace

Result<std::optional<Text>> stored_text(const AppState& state, std::string_view widget_id) {
  auto conn = TRY(state.db->get());
  auto text = fetch_text(conn.db(), widget_id);
  // A widget without a text row is a normal case and becomes nullopt; other errors go on to the
  // caller.
  if (!text && text.error().kind() == AppError::Kind::NotFound) return std::nullopt;
  return TRY(std::move(text));
}

Result<std::string> text_widget_markdown(const AppState& state, std::string_view widget_id) {
  auto text = TRY(stored_text(state, widget_id));
  if (!text) return std::string();
  // The structured document is preferred. If it is absent, doesn't parse or has no "root", the
  // plain content of the same row is used, so a damaged document doesn't hide the text.
  if (text->content_json)
    if (auto document = parse_stored_json(*text->content_json); document && document->is_object() && document->contains("root"))
      return fmt::format("{}", fmt::join(lexical_to_markdown(node_children((*document)["root"])), "\n\n"));
  return std::move(text->content);
}

// Walks the tree depth first and appends to the one vector shared by all levels. A folder's pages
// come right after it, before its subfolders, and are indented one step more: at depth 1 the
// folder line starts with 2 spaces and its page lines with 4.
void folder_tree_lines(const std::vector<FolderNode>& folders, std::size_t depth, std::vector<std::string>& out) {
  std::string indent;
  for (std::size_t i = 0; i < depth; ++i) indent += "  ";
  for (const auto& f : folders) {
    out.push_back(fmt::format("{}- Folder \"{}\" (folder_id: {})", indent, f.name, f.id));
    for (const auto& p : f.pages)
      out.push_back(fmt::format("{}  - Page \"{}\" (page_id: {}, access: {})", indent, p.name, p.id, p.access_level));
    folder_tree_lines(f.children, depth + 1, out);
  }
}

Result<std::string> tool_search(const AppState& state, const std::string& user_id, const ojson& args) {
  auto query = TRY(required_arg(args, "query"));
  std::int64_t limit = 20;
  if (const ojson* given = json_member(args, "limit"); given && given->is_number_integer()) {
    // An unsigned value above INT64_MAX would turn negative in the conversion
    // (18446744073709551615 becomes -1), so it is ignored and 20 stays. Zero and negative numbers
    // are passed on to the search as given.
    if (!given->is_number_unsigned() || given->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
      limit = given->get<std::int64_t>();
  }
  auto user = TRY(tool_user(state, user_id));
  auto hits = TRY(search_texts(state, user, query, std::nullopt, limit, std::nullopt));
  if (hits.empty()) return fmt::format("Nothing matches \"{}\".", query);
  std::vector<std::string> entries;
  for (const auto& hit : hits) {
    // The highlight tags become Markdown bold: "a <mark>b</mark>" turns into "a **b**". A hit
    // without a snippet leaves the place empty.
    std::string snippet = replace_all(replace_all(hit.snippet.value_or(""), "<mark>", "**"), "</mark>", "**");
    // Without both a widget id and a name the hit is shown as one on the page itself, which also
    // keeps the dereferences in the other branch valid.
    if (!hit.widget_id || !hit.widget_name)
      entries.push_back(fmt::format("- {} (page, matched {}): {}\n  page_id: {}", hit.page_name, hit.result_type,
                                    snippet, hit.page_id));
    else
      entries.push_back(fmt::format("- {} \u203a {} ({}, matched {}): {}\n  page_id: {}, widget_id: {}", hit.page_name,
                                    *hit.widget_name, hit.widget_type.value_or("widget"), hit.result_type, snippet,
                                    hit.page_id, *hit.widget_id));
  }
  return fmt::format("{} result(s) for \"{}\":\n\n{}", hits.size(), query, fmt::join(entries, "\n"));
}

Result<std::string> tool_list_pages(const AppState& state, const std::string& user_id, const ojson&) {
  auto user = TRY(tool_user(state, user_id));
  auto tree = TRY(build_folder_tree(state, user));
  std::vector<std::string> lines;
  folder_tree_lines(tree, 0, lines);
  // Each folder adds a line, so no lines means that the tree came back empty.
  if (lines.empty()) return std::string("The workspace has no folders yet.");
  return fmt::format("{}", fmt::join(lines, "\n"));
}

Result<std::string> tool_get_page(const AppState& state, const std::string& user_id, const ojson& args) {
  auto page_id = TRY(required_arg(args, "page_id"));
  bool include_content = true;
  // Only a real boolean changes the default; the string "false" still includes the content.
  if (const ojson* given = json_member(args, "include_content"); given && given->is_boolean())
    include_content = given->get<bool>();
  auto user = TRY(tool_user(state, user_id));
  // Loaded before the widgets, so a page that can't be loaded ends the call with its own error.
  auto page = TRY(load_page(state, user, page_id));
  auto widgets = TRY(load_page_widgets(state, user, page_id));

  std::vector<std::string> sections;
  sections.push_back(fmt::format("# {}", page.name));
  sections.push_back(fmt::format("page_id: {}\nfolder_id: {}\nyour access: {}{}\ncreated by: {}\nupdated: {}", page.id,
                                 page.folder_id, page.my_access, page.read_only ? " (page is locked read-only)" : "",
                                 page.creator_name, page.updated_at));
  if (widgets.empty()) sections.push_back("The page has no widgets.");
  for (const auto& widget : widgets) {
    std::string section = fmt::format("## {} ({} widget, widget_id: {})", widget.name, widget.widget_type, widget.id);
    if (is_text_kind(widget.widget_type)) {
      if (include_content) {
        auto markdown = TRY(text_widget_markdown(state, widget.id));
        section += "\n\n";
        // Said outright, so that a blank widget isn't taken for one whose content was left out,
        // which shows its heading alone.
        section += is_blank(markdown) ? std::string("(empty)") : markdown;
      }
    } else if (widget.data && !widget.data->empty()) {
      // Other kinds give only their size here, which keeps the page's answer short; the stored
      // data is left to read_widget.
      section += fmt::format("\n\n(data: {} characters - use read_widget to see it)", widget.data->size());
    }
    sections.push_back(std::move(section));
  }
  return fmt::format("{}", fmt::join(sections, "\n\n"));
}

Result<std::string> tool_read_widget(const AppState& state, const std::string& user_id, const ojson& args) {
  auto widget_id = TRY(required_arg(args, "widget_id"));
  auto user = TRY(tool_user(state, user_id));
  auto widget = TRY(load_widget(state, user, widget_id));
  std::string header = fmt::format("# {} ({} widget)\nwidget_id: {}\npage_id: {}", widget.name, widget.widget_type,
                                   widget.id, widget.page_id);
  std::string body;
  if (is_text_kind(widget.widget_type)) {
    auto markdown = TRY(text_widget_markdown(state, widget.id));
    body = is_blank(markdown) ? std::string("(empty)") : std::move(markdown);
  } else if (widget.widget_type == "drawio") {
    body = diagram_body(widget.data);
  } else if (widget.widget_type == "calendar") {
    body = truncate_output(calendar_listing(widget.data), kDataOutputLimit);
  } else if (widget.widget_type == "scrum") {
    // Unlike the calendar listing, this one can fail, and its error then becomes the whole call's
    // answer.
    body = truncate_output(TRY(board_listing(state, widget.data)), kDataOutputLimit);
  } else if (widget.data && !widget.data->empty()) {
    // Only the data is cut, so the header and the closing fence survive a long value.
    body = fmt::format("Stored data:\n\n```json\n{}\n```", truncate_output(*widget.data, kDataOutputLimit));
  } else {
    body = "(no stored data)";
  }
  return fmt::format("{}\n\n{}", header, body);
}

}  // namespace drelva::mcp
