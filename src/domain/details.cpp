/*
 * Reads and changes the ratings, tags and comments of pages and widgets, and keeps the list of
 * tags with their usage counts. The target kind picks one of two sets of SQL statements, so one
 * function serves both kinds. Functions that take a pool do no access check; the `_for` versions
 * check first, then call them and read the new state back for the answer. Comment functions check
 * access themselves. Clearing, attaching a tag and creating a tag run in transactions, and a
 * failed step returns before the commit.
 */
#include "domain/details.h"

#include "db/pool.h"
#include "db/query.h"
#include "domain/permissions.h"
#include "domain/state.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"

namespace drelva {

namespace {

// The tables holding one kind of target's ratings, tags and comments (fixed names, never input).
struct DetailsTables {
  const char* summary;  // avg_rating, rating_count
  // Takes the target's id and the user's; no row means this user hasn't rated it.
  const char* mine;
  const char* tags;
  const char* comments;
  // Takes the target, the user, the rating and two times. A user has one rating for a target, so a
  // second one replaces the first.
  const char* rate;
  const char* unrate;
  // Takes the target, the tag and a time; attaching a tag that is already there changes nothing.
  const char* attach_tag;
  const char* detach_tag;
  // The clear statements take only the target's id and remove the rows of all users, where
  // `unrate` removes one user's.
  const char* clear_ratings;
  const char* clear_comments;
  const char* clear_tags;
};

// Filled by position, and every field is a plain string, so the compiler can't notice two swapped
// statements: the order must follow the struct.
constexpr DetailsTables kPageTables{
    "SELECT CAST(AVG(rating) AS DOUBLE PRECISION) AS avg_rating, COUNT(*) AS rating_count FROM page_ratings "
    "WHERE page_id = $1",
    "SELECT rating FROM page_ratings WHERE page_id = $1 AND user_id = $2",
    "SELECT t.* FROM tags t JOIN page_tags pt ON pt.tag_id = t.id WHERE pt.page_id = $1 ORDER BY t.name",
    "SELECT COUNT(*) AS n FROM page_comments WHERE page_id = $1",
    "INSERT INTO page_ratings (page_id, user_id, rating, created_at, updated_at) VALUES ($1, $2, $3, $4, $5) "
    "ON CONFLICT(page_id, user_id) DO UPDATE SET rating = excluded.rating, updated_at = excluded.updated_at",
    "DELETE FROM page_ratings WHERE page_id = $1 AND user_id = $2",
    "INSERT INTO page_tags (page_id, tag_id, created_at) VALUES ($1, $2, $3) ON CONFLICT(page_id, tag_id) DO NOTHING",
    "DELETE FROM page_tags WHERE page_id = $1 AND tag_id = $2",
    "DELETE FROM page_ratings WHERE page_id = $1",
    "DELETE FROM page_comments WHERE page_id = $1",
    "DELETE FROM page_tags WHERE page_id = $1",
};

// Each statement takes its parameters in the same order as its page twin, because the callers bind
// them without knowing the kind. Widget comments live in `comments`, page comments in
// `page_comments`.
constexpr DetailsTables kWidgetTables{
    "SELECT CAST(AVG(rating) AS DOUBLE PRECISION) AS avg_rating, COUNT(*) AS rating_count FROM widget_ratings "
    "WHERE widget_id = $1",
    "SELECT rating FROM widget_ratings WHERE widget_id = $1 AND user_id = $2",
    "SELECT t.* FROM tags t JOIN widget_tags wt ON wt.tag_id = t.id WHERE wt.widget_id = $1 ORDER BY t.name",
    "SELECT COUNT(*) AS n FROM comments WHERE widget_id = $1",
    "INSERT INTO widget_ratings (widget_id, user_id, rating, created_at, updated_at) VALUES ($1, $2, $3, $4, $5)\n"
    "ON CONFLICT(widget_id, user_id) DO UPDATE SET rating = excluded.rating, updated_at = excluded.updated_at",
    "DELETE FROM widget_ratings WHERE widget_id = $1 AND user_id = $2",
    "INSERT INTO widget_tags (widget_id, tag_id, created_at) VALUES ($1, $2, $3)\n"
    "ON CONFLICT(widget_id, tag_id) DO NOTHING",
    "DELETE FROM widget_tags WHERE widget_id = $1 AND tag_id = $2",
    "DELETE FROM widget_ratings WHERE widget_id = $1",
    "DELETE FROM comments WHERE widget_id = $1",
    "DELETE FROM widget_tags WHERE widget_id = $1",
};

const DetailsTables& tables_of(DetailsOf of) { return of == DetailsOf::Page ? kPageTables : kWidgetTables; }

}  // namespace

// Whether the target exists isn't checked: an id without rows gives zero counts, no rating of the
// user's and no tags.
Result<DetailsResponse> load_details(const db::Pool& pool, DetailsOf of, std::string_view id,
                                     std::string_view user_id) {
  const auto& tables = tables_of(of);
  auto conn = TRY(pool.get());
  auto& db = conn.db();
  DetailsResponse details;
  // An aggregate without grouping gives one row even when nobody has rated, with a count of 0 and
  // a null average, so a query for exactly one row fits.
  auto stats = TRY(db::query_one(db, tables.summary, read_rating_stats, id));
  details.avg_rating = stats.avg_rating;
  details.rating_count = stats.rating_count;
  details.my_rating = TRY(db::query_opt(db, tables.mine, [](const db::Row& r) { return r.i64("rating"); }, id, user_id));
  details.tags = TRY(db::query_all(db, tables.tags, read_tag, id));
  details.comment_count = TRY(db::query_one(db, tables.comments, [](const db::Row& r) { return r.i64("n"); }, id));
  return details;
}

Result<std::vector<Tag>> load_detail_tags(const db::Pool& pool, DetailsOf of, std::string_view id) {
  auto conn = TRY(pool.get());
  return db::query_all(conn.db(), tables_of(of).tags, read_tag, id);
}

// Both ends are allowed, 1 and 5. The check comes first, so a bad rating costs no connection.
Status rate(const db::Pool& pool, DetailsOf of, std::string_view id, std::string_view user_id, std::int64_t rating) {
  if (rating < 1 || rating > 5) return fail(AppError::bad_request("rating must be between 1 and 5"));
  auto conn = TRY(pool.get());
  // One time serves both columns of a first rating. On a later one the statement replaces only the
  // rating and `updated_at`: a 3 followed by a 5 leaves one row with 5 and its first `created_at`.
  std::string now = now_rfc3339();
  TRY(db::exec(conn.db(), tables_of(of).rate, id, user_id, rating, now, now));
  return {};
}

// Succeeds as well when the user had no rating, since the number of deleted rows isn't looked at.
Status unrate(const db::Pool& pool, DetailsOf of, std::string_view id, std::string_view user_id) {
  auto conn = TRY(pool.get());
  TRY(db::exec(conn.db(), tables_of(of).unrate, id, user_id));
  return {};
}

Status clear_details(const db::Pool& pool, DetailsOf of, std::string_view id, const ClearDetailsRequest& what) {
  const auto& tables = tables_of(of);
  auto conn = TRY(pool.get());
  // The chosen parts go together: if one delete fails, the function returns before the commit.
  // With no part chosen an empty transaction is committed.
  auto tx = TRY(db::Tx::begin(conn));
  if (what.ratings) TRY(db::exec(tx.db(), tables.clear_ratings, id));
  if (what.comments) TRY(db::exec(tx.db(), tables.clear_comments, id));
  if (what.tags) TRY(db::exec(tx.db(), tables.clear_tags, id));
  return tx.commit();
}

Status attach_tag(const db::Pool& pool, DetailsOf of, std::string_view id, const std::string& tag_id) {
  auto conn = TRY(pool.get());
  // Checked and written at once: a tag deleted in between would fail the write's foreign key.
  auto tx = TRY(db::Tx::begin(conn));
  if (!TRY(db::exists(tx.db(), "SELECT id FROM tags WHERE id = $1", tag_id)))
    return fail(AppError::not_found("tag not found"));
  // Attaching the same tag again also succeeds, as the statement skips a pair that exists.
  TRY(db::exec(tx.db(), tables_of(of).attach_tag, id, tag_id, now_rfc3339()));
  return tx.commit();
}

// A tag that wasn't attached, or doesn't exist, is no error here, unlike in `attach_tag`.
Status detach_tag(const db::Pool& pool, DetailsOf of, std::string_view id, std::string_view tag_id) {
  auto conn = TRY(pool.get());
  TRY(db::exec(conn.db(), tables_of(of).detach_tag, id, tag_id));
  return {};
}

// ---- details with their access checks ----

namespace {

// Gives both kinds one check, so the functions below can name just the level they need. A refusal
// is passed on as it is.
Status require_details_access(const AppState& state, DetailsOf of, std::string_view id, std::string_view user_id,
                              AccessLevel level) {
  if (of == DetailsOf::Page) TRY(require_page_access(state, id, user_id, level));
  else TRY(require_widget_access(state, id, user_id, level));
  return {};
}

}  // namespace

Result<DetailsResponse> details_for(const AppState& state, DetailsOf of, std::string_view id,
                                    std::string_view user_id) {
  TRY(require_details_access(state, of, id, user_id, AccessLevel::Read));
  return load_details(*state.db, of, id, user_id);
}

// Read access is enough, because a rating is the user's own row. The details are loaded after the
// write, so the average and `my_rating` already include it.
Result<DetailsResponse> rate_for(const AppState& state, DetailsOf of, std::string_view id, std::string_view user_id,
                                 std::int64_t rating) {
  TRY(require_details_access(state, of, id, user_id, AccessLevel::Read));
  TRY(rate(*state.db, of, id, user_id, rating));
  return load_details(*state.db, of, id, user_id);
}

Result<DetailsResponse> unrate_for(const AppState& state, DetailsOf of, std::string_view id, std::string_view user_id) {
  TRY(require_details_access(state, of, id, user_id, AccessLevel::Read));
  TRY(unrate(*state.db, of, id, user_id));
  return load_details(*state.db, of, id, user_id);
}

// Clearing removes what other users wrote, so write access isn't enough: the user must be the
// page's creator.
Result<DetailsResponse> clear_details_for(const AppState& state, DetailsOf of, std::string_view id,
                                          std::string_view user_id, const ClearDetailsRequest& what) {
  // A widget has no creator check of its own here; the one of the page it sits on decides, so its
  // page is looked up first.
  std::string page_id = of == DetailsOf::Page ? std::string(id) : TRY(widget_page_id(state, id));
  TRY(require_page_creator(state, page_id, user_id));
  TRY(clear_details(*state.db, of, id, what));
  return load_details(*state.db, of, id, user_id);
}

Result<std::vector<Tag>> tags_for(const AppState& state, DetailsOf of, std::string_view id, std::string_view user_id) {
  TRY(require_details_access(state, of, id, user_id, AccessLevel::Read));
  return load_detail_tags(*state.db, of, id);
}

// Tags are shared by all who see the target, so changing them needs write access, unlike rating.
// The answer is the full tag list, not just the new tag.
Result<std::vector<Tag>> attach_tag_for(const AppState& state, DetailsOf of, std::string_view id,
                                        std::string_view user_id, const std::string& tag_id) {
  TRY(require_details_access(state, of, id, user_id, AccessLevel::Write));
  TRY(attach_tag(*state.db, of, id, tag_id));
  return load_detail_tags(*state.db, of, id);
}

Result<std::vector<Tag>> detach_tag_for(const AppState& state, DetailsOf of, std::string_view id,
                                        std::string_view user_id, std::string_view tag_id) {
  TRY(require_details_access(state, of, id, user_id, AccessLevel::Write));
  TRY(detach_tag(*state.db, of, id, tag_id));
  return load_detail_tags(*state.db, of, id);
}

// ---- comments ----

namespace {

// Widget and page comments have the same shape: id, target, author, body, two times.
template <typename Record>
Result<Record> insert_comment_row(const AppState& state, const char* sql, std::string_view target_id,
                                  std::string_view user_id, const std::string& body) {
  // A body of only white space is refused; any other is stored as given, without trimming.
  if (is_blank(body)) return fail(AppError::bad_request("body is required"));
  auto now = now_rfc3339();
  // Filled by position, so `Record` must keep this field order. Both times are equal in a new
  // comment.
  Record comment{new_uuid(), std::string(target_id), std::string(user_id), body, now, now};
  auto conn = TRY(state.db->get());
  // The statement passed in must take exactly these six values in this order.
  TRY(db::exec(conn.db(), sql, comment.id, target_id, comment.author_id, comment.body, comment.created_at,
               comment.updated_at));
  return comment;
}

}  // namespace

// Comments come oldest first.
Result<std::vector<Comment>> load_widget_comments(const AppState& state, std::string_view widget_id,
                                                  std::string_view user_id) {
  TRY(require_widget_access(state, widget_id, user_id, AccessLevel::Read));
  auto conn = TRY(state.db->get());
  return db::query_all(conn.db(), "SELECT * FROM comments WHERE widget_id = $1 ORDER BY created_at", read_comment,
                       widget_id);
}

// A reader may comment; write access is needed only to change the comments of others.
Result<Comment> insert_widget_comment(const AppState& state, std::string_view widget_id, std::string_view user_id,
                                      const std::string& body) {
  TRY(require_widget_access(state, widget_id, user_id, AccessLevel::Read));
  return insert_comment_row<Comment>(state,
                                     "INSERT INTO comments (id, widget_id, author_id, body, created_at, updated_at) "
                                     "VALUES ($1, $2, $3, $4, $5, $6)",
                                     widget_id, user_id, body);
}

Result<std::vector<PageComment>> load_page_comments(const AppState& state, std::string_view page_id,
                                                    std::string_view user_id) {
  TRY(require_page_access(state, page_id, user_id, AccessLevel::Read));
  auto conn = TRY(state.db->get());
  return db::query_all(conn.db(), "SELECT * FROM page_comments WHERE page_id = $1 ORDER BY created_at",
                       read_page_comment, page_id);
}

// The same rule as for widgets: reading the page is enough to comment on it.
Result<PageComment> insert_page_comment(const AppState& state, std::string_view page_id, std::string_view user_id,
                                        const std::string& body) {
  TRY(require_page_access(state, page_id, user_id, AccessLevel::Read));
  return insert_comment_row<PageComment>(state,
                                         "INSERT INTO page_comments (id, page_id, author_id, body, created_at, "
                                         "updated_at) VALUES ($1, $2, $3, $4, $5, $6)",
                                         page_id, user_id, body);
}

namespace {

// The comment, if `user_id` may change it: its author, or a writer of its widget's page.
Result<Comment> editable_comment(const AppState& state, std::string_view comment_id, std::string_view user_id) {
  // The one gate for changing and deleting widget comments. It looks for the comment first, then
  // for authorship, and only then for page access, so an unknown id is "not found" whoever asks.
  auto conn = TRY(state.db->get());
  auto comment = TRY(db::query_opt(conn.db(), "SELECT * FROM comments WHERE id = $1", read_comment, comment_id));
  if (!comment) return fail(AppError::not_found("comment not found"));
  // Authorship alone is enough: the page isn't looked up for the author.
  if (comment->author_id == user_id) return std::move(*comment);
  auto page_id = TRY(db::query_opt(
      conn.db(), "SELECT w.page_id FROM comments c JOIN widgets w ON w.id = c.widget_id WHERE c.id = $1",
      [](const db::Row& row) { return row.text("page_id"); }, comment->id));
  // The join finds no row if the comment or its widget was deleted since the first query, which is
  // answered like an unknown comment.
  if (!page_id) return fail(AppError::not_found("comment not found"));
  // The connection already in hand is used for the access look-up, so this needs no second one
  // from the pool.
  if (TRY(effective_page_access(conn.db(), *page_id, user_id)) != AccessLevel::Write)
    return fail(AppError::forbidden("only the comment's author or a page editor can do this"));
  return std::move(*comment);
}

}  // namespace

Result<Comment> change_comment_body(const AppState& state, std::string_view comment_id, std::string_view user_id,
                                    const std::string& body) {
  if (is_blank(body)) return fail(AppError::bad_request("body cannot be empty"));
  auto comment = TRY(editable_comment(state, comment_id, user_id));
  // The loaded record is changed first and its values are then written, so the returned comment
  // matches the row without another read; `created_at` stays.
  comment.body = body;
  comment.updated_at = now_rfc3339();
  // The connection used by `editable_comment` went out of scope when it returned, so this function
  // doesn't hold two.
  auto conn = TRY(state.db->get());
  TRY(db::exec(conn.db(), "UPDATE comments SET body = $1, updated_at = $2 WHERE id = $3", comment.body,
               comment.updated_at, comment.id));
  return comment;
}

// Only an unknown comment or a missing right is an error; a row that disappears between the check
// and the delete still counts as deleted.
Status delete_comment_row(const AppState& state, std::string_view comment_id, std::string_view user_id) {
  auto comment = TRY(editable_comment(state, comment_id, user_id));
  auto conn = TRY(state.db->get());
  TRY(db::exec(conn.db(), "DELETE FROM comments WHERE id = $1", comment.id));
  return {};
}

// ---- tags ----

Result<std::vector<Tag>> list_all_tags(const db::Pool& pool) {
  // The list isn't narrowed to a user and includes tags attached to nothing; `tag_usage_of` gives
  // the view of one user.
  auto conn = TRY(pool.get());
  return db::query_all(conn.db(), "SELECT * FROM tags ORDER BY name", read_tag);
}

Result<Tag> insert_tag(const db::Pool& pool, const std::string& name) {
  if (is_blank(name)) return fail(AppError::bad_request("name is required"));
  auto conn = TRY(pool.get());
  // Checked and written at once, so two creates of one name get a 409, not the index's error.
  auto tx = TRY(db::Tx::begin(conn));
  if (TRY(db::exists(tx.db(), "SELECT * FROM tags WHERE name = $1", name)))
    return fail(AppError::conflict("tag already exists"));
  Tag tag{new_uuid(), name, now_rfc3339()};
  TRY(db::exec(tx.db(), "INSERT INTO tags (id, name, created_at) VALUES ($1, $2, $3)", tag.id, tag.name,
               tag.created_at));
  // The tag is returned only after the commit succeeded, so a caller never gets an id that wasn't
  // stored.
  TRY(tx.commit());
  return tag;
}

// Pages and widgets refer to a tag by id, so a new name shows on everything that carries it
// without touching those rows.
Result<Tag> rename_tag_to(const db::Pool& pool, std::string_view tag_id, const std::string& name) {
  if (is_blank(name)) return fail(AppError::bad_request("name cannot be empty"));
  auto conn = TRY(pool.get());
  auto tag = TRY(db::query_opt(conn.db(), "SELECT * FROM tags WHERE id = $1", read_tag, tag_id));
  if (!tag) return fail(AppError::not_found("tag not found"));
  TRY(db::exec(conn.db(), "UPDATE tags SET name = $1 WHERE id = $2", name, tag_id));
  // Only the name changed, so the record read before the update is corrected in place and
  // returned.
  tag->name = name;
  return std::move(*tag);
}

Status delete_tag_row(const db::Pool& pool, std::string_view tag_id) {
  auto conn = TRY(pool.get());
  auto changed = TRY(db::exec(conn.db(), "DELETE FROM tags WHERE id = $1", tag_id));
  // The number of deleted rows tells an unknown tag apart, without a look-up before the delete.
  if (changed == 0) return fail(AppError::not_found("tag not found"));
  return {};
}

// Counts only what the user has access to: a tag on 2 such pages and 3 such widgets gets 5, and
// one used only elsewhere is left out. DISTINCT keeps a target from counting twice when the access
// join gives several rows for it. The outer SELECT is there because a WHERE can't use the
// `usage_count` alias of its own query.
Result<std::vector<TagUsage>> tag_usage_of(const db::Pool& pool, std::string_view user_id) {
  auto conn = TRY(pool.get());
  return db::query_all(conn.db(),
                       "SELECT * FROM (SELECT t.id, t.name, "
                       "(SELECT COUNT(DISTINCT pt.page_id) FROM page_tags pt "
                       "JOIN page_effective_access pea ON pea.page_id = pt.page_id AND pea.user_id = $1 "
                       "WHERE pt.tag_id = t.id) + "
                       "(SELECT COUNT(DISTINCT wt.widget_id) FROM widget_tags wt "
                       "JOIN widgets w ON w.id = wt.widget_id "
                       "JOIN page_effective_access pea ON pea.page_id = w.page_id AND pea.user_id = $2 "
                       "WHERE wt.tag_id = t.id) AS usage_count FROM tags t) WHERE usage_count > 0 ORDER BY "
                       "name",
                       read_tag_usage, user_id, user_id);
}

// Counts targets, not entries: a page with five tags adds 1 to `pages_with_tag`. The user's id is
// bound four times, once for each sub-query's own placeholder.
Result<ojson> workspace_stats(const db::Pool& pool, std::string_view user_id) {
  auto conn = TRY(pool.get());
  return db::query_one(
      conn.db(),
      "SELECT "
      "(SELECT COUNT(DISTINCT pt.page_id) FROM page_tags pt JOIN page_effective_access pea "
      "ON pea.page_id = pt.page_id AND pea.user_id = $1) AS pages_with_tag, "
      "(SELECT COUNT(DISTINCT pr.page_id) FROM page_ratings pr JOIN page_effective_access pea "
      "ON pea.page_id = pr.page_id AND pea.user_id = $2) AS pages_with_rating, "
      "(SELECT COUNT(DISTINCT pc.page_id) FROM page_comments pc JOIN page_effective_access pea "
      "ON pea.page_id = pc.page_id AND pea.user_id = $3) AS pages_with_comment, "
      "(SELECT COUNT(DISTINCT w.id) FROM widgets w JOIN page_effective_access pea "
      "ON pea.page_id = w.page_id AND pea.user_id = $4) AS widget_count",
      [](const db::Row& row) {
        ojson out = ojson::object();
        // These keys are also the column aliases in the statement, so a renamed count must change
        // in both places.
        for (const char* key : {"pages_with_tag", "pages_with_rating", "pages_with_comment", "widget_count"})
          out[key] = row.i64(key);
        return out;
      },
      user_id, user_id, user_id, user_id);
}

}  // namespace drelva
