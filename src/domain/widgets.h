#pragma once
// Widgets: the eleven kinds, the record's JSON and the operations every widget feature builds on.
// The HTTP routes and the MCP tools call these same functions, so the access checks live here.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/claims.h"
#include "base/error.h"
#include "domain/records.h"
#include "util/json.h"

namespace SQLite {
class Database;
}  // namespace SQLite

namespace drelva {

struct AppState;

namespace db {
class Pool;
}  // namespace db

// The widget kinds, in the order the validation message lists them.
inline constexpr std::array<std::string_view, 11> kWidgetTypes = {
    "text", "code", "diagram", "table", "map", "website", "richtext", "drawio", "calendar", "aichat", "scrum"};

// Exact, case-sensitive test against kWidgetTypes.
bool is_widget_type(std::string_view kind);
// Kinds that own a `texts` row ("text" and "richtext"): the one test of "text or rich text".
bool is_text_kind(std::string_view kind);

// The fourteen members in their fixed order; absent values as null, `data` as a string.
ojson to_json(const Widget& w);
ojson to_json(const std::vector<Widget>& ws);

// Body of POST /api/pages/:id/widgets (and what the MCP tools pass).
struct CreateWidgetRequest {
  std::string name;
  std::string widget_type;
  std::optional<std::int64_t> column_span;    // default 4
  std::optional<std::int64_t> row_span;       // default 2
  std::optional<std::int64_t> column_offset;  // stored unchanged
  std::optional<std::int64_t> order_index;    // default: after the page's largest
};

// "SELECT * FROM widgets WHERE id = $1"; NotFound "widget not found". No access check.
Result<Widget> fetch_widget(const db::Pool& pool, std::string_view widget_id);
Result<Widget> fetch_widget(SQLite::Database& db, std::string_view widget_id);

// The widget, with read access on its page.
Result<Widget> load_widget(const AppState& state, const Claims& user, std::string_view widget_id);

// The page's widgets by order_index, with read access on the page.
Result<std::vector<Widget>> load_page_widgets(const AppState& state, const Claims& user, std::string_view page_id);

// Creates a widget (with its empty text row, or its AI-chat session) on a page the user may
// write. The name is checked for blankness but stored as sent.
Result<Widget> insert_widget(const AppState& state, const Claims& user, std::string_view page_id,
                             const CreateWidgetRequest& req);

// Replaces the whole data payload with `data` (not parsed) on a widget the user may write.
// Ignores the read-only flags; callers that honour them check first. JSON nested deeper than
// the export file carries is BadRequest "data is nested deeper than 127 levels".
Result<Widget> update_widget_data(const AppState& state, const Claims& user, std::string_view widget_id,
                                  const std::string& data);

// BadRequest "{what} is nested deeper than 127 levels" for stored JSON (widget data, a rich-text
// document) that the export file could not carry; anything else, JSON or not, passes.
Status check_stored_json_depth(std::string_view text, std::string_view what);

// A fresh, empty chat session for a new or copied AI-chat widget (the mode every chat starts in).
Status insert_chat_session(SQLite::Database& db, std::string_view widget_id, std::string_view time);

// The widget, with write access on its page.
Result<Widget> writable_widget(const AppState& state, const Claims& user, std::string_view widget_id);

// Changes of one column on a widget the user may write; NotFound "widget not found" when it went
// away meanwhile. A blank name is BadRequest "name cannot be empty".
Result<Widget> rename_widget_to(const AppState& state, const Claims& user, std::string_view widget_id,
                                const std::string& name);
Result<Widget> set_widget_background_color(const AppState& state, const Claims& user, std::string_view widget_id,
                                           const std::optional<std::string>& color);
Result<Widget> set_widget_read_only(const AppState& state, const Claims& user, std::string_view widget_id,
                                    bool read_only);

// One widget's place in PUT /api/pages/:id/widgets/layout.
struct WidgetLayout {
  std::string id;
  std::int64_t order_index = 0;
  std::int64_t column_span = 0;
  std::int64_t row_span = 0;
  std::optional<std::int64_t> column_offset;
};

// Lays out widgets of a page the user may write, in one transaction; BadRequest "widget {id} does
// not belong to page {page}" for a widget of another page. Gives the page's widgets afterwards.
Result<std::vector<Widget>> lay_out_widgets(const AppState& state, const Claims& user, std::string_view page_id,
                                            const std::vector<WidgetLayout>& layout);

// Moves a widget the user may write to the end of another page the user may write.
Result<Widget> move_widget_to_page(const AppState& state, const Claims& user, std::string_view widget_id,
                                   const std::string& page_id);

// Deletes a widget the user may write (with its text, ratings, tags and comments by cascade).
Status delete_widget_row(const AppState& state, const Claims& user, std::string_view widget_id);

// "SELECT COALESCE(MAX(order_index), -1) + 1 FROM widgets WHERE page_id = $1".
Result<std::int64_t> next_order_index(SQLite::Database& db, std::string_view page_id);

// ---- website screenshots ----

// The widget's data as an object, or null when it is absent, not JSON or not an object.
ojson widget_data_object(const std::optional<std::string>& data);
// The capturable address of website data: a string "url" beginning with http:// or https://.
std::optional<std::string> screenshot_url(const ojson& data);
// Writes the PNG into the widget's current data (`screenshot` as a data address and
// `screenshotCapturedAt`) with write access on its page. The data is read again under the write
// lock, so changes made while the browser ran are kept; Conflict when the address changed meanwhile.
Result<Widget> store_widget_screenshot(const AppState& state, const Claims& user, const std::string& widget_id,
                                       const std::string& url, const std::vector<unsigned char>& png);

}  // namespace drelva
