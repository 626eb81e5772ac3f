#pragma once
// Teams and their members. Any signed-in user may change any team; a team's page grants are in
// permissions.h. Each operation gives what the API answers: a team, or a team with its members.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/records.h"
#include "domain/responses.h"
#include "util/json.h"

namespace drelva {
struct AppState;
}

namespace drelva::accounts {

// By name.
Result<std::vector<Team>> list_teams(const AppState& state);
// BadRequest "name is required".
Result<Team> create_team(const AppState& state, const std::string& name);
// The team's members, then `members` ordered by user name; NotFound "team not found".
Result<ojson> team_with_members(const AppState& state, std::string_view team_id);
// BadRequest "name cannot be empty"; NotFound "team not found".
Result<Team> rename_team(const AppState& state, std::string_view team_id, const std::string& name);
Status delete_team(const AppState& state, std::string_view team_id);
// Adding twice keeps one membership; NotFound "team not found" / "user not found". Both give
// the team with its members.
Result<ojson> add_team_member(const AppState& state, std::string_view team_id, std::string_view user_id);
Result<ojson> remove_team_member(const AppState& state, std::string_view team_id, std::string_view user_id);

}  // namespace drelva::accounts
