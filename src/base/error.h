#pragma once
#include <expected>
#include <type_traits>
#include <string>

#include <nlohmann/json.hpp>

namespace drelva {

// The one error type of the application. Kind order matters: it mirrors the variant order.
// `Framework` carries the route framework's own plain-text answers (the 415, 400, 422 and 413
// texts of the body and query readers), so they travel as errors like every other failure and
// still reach the client with their status and bytes.
class AppError {
 public:
  enum class Kind { NotFound, BadRequest, Unauthorized, Conflict, Forbidden, Internal, EmailNotVerified, Relayed, Framework };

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
  // A plain-text framework answer: `status` with `text` as a text/plain body.
  static AppError framework(int status, std::string text) {
    AppError e{Kind::Framework, std::move(text)};
    e.status_ = status;
    return e;
  }
  // A statement that had to return one row found none.
  static AppError no_row() { return not_found("resource not found"); }
  // Any other database failure carries the database layer's own text.
  static AppError database(std::string m) { return internal(std::move(m)); }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  int status() const;
  bool is_framework() const { return kind_ == Kind::Framework; }
  // The JSON body of the HTTP reply (compact, insertion order); a framework answer's body is
  // its text (see http::Response::error).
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

// A result of the layers that still answer plain texts (the workspace registry and its files,
// activation) as a Result: the text becomes a BadRequest with that message, which is also the
// text a desktop command shows.
template <typename T>
Result<T> from_text_error(std::expected<T, std::string>&& result) {
  if (!result) return fail(AppError::bad_request(std::move(result).error()));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*result);
}

namespace detail {
template <typename T, typename E>
T try_value(std::expected<T, E>&& r) {
  return std::move(*r);
}
template <typename E>
void try_value(std::expected<void, E>&&) {}
}  // namespace detail

}  // namespace drelva

// TRY(expr): the value of the std::expected `expr`, or return its error from the enclosing
// function (whose result must be a std::expected with the same error type).
//
//   auto page = TRY(fetch_page(db, id));   // Result<Page> -> Page
//   TRY(tx.commit());                      // Status -> nothing
//
// A GNU statement expression (gcc and clang). Caveats: pass a call or a temporary, not a named
// result you still need (the value is moved out of it); inside a lambda it returns from the
// lambda; it cannot be used in a constructor's initialiser list or a default argument.
#define TRY(...)                                                                        \
  ({                                                                                    \
    auto&& drelva_try_result_ = (__VA_ARGS__);                                          \
    if (!drelva_try_result_.has_value())                                                \
      return ::std::unexpected(::std::move(drelva_try_result_).error());                \
    ::drelva::detail::try_value(::std::move(drelva_try_result_));                       \
  })
