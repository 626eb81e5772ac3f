/*
 * Builds the JSON of API replies and reads or changes the ratings, tags and comments attached to a
 * page or a widget. For these details, tables_of picks a set of SQL statements by target kind, and
 * one shared function then takes a pooled connection and binds the same arguments for either set.
 * The target id is taken as given, so access to it has to be decided before the call. The readers
 * at the end turn request bodies and query strings into typed values, with refused query input
 * becoming an error result.
 */
#include "responses.h"

#include <charconv>

#include <fmt/format.h>

#include "db/pool.h"
#include "db/query.h"
#include "util/time.h"
#include "http/handler.h"

namespace drelva {

namespace {
// Used for optional fields so that an absent value still appears in the reply, as a null member,
// rather than as a missing key.
template <typename T>
ojson opt(const std::optional<T>& v) {
  return json_or_null(v);
}
}  // namespace

// Lists the fields one by one, so a column added to User stays out of replies until it is named
// here. The values are positional: neighbouring texts such as name and surname could be swapped
// without a compile error.
UserResponse UserResponse::from(const User& u) {
  return {u.id, u.username, u.name, u.surname, u.email, u.created_at};
}

UserResponse UserResponse::from(const UserAccessRow& u) {
  return {u.id, u.username, u.name, u.surname, u.email, u.created_at};
}

// An ojson object keeps insertion order, so the order of the assignments is the member order in
// the reply. The same goes for the other to_json functions below.
ojson to_json(const Tag& t) {
  ojson o = ojson::object();
  o["id"] = t.id;
  o["name"] = t.name;
  o["created_at"] = t.created_at;
  return o;
}

ojson to_json(const Team& t) {
  ojson o = ojson::object();
  o["id"] = t.id;
  o["name"] = t.name;
  o["created_at"] = t.created_at;
  o["updated_at"] = t.updated_at;
  return o;
}

ojson to_json(const UserResponse& u) {
  ojson o = ojson::object();
  o["id"] = u.id;
  o["username"] = u.username;
  o["name"] = opt(u.name);
  o["surname"] = opt(u.surname);
  o["email"] = opt(u.email);
  o["created_at"] = u.created_at;
  return o;
}

ojson to_json(const Comment& c) {
  ojson o = ojson::object();
  o["id"] = c.id;
  o["widget_id"] = c.widget_id;
  o["author_id"] = c.author_id;
  o["body"] = c.body;
  o["created_at"] = c.created_at;
  o["updated_at"] = c.updated_at;
  return o;
}

ojson to_json(const Document& d) {
  ojson o = ojson::object();
  o["id"] = d.id;
  o["title"] = d.title;
  o["content"] = d.content;
  o["owner_id"] = d.owner_id;
  o["created_at"] = d.created_at;
  o["updated_at"] = d.updated_at;
  return o;
}

ojson to_json(const PageComment& c) {
  ojson o = ojson::object();
  o["id"] = c.id;
  o["page_id"] = c.page_id;
  o["author_id"] = c.author_id;
  o["body"] = c.body;
  o["created_at"] = c.created_at;
  o["updated_at"] = c.updated_at;
  return o;
}

ojson to_json(const TextTemplate& t) {
  ojson o = ojson::object();
  o["id"] = t.id;
  o["user_id"] = t.user_id;
  o["name"] = t.name;
  o["content"] = t.content;
  o["content_json"] = opt(t.content_json);
  o["created_at"] = t.created_at;
  o["updated_at"] = t.updated_at;
  return o;
}

ojson to_json(const AiChatMessage& m) {
  ojson o = ojson::object();
  o["id"] = m.id;
  o["session_id"] = m.session_id;
  o["role"] = m.role;
  o["content"] = m.content;
  o["created_at"] = m.created_at;
  return o;
}

ojson to_json(const DownloadProgress& p) {
  ojson o = ojson::object();
  o["model"] = p.model;
  o["completed"] = p.completed;
  o["total"] = p.total;
  o["done"] = p.done;
  o["error"] = opt(p.error);
  return o;
}

ojson to_json(const PageResponse& p) {
  ojson o = ojson::object();
  o["id"] = p.id;
  o["folder_id"] = p.folder_id;
  o["name"] = p.name;
  o["creator_id"] = p.creator_id;
  o["created_at"] = p.created_at;
  o["updated_at"] = p.updated_at;
  o["visibility"] = p.visibility;
  o["read_only"] = p.read_only;
  o["shared"] = p.shared;
  o["last_synced_at"] = opt(p.last_synced_at);
  o["sync_error"] = opt(p.sync_error);
  o["my_access"] = p.my_access;
  o["creator_name"] = p.creator_name;
  o["creator_email"] = opt(p.creator_email);
  o["is_creator"] = p.is_creator;
  o["is_guest_page"] = p.is_guest_page;
  o["color"] = opt(p.color);
  o["icon"] = opt(p.icon);
  return o;
}

// A target nobody has rated gives a null avg_rating beside a rating_count of 0, so a reader can
// tell "no ratings" from a low average.
ojson to_json(const DetailsResponse& d) {
  ojson o = ojson::object();
  o["avg_rating"] = opt(d.avg_rating);
  o["rating_count"] = d.rating_count;
  o["my_rating"] = opt(d.my_rating);
  o["tags"] = to_json_array(d.tags);
  o["comment_count"] = d.comment_count;
  return o;
}

namespace {

// The tables holding one kind of target's ratings, tags and comments (fixed names, never input).
struct DetailsTables {
  // An aggregate without GROUP BY gives one row even when nothing matches: AVG is then NULL and
  // COUNT is 0. That is why load_details can read it with query_one.
  const char* summary;  // avg_rating, rating_count
  const char* mine;
  const char* tags;
  const char* comments;
  // An upsert keyed on target and user, so a user has at most one rating per target. A conflict
  // replaces rating and updated_at but leaves the first created_at in place.
  const char* rate;
  const char* unrate;
  // Attaching a tag that is already there does nothing and keeps the first created_at.
  const char* attach_tag;
  const char* detach_tag;
  const char* clear_ratings;
  const char* clear_comments;
  const char* clear_tags;
};

// The initializers are matched to the members by position, and all have the same type, so a
// swapped pair would compile and run the wrong statement. A new member needs its text at the same
// place in both sets, with the parameters in the same order.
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

// Same order and parameters as the page set. A widget's comments are in the table `comments`,
// without the prefix that its ratings and tags tables have.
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

// Any value other than Page selects the widget set, so a further kind of target would need its own
// case here.
const DetailsTables& tables_of(DetailsOf of) { return of == DetailsOf::Page ? kPageTables : kWidgetTables; }

}  // namespace

// Runs the four reads one after another on a single connection. The first one to fail ends the
// call with its error, so a caller gets complete details or none.
Result<DetailsResponse> load_details(const db::Pool& pool, DetailsOf of, std::string_view id,
                                     std::string_view user_id) {
  const auto& tables = tables_of(of);
  auto conn = TRY(pool.get());
  auto& db = conn.db();
  DetailsResponse details;
  auto stats = TRY(db::query_one(db, tables.summary, read_rating_stats, id));
  details.avg_rating = stats.avg_rating;
  details.rating_count = stats.rating_count;
  // No row means this user hasn't rated the target; my_rating then stays empty and becomes null in
  // the JSON.
  details.my_rating = TRY(db::query_opt(db, tables.mine, [](const db::Row& r) { return r.i64("rating"); }, id, user_id));
  details.tags = TRY(db::query_all(db, tables.tags, read_tag, id));
  details.comment_count = TRY(db::query_one(db, tables.comments, [](const db::Row& r) { return r.i64("n"); }, id));
  return details;
}

Result<std::vector<Tag>> load_detail_tags(const db::Pool& pool, DetailsOf of, std::string_view id) {
  auto conn = TRY(pool.get());
  return db::query_all(conn.db(), tables_of(of).tags, read_tag, id);
}

// The range is checked before a connection is taken: 1 and 5 pass, 0 and 6 are refused with a bad
// request.
Status rate(const db::Pool& pool, DetailsOf of, std::string_view id, std::string_view user_id, std::int64_t rating) {
  if (rating < 1 || rating > 5) return fail(AppError::bad_request("rating must be between 1 and 5"));
  auto conn = TRY(pool.get());
  std::string now = now_rfc3339();
  // One timestamp serves both columns. A first rating of 3 at time A stores A twice; a later 5 at
  // time B leaves created_at at A and sets updated_at to B.
  TRY(db::exec(conn.db(), tables_of(of).rate, id, user_id, rating, now, now));
  return {};
}

// Succeeds as well when there was no rating to delete, so repeating the call is harmless.
Status unrate(const db::Pool& pool, DetailsOf of, std::string_view id, std::string_view user_id) {
  auto conn = TRY(pool.get());
  TRY(db::exec(conn.db(), tables_of(of).unrate, id, user_id));
  return {};
}

// The chosen deletions share one transaction: if one fails, TRY returns before the commit, so
// ratings can't be cleared while the comments asked for remain. With no flag set it commits
// without deleting anything.
Status clear_details(const db::Pool& pool, DetailsOf of, std::string_view id, const ClearDetailsRequest& what) {
  const auto& tables = tables_of(of);
  auto conn = TRY(pool.get());
  auto tx = TRY(db::Tx::begin(conn));
  if (what.ratings) TRY(db::exec(tx.db(), tables.clear_ratings, id));
  if (what.comments) TRY(db::exec(tx.db(), tables.clear_comments, id));
  // Removes the links between the target and its tags; the rows in `tags` stay for other targets.
  if (what.tags) TRY(db::exec(tx.db(), tables.clear_tags, id));
  return tx.commit();
}

Status attach_tag(const db::Pool& pool, DetailsOf of, std::string_view id, const std::string& tag_id) {
  auto conn = TRY(pool.get());
  // Looking the tag up first gives an unknown id a "tag not found" answer instead of leaving it to
  // the insert.
  if (!TRY(db::exists(conn.db(), "SELECT id FROM tags WHERE id = $1", tag_id)))
    return fail(AppError::not_found("tag not found"));
  TRY(db::exec(conn.db(), tables_of(of).attach_tag, id, tag_id, now_rfc3339()));
  return {};
}

Status detach_tag(const db::Pool& pool, DetailsOf of, std::string_view id, std::string_view tag_id) {
  auto conn = TRY(pool.get());
  // Deletes the link and not the tag itself. A link that doesn't exist is no error.
  TRY(db::exec(conn.db(), tables_of(of).detach_tag, id, tag_id));
  return {};
}

// Takes any integer; the limits of 1 to 5 are applied later, in rate.
RatingRequest read_rating_request(http::BodyReader& r) { return RatingRequest{r.req_i64("rating")}; }

// An omitted flag counts as false, so a body has to name what it wants cleared and an empty object
// clears nothing.
ClearDetailsRequest read_clear_details_request(http::BodyReader& r) {
  ClearDetailsRequest c;
  c.ratings = r.opt_bool("ratings").value_or(false);
  c.comments = r.opt_bool("comments").value_or(false);
  c.tags = r.opt_bool("tags").value_or(false);
  return c;
}

namespace {
// The value of `key`, refusing a repeated key; nullopt when absent.
Result<std::optional<std::string>> single_query_value(const http::Request& req, std::string_view key) {
  std::optional<std::string> found;
  for (auto& [k, v] : TRY(http::query_pairs(req.query, "invalid query string"))) {
    // The loop goes on after a match, because only a full pass can find a repeat:
    // `after=1&after=2` is refused at the second pair.
    if (k != key) continue;
    // Tests whether a value was stored, not whether it has text, so `q=&q=x` is a duplicate too.
    if (found) return fail(http::query_failure(fmt::format("duplicate field `{}`", key)));
    found = v;
  }
  return found;
}
}  // namespace

// An absent `after` means 0, while a present but empty one (`after=`) is an error.
Result<std::uint64_t> read_after_query(const http::Request& req) {
  auto after = TRY(single_query_value(req, "after"));
  if (!after) return 0;
  const std::string& text = *after;
  std::uint64_t n = 0;
  // from_chars skips no spaces and takes no sign for an unsigned number, and it stops at the first
  // character that isn't a digit. "12" gives 12; "12a" parses 12 but leaves p before the end, so
  // it is refused. A value too large for 64 bits sets ec and gets the same message.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size())
    return fail(http::query_failure("after: invalid digit found in string"));
  return n;
}

// Keeps an absent `q` (nullopt) apart from an empty one (an empty string); the caller decides what
// each means.
Result<std::optional<std::string>> read_q_query(const http::Request& req) { return single_query_value(req, "q"); }

}  // namespace drelva
