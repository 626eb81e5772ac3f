/*
 * Turns an application error into its outward forms: HTTP status, JSON body, text for desktop
 * commands and a debug string. Most kinds use a fixed status and wrap their message in an object,
 * while relayed and framework errors carry their own status and have special bodies.
 */
#include "base/error.h"

namespace drelva {

int AppError::status() const {
  switch (kind_) {
    case Kind::NotFound: return 404;
    case Kind::BadRequest: return 400;
    case Kind::Unauthorized: return 401;
    case Kind::Conflict: return 409;
    case Kind::Forbidden: return 403;
    case Kind::Internal: return 500;
    case Kind::EmailNotVerified: return 403;
    case Kind::Relayed: return status_;
    case Kind::Framework: return status_;
    case Kind::Busy: return 503;
  }
  return 500;
}

nlohmann::ordered_json AppError::body() const {
  if (kind_ == Kind::Relayed) return body_;
  // The text converts to a JSON string value, not an object with an "error" key.
  if (kind_ == Kind::Framework) return message_;
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["error"] = message_;
  if (kind_ == Kind::EmailNotVerified) o["code"] = "email_not_verified";
  return o;
}

std::string AppError::command_message() const {
  // Relayed errors are built with an empty message, so a fixed sentence stands in.
  if (kind_ == Kind::Relayed) return "Something went wrong.";
  return message_;
}

AppError AppError::prefixed(std::string_view prefix) const {
  if (kind_ == Kind::Relayed) return *this;
  // Copying first keeps the kind and any carried status; only the message changes.
  AppError out = *this;
  out.message_ = std::string(prefix) + ": " + message_;
  return out;
}

std::string AppError::debug_string() const {
  static const char* names[] = {"NotFound", "BadRequest", "Unauthorized", "Conflict",
                                "Forbidden", "Internal", "EmailNotVerified", "Relayed", "Framework", "Busy"};
  std::string name = names[static_cast<int>(kind_)];
  if (kind_ == Kind::Relayed) return name + "(" + std::to_string(status_) + ", " + body_.dump() + ")";
  if (kind_ == Kind::Framework) return name + "(" + std::to_string(status_) + ", " + nlohmann::json(message_).dump() + ")";
  std::string out = name + "(\"";
  for (char c : message_) {
    // Quotes and backslashes are escaped, so a"b prints as a\"b.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

}  // namespace drelva
