/*
 * Turns rows of query results into the plain records the rest of the domain code works with. Each
 * reader is a function of one row, which lets it be handed to the db query helpers as their row
 * callback. Columns are fetched by name, so a SELECT may order them freely or carry extra ones,
 * but it has to supply the names its reader asks for. Columns that may be null go through the opt_
 * getters and stay empty optionals, distinct from an empty text or a zero.
 */
#include "domain/records.h"

namespace drelva {

// column_offset is optional while the spans are not, so a widget without an offset stays different
// from one with offset 0.
Widget widget_from_row(const db::Row& r) {
  Widget w;
  w.id = r.text("id");
  w.page_id = r.text("page_id");
  w.name = r.text("name");
  w.widget_type = r.text("widget_type");
  w.order_index = r.i64("order_index");
  w.column_span = r.i64("column_span");
  w.row_span = r.i64("row_span");
  w.column_offset = r.opt_i64("column_offset");
  w.data = r.opt_text("data");
  w.background_color = r.opt_text("background_color");
  w.read_only = r.boolean("read_only");
  w.remote_widget_id = r.opt_text("remote_widget_id");
  w.created_at = r.text("created_at");
  w.updated_at = r.text("updated_at");
  return w;
}

User read_user(const db::Row& r) {
  // The values fill User by position, so they must follow its member order. Neighbouring members
  // of the same type could be swapped here without a compile error; the same holds for the other
  // brace-built records below.
  return User{r.text("id"),         r.text("username"),       r.text("password_hash"),
              r.opt_text("name"),   r.opt_text("surname"),    r.opt_text("email"),
              r.text("created_at"), r.i64("email_verified"), r.opt_text("google_sub")};
}

Page read_page(const db::Row& r) {
  Page p;
  p.id = r.text("id");
  p.folder_id = r.text("folder_id");
  p.name = r.text("name");
  p.creator_id = r.text("creator_id");
  p.created_at = r.text("created_at");
  p.updated_at = r.text("updated_at");
  p.visibility = r.text("visibility");
  // read_only is passed on as the stored integer, while shared on the next line becomes a bool.
  p.read_only = r.i64("read_only");
  p.shared = r.boolean("shared");
  p.remote_page_id = r.opt_text("remote_page_id");
  p.remote_folder_id = r.opt_text("remote_folder_id");
  p.last_synced_at = r.opt_text("last_synced_at");
  p.sync_error = r.opt_text("sync_error");
  p.color = r.opt_text("color");
  p.icon = r.opt_text("icon");
  p.synced_by = r.opt_text("synced_by");
  return p;
}

// An empty parent_id marks a top-level folder.
Folder read_folder(const db::Row& r) {
  return Folder{r.text("id"), r.text("name"), r.opt_text("parent_id"), r.opt_text("color"), r.text("created_at"),
                r.text("updated_at")};
}

Text read_text(const db::Row& r) {
  // A text is identified by its widget_id and has no id of its own. yjs_state is read as a blob
  // because it holds bytes, not text.
  return Text{r.text("widget_id"),  r.text("content"),    r.opt_text("content_json"),
              r.text("created_at"), r.text("updated_at"), r.opt_blob("yjs_state")};
}

Tag read_tag(const db::Row& r) { return Tag{r.text("id"), r.text("name"), r.text("created_at")}; }

Team read_team(const db::Row& r) {
  return Team{r.text("id"), r.text("name"), r.text("created_at"), r.text("updated_at")};
}

Comment read_comment(const db::Row& r) {
  return Comment{r.text("id"),   r.text("widget_id"),  r.text("author_id"),
                 r.text("body"), r.text("created_at"), r.text("updated_at")};
}

PageComment read_page_comment(const db::Row& r) {
  return PageComment{r.text("id"),   r.text("page_id"),    r.text("author_id"),
                     r.text("body"), r.text("created_at"), r.text("updated_at")};
}

Document read_document(const db::Row& r) {
  return Document{r.text("id"),       r.text("title"),      r.text("content"),
                  r.text("owner_id"), r.text("created_at"), r.text("updated_at")};
}

TextTemplate read_text_template(const db::Row& r) {
  return TextTemplate{r.text("id"),      r.text("user_id"),    r.text("name"),      r.text("content"),
                      r.opt_text("content_json"), r.text("created_at"), r.text("updated_at")};
}

AiChatMessage read_ai_chat_message(const db::Row& r) {
  return AiChatMessage{r.text("id"), r.text("session_id"), r.text("role"), r.text("content"), r.text("created_at")};
}

// Both author_id and author_name may be null here, unlike the author_id of a comment.
TextVersion read_text_version(const db::Row& r) {
  return TextVersion{r.text("id"),      r.text("widget_id"),        r.opt_text("author_id"), r.opt_text("author_name"),
                     r.text("content"), r.opt_text("content_json"), r.text("created_at"),    r.text("updated_at")};
}

// Needs a join: access_level comes from the grant table, the rest from users. page_access_summary
// selects u.*, whose further columns are simply not read.
UserAccessRow read_user_access_row(const db::Row& r) {
  return UserAccessRow{r.text("id"),         r.text("username"),     r.text("password_hash"), r.opt_text("name"),
                       r.opt_text("surname"), r.opt_text("email"),   r.text("created_at"),    r.text("access_level")};
}

TeamAccessRow read_team_access_row(const db::Row& r) {
  return TeamAccessRow{r.text("id"), r.text("name"), r.text("created_at"), r.text("updated_at"),
                       r.text("access_level")};
}

// The level stays text here; access_level_from_view can turn it into an AccessLevel.
PageAccessRow read_page_access_row(const db::Row& r) {
  return PageAccessRow{r.text("page_id"), r.text("access_level")};
}

// Leaves out the timestamps that read_folder needs, so a query over the whole table can select
// just these four columns.
FolderTreeRow read_folder_tree_row(const db::Row& r) {
  return FolderTreeRow{r.text("id"), r.text("name"), r.opt_text("parent_id"), r.opt_text("color")};
}

PageTreeRow read_page_tree_row(const db::Row& r) {
  return PageTreeRow{r.text("id"), r.text("folder_id"), r.text("name"), r.opt_text("color"), r.opt_text("icon")};
}

FolderEntry read_folder_entry(const db::Row& r) {
  return FolderEntry{r.text("id"), r.text("name"), r.opt_text("parent_id")};
}

// Carries no page_id, order_index or timestamps, so the order of exported widgets has to come from
// the query. read_only is the integer here, where widget_from_row makes it a bool.
WidgetExportRow read_widget_export_row(const db::Row& r) {
  return WidgetExportRow{r.text("id"),           r.text("name"),           r.text("widget_type"),
                         r.i64("column_span"),    r.i64("row_span"),        r.opt_i64("column_offset"),
                         r.opt_text("data"),      r.opt_text("background_color"), r.i64("read_only")};
}

// usage_count is not among the columns read_tag uses; the query has to provide it under exactly
// this name.
TagUsage read_tag_usage(const db::Row& r) { return TagUsage{r.text("id"), r.text("name"), r.i64("usage_count")}; }

// One record serves hits of different kinds, told apart by result_type. The page and folder
// columns must be filled for every hit, while the widget, snippet and tag columns may be null
// where they do not apply.
SearchResult read_search_result(const db::Row& r) {
  SearchResult s;
  s.result_type = r.text("result_type");
  s.widget_id = r.opt_text("widget_id");
  s.widget_name = r.opt_text("widget_name");
  s.widget_type = r.opt_text("widget_type");
  s.page_id = r.text("page_id");
  s.page_name = r.text("page_name");
  s.folder_id = r.text("folder_id");
  s.snippet = r.opt_text("snippet");
  s.tag_name = r.opt_text("tag_name");
  s.rank = r.f64("rank");
  return s;
}

ConnectionRow read_connection_row(const db::Row& r) {
  return ConnectionRow{r.text("id"), r.text("kind"), r.text("name"), r.text("created_at"), r.opt_text("last_used_at")};
}

RatingStats read_rating_stats(const db::Row& r) {
  RatingStats s;
  // SQL's AVG over no rows is null, so the optional keeps "no ratings yet" apart from an average
  // of 0.
  s.avg_rating = r.opt_f64("avg_rating");
  // The count is read only if the query selected it, so queries for the average alone can share
  // this reader. Otherwise rating_count is left as RatingStats initialises it.
  if (r.has_column("rating_count")) s.rating_count = r.i64("rating_count");
  return s;
}

}  // namespace drelva
