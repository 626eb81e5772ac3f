/*
 * Stores what the server last had for each page and widget, and queues the remote widgets still to
 * be deleted there. Loading turns a missing record into a default one, and the two change tests
 * fall back to other times when no recorded time is passed. Removals and moves both fill the queue
 * through `record_widget_removal`; `recorded_deletions` lists it and `forget_deletion` takes out
 * one entry. Only that removal path creates the tables itself, so `ensure_book` must have run
 * before the other functions use them.
 */
#include "domain/sync_book.h"

#include <utility>

#include <fmt/format.h>

#include "db/query.h"

namespace drelva::sync {

namespace {
// Where foreign keys are enforced, deleting a page or widget also deletes its records here. Queued
// deletions hang on the page and not on the widget, so they outlive the local widget row they came
// from.
constexpr const char* kBookSchema = R"sql(
CREATE TABLE IF NOT EXISTS sync_page_seen (
    page_id TEXT PRIMARY KEY NOT NULL REFERENCES pages(id) ON DELETE CASCADE,
    name TEXT,
    appearance_known INTEGER NOT NULL DEFAULT 0,
    color TEXT,
    icon TEXT
);
CREATE TABLE IF NOT EXISTS sync_widget_seen (
    widget_id TEXT PRIMARY KEY NOT NULL REFERENCES widgets(id) ON DELETE CASCADE,
    name TEXT,
    order_index INTEGER NOT NULL DEFAULT 0,
    column_span INTEGER NOT NULL DEFAULT 0,
    row_span INTEGER NOT NULL DEFAULT 0,
    column_offset INTEGER,
    remote_updated_at TEXT,
    local_updated_at TEXT,
    text_remote_updated_at TEXT,
    text_local_updated_at TEXT
);
CREATE TABLE IF NOT EXISTS sync_text_seen (
    widget_id TEXT PRIMARY KEY NOT NULL REFERENCES widgets(id) ON DELETE CASCADE,
    words TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sync_widget_deletions (
    page_id TEXT NOT NULL REFERENCES pages(id) ON DELETE CASCADE,
    remote_widget_id TEXT NOT NULL,
    PRIMARY KEY (page_id, remote_widget_id)
);
)sql";
}  // namespace

Status ensure_book(SQLite::Database& db) { return db::exec_script(db, kBookSchema); }

Result<PageSeen> load_page_seen(SQLite::Database& db, std::string_view page_id) {
  auto row = TRY(db::query_opt(
      db, "SELECT name, appearance_known, color, icon FROM sync_page_seen WHERE page_id = ?1",
      [](const db::Row& r) {
        return PageSeen{r.opt_text("name"), r.boolean("appearance_known"), r.opt_text("color"), r.opt_text("icon")};
      },
      page_id));
  // No row reads the same as a stored row with a NULL name and unknown appearance; callers cannot
  // tell the two apart.
  return row.value_or(PageSeen{});
}

// Replaces the whole row, so an empty optional overwrites a stored value with NULL. To change one
// field, load the record, alter it and save it back.
Status save_page_seen(SQLite::Database& db, std::string_view page_id, const PageSeen& s) {
  TRY(db::exec(db,
               "INSERT OR REPLACE INTO sync_page_seen (page_id, name, appearance_known, color, icon) "
               "VALUES (?1, ?2, ?3, ?4, ?5)",
               page_id, s.name, s.appearance_known, s.color, s.icon));
  return {};
}

WidgetSeen widget_seen_from_row(const db::Row& r) {
  WidgetSeen s;
  // The `seen_` aliases keep these columns apart from a joined table's own `name` or `updated_at`.
  // The three plain integers are coalesced to 0 in the column list, so they can be read as
  // non-null even when a left join found no record.
  s.name = r.opt_text("seen_name");
  s.order_index = r.i64("seen_order_index");
  s.column_span = r.i64("seen_column_span");
  s.row_span = r.i64("seen_row_span");
  s.column_offset = r.opt_i64("seen_column_offset");
  s.remote_updated_at = r.opt_text("seen_remote_updated_at");
  s.local_updated_at = r.opt_text("seen_local_updated_at");
  s.text_remote_updated_at = r.opt_text("seen_text_remote_updated_at");
  s.text_local_updated_at = r.opt_text("seen_text_local_updated_at");
  return s;
}

Result<WidgetSeen> load_widget_seen(SQLite::Database& db, std::string_view widget_id) {
  // The alias `s` is required, because every column in `kWidgetSeenColumns` is qualified with it.
  auto row = TRY(db::query_opt(db, fmt::format("SELECT {} FROM sync_widget_seen s WHERE widget_id = ?1", kWidgetSeenColumns),
                               widget_seen_from_row, widget_id));
  return row.value_or(WidgetSeen{});
}

Status save_widget_seen(SQLite::Database& db, std::string_view widget_id, const WidgetSeen& s) {
  TRY(db::exec(db,
               "INSERT OR REPLACE INTO sync_widget_seen (widget_id, name, order_index, column_span, row_span, "
               "column_offset, remote_updated_at, local_updated_at, text_remote_updated_at, text_local_updated_at) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
               widget_id, s.name, s.order_index, s.column_span, s.row_span, s.column_offset, s.remote_updated_at,
               s.local_updated_at, s.text_remote_updated_at, s.text_local_updated_at));
  return {};
}

// Clears the text digest along with the layout record, so neither can be compared with a different
// remote copy later.
Status drop_widget_seen(SQLite::Database& db, std::string_view widget_id) {
  TRY(db::exec(db, "DELETE FROM sync_widget_seen WHERE widget_id = ?1", widget_id));
  TRY(db::exec(db, "DELETE FROM sync_text_seen WHERE widget_id = ?1", widget_id));
  return {};
}

Status save_text_seen(SQLite::Database& db, std::string_view widget_id, std::string_view words) {
  TRY(db::exec(db, "INSERT OR REPLACE INTO sync_text_seen (widget_id, words) VALUES (?1, ?2)", widget_id, words));
  return {};
}

Result<std::vector<std::string>> recorded_deletions(SQLite::Database& db, std::string_view page_id) {
  // Rowid order returns the deletions in the order they were recorded.
  return db::query_all(
      db, "SELECT remote_widget_id FROM sync_widget_deletions WHERE page_id = ?1 ORDER BY rowid",
      [](const db::Row& r) { return r.text("remote_widget_id"); }, page_id);
}

Status forget_deletion(SQLite::Database& db, std::string_view page_id, std::string_view remote_widget_id) {
  TRY(db::exec(db, "DELETE FROM sync_widget_deletions WHERE page_id = ?1 AND remote_widget_id = ?2", page_id,
               remote_widget_id));
  return {};
}

Status record_widget_removal(SQLite::Database& db, std::string_view widget_id) {
  auto row = TRY(db::query_opt(
      db, "SELECT page_id, remote_widget_id FROM widgets WHERE id = ?1",
      [](const db::Row& r) { return std::pair{r.text("page_id"), r.opt_text("remote_widget_id")}; }, widget_id));
  // Without a remote id there is nothing to delete on the server, and returning before
  // `ensure_book` avoids creating the tables needlessly.
  if (!row || !row->second) return {};
  TRY(ensure_book(db));
  // Recording the same remote widget twice keeps the first entry.
  TRY(db::exec(db, "INSERT OR IGNORE INTO sync_widget_deletions (page_id, remote_widget_id) VALUES (?1, ?2)",
               row->first, *row->second));
  return {};
}

Status record_widget_move(SQLite::Database& db, std::string_view widget_id, std::string_view target_page_id) {
  auto row = TRY(db::query_opt(
      db, "SELECT page_id, remote_widget_id FROM widgets WHERE id = ?1",
      [](const db::Row& r) { return std::pair{r.text("page_id"), r.opt_text("remote_widget_id")}; }, widget_id));
  // A move within the same page keeps its remote id and records, since the remote copy stays where
  // it is.
  if (!row || !row->second || row->first == target_page_id) return {};
  // This must precede the update below: it reads the remote id that the update clears, and it
  // creates the tables that `drop_widget_seen` needs. With the id cleared, removing the widget
  // before it is created remotely again queues nothing more.
  TRY(record_widget_removal(db, widget_id));
  TRY(db::exec(db, "UPDATE widgets SET remote_widget_id = NULL WHERE id = ?1", widget_id));
  TRY(drop_widget_seen(db, widget_id));
  return {};
}

bool changed_locally(const std::optional<std::string>& recorded_local, const std::string& updated_at,
                     const std::optional<std::string>& last_synced_at) {
  // Any difference counts, even an earlier time: recorded 10:05 and now 10:03 is a change.
  if (recorded_local) return updated_at != *recorded_local;
  if (!last_synced_at) return true;
  // Times are compared as text, which follows time order only if both use the same fixed-width
  // format. Equal times count as unchanged.
  return updated_at > *last_synced_at;
}

bool changed_remotely(const std::optional<std::string>& recorded_remote, const std::string& remote_updated_at,
                      const std::string& local_updated_at) {
  if (recorded_remote) return remote_updated_at != *recorded_remote;
  // With no recorded time the later side wins: remote 10:05 against local 10:03 is a change, while
  // equal times are not.
  return remote_updated_at > local_updated_at;
}

}  // namespace drelva::sync
