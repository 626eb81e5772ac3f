#pragma once
// Response records shared by many routes. Every member is always written, in the fixed order;
// an absent value is JSON null. Widget's writer lives in widgets.h.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/records.h"
#include "util/json.h"

namespace drelva {

struct AppState;
namespace db {
class Pool;
}
namespace http {
class BodyReader;
struct Request;
}  // namespace http

// A user without the password hash, e-mail flag or Google subject.
struct UserResponse {
  std::string id;
  std::string username;
  std::optional<std::string> name;
  std::optional<std::string> surname;
  std::optional<std::string> email;
  std::string created_at;

  static UserResponse from(const User& u);
  static UserResponse from(const UserAccessRow& u);
  bool operator==(const UserResponse&) const = default;
};

// Progress of a speech-model download.
struct DownloadProgress {
  std::string model;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  bool done = false;
  std::optional<std::string> error;
  bool operator==(const DownloadProgress&) const = default;
};

// A page as one user sees it.
struct PageResponse {
  std::string id;
  std::string folder_id;
  std::string name;
  std::string creator_id;
  std::string created_at;
  std::string updated_at;
  std::string visibility;
  bool read_only = false;
  bool shared = false;
  std::optional<std::string> last_synced_at;
  std::optional<std::string> sync_error;
  std::string my_access;  // "read" or "write"
  std::string creator_name;
  std::optional<std::string> creator_email;
  bool is_creator = false;
  bool is_guest_page = false;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  bool operator==(const PageResponse&) const = default;
};

// Rating, tag and comment summary of a page or a widget.
struct DetailsResponse {
  std::optional<double> avg_rating;
  std::int64_t rating_count = 0;
  std::optional<std::int64_t> my_rating;
  std::vector<Tag> tags;
  std::int64_t comment_count = 0;
  bool operator==(const DetailsResponse&) const = default;
};

// Body of PUT .../rating: `rating` required, a JSON integer (range checked by the handler).
struct RatingRequest {
  std::int64_t rating = 0;
};
// Body of POST .../details/clear: each flag optional, false when absent.
struct ClearDetailsRequest {
  bool ratings = false;
  bool comments = false;
  bool tags = false;
};

// Readers for http::body:
//   auto body = TRY(http::body<RatingRequest>(ctx.req, read_rating_request));
RatingRequest read_rating_request(http::BodyReader& r);
ClearDetailsRequest read_clear_details_request(http::BodyReader& r);

// Query of GET /api/dictation/session: `after`, unsigned decimal, 0 when absent.
// Query of GET /api/search/web: `q`, optional. A repeated key or a bad value answers 400.
Result<std::uint64_t> read_after_query(const http::Request& req);
Result<std::optional<std::string>> read_q_query(const http::Request& req);

ojson to_json(const Tag& t);
ojson to_json(const Team& t);
ojson to_json(const UserResponse& u);
ojson to_json(const Comment& c);
ojson to_json(const Document& d);
ojson to_json(const PageComment& c);
ojson to_json(const TextTemplate& t);
ojson to_json(const AiChatMessage& m);
ojson to_json(const DownloadProgress& p);
ojson to_json(const PageResponse& p);
ojson to_json(const DetailsResponse& d);

// Any list of records as a JSON array.
template <typename T>
ojson to_json_array(const std::vector<T>& items) {
  ojson a = ojson::array();
  for (const auto& i : items) a.push_back(to_json(i));
  return a;
}

// ---- ratings, tags and comments of a page or a widget ----
// No access checks here: the callers check the page (or the widget's page) first.

enum class DetailsOf { Page, Widget };

// The rating, tag and comment summary as `user_id` sees it.
Result<DetailsResponse> load_details(const db::Pool& pool, DetailsOf of, std::string_view id, std::string_view user_id);
// Tags by name.
Result<std::vector<Tag>> load_detail_tags(const db::Pool& pool, DetailsOf of, std::string_view id);
// The user's rating, 1 to 5 (BadRequest "rating must be between 1 and 5"), set or replaced.
Status rate(const db::Pool& pool, DetailsOf of, std::string_view id, std::string_view user_id, std::int64_t rating);
Status unrate(const db::Pool& pool, DetailsOf of, std::string_view id, std::string_view user_id);
// Deletes the chosen kinds in one transaction.
Status clear_details(const db::Pool& pool, DetailsOf of, std::string_view id, const ClearDetailsRequest& what);
// NotFound "tag not found"; attaching twice is no change.
Status attach_tag(const db::Pool& pool, DetailsOf of, std::string_view id, const std::string& tag_id);
Status detach_tag(const db::Pool& pool, DetailsOf of, std::string_view id, std::string_view tag_id);

// The same with their access checks (what the routes call): read access on the page (a widget's:
// its page) to see, rate, unrate and list tags; write access to attach and detach tags; only the
// page's creator clears. Each gives the summary (or the tags) afterwards.
Result<DetailsResponse> details_for(const AppState& state, DetailsOf of, std::string_view id,
                                    std::string_view user_id);
Result<DetailsResponse> rate_for(const AppState& state, DetailsOf of, std::string_view id, std::string_view user_id,
                                 std::int64_t rating);
Result<DetailsResponse> unrate_for(const AppState& state, DetailsOf of, std::string_view id, std::string_view user_id);
Result<DetailsResponse> clear_details_for(const AppState& state, DetailsOf of, std::string_view id,
                                          std::string_view user_id, const ClearDetailsRequest& what);
Result<std::vector<Tag>> tags_for(const AppState& state, DetailsOf of, std::string_view id, std::string_view user_id);
Result<std::vector<Tag>> attach_tag_for(const AppState& state, DetailsOf of, std::string_view id,
                                        std::string_view user_id, const std::string& tag_id);
Result<std::vector<Tag>> detach_tag_for(const AppState& state, DetailsOf of, std::string_view id,
                                        std::string_view user_id, std::string_view tag_id);

// ---- comments, with their access checks ----
// Reading and adding need read access on the page (a widget's: its page); a blank body is
// BadRequest "body is required" (after the access check).

Result<std::vector<Comment>> load_widget_comments(const AppState& state, std::string_view widget_id,
                                                  std::string_view user_id);
Result<Comment> insert_widget_comment(const AppState& state, std::string_view widget_id, std::string_view user_id,
                                      const std::string& body);
Result<std::vector<PageComment>> load_page_comments(const AppState& state, std::string_view page_id,
                                                    std::string_view user_id);
Result<PageComment> insert_page_comment(const AppState& state, std::string_view page_id, std::string_view user_id,
                                        const std::string& body);
// A widget comment changes by its author or by anyone who may write to its page: BadRequest "body
// cannot be empty" first, NotFound "comment not found", Forbidden "only the comment's author or a
// page editor can do this".
Result<Comment> change_comment_body(const AppState& state, std::string_view comment_id, std::string_view user_id,
                                    const std::string& body);
Status delete_comment_row(const AppState& state, std::string_view comment_id, std::string_view user_id);

// ---- the workspace's one shared tag list ----

// By name.
Result<std::vector<Tag>> list_all_tags(const db::Pool& pool);
// BadRequest "name is required"; Conflict "tag already exists".
Result<Tag> insert_tag(const db::Pool& pool, const std::string& name);
// BadRequest "name cannot be empty"; NotFound "tag not found".
Result<Tag> rename_tag_to(const db::Pool& pool, std::string_view tag_id, const std::string& name);
Status delete_tag_row(const db::Pool& pool, std::string_view tag_id);

// Tags in use on pages and widgets the user may open, with that count, by name; unused tags are
// left out.
Result<std::vector<TagUsage>> tag_usage_of(const db::Pool& pool, std::string_view user_id);
ojson to_json(const TagUsage& usage);

// `pages_with_tag`, `pages_with_rating`, `pages_with_comment`, `widget_count` over the pages the
// user may open.
Result<ojson> workspace_stats(const db::Pool& pool, std::string_view user_id);

}  // namespace drelva
