#pragma once
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace drelva {

// The one error type of the HTTP API. Kind order matters: it mirrors the variant order.
class AppError {
 public:
  enum class Kind { NotFound, BadRequest, Unauthorized, Conflict, Forbidden, Internal, EmailNotVerified, Relayed };

  static AppError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static AppError bad_request(std::string m) { return {Kind::BadRequest, std::move(m)}; }
  static AppError unauthorized(std::string m) { return {Kind::Unauthorized, std::move(m)}; }
  static AppError conflict(std::string m) { return {Kind::Conflict, std::move(m)}; }
  static AppError forbidden(std::string m) { return {Kind::Forbidden, std::move(m)}; }
  static AppError internal(std::string m) { return {Kind::Internal, std::move(m)}; }
  static AppError email_not_verified(std::string m) { return {Kind::EmailNotVerified, std::move(m)}; }
  static AppError relayed(int status, nlohmann::ordered_json body) {
    AppError e{Kind::Relayed, {}};
    e.status_ = status;
    e.body_ = std::move(body);
    return e;
  }
  // A statement that had to return one row found none.
  static AppError no_row() { return not_found("resource not found"); }
  // Any other database failure carries the database layer's own text.
  static AppError database(std::string m) { return internal(std::move(m)); }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  int status() const;
  // The JSON body of the HTTP reply (compact, insertion order).
  nlohmann::ordered_json body() const;
  // The text desktop commands show.
  std::string command_message() const;
  // "NotFound(\"page not found\")"
  std::string debug_string() const;

  bool operator==(const AppError&) const = default;

 private:
  AppError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
  int status_ = 0;
  nlohmann::ordered_json body_;
};

template <typename T>
using Result = std::expected<T, AppError>;
using Status = std::expected<void, AppError>;

inline std::unexpected<AppError> fail(AppError e) { return std::unexpected<AppError>(std::move(e)); }

}  // namespace drelva
