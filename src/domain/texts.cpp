/*
 * Stores the text of text widgets with its version history, and keeps documents and templates. A
 * save checks the widget's kind and the user's access, then merges any collaborative state and
 * writes the row in one transaction; the version is recorded after that commit, in a transaction
 * of its own. Functions that take a Database run on the caller's connection and leave the commit
 * to the caller, so steps inside a transaction are given tx.db(). Those that take a Pool get their
 * own connection. rewrite_text and the document functions check no access themselves.
 */
#include "domain/texts.h"

#include <fmt/format.h>

#include "db/pool.h"
#include "db/query.h"
#include "domain/permissions.h"
#include "domain/state.h"
#include "util/base64.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"
#include "domain/widgets.h"
#include "yjs/merge.h"

namespace drelva {

namespace {

constexpr std::string_view kSelectText = "SELECT * FROM texts WHERE widget_id = $1";
constexpr std::string_view kInsertMissingText =
    "INSERT INTO texts (widget_id, content, content_json, yjs_state, created_at, updated_at) "
    "VALUES ($1, $2, $3, $4, $5, $5)";

// What save_text_version needs of the latest version: the two content fields to spot an unchanged
// text, author and time to choose between refresh and insert, and the id to update it in place.
struct NewestVersion {
  std::string id;
  std::optional<std::string> author_id;
  std::string created_at;
  std::string content;
  std::optional<std::string> content_json;
};

// A widget whose texts row went missing gets one, so a save is never reported without being
// stored. A plain INSERT keeps the rowid the full-text index follows.
Status insert_missing_text(SQLite::Database& db, std::string_view widget_id, std::string_view content,
                           const std::optional<std::string>& content_json, const std::optional<db::Blob>& yjs_state,
                           std::string_view now) {
  TRY(db::exec(db, kInsertMissingText, widget_id, content, content_json, yjs_state, now));
  return {};
}

// Writes content and content_json, drops the collaborative state and creates the row when
// missing. Runs on the caller's transaction.
Status write_text_clearing_state(SQLite::Database& db, std::string_view widget_id, std::string_view content,
                                 const std::optional<std::string>& content_json, std::string_view now) {
  // The row count of the UPDATE decides: 0 means the row is missing and an INSERT follows.
  // yjs_state goes to NULL because the new content did not come through the Yjs document; a state
  // left behind would still describe the old text, and the next merge in save_text would build on
  // it.
  auto changed = TRY(db::exec(db,
                              "UPDATE texts SET content = $1, content_json = $2, yjs_state = NULL, updated_at = $3 "
                              "WHERE widget_id = $4",
                              content, content_json, now, widget_id));
  if (changed == 0) return insert_missing_text(db, widget_id, content, content_json, std::nullopt, now);
  return {};
}

// Records a version when the widget keeps its history (not forced).
Status record_if_kept(const db::Pool& pool, std::string_view widget_id, std::string_view author_id, const Text& row) {
  // rewrite_text and save_text pass the row they read back inside their own transaction, so the
  // version holds what that save stored even if another save has landed since.
  if (!TRY(keep_history_enabled(pool, widget_id))) return {};
  return save_text_version(pool, widget_id, author_id, row.content, row.content_json, false);
}

}  // namespace

TextResponse text_response(const Text& t) {
  TextResponse out{t.widget_id, t.content, t.content_json, t.created_at, t.updated_at, std::nullopt};
  // The state is raw bytes, which a JSON string cannot carry. A row without state leaves the
  // member empty.
  if (t.yjs_state) out.yjs_state = base64_encode(*t.yjs_state);
  return out;
}

ojson to_json(const TextResponse& t) {
  ojson j = ojson::object();
  j["widget_id"] = t.widget_id;
  j["content"] = t.content;
  j["content_json"] = json_or_null(t.content_json);
  j["created_at"] = t.created_at;
  j["updated_at"] = t.updated_at;
  j["yjs_state"] = json_or_null(t.yjs_state);
  return j;
}

ojson to_json(const TextVersion& v) {
  ojson j = ojson::object();
  j["id"] = v.id;
  j["widget_id"] = v.widget_id;
  j["author_id"] = json_or_null(v.author_id);
  j["author_name"] = json_or_null(v.author_name);
  j["content"] = v.content;
  j["content_json"] = json_or_null(v.content_json);
  j["created_at"] = v.created_at;
  j["updated_at"] = v.updated_at;
  return j;
}

Status ensure_text_widget(SQLite::Database& db, std::string_view widget_id) {
  auto kind = TRY(db::query_opt(
      db, "SELECT widget_type FROM widgets WHERE id = $1", [](const db::Row& r) { return r.text("widget_type"); },
      widget_id));
  if (!kind) return fail(AppError::not_found("widget not found"));
  if (!is_text_kind(*kind)) return fail(AppError::bad_request(kNotTextWidgetMessage));
  return {};
}

Status ensure_text_widget(const db::Pool& pool, std::string_view widget_id) {
  auto conn = TRY(pool.get());
  return ensure_text_widget(conn.db(), widget_id);
}

Result<bool> keep_history_enabled(SQLite::Database& db, std::string_view widget_id) {
  auto data = TRY(db::query_opt(
      db, "SELECT data FROM widgets WHERE id = $1", [](const db::Row& r) { return r.opt_text("data"); }, widget_id));
  // The outer optional is empty when no widget row matched, the inner one when data is NULL. Both
  // mean off, as do text that does not parse and JSON that is not an object.
  if (!data || !*data) return false;
  const auto parsed = parse_stored_json(**data);
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->find("keep_history");
  if (it == parsed->end()) return false;
  // A string such as "true" is neither boolean nor number, so it reaches the last return and stays
  // off.
  if (it->is_boolean()) return it->get<bool>();
  // Only an integer literal counts: 1.0 and 1e0 parse as floating point and stay off.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == 1;
  if (it->is_number_integer()) return it->get<std::int64_t>() == 1;
  return false;
}

Result<bool> keep_history_enabled(const db::Pool& pool, std::string_view widget_id) {
  auto conn = TRY(pool.get());
  return keep_history_enabled(conn.db(), widget_id);
}

// Only the newest version is compared, so a text that goes from A to B and back to A is recorded
// again. The one `now` serves both the window check and the stored times, which keeps them
// consistent.
Status save_text_version(SQLite::Database& db, std::string_view widget_id, std::string_view author_id,
                         std::string_view content, const std::optional<std::string>& content_json, bool force,
                         std::chrono::system_clock::time_point now) {
  const std::string now_text = format_time(now);
  auto newest = TRY(db::query_opt(
      db,
      "SELECT id, author_id, created_at, content, content_json FROM text_versions\n"
      "WHERE widget_id = $1 ORDER BY created_at DESC LIMIT 1",
      [](const db::Row& r) {
        return NewestVersion{r.text("id"), r.opt_text("author_id"), r.text("created_at"), r.text("content"),
                             r.opt_text("content_json")};
      },
      widget_id));
  if (newest) {
    const NewestVersion& v = *newest;
    // Tested before `force` matters, so even a restore adds nothing when the newest version
    // already holds the same text. content_json is compared as a string: the same JSON with other
    // spacing counts as a change.
    if (v.content == content && v.content_json == content_json) return {};
    // A time that cannot be parsed, or a NULL author, rules out the refresh, so a new version is
    // inserted and the old one stays untouched. The bound is strict: with `now` at 12:10:00 the
    // window starts at 12:00:00, so a version created at 12:00:01 can be refreshed and one created
    // at exactly 12:00:00 cannot.
    const auto created = parse_rfc3339(v.created_at);
    const bool refresh = created && *created > to_utc_time(now - kTextVersionWindow) && !force && v.author_id &&
                         *v.author_id == author_id;
    if (refresh) {
      // created_at is left alone, so the window runs from the version's first save, not its last.
      // An author who saves every minute from 12:00 refreshes one version until 12:09 and starts
      // another at 12:10. Moving created_at here would let one version absorb the whole session.
      // No row is added, so nothing needs pruning.
      TRY(db::exec(db, "UPDATE text_versions SET content = $1, content_json = $2, updated_at = $3 WHERE id = $4",
                   content, content_json, now_text, v.id));
      return {};
    }
  }
  TRY(db::exec(db,
               "INSERT INTO text_versions (id, widget_id, author_id, content, content_json, created_at, "
               "updated_at)\nVALUES ($1, $2, $3, $4, $5, $6, $7)",
               new_uuid(), widget_id, author_id, content, content_json, now_text, now_text));
  // Runs after the INSERT so that the new version counts: with 200 stored, the insert makes 201
  // and the oldest by created_at goes. The outer widget_id condition is essential, because other
  // widgets' ids are not in the subquery's list and would otherwise be deleted.
  TRY(db::exec(db,
               "DELETE FROM text_versions WHERE widget_id = $1 AND id NOT IN (\n"
               "SELECT id FROM text_versions WHERE widget_id = $2 ORDER BY created_at DESC LIMIT $3\n"
               ")",
               widget_id, widget_id, kTextVersionsKept));
  return {};
}

Status save_text_version(const db::Pool& pool, std::string_view widget_id, std::string_view author_id,
                         std::string_view content, const std::optional<std::string>& content_json, bool force,
                         std::chrono::system_clock::time_point now) {
  auto conn = TRY(pool.get());
  auto tx = TRY(db::Tx::begin(conn));
  TRY(save_text_version(tx.db(), widget_id, author_id, content, content_json, force, now));
  return tx.commit();
}

Result<Text> fetch_text(SQLite::Database& db, std::string_view widget_id) {
  auto row = TRY(db::query_opt(db, kSelectText, read_text, widget_id));
  if (!row) return fail(AppError::not_found(kTextNotFoundMessage));
  return std::move(*row);
}

Result<Text> rewrite_text(const db::Pool& pool, std::string_view widget_id, std::string_view author_id,
                          std::string_view content, const std::optional<std::string>& content_json) {
  // Declared outside the block because it is needed after it. The block ends the transaction and
  // gives up the connection before record_if_kept, which begins a transaction of its own.
  Text row;
  {
    auto conn = TRY(pool.get());
    auto tx = TRY(db::Tx::begin(conn));
    TRY(write_text_clearing_state(tx.db(), widget_id, content, content_json, now_rfc3339()));
    // Read before the commit, so the returned row is the one written here and not that of a later
    // save.
    row = TRY(fetch_text(tx.db(), widget_id));
    TRY(tx.commit());
  }
  TRY(record_if_kept(pool, widget_id, author_id, row));
  return row;
}

Result<Text> get_text(const AppState& state, std::string_view user_id, std::string_view widget_id) {
  TRY(ensure_text_widget(*state.db, widget_id));
  TRY(require_widget_access(state, widget_id, user_id, AccessLevel::Read));
  auto conn = TRY(state.db->get());
  return fetch_text(conn.db(), widget_id);
}

Result<Text> save_text(const AppState& state, std::string_view user_id, std::string_view widget_id,
                       const UpdateTextRequest& req) {
  TRY(ensure_text_widget(*state.db, widget_id));
  TRY(require_widget_access(state, widget_id, user_id, AccessLevel::Write));
  // Input is checked and decoded before the transaction begins, so a bad request never takes the
  // write lock.
  if (req.content_json) TRY(check_stored_json_depth(*req.content_json, "content_json"));
  std::optional<db::Blob> update;
  if (req.yjs_update) {
    update = TRY_MAP(base64_decode(*req.yjs_update), [](const std::string& error) {
      return AppError::bad_request(fmt::format("invalid yjs_update encoding: {}", error));
    });
  }

  const std::string now = now_rfc3339();
  Text row;
  {
    auto conn = TRY(state.db->get());
    // The read of the stored state, the merge and the write hold the write lock together, so
    // overlapping saves each merge into the state the other one wrote.
    auto tx = TRY(db::Tx::begin(conn));
    auto& db = tx.db();
    std::optional<db::Blob> new_state;
    if (update) {
      auto stored = TRY(db::query_opt(
          db, "SELECT yjs_state FROM texts WHERE widget_id = $1",
          [](const db::Row& r) { return r.opt_blob("yjs_state"); }, widget_id));
      std::vector<std::vector<uint8_t>> inputs;
      // The stored state goes in first, then the client's update. With no texts row or a NULL
      // state, the update is the only input. Both blobs are moved from, so neither may be read
      // after this.
      if (stored && *stored) inputs.push_back(std::move(**stored));
      inputs.push_back(std::move(*update));
      // Only the state is merged; content and content_json are stored as the request sent them. A
      // failed merge returns before anything is written.
      new_state = TRY_MAP(yjs::merge_updates(inputs), context("failed to merge yjs update"));
    }
    // Two statements, because a save without an update must leave yjs_state as it is. Binding an
    // empty new_state in the first one would store NULL and lose the collaborative state.
    auto changed = TRY(
        new_state ? db::exec(db,
                             "UPDATE texts SET content = $1, content_json = $2, yjs_state = $3, updated_at = $4 WHERE "
                             "widget_id = $5",
                             req.content, req.content_json, *new_state, now, widget_id)
                  : db::exec(db,
                             "UPDATE texts SET content = $1, content_json = $2, updated_at = $3 WHERE widget_id = $4",
                             req.content, req.content_json, now, widget_id));
    // new_state is passed on, so the client's update is kept even when the row has to be created
    // here.
    if (changed == 0) TRY(insert_missing_text(db, widget_id, req.content, req.content_json, new_state, now));
    row = TRY(fetch_text(db, widget_id));
    TRY(tx.commit());
  }
  // The text stays saved when recording the version fails; the client still gets the error.
  TRY(record_if_kept(*state.db, widget_id, user_id, row));
  return row;
}

Result<std::vector<TextVersion>> list_text_versions(const AppState& state, std::string_view user_id,
                                                    std::string_view widget_id) {
  TRY(ensure_text_widget(*state.db, widget_id));
  TRY(require_widget_access(state, widget_id, user_id, AccessLevel::Read));
  auto conn = TRY(state.db->get());
  // The LEFT JOIN keeps versions whose author has no users row; author_name is then null. An inner
  // join would drop them from the history.
  return db::query_all(conn.db(),
                       "SELECT v.id, v.widget_id, v.author_id, u.username AS author_name,\n"
                       "v.content, v.content_json, v.created_at, v.updated_at\n"
                       "FROM text_versions v\n"
                       "LEFT JOIN users u ON u.id = v.author_id\n"
                       "WHERE v.widget_id = $1\n"
                       "ORDER BY v.created_at DESC",
                       read_text_version, widget_id);
}

Result<Text> restore_text_version(const AppState& state, std::string_view user_id, std::string_view widget_id,
                                  std::string_view version_id) {
  TRY(ensure_text_widget(*state.db, widget_id));
  TRY(require_widget_access(state, widget_id, user_id, AccessLevel::Write));
  std::pair<std::string, std::optional<std::string>> version;
  {
    auto conn = TRY(state.db->get());
    auto tx = TRY(db::Tx::begin(conn));
    // Matching widget_id as well ties the version to the widget whose access was checked. The id
    // of another widget's version gives the same 404 as an unknown id.
    auto found = TRY(db::query_opt(
        tx.db(), "SELECT content, content_json FROM text_versions WHERE id = $1 AND widget_id = $2",
        [](const db::Row& r) { return std::pair(r.text("content"), r.opt_text("content_json")); }, version_id,
        widget_id));
    if (!found) return fail(AppError::not_found(kVersionNotFoundMessage));
    version = std::move(*found);
    // The collaborative state is dropped here as well, since it would still hold the text from
    // before the restore.
    TRY(write_text_clearing_state(tx.db(), widget_id, version.first, version.second, now_rfc3339()));
    TRY(tx.commit());
  }
  // Recorded whether or not keep_history is on. With `force` the restored text gets a row of its
  // own instead of overwriting the same author's recent version. The restore is already committed,
  // so it stands even when this step returns an error.
  TRY(save_text_version(*state.db, widget_id, user_id, version.first, version.second, true));
  auto conn = TRY(state.db->get());
  return fetch_text(conn.db(), widget_id);
}

// ---- documents ----

namespace {

Result<Document> existing_document(SQLite::Database& db, std::string_view document_id) {
  auto document = TRY(db::query_opt(db, "SELECT * FROM documents WHERE id = $1", read_document, document_id));
  if (!document) return fail(AppError::not_found("document not found"));
  return std::move(*document);
}

}  // namespace

Result<std::vector<Document>> list_documents_matching(const db::Pool& pool, const std::optional<std::string>& filter) {
  auto conn = TRY(pool.get());
  // A blank filter lists everything, as an absent one does. The filter "plan" becomes "%plan%",
  // which matches anywhere in the title or content; SQLite's LIKE ignores ASCII case by default.
  if (filter && !is_blank(*filter)) {
    std::string pattern = "%" + *filter + "%";
    return db::query_all(conn.db(),
                         "SELECT * FROM documents WHERE title LIKE $1 OR content LIKE $2 ORDER BY updated_at DESC",
                         read_document, pattern, pattern);
  }
  return db::query_all(conn.db(), "SELECT * FROM documents ORDER BY updated_at DESC", read_document);
}

Result<Document> insert_document(const db::Pool& pool, std::string_view owner_id, const std::string& title,
                                 const std::string& content) {
  // Only the check disregards white space: the title is stored as given.
  if (is_blank(title)) return fail(AppError::bad_request("title is required"));
  auto now = now_rfc3339();
  Document document{new_uuid(), title, content, std::string(owner_id), now, now};
  auto conn = TRY(pool.get());
  TRY(db::exec(conn.db(),
               "INSERT INTO documents (id, title, content, owner_id, created_at, updated_at) VALUES ($1, $2, $3, "
               "$4, $5, $6)",
               document.id, document.title, document.content, document.owner_id, document.created_at,
               document.updated_at));
  return document;
}

Result<Document> load_document(const db::Pool& pool, std::string_view document_id) {
  auto conn = TRY(pool.get());
  return existing_document(conn.db(), document_id);
}

Result<Document> change_document(const db::Pool& pool, std::string_view document_id,
                                 const std::optional<std::string>& title, const std::optional<std::string>& content) {
  auto conn = TRY(pool.get());
  auto document = TRY(existing_document(conn.db(), document_id));
  // Request values replace those just read, and both columns are then written. updated_at moves
  // even when neither is given, which puts the document at the head of the list.
  if (title) document.title = *title;
  if (content) document.content = *content;
  document.updated_at = now_rfc3339();
  TRY(db::exec(conn.db(), "UPDATE documents SET title = $1, content = $2, updated_at = $3 WHERE id = $4",
               document.title, document.content, document.updated_at, document.id));
  return document;
}

Status delete_document_row(const db::Pool& pool, std::string_view document_id) {
  auto conn = TRY(pool.get());
  auto changed = TRY(db::exec(conn.db(), "DELETE FROM documents WHERE id = $1", document_id));
  // The row count doubles as the existence test, so there is no gap between looking and deleting.
  if (changed == 0) return fail(AppError::not_found("document not found"));
  return {};
}

// ---- templates ----

Result<std::vector<TextTemplate>> list_user_templates(const db::Pool& pool, std::string_view user_id) {
  auto conn = TRY(pool.get());
  return db::query_all(conn.db(), "SELECT * FROM text_templates WHERE user_id = $1 ORDER BY lower(name) ASC",
                       read_text_template, user_id);
}

Result<TextTemplate> insert_template(const db::Pool& pool, std::string_view user_id, const std::string& name,
                                     const std::string& content, const std::optional<std::string>& content_json) {
  // Trimmed before both the lookup and the INSERT, so " Report " is stored as "Report" and
  // conflicts with a template of that name.
  std::string trimmed(trim_ws(name));
  if (trimmed.empty()) return fail(AppError::bad_request("template name cannot be empty"));
  auto conn = TRY(pool.get());
  // Checked and written at once, so two saves of one name get a 409, not the index's error.
  auto tx = TRY(db::Tx::begin(conn));
  if (TRY(db::exists(tx.db(), "SELECT id FROM text_templates WHERE user_id = $1 AND name = $2", user_id, trimmed)))
    return fail(AppError::conflict(fmt::format("a template named \"{}\" already exists", trimmed)));
  auto now = now_rfc3339();
  TextTemplate text_template{new_uuid(), std::string(user_id), trimmed, content, content_json, now, now};
  TRY(db::exec(tx.db(),
               "INSERT INTO text_templates (id, user_id, name, content, content_json, created_at, updated_at) "
               "VALUES ($1, $2, $3, $4, $5, $6, $7)",
               text_template.id, text_template.user_id, text_template.name, text_template.content,
               text_template.content_json, text_template.created_at, text_template.updated_at));
  TRY(tx.commit());
  return text_template;
}

Status delete_template_row(const db::Pool& pool, std::string_view template_id, std::string_view user_id) {
  auto conn = TRY(pool.get());
  // With user_id in the condition, another user's template changes no row and gets the same 404 as
  // an unknown id.
  auto changed =
      TRY(db::exec(conn.db(), "DELETE FROM text_templates WHERE id = $1 AND user_id = $2", template_id, user_id));
  if (changed == 0) return fail(AppError::not_found("template not found"));
  return {};
}

}  // namespace drelva
