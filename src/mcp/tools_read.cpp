#include "mcp/tools_read.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db/query.h"
#include "mcp/calendar.h"
#include "mcp/diagram.h"
#include "mcp/richtext.h"
#include "mcp/scrum.h"
#include "mcp/tools.h"
#include "mcp/tools_write.h"
#include "records.h"
#include "responses.h"
#include "search.h"
#include "state.h"
#include "util/text.h"
#include "widgets.h"

namespace drelva::mcp {

namespace {

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

bool is_text_widget(std::string_view kind) { return kind == "text" || kind == "richtext"; }

std::string diagram_body(const std::optional<std::string>& data) {
  constexpr const char* kEmpty = "(empty diagram)";
  if (!data) return kEmpty;
  auto parsed = parse_stored_json(*data);
  if (!parsed || !parsed->is_object()) return kEmpty;
  auto it = parsed->find("xml");
  if (it == parsed->end() || !it->is_string()) return kEmpty;
  std::string_view xml = trim_ws(it->get_ref<const std::string&>());
  if (xml.empty()) return kEmpty;
  return fmt::format("draw.io XML (edit it and send it back whole with update_diagram):\n\n```xml\n{}\n```",
                     truncate_output(expand_compressed_diagrams(xml), kDiagramOutputLimit));
}

}  // namespace

Result<std::string> text_widget_markdown(const AppState& state, std::string_view widget_id) {
  struct Stored {
    std::string content;
    std::optional<std::string> content_json;
  };
  auto conn = state.db->get();
  if (!conn) return fail(conn.error());
  auto row = db::query_opt<Stored>(
      conn->db(), "SELECT content, content_json FROM texts WHERE widget_id = $1",
      [](const db::Row& r) {
        return Stored{r.text("content"), r.opt_text("content_json")};
      },
      widget_id);
  if (!row) return fail(row.error());
  if (!*row) return std::string();
  if ((*row)->content_json)
    if (auto doc = parse_stored_json(*(*row)->content_json); doc && doc->is_object() && doc->contains("root"))
      return fmt::format("{}", fmt::join(lexical_to_markdown(node_children((*doc)["root"])), "\n\n"));
  return std::move((*row)->content);
}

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
  auto query = required_arg(args, "query");
  if (!query) return fail(query.error());
  std::int64_t limit = 20;
  if (args.is_object())
    if (auto it = args.find("limit"); it != args.end() && it->is_number_integer()) {
      if (!it->is_number_unsigned() || it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        limit = it->get<std::int64_t>();
    }
  auto user = tool_user(state, user_id);
  if (!user) return fail(user.error());
  auto hits = search_texts(state, *user, *query, std::nullopt, limit, std::nullopt);
  if (!hits) return fail(hits.error());
  if (hits->empty()) return fmt::format("Nothing matches \"{}\".", *query);
  std::vector<std::string> entries;
  for (const auto& h : *hits) {
    std::string snippet = replace_all(replace_all(h.snippet.value_or(""), "<mark>", "**"), "</mark>", "**");
    if (!h.widget_id || !h.widget_name)
      entries.push_back(
          fmt::format("- {} (page, matched {}): {}\n  page_id: {}", h.page_name, h.result_type, snippet, h.page_id));
    else
      entries.push_back(fmt::format("- {} \u203a {} ({}, matched {}): {}\n  page_id: {}, widget_id: {}", h.page_name,
                                    *h.widget_name, h.widget_type.value_or("widget"), h.result_type, snippet, h.page_id,
                                    *h.widget_id));
  }
  return fmt::format("{} result(s) for \"{}\":\n\n{}", hits->size(), *query, fmt::join(entries, "\n"));
}

Result<std::string> tool_list_pages(const AppState& state, const std::string& user_id, const ojson&) {
  auto user = tool_user(state, user_id);
  if (!user) return fail(user.error());
  auto tree = build_folder_tree(state, *user);
  if (!tree) return fail(tree.error());
  std::vector<std::string> lines;
  folder_tree_lines(*tree, 0, lines);
  if (lines.empty()) return std::string("The workspace has no folders yet.");
  return fmt::format("{}", fmt::join(lines, "\n"));
}

Result<std::string> tool_get_page(const AppState& state, const std::string& user_id, const ojson& args) {
  auto page_id = required_arg(args, "page_id");
  if (!page_id) return fail(page_id.error());
  bool include_content = true;
  if (args.is_object())
    if (auto it = args.find("include_content"); it != args.end() && it->is_boolean()) include_content = it->get<bool>();
  auto user = tool_user(state, user_id);
  if (!user) return fail(user.error());
  auto page = load_page(state, *user, *page_id);
  if (!page) return fail(page.error());
  auto again = tool_user(state, user_id);
  if (!again) return fail(again.error());
  auto widgets = load_page_widgets(state, *again, *page_id);
  if (!widgets) return fail(widgets.error());

  std::vector<std::string> sections;
  sections.push_back(fmt::format("# {}", page->name));
  sections.push_back(fmt::format("page_id: {}\nfolder_id: {}\nyour access: {}{}\ncreated by: {}\nupdated: {}", page->id,
                                 page->folder_id, page->my_access, page->read_only ? " (page is locked read-only)" : "",
                                 page->creator_name, page->updated_at));
  if (widgets->empty()) sections.push_back("The page has no widgets.");
  for (const auto& w : *widgets) {
    std::string s = fmt::format("## {} ({} widget, widget_id: {})", w.name, w.widget_type, w.id);
    if (is_text_widget(w.widget_type)) {
      if (include_content) {
        auto md = text_widget_markdown(state, w.id);
        if (!md) return fail(md.error());
        s += "\n\n";
        s += is_blank(*md) ? std::string("(empty)") : *md;
      }
    } else if (w.data && !w.data->empty()) {
      s += fmt::format("\n\n(data: {} characters - use read_widget to see it)", w.data->size());
    }
    sections.push_back(std::move(s));
  }
  return fmt::format("{}", fmt::join(sections, "\n\n"));
}

Result<std::string> tool_read_widget(const AppState& state, const std::string& user_id, const ojson& args) {
  auto widget_id = required_arg(args, "widget_id");
  if (!widget_id) return fail(widget_id.error());
  auto user = tool_user(state, user_id);
  if (!user) return fail(user.error());
  auto w = load_widget(state, *user, *widget_id);
  if (!w) return fail(w.error());
  std::string header =
      fmt::format("# {} ({} widget)\nwidget_id: {}\npage_id: {}", w->name, w->widget_type, w->id, w->page_id);
  std::string body;
  if (is_text_widget(w->widget_type)) {
    auto md = text_widget_markdown(state, w->id);
    if (!md) return fail(md.error());
    body = is_blank(*md) ? std::string("(empty)") : std::move(*md);
  } else if (w->widget_type == "drawio") {
    body = diagram_body(w->data);
  } else if (w->widget_type == "calendar") {
    body = truncate_output(calendar_listing(w->data), kDataOutputLimit);
  } else if (w->widget_type == "scrum") {
    auto listing = board_listing(state, w->data);
    if (!listing) return fail(listing.error());
    body = truncate_output(std::move(*listing), kDataOutputLimit);
  } else if (w->data && !w->data->empty()) {
    body = fmt::format("Stored data:\n\n```json\n{}\n```", truncate_output(*w->data, kDataOutputLimit));
  } else {
    body = "(no stored data)";
  }
  return fmt::format("{}\n\n{}", header, body);
}

}  // namespace drelva::mcp
