#pragma once
// Ratings, tags and comments of pages and widgets, the workspace's one shared tag list and the
// workspace statistics over them: the records' SQL and their access checks. The JSON of what
// they give is written in responses.h; the request bodies are read in routes/request_readers.h.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/records.h"
#include "domain/responses.h"
#include "util/json.h"

namespace drelva {

struct AppState;
namespace db {
class Pool;
}

// Body of POST .../details/clear: each flag optional, false when absent.
struct ClearDetailsRequest {
  bool ratings = false;
  bool comments = false;
  bool tags = false;
};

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

// `pages_with_tag`, `pages_with_rating`, `pages_with_comment`, `widget_count` over the pages the
// user may open.
Result<ojson> workspace_stats(const db::Pool& pool, std::string_view user_id);

}  // namespace drelva
