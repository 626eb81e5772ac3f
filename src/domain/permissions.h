#pragma once
// The shared access checks on pages and widgets. A user's level on a page comes from the view
// page_effective_access (creator, user grants, team grants, public pages, guest branches).
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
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

// Ordered: Read below Write. No access is the absence of a level.
enum class AccessLevel { Read = 1, Write = 2 };

// "read" / "write"
const char* access_level_text(AccessLevel level);
// "write" is Write; any other text is Read.
AccessLevel access_level_from_view(std::string_view text);

inline constexpr const char* kNoPageAccessMessage = "no access to this page";
inline constexpr const char* kInsufficientPageAccessMessage = "insufficient access to this page";
inline constexpr const char* kOnlyCreatorMessage = "only the page's creator can do this";

Result<std::optional<AccessLevel>> effective_page_access(SQLite::Database& db, std::string_view page_id,
                                                         std::string_view user_id);
Result<std::optional<AccessLevel>> effective_page_access(const db::Pool& pool, std::string_view page_id,
                                                         std::string_view user_id);
Result<std::optional<AccessLevel>> effective_page_access(const AppState& state, std::string_view page_id,
                                                         std::string_view user_id);

// Every page the user has any access to, in one statement (walks that look at all pages, such as
// the export, would otherwise ask once per page).
Result<std::unordered_set<std::string>> pages_with_access(SQLite::Database& db, std::string_view user_id);

// The user's level, or Forbidden "no access to this page" / "insufficient access to this page".
Result<AccessLevel> require_page_access(SQLite::Database& db, std::string_view page_id, std::string_view user_id,
                                        AccessLevel required);
Result<AccessLevel> require_page_access(const db::Pool& pool, std::string_view page_id, std::string_view user_id,
                                        AccessLevel required);
Result<AccessLevel> require_page_access(const AppState& state, std::string_view page_id, std::string_view user_id,
                                        AccessLevel required);

// The page of a widget; NotFound "widget not found".
Result<std::string> widget_page_id(SQLite::Database& db, std::string_view widget_id);
Result<std::string> widget_page_id(const db::Pool& pool, std::string_view widget_id);
Result<std::string> widget_page_id(const AppState& state, std::string_view widget_id);

// Access to a widget is access to its page: NotFound "widget not found" first, then the page's
// Forbidden answers. Gives the widget's page id.
Result<std::string> require_widget_access(SQLite::Database& db, std::string_view widget_id, std::string_view user_id,
                                          AccessLevel required);
Result<std::string> require_widget_access(const db::Pool& pool, std::string_view widget_id, std::string_view user_id,
                                          AccessLevel required);
Result<std::string> require_widget_access(const AppState& state, std::string_view widget_id,
                                          std::string_view user_id, AccessLevel required);

// NotFound "page not found"; Forbidden "only the page's creator can do this".
Status require_page_creator(SQLite::Database& db, std::string_view page_id, std::string_view user_id);
Status require_page_creator(const db::Pool& pool, std::string_view page_id, std::string_view user_id);
Status require_page_creator(const AppState& state, std::string_view page_id, std::string_view user_id);

// ---- grants of a page to users and teams, kept by the page's creator only ----

// Exactly "read" or "write"; anything else is BadRequest.
Result<AccessLevel> parse_access_level(std::string_view text);

enum class Grantee { User, Team };

// Who holds a page: its creator and the grants to users (by user name) and teams (by team name).
// Its JSON (`creator`, `user_grants`, `team_grants`) is written in responses.h.
struct PageAccessSummary {
  User creator;
  std::vector<UserAccessRow> user_grants;
  std::vector<TeamAccessRow> team_grants;
};

// NotFound "page not found".
Result<PageAccessSummary> page_access_summary(SQLite::Database& db, std::string_view page_id);

// Each checks that `user_id` created the page (then, for a grant, the level text), makes the one
// change and gives the summary afterwards. A grant replaces the grantee's earlier level.
Result<PageAccessSummary> page_access_of(const AppState& state, std::string_view page_id, std::string_view user_id);
Result<PageAccessSummary> grant_page_access(const AppState& state, std::string_view page_id,
                                            std::string_view user_id, Grantee grantee, std::string_view grantee_id,
                                            std::string_view level);
Result<PageAccessSummary> revoke_page_access(const AppState& state, std::string_view page_id,
                                             std::string_view user_id, Grantee grantee,
                                             std::string_view grantee_id);

}  // namespace drelva
