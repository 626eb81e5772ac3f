/*
 * Turns query results into plain value types: the structs hold owned strings, numbers and
 * optionals, and each struct has a read function that builds it from one db::Row. Columns that may
 * be NULL are std::optional, so absence stays distinct from an empty string or 0. Records keep no
 * link to the row or the database, so they can be stored, moved and compared after the statement
 * has gone on. Member order matters as well as member names, because other code builds some of
 * these records by position, without naming the fields.
 */
#pragma once
// Row records: one plain struct per result shape, filled from a row by column name with the
// stored type checked (db::Row). Readers are for use with the db::query_* helpers:
//   db::query_one<Page>(conn.db(), "SELECT * FROM pages WHERE id = $1", read_page, id)
// Columns a record does not name are ignored. Nothing here includes a domain module, so every
// module (and the sync code) can name a record without pulling in its operations.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/query.h"

namespace drelva {

// Carries password_hash, so it is not a reply type: UserResponse::from copies out the fields a
// client may see.
struct User {
  std::string id;
  std::string username;
  std::string password_hash;
  std::optional<std::string> name;
  std::optional<std::string> surname;
  std::optional<std::string> email;
  std::string created_at;
  std::int64_t email_verified = 1;
  std::optional<std::string> google_sub;
  // Compares member by member, so a newly added field takes part at once. Timestamps count too:
  // two reads of one row differ if updated_at or a similar column changed in between.
  bool operator==(const User&) const = default;
};

struct Page {
  std::string id;
  std::string folder_id;
  std::string name;
  std::string creator_id;
  std::string created_at;
  // Stamps are compared as text. The advanced search takes the latest of the page's, its widgets'
  // and its texts' stamps and compares its first ten characters with the date bounds, so a stamp
  // has to begin with a date that sorts bytewise, such as 2024-03-09.
  std::string updated_at;
  std::string visibility;
  // Held as an integer, while Widget and PageResponse use bool, so code that copies it across has
  // to convert.
  std::int64_t read_only = 0;
  bool shared = false;
  std::optional<std::string> remote_page_id;
  std::optional<std::string> remote_folder_id;
  std::optional<std::string> last_synced_at;
  std::optional<std::string> sync_error;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  std::optional<std::string> synced_by;  // null: syncs under its creator
  bool operator==(const Page&) const = default;
};

struct Folder {
  std::string id;
  std::string name;
  std::optional<std::string> parent_id;
  std::optional<std::string> color;
  std::string created_at;
  std::string updated_at;
  bool operator==(const Folder&) const = default;
};

// One `widgets` row.
struct Widget {
  std::string id;
  std::string page_id;
  std::string name;
  std::string widget_type;
  std::int64_t order_index = 0;
  std::int64_t column_span = 4;
  std::int64_t row_span = 2;
  // Null is a state of its own here, not the same as offset 0.
  std::optional<std::int64_t> column_offset;
  std::optional<std::string> data;  // stored JSON text, opaque here
  std::optional<std::string> background_color;
  bool read_only = false;
  std::optional<std::string> remote_widget_id;
  std::string created_at;
  std::string updated_at;

  bool operator==(const Widget&) const = default;
};

struct Text {
  std::string widget_id;
  std::string content;
  std::optional<std::string> content_json;
  std::string created_at;
  std::string updated_at;
  // Binary, unlike the text columns around it. Null and an empty blob compare as different.
  std::optional<db::Blob> yjs_state;
  bool operator==(const Text&) const = default;
};

struct Tag {
  std::string id;
  std::string name;
  std::string created_at;
  bool operator==(const Tag&) const = default;
};

// The access summary writer fills this by position as id, name, created_at, updated_at. All four
// are strings, so a changed order would still compile and put values under the wrong keys.
struct Team {
  std::string id;
  std::string name;
  std::string created_at;
  std::string updated_at;
  bool operator==(const Team&) const = default;
};

struct Comment {
  std::string id;
  std::string widget_id;
  std::string author_id;
  std::string body;
  std::string created_at;
  std::string updated_at;
  bool operator==(const Comment&) const = default;
};

struct PageComment {
  std::string id;
  std::string page_id;
  std::string author_id;
  std::string body;
  std::string created_at;
  std::string updated_at;
  bool operator==(const PageComment&) const = default;
};

struct Document {
  std::string id;
  std::string title;
  std::string content;
  std::string owner_id;
  std::string created_at;
  std::string updated_at;
  bool operator==(const Document&) const = default;
};

struct TextTemplate {
  std::string id;
  std::string user_id;
  std::string name;
  std::string content;
  std::optional<std::string> content_json;
  std::string created_at;
  std::string updated_at;
  bool operator==(const TextTemplate&) const = default;
};

struct AiChatMessage {
  std::string id;
  std::string session_id;
  std::string role;
  std::string content;
  std::string created_at;
  bool operator==(const AiChatMessage&) const = default;
};

// text_versions joined with the author's user name (both null once the author is gone).
struct TextVersion {
  std::string id;
  std::string widget_id;
  std::optional<std::string> author_id;
  std::optional<std::string> author_name;
  std::string content;
  std::optional<std::string> content_json;
  std::string created_at;
  std::string updated_at;
  bool operator==(const TextVersion&) const = default;
};

// A user joined with the level granted to them. It still holds the password hash, so it passes
// through UserResponse::from before it is written out, and access_level is written beside the
// user.
struct UserAccessRow {
  std::string id;
  std::string username;
  std::string password_hash;
  std::optional<std::string> name;
  std::optional<std::string> surname;
  std::optional<std::string> email;
  std::string created_at;
  std::string access_level;
  bool operator==(const UserAccessRow&) const = default;
};

// Team's four fields in the same order plus the granted level, which lets the writer rebuild a
// Team and reuse its JSON form.
struct TeamAccessRow {
  std::string id;
  std::string name;
  std::string created_at;
  std::string updated_at;
  std::string access_level;
  bool operator==(const TeamAccessRow&) const = default;
};

struct PageAccessRow {
  std::string page_id;
  std::string access_level;
  bool operator==(const PageAccessRow&) const = default;
};

// Folder without its timestamps. A change to a column type shared with Folder has to be made in
// both.
struct FolderTreeRow {
  std::string id;
  std::string name;
  std::optional<std::string> parent_id;
  std::optional<std::string> color;
  bool operator==(const FolderTreeRow&) const = default;
};

struct PageTreeRow {
  std::string id;
  std::string folder_id;
  std::string name;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  bool operator==(const PageTreeRow&) const = default;
};

struct FolderEntry {
  std::string id;
  std::string name;
  std::optional<std::string> parent_id;
  bool operator==(const FolderEntry&) const = default;
};

// Leaves out the page id, order index, remote id and timestamps that Widget has. The span defaults
// repeat Widget's 4 and 2 and should change together with them; read_only is an integer here and a
// bool there.
struct WidgetExportRow {
  std::string id;
  std::string name;
  std::string widget_type;
  std::int64_t column_span = 4;
  std::int64_t row_span = 2;
  std::optional<std::int64_t> column_offset;
  std::optional<std::string> data;
  std::optional<std::string> background_color;
  std::int64_t read_only = 0;
  bool operator==(const WidgetExportRow&) const = default;
};

struct TagUsage {
  std::string id;
  std::string name;
  std::int64_t usage_count = 0;
  bool operator==(const TagUsage&) const = default;
};

// One hit of any kind, told apart by result_type: text, widget_name, page_name, tag, website_url
// or page. Text hits are built by position in the search code, so reordering members means
// changing that initializer too.
struct SearchResult {
  std::string result_type;
  // The three widget fields are null for a hit on a page itself. Null sorts before any id, so
  // among tag hits of equal rank on one page, the page's own comes before those of its widgets.
  std::optional<std::string> widget_id;
  std::optional<std::string> widget_name;
  std::optional<std::string> widget_type;
  std::string page_id;
  std::string page_name;
  std::string folder_id;
  // Raw text as read from the row; the search code escapes it into an HTML fragment before
  // returning the hit.
  std::optional<std::string> snippet;
  std::optional<std::string> tag_name;
  // Lower is better. Text hits carry the negative full-text rank and the other kinds 0, so -2.5
  // comes before -1.0, and both come before a name or tag hit.
  double rank = 0;
  bool operator==(const SearchResult&) const = default;
};

struct ConnectionRow {
  std::string id;
  std::string kind;
  std::string name;
  std::string created_at;
  std::optional<std::string> last_used_at;
  bool operator==(const ConnectionRow&) const = default;
};

// An average over ratings (null when there are none) and, when the query selects it, the count.
struct RatingStats {
  std::optional<double> avg_rating;
  // A 0 beside a non-null average means the query did not select the count, not that nobody has
  // rated.
  std::int64_t rating_count = 0;
  bool operator==(const RatingStats&) const = default;
};

User read_user(const db::Row& r);
Page read_page(const db::Row& r);
Folder read_folder(const db::Row& r);
// Reads a `widgets` row by column name; read_widget is the same reader under this list's naming.
Widget widget_from_row(const db::Row& row);
// Defined inline because the header is included by many sources, which would otherwise each define
// the function.
inline Widget read_widget(const db::Row& r) { return widget_from_row(r); }
Text read_text(const db::Row& r);
Tag read_tag(const db::Row& r);
Team read_team(const db::Row& r);
Comment read_comment(const db::Row& r);
PageComment read_page_comment(const db::Row& r);
Document read_document(const db::Row& r);
TextTemplate read_text_template(const db::Row& r);
AiChatMessage read_ai_chat_message(const db::Row& r);
TextVersion read_text_version(const db::Row& r);
UserAccessRow read_user_access_row(const db::Row& r);
TeamAccessRow read_team_access_row(const db::Row& r);
PageAccessRow read_page_access_row(const db::Row& r);
FolderTreeRow read_folder_tree_row(const db::Row& r);
PageTreeRow read_page_tree_row(const db::Row& r);
FolderEntry read_folder_entry(const db::Row& r);
WidgetExportRow read_widget_export_row(const db::Row& r);
TagUsage read_tag_usage(const db::Row& r);
// Copies the snippet as it stands. Search statements read through read_hit, which wraps this
// reader and escapes the snippet; using this one directly for a reply would skip that step.
SearchResult read_search_result(const db::Row& r);
ConnectionRow read_connection_row(const db::Row& r);
// Reads `avg_rating`, and `rating_count` when the row has that column (0 otherwise).
RatingStats read_rating_stats(const db::Row& r);

}  // namespace drelva
