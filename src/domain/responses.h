#pragma once
// Response records and the JSON writers of the records many routes answer with. Every member is
// always written, in the fixed order; an absent value is JSON null. Widget's writer lives in
// widgets.h, the folder tree's in pages.h; the operations that fill these records live in their
// domain modules (ratings, tags and comments in details.h).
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

struct PageAccessSummary;  // permissions.h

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
ojson to_json(const TagUsage& usage);
// `creator`, `user_grants` ({user, access_level}), `team_grants` ({team, access_level}).
ojson to_json(const PageAccessSummary& summary);

// Any list of records as a JSON array.
template <typename T>
ojson to_json_array(const std::vector<T>& items) {
  ojson a = ojson::array();
  for (const auto& i : items) a.push_back(to_json(i));
  return a;
}

}  // namespace drelva
