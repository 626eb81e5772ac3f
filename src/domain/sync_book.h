#pragma once
// Sync bookkeeping beyond the columns of the schema: what the server had when this device last
// pulled or pushed a page or widget, and the remote widgets deleted or moved away here that the
// next push must delete there. Tables are created with CREATE TABLE IF NOT EXISTS when first
// needed, so a workspace that never synced keeps exactly the migrated schema and a database stays
// openable by a build that knows only the migrations. It sits in the domain, below the sync
// engine that reads it, because the domain's deletes and moves write its records in their own
// transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace SQLite {
class Database;
}
namespace drelva::db {
class Row;
}

namespace drelva::sync {

Status ensure_book(SQLite::Database& db);

// The page's name and appearance as the server last had them.
struct PageSeen {
  std::optional<std::string> name;
  bool appearance_known = false;
  std::optional<std::string> color, icon;
  bool operator==(const PageSeen&) const = default;
};
Result<PageSeen> load_page_seen(SQLite::Database& db, std::string_view page_id);
Status save_page_seen(SQLite::Database& db, std::string_view page_id, const PageSeen& seen);

// One widget: the server's name and layout when last created or pulled here (`name` empty when
// unknown), the remote times at the last pull and the local times at the last pull or push.
struct WidgetSeen {
  std::optional<std::string> name;
  std::int64_t order_index = 0, column_span = 0, row_span = 0;
  std::optional<std::int64_t> column_offset;
  std::optional<std::string> remote_updated_at, local_updated_at;
  std::optional<std::string> text_remote_updated_at, text_local_updated_at;
  bool operator==(const WidgetSeen&) const = default;
};
Result<WidgetSeen> load_widget_seen(SQLite::Database& db, std::string_view widget_id);
// The record's columns of `sync_widget_seen s`, for a query that joins it; read with
// widget_seen_from_row (a row without a record reads as an empty one).
inline constexpr const char* kWidgetSeenColumns =
    "s.name AS seen_name, COALESCE(s.order_index, 0) AS seen_order_index, "
    "COALESCE(s.column_span, 0) AS seen_column_span, COALESCE(s.row_span, 0) AS seen_row_span, "
    "s.column_offset AS seen_column_offset, s.remote_updated_at AS seen_remote_updated_at, "
    "s.local_updated_at AS seen_local_updated_at, s.text_remote_updated_at AS seen_text_remote_updated_at, "
    "s.text_local_updated_at AS seen_text_local_updated_at";
WidgetSeen widget_seen_from_row(const db::Row& row);
Status save_widget_seen(SQLite::Database& db, std::string_view widget_id, const WidgetSeen& seen);
Status drop_widget_seen(SQLite::Database& db, std::string_view widget_id);
// The words of the server's copy of a widget's text (a digest of them) when this device last
// read or sent them: a text there whose time moved but whose words are these changed only by
// this device's own upload.
Status save_text_seen(SQLite::Database& db, std::string_view widget_id, std::string_view words);

Result<std::vector<std::string>> recorded_deletions(SQLite::Database& db, std::string_view page_id);
Status forget_deletion(SQLite::Database& db, std::string_view page_id, std::string_view remote_widget_id);

// Run inside the caller's transaction, before the widget is deleted (any deleting path but a
// page's or folder's deletion): remembers its remote id so the next push deletes it there too.
Status record_widget_removal(SQLite::Database& db, std::string_view widget_id);
// Run inside the caller's transaction, before the widget moves to `target_page_id`: the remote
// copy on the old page is deleted by its next push and the widget is created anew on the new one.
Status record_widget_move(SQLite::Database& db, std::string_view widget_id, std::string_view target_page_id);

// The change rules. Local: against the local time recorded for the object; with none, later
// than the page's last sync (a NULL last sync: everything counts as changed). Remote: against
// the remote time recorded at the last pull; with none, later than the local time.
bool changed_locally(const std::optional<std::string>& recorded_local, const std::string& updated_at,
                     const std::optional<std::string>& last_synced_at);
bool changed_remotely(const std::optional<std::string>& recorded_remote, const std::string& remote_updated_at,
                      const std::string& local_updated_at);

}  // namespace drelva::sync
