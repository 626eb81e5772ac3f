/*
 * Builds the JSON replies for the shared records, one to_json overload per type, each adding its
 * keys by hand in the order clients receive them. Optional members go through opt, so a key is
 * present even when its value is absent. Larger replies are composed from smaller writers: details
 * embed tags, and the access summary embeds users and teams. User rows are first narrowed by
 * UserResponse::from, which is what keeps the password hash out of the output.
 */
#include "domain/responses.h"

#include "domain/permissions.h"

namespace drelva {

namespace {
// Shared by optional strings, doubles and integers; T is deduced from the member passed in.
template <typename T>
ojson opt(const std::optional<T>& v) {
  return json_or_null(v);
}
}  // namespace

// Fills the members by position. Name, surname and email have the same type, so a swap here or in
// the struct would compile unnoticed.
UserResponse UserResponse::from(const User& u) {
  return {u.id, u.username, u.name, u.surname, u.email, u.created_at};
}

// Drops the access level along with the hash; the caller writes the level next to the user object.
UserResponse UserResponse::from(const UserAccessRow& u) {
  return {u.id, u.username, u.name, u.surname, u.email, u.created_at};
}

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
  // Sent as a string that contains JSON text, not as a nested object, so the client parses it
  // itself.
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

// The total starts at 0, so a client working out a percentage has to allow for that.
ojson to_json(const DownloadProgress& p) {
  ojson o = ojson::object();
  o["model"] = p.model;
  o["completed"] = p.completed;
  o["total"] = p.total;
  o["done"] = p.done;
  o["error"] = opt(p.error);
  return o;
}

// PageResponse has no remote ids or syncing user, so of a page's sync state only shared,
// last_synced_at and sync_error go out.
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

ojson to_json(const DetailsResponse& d) {
  ojson o = ojson::object();
  // Null rather than 0 when there are no ratings; ratings of 3 and 4 give 3.5 with a rating_count
  // of 2.
  o["avg_rating"] = opt(d.avg_rating);
  o["rating_count"] = d.rating_count;
  o["my_rating"] = opt(d.my_rating);
  o["tags"] = to_json_array(d.tags);
  o["comment_count"] = d.comment_count;
  return o;
}

ojson to_json(const TagUsage& usage) {
  ojson out = ojson::object();
  out["id"] = usage.id;
  out["name"] = usage.name;
  out["usage_count"] = usage.usage_count;
  return out;
}

ojson to_json(const PageAccessSummary& summary) {
  ojson out = ojson::object();
  out["creator"] = to_json(UserResponse::from(summary.creator));
  // Created as an array explicitly: a default ojson is null, so a page without grants would
  // otherwise answer null instead of [].
  ojson user_grants = ojson::array();
  for (const auto& row : summary.user_grants) {
    ojson grant = ojson::object();
    grant["user"] = to_json(UserResponse::from(row));
    grant["access_level"] = row.access_level;
    user_grants.push_back(std::move(grant));
  }
  out["user_grants"] = std::move(user_grants);
  ojson team_grants = ojson::array();
  for (const auto& row : summary.team_grants) {
    ojson grant = ojson::object();
    // Rebuilt as a Team so that the nested object has the same keys as a team sent on its own.
    grant["team"] = to_json(Team{row.id, row.name, row.created_at, row.updated_at});
    grant["access_level"] = row.access_level;
    team_grants.push_back(std::move(grant));
  }
  out["team_grants"] = std::move(team_grants);
  return out;
}

}  // namespace drelva
