#pragma once
#include <expected>
#include <type_traits>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace drelva {

// The one error type of the application. Kind order matters: debug_string names each kind by
// its position.
// `Framework` carries the route framework's own plain-text answers (the 415, 400, 422 and 413
// texts of the body and query readers), so they travel as errors like every other failure and
// still reach the client with their status and bytes. `Busy` is a write that could not get the
// database in time (another program holds it): 503 with `Retry-After`, never a server fault.
class AppError {
 public:
  enum class Kind {
    NotFound, BadRequest, Unauthorized, Conflict, Forbidden, Internal, EmailNotVerified, Relayed, Framework, Busy
  };

  static AppError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static AppError bad_request(std::string m) { return {Kind::BadRequest, std::move(m)}; }
  static AppError unauthorized(std::string m) { return {Kind::Unauthorized, std::move(m)}; }
  static AppError conflict(std::string m) { return {Kind::Conflict, std::move(m)}; }
  static AppError forbidden(std::string m) { return {Kind::Forbidden, std::move(m)}; }
  static AppError internal(std::string m) { return {Kind::Internal, std::move(m)}; }
  static AppError email_not_verified(std::string m) { return {Kind::EmailNotVerified, std::move(m)}; }
  static AppError busy(std::string m) { return {Kind::Busy, std::move(m)}; }
  // The seconds a busy answer asks the client to wait before it tries again (`Retry-After`).
  static constexpr int kBusyRetrySeconds = 5;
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

  // The same error with "prefix: " before its message (a relayed body is left as it is).
  AppError prefixed(std::string_view prefix) const;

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

// A TRY_MAP map that says what failed in this function's terms: "prefix: message", keeping the
// error's kind (a plain text becomes an internal error).
//   auto pool = TRY_MAP(Pool::open(file), context("failed to connect to database"));
inline auto context(std::string prefix) {
  return [prefix = std::move(prefix)]<typename E>(const E& error) {
    if constexpr (std::is_same_v<E, AppError>) return error.prefixed(prefix);
    else return AppError::internal(prefix + ": " + std::string(error));
  };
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

// TRY_MAP(expr, map): like TRY, but an error is first passed through `map` (a function or a
// lambda taking the error of `expr` and returning the error of the enclosing function), for a
// call from another layer whose failure must be said in this function's terms:
//
//   TRY_MAP(ensure_ollama(state), AppError::bad_request);   // std::string -> AppError
//   auto pool = TRY_MAP(Pool::open(file), context("failed to connect to database"));
//
// The same caveats as TRY: pass a call or a temporary, inside a lambda it returns from the
// lambda, not in an initialiser list or a default argument. `map` runs only on failure. `expr` is
// the first macro argument: wrap it in parentheses when it holds a comma outside parentheses
// (`f<A, B>()`); the map may hold any (a lambda's captures).
#define TRY_MAP(expr, ...)                                                              \
  ({                                                                                    \
    auto&& drelva_try_result_ = (expr);                                                 \
    if (!drelva_try_result_.has_value())                                                \
      return ::std::unexpected(                                                         \
          ::std::invoke(__VA_ARGS__, ::std::move(drelva_try_result_).error()));         \
    ::drelva::detail::try_value(::std::move(drelva_try_result_));                       \
  })
