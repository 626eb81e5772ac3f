#include "mcp/tools_write.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

#include "db/query.h"
#include "http/router.h"
#include "mcp/diagram.h"
#include "mcp/markdown.h"
#include "mcp/tools.h"
#include "pages.h"
#include "permissions.h"
#include "records.h"
#include "responses.h"
#include "state.h"
#include "texts.h"

namespace drelva::mcp {

namespace {

constexpr std::array<std::string_view, 14> kCodeLanguages = {"javascript", "typescript", "python", "rust",     "java",
                                                             "go",         "csharp",     "cpp",    "php",      "yaml",
                                                             "json",       "sql",        "shell",  "plaintext"};

Status check_widget_unlocked(const AppState& state, std::string_view widget_id) {
  auto conn = state.db->get();
  if (!conn) return fail(conn.error());
  auto locked = db::query_opt<bool>(
      conn->db(), "SELECT read_only FROM widgets WHERE id = $1",
      [](const db::Row& r) { return r.boolean("read_only"); }, widget_id);
  if (!locked) return fail(locked.error());
  if (locked->value_or(false)) return fail(AppError::forbidden("the widget is locked read-only in Drelva"));
  return {};
}

std::string added_text(std::string_view kind, std::string_view name, std::string_view id) {
  return fmt::format("Added {} widget \"{}\" (widget_id: {}).", widget_kind_label(kind), name, id);
}

// A table cell as text: null is "", a string its text, anything else its compact JSON.
std::string cell_text(const ojson& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  return dump_json(v);
}

}  // namespace

std::optional<ojson> parse_stored_json(std::string_view text) {
  auto strict = parse_ojson_strict(text);
  if (strict) return std::move(*strict);
  if (strict.error().kind != JsonParseError::Kind::DuplicateKey) return std::nullopt;
  ojson lenient = ojson::parse(text, nullptr, false);
  if (lenient.is_discarded()) return std::nullopt;
  return lenient;
}

Status ensure_not_demo_workspace(const AppState& state) {
  if (state.demo) return fail(AppError::forbidden(http::kDemoReadOnlyMessage));
  return {};
}

Status check_page_unlocked(const AppState& state, std::string_view page_id) {
  auto conn = state.db->get();
  if (!conn) return fail(conn.error());
  auto locked = db::query_opt<bool>(
      conn->db(), "SELECT read_only FROM pages WHERE id = $1", [](const db::Row& r) { return r.boolean("read_only"); },
      page_id);
  if (!locked) return fail(locked.error());
  if (locked->value_or(false)) return fail(AppError::forbidden("the page is locked read-only in Drelva"));
  return {};
}

Status write_text_content(const AppState& state, const std::string& user_id, std::string_view widget_id,
                          std::string_view content, std::string_view content_json) {
  auto page_id = widget_page_id(state, widget_id);
  if (!page_id) return fail(page_id.error());
  if (auto a = require_page_access(state, *page_id, user_id, AccessLevel::Write); !a) return fail(a.error());
  if (auto u = check_page_unlocked(state, *page_id); !u) return fail(u.error());
  if (auto u = check_widget_unlocked(state, widget_id); !u) return fail(u.error());
  // Drops the collaborative state, creates a missing row, and records a version when kept.
  auto written = rewrite_text(*state.db, widget_id, user_id, content, std::string(content_json));
  if (!written) return fail(written.error());
  return {};
}

Result<Widget> write_widget_data(const AppState& state, const std::string& user_id, std::string_view widget_id,
                                 const ojson& data) {
  auto page_id = widget_page_id(state, widget_id);
  if (!page_id) return fail(page_id.error());
  if (auto u = check_page_unlocked(state, *page_id); !u) return fail(u.error());
  if (auto u = check_widget_unlocked(state, widget_id); !u) return fail(u.error());
  auto user = tool_user(state, user_id);
  if (!user) return fail(user.error());
  return update_widget_data(state, *user, widget_id, dump_json(data));
}

Result<std::string> add_data_widget(const AppState& state, const std::string& user_id, const ojson& args,
                                    std::string_view kind, std::int64_t column_span, std::int64_t row_span,
                                    const ojson& data) {
  auto page_id = required_arg(args, "page_id");
  if (!page_id) return fail(page_id.error());
  if (auto u = check_page_unlocked(state, *page_id); !u) return fail(u.error());
  auto user = tool_user(state, user_id);
  if (!user) return fail(user.error());
  auto name = required_arg(args, "name");
  if (!name) return fail(name.error());
  CreateWidgetRequest req{*name, std::string(kind), column_span, row_span, std::nullopt, std::nullopt};
  auto widget = insert_widget(state, *user, *page_id, req);
  if (!widget) return fail(widget.error());
  if (auto w = write_widget_data(state, user_id, widget->id, data); !w) return fail(w.error());
  return added_text(kind, widget->name, widget->id);
}

Result<Widget> load_widget_of_kind(const AppState& state, const std::string& user_id, std::string_view widget_id,
                                   std::string_view kind, std::string_view tool_name) {
  auto user = tool_user(state, user_id);
  if (!user) return fail(user.error());
  auto widget = load_widget(state, *user, widget_id);
  if (!widget) return fail(widget.error());
  if (widget->widget_type != kind)
    return fail(
        AppError::bad_request(fmt::format("this is a {} widget - {} works on {} widgets",
                                          widget_kind_label(widget->widget_type), tool_name, widget_kind_label(kind))));
  return widget;
}

Result<std::string> tool_create_folder(const AppState& state, const std::string& user_id, const ojson& args) {
  if (auto d = ensure_not_demo_workspace(state); !d) return fail(d.error());
  auto user = tool_user(state, user_id);
  if (!user) return fail(user.error());
  auto name = required_arg(args, "name");
  if (!name) return fail(name.error());
  auto parent = optional_arg(args, "parent_id");
  auto folder = insert_folder(state, *user, *name, parent, std::nullopt);
  if (!folder) return fail(folder.error());
  return fmt::format("Created folder \"{}\" (folder_id: {}).", folder->name, folder->id);
}

Result<std::string> tool_create_page(const AppState& state, const std::string& user_id, const ojson& args) {
  if (auto d = ensure_not_demo_workspace(state); !d) return fail(d.error());
  auto folder_id = required_arg(args, "folder_id");
  if (!folder_id) return fail(folder_id.error());
  auto user = tool_user(state, user_id);
  if (!user) return fail(user.error());
  auto name = required_arg(args, "name");
  if (!name) return fail(name.error());
  auto page = create_page_with_text(state, *user, *folder_id, *name);
  if (!page) return fail(page.error());
  if (auto content = optional_arg(args, "content")) {
    std::optional<std::string> first;
    {
      auto conn = state.db->get();
      if (!conn) return fail(conn.error());
      auto row = db::query_opt<std::string>(
          conn->db(), "SELECT id FROM widgets WHERE page_id = $1 ORDER BY order_index LIMIT 1",
          [](const db::Row& r) { return r.text("id"); }, page->id);
      if (!row) return fail(row.error());
      first = std::move(*row);
    }
    if (first) {
      LexicalDocument doc = markdown_to_lexical(*content, true);
      if (auto w = write_text_content(state, user_id, *first, doc.content, doc.content_json); !w)
        return fail(w.error());
    }
  }
  return fmt::format("Created page \"{}\" (page_id: {}).", page->name, page->id);
}

Result<std::string> tool_add_text_widget(const AppState& state, const std::string& user_id, const ojson& args) {
  if (auto d = ensure_not_demo_workspace(state); !d) return fail(d.error());
  auto page_id = required_arg(args, "page_id");
  if (!page_id) return fail(page_id.error());
  std::string content = string_or_empty(args, "content");
  if (auto u = check_page_unlocked(state, *page_id); !u) return fail(u.error());
  auto user = tool_user(state, user_id);
  if (!user) return fail(user.error());
  auto name = required_arg(args, "name");
  if (!name) return fail(name.error());
  CreateWidgetRequest req{*name, "richtext", 4, 3, std::nullopt, std::nullopt};
  auto widget = insert_widget(state, *user, *page_id, req);
  if (!widget) return fail(widget.error());
  LexicalDocument doc = markdown_to_lexical(content, true);
  if (auto w = write_text_content(state, user_id, widget->id, doc.content, doc.content_json); !w)
    return fail(w.error());
  return fmt::format("Added Rich Text widget \"{}\" (widget_id: {}).", widget->name, widget->id);
}

Result<std::string> tool_update_text_widget(const AppState& state, const std::string& user_id, const ojson& args) {
  if (auto d = ensure_not_demo_workspace(state); !d) return fail(d.error());
  auto widget_id = required_arg(args, "widget_id");
  if (!widget_id) return fail(widget_id.error());
  std::string content = string_or_empty(args, "content");
  auto mode = optional_arg(args, "mode");
  bool append = false;
  if (mode && *mode == "append")
    append = true;
  else if (mode && *mode != "replace")
    return fail(AppError::bad_request(fmt::format("mode must be replace or append, not {}", *mode)));

  struct Kind {
    std::string widget_type, page_id;
  };
  std::optional<Kind> kind;
  {
    auto conn = state.db->get();
    if (!conn) return fail(conn.error());
    auto row = db::query_opt<Kind>(
        conn->db(), "SELECT widget_type, page_id FROM widgets WHERE id = $1",
        [](const db::Row& r) {
          return Kind{r.text("widget_type"), r.text("page_id")};
        },
        *widget_id);
    if (!row) return fail(row.error());
    kind = std::move(*row);
  }
  if (!kind) return fail(AppError::not_found("widget not found"));
  if (kind->widget_type != "text" && kind->widget_type != "richtext")
    return fail(AppError::bad_request(
        fmt::format("this is a {} widget - only Text and Rich Text widgets can be edited", kind->widget_type)));
  if (auto a = require_page_access(state, kind->page_id, user_id, AccessLevel::Write); !a) return fail(a.error());
  bool rich = kind->widget_type == "richtext";

  LexicalDocument doc;
  if (!append) {
    doc = markdown_to_lexical(content, rich);
  } else {
    struct Stored {
      std::string content;
      std::optional<std::string> content_json;
    };
    std::optional<Stored> stored;
    {
      auto conn = state.db->get();
      if (!conn) return fail(conn.error());
      auto row = db::query_opt<Stored>(
          conn->db(), "SELECT content, content_json FROM texts WHERE widget_id = $1",
          [](const db::Row& r) {
            return Stored{r.text("content"), r.opt_text("content_json")};
          },
          *widget_id);
      if (!row) return fail(row.error());
      stored = std::move(*row);
    }
    Json blocks = Json::array();
    bool from_json = false;
    if (stored && stored->content_json) {
      auto parsed = parse_stored_json(*stored->content_json);
      if (parsed && parsed->is_object() && parsed->contains("root")) {
        const Json& root = (*parsed)["root"];
        if (root.is_object() && root.contains("children") && root["children"].is_array())
          for (const auto& child : root["children"]) blocks.push_back(child);
        from_json = true;
      }
    }
    if (!from_json && stored) blocks = parse_markdown_blocks(stored->content, false);
    Json more = parse_markdown_blocks(content, rich);
    for (auto& b : more) blocks.push_back(std::move(b));
    doc = build_lexical_document(blocks);
  }
  if (auto w = write_text_content(state, user_id, *widget_id, doc.content, doc.content_json); !w)
    return fail(w.error());
  return fmt::format("{} the widget's content.", append ? "Appended to" : "Replaced");
}

Result<std::string> tool_add_diagram(const AppState& state, const std::string& user_id, const ojson& args) {
  if (auto d = ensure_not_demo_workspace(state); !d) return fail(d.error());
  auto xml = required_arg(args, "xml");
  if (!xml) return fail(xml.error());
  auto cleaned = validate_drawio_xml(*xml);
  if (!cleaned) return fail(cleaned.error());
  return add_data_widget(state, user_id, args, "drawio", 6, 4, ojson{{"xml", *cleaned}});
}

Result<std::string> tool_update_diagram(const AppState& state, const std::string& user_id, const ojson& args) {
  if (auto d = ensure_not_demo_workspace(state); !d) return fail(d.error());
  auto widget_id = required_arg(args, "widget_id");
  if (!widget_id) return fail(widget_id.error());
  auto xml = required_arg(args, "xml");
  if (!xml) return fail(xml.error());
  auto cleaned = validate_drawio_xml(*xml);
  if (!cleaned) return fail(cleaned.error());
  auto user = tool_user(state, user_id);
  if (!user) return fail(user.error());
  auto widget = load_widget(state, *user, *widget_id);
  if (!widget) return fail(widget.error());
  if (widget->widget_type != "drawio")
    return fail(AppError::bad_request(fmt::format(
        "this is a {} widget - only Diagram (drawio) widgets can be edited with update_diagram", widget->widget_type)));
  if (auto w = write_widget_data(state, user_id, widget->id, ojson{{"xml", *cleaned}}); !w) return fail(w.error());
  return std::string("Replaced the diagram.");
}

Result<std::string> tool_add_code_widget(const AppState& state, const std::string& user_id, const ojson& args) {
  if (auto d = ensure_not_demo_workspace(state); !d) return fail(d.error());
  std::string code = string_or_empty(args, "code");
  std::string language = optional_arg(args, "language").value_or("plaintext");
  if (std::find(kCodeLanguages.begin(), kCodeLanguages.end(), language) == kCodeLanguages.end())
    return fail(AppError::bad_request(fmt::format("language must be one of {}", fmt::join(kCodeLanguages, ", "))));
  return add_data_widget(state, user_id, args, "code", 4, 3, ojson{{"code", code}, {"language", language}});
}

Result<std::string> tool_add_table_widget(const AppState& state, const std::string& user_id, const ojson& args) {
  if (auto d = ensure_not_demo_workspace(state); !d) return fail(d.error());
  const ojson* rows = args.is_object() && args.contains("rows") ? &args["rows"] : nullptr;
  if (!rows || !rows->is_array() || rows->empty())
    return fail(AppError::bad_request("`rows` must be a non-empty array of rows"));
  std::vector<std::vector<std::string>> table;
  std::size_t width = 1;
  for (const auto& row : *rows) {
    std::vector<std::string> cells;
    if (row.is_array())
      for (const auto& c : row) cells.push_back(cell_text(c));
    else
      cells.push_back(cell_text(row));
    width = std::max(width, cells.size());
    table.push_back(std::move(cells));
  }
  ojson out = ojson::array();
  for (auto& cells : table) {
    cells.resize(width);
    out.push_back(cells);
  }
  auto span = static_cast<std::int64_t>(std::clamp<std::size_t>(width, 4, 6));
  return add_data_widget(state, user_id, args, "table", span, 3, ojson{{"data", std::move(out)}});
}

Result<std::string> tool_add_website_widget(const AppState& state, const std::string& user_id, const ojson& args) {
  if (auto d = ensure_not_demo_workspace(state); !d) return fail(d.error());
  auto url = required_arg(args, "url");
  if (!url) return fail(url.error());
  if (!url->starts_with("https://") && !url->starts_with("http://"))
    return fail(AppError::bad_request("`url` must start with http:// or https://"));
  return add_data_widget(state, user_id, args, "website", 3, 3, ojson{{"url", *url}});
}

}  // namespace drelva::mcp
