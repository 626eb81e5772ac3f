#pragma once
// A stand-in for the cloud account server on 127.0.0.1, speaking its JSON API:
//   POST /auth/login, GET /auth/me, POST /auth/renew, /auth/register, /auth/verify-email,
//   /auth/resend-verification, /auth/login-code/request, /auth/login-code/verify,
//   /auth/password-reset/request, /auth/password-reset/confirm, /auth/change-password,
//   GET /auth/google/config and the browser address GET /auth/google/start.
// Accounts live in memory; every e-mail code is kCode. A scripted reply for a path replaces the
// built-in behaviour (for failure modes: other statuses, HTML bodies, missing members, delays).
//
//   CloudAccountServer cloud;
//   cloud.add_account("ann", "ann@example.com", "cloud pass");
//   cloud.script("/auth/me", {503, R"({"error":"down"})"});
//   TestServer srv(TestServerOptions{.cloud_base_url = cloud.url()});
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/stub_server.h"
#include "util/json.h"

namespace drelva::test {

class CloudAccountServer {
 public:
  static constexpr const char* kCode = "123456";

  CloudAccountServer();
  std::string url(const std::string& path = "") const { return stub_.url(path); }
  unsigned short port() const { return stub_.port(); }

  void add_account(const std::string& username, const std::optional<std::string>& email, const std::string& password,
                   bool verified = true);
  std::optional<std::string> password_of(const std::string& username) const;
  // A token the server accepts for that account (as /auth/login would issue).
  std::string issue_token(const std::string& username);
  bool token_valid(const std::string& token) const;

  // Replies for a path (the target without its query), used `times` times or always (-1).
  void script(const std::string& path, StubResponse reply, int times = -1);
  void clear_scripts();
  // Whether Google sign-in is on, and the account the Google start signs in (none: error).
  void set_google(bool enabled, std::optional<std::string> username);

  std::vector<StubRequest> requests() const { return stub_.requests(); }
  // The requests for one path, and their bodies as JSON.
  std::vector<StubRequest> requests_to(const std::string& path) const;
  std::vector<ojson> bodies_to(const std::string& path) const;

  // A JSON reply.
  static StubResponse json_reply(int status, const ojson& body);

 private:
  struct Account {
    std::string username;
    std::optional<std::string> email;
    std::string password;
    bool verified = true;
  };
  struct Script {
    StubResponse reply;
    int times;
  };

  StubResponse handle(const StubRequest& r);
  Account* find_locked(const std::string& login);
  std::string issue_locked(const std::string& username);
  std::optional<std::string> bearer_user_locked(const StubRequest& r) const;

  mutable std::mutex mutex_;
  std::vector<Account> accounts_;
  std::map<std::string, std::string> tokens_;  // token -> username
  std::map<std::string, Script> scripts_;
  bool google_enabled_ = true;
  std::optional<std::string> google_user_;
  int next_token_ = 1;
  StubServer stub_;
};

}  // namespace drelva::test
