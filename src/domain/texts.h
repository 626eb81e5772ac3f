#pragma once
// Texts of text widgets: the save with the merge of the collaborative (Yjs) state, the checks
// every text route shares, and text versions. The HTTP routes and the MCP tools call these same
// functions, so the access checks and the version rules live here.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/permissions.h"
#include "domain/records.h"
#include "util/json.h"

namespace SQLite {
class Database;
}

namespace drelva {

struct AppState;
namespace db {
class Pool;
}

// The newest version is refreshed in place while younger than this (same author, not forced).
inline constexpr std::chrono::seconds kTextVersionWindow{600};
// Versions kept per widget.
inline constexpr std::int64_t kTextVersionsKept = 200;

inline constexpr const char* kNotTextWidgetMessage = "widget is not a text widget";
inline constexpr const char* kTextNotFoundMessage = "text not found";
inline constexpr const char* kVersionNotFoundMessage = "version not found";

// Body of PUT /api/widgets/:id/text.
struct UpdateTextRequest {
  std::string content;
  std::optional<std::string> content_json;  // absent or null stores NULL
  std::optional<std::string> yjs_update;    // Base64 of a version-1 Yjs update
};

// Reply of the text routes: the row with the state in Base64.
struct TextResponse {
  std::string widget_id;
  std::string content;
  std::optional<std::string> content_json;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> yjs_state;
  bool operator==(const TextResponse&) const = default;
};

TextResponse text_response(const Text& t);
ojson to_json(const TextResponse& t);
ojson to_json(const TextVersion& v);

// The widget exists (NotFound "widget not found") and is of kind text or richtext
// (BadRequest "widget is not a text widget").
Status ensure_text_widget(SQLite::Database& db, std::string_view widget_id);
Status ensure_text_widget(const db::Pool& pool, std::string_view widget_id);

// Whether the widget's data holds "keep_history" as true or as the integer 1.
Result<bool> keep_history_enabled(SQLite::Database& db, std::string_view widget_id);
Result<bool> keep_history_enabled(const db::Pool& pool, std::string_view widget_id);

// Records a version of the widget's text: nothing when the newest version holds the same
// content and content_json; the newest is refreshed in place when it has the same author, is
// younger than kTextVersionWindow measured at `now` and `force` is off; otherwise a new version
// is inserted and the widget's versions past the newest kTextVersionsKept are deleted.
// The Database overload runs on the caller's connection (inside the caller's transaction, if
// any); the Pool overload runs in its own BEGIN IMMEDIATE transaction, so concurrent saves do
// not both decide on the same newest version.
Status save_text_version(SQLite::Database& db, std::string_view widget_id, std::string_view author_id,
                         std::string_view content, const std::optional<std::string>& content_json, bool force,
                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
Status save_text_version(const db::Pool& pool, std::string_view widget_id, std::string_view author_id,
                         std::string_view content, const std::optional<std::string>& content_json, bool force,
                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// "SELECT * FROM texts WHERE widget_id = $1"; NotFound "text not found".
Result<Text> fetch_text(SQLite::Database& db, std::string_view widget_id);

// Replaces the text's content and content_json and drops its collaborative state (editors that
// hold the old state start again from the stored text), creating the row when it is missing;
// then records a version, not forced, when keep_history is on. The text stays written when
// the version fails. No access check: callers check first. Used by the MCP writing tools.
Result<Text> rewrite_text(const db::Pool& pool, std::string_view widget_id, std::string_view author_id,
                          std::string_view content, const std::optional<std::string>& content_json);

// The operations of the four text routes, with their checks (kind, then access).
Result<Text> get_text(const AppState& state, std::string_view user_id, std::string_view widget_id);
Result<Text> save_text(const AppState& state, std::string_view user_id, std::string_view widget_id,
                       const UpdateTextRequest& req);
Result<std::vector<TextVersion>> list_text_versions(const AppState& state, std::string_view user_id,
                                                    std::string_view widget_id);
Result<Text> restore_text_version(const AppState& state, std::string_view user_id, std::string_view widget_id,
                                  std::string_view version_id);

// ---- free-standing texts: documents (shared by every user) and a user's text templates ----

// Newest change first; with a non-blank `filter`, only those whose title or content holds it.
Result<std::vector<Document>> list_documents_matching(const db::Pool& pool, const std::optional<std::string>& filter);
// BadRequest "title is required".
Result<Document> insert_document(const db::Pool& pool, std::string_view owner_id, const std::string& title,
                                 const std::string& content);
// NotFound "document not found".
Result<Document> load_document(const db::Pool& pool, std::string_view document_id);
// Each member absent is unchanged.
Result<Document> change_document(const db::Pool& pool, std::string_view document_id,
                                 const std::optional<std::string>& title, const std::optional<std::string>& content);
Status delete_document_row(const db::Pool& pool, std::string_view document_id);

// The user's templates by name, case-insensitively.
Result<std::vector<TextTemplate>> list_user_templates(const db::Pool& pool, std::string_view user_id);
// The name trimmed of white space: BadRequest "template name cannot be empty", Conflict "a
// template named \"NAME\" already exists" (per user).
Result<TextTemplate> insert_template(const db::Pool& pool, std::string_view user_id, const std::string& name,
                                     const std::string& content, const std::optional<std::string>& content_json);
// Only the user's own; NotFound "template not found".
Status delete_template_row(const db::Pool& pool, std::string_view template_id, std::string_view user_id);

}  // namespace drelva
